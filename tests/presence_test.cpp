// Presence, typing and availability over real sockets.
#include "fixture.h"

namespace nolt {
namespace {

namespace json = base::json;
using namespace std::chrono_literals;

// Users "1" and "2" are friends; "1" and "3" share a group but are not friends.
class Presence : public testing::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    fill(R"sql(
INSERT INTO friendships(low,high,requested_by,status) VALUES('1','2','1','accepted');
INSERT INTO chat_groups(id,updated,name,owner_id) VALUES('g_1','t','Group','1');
INSERT INTO chat_members(group_id,user_id) VALUES('g_1','1'),('g_1','3');
)sql");
    startServing();
    tokens_ = {login("first", "password-one"), login("second", "password-two"), login("third", "password-three")};
  }
  int setStatus(int user, const std::string& body, std::string* error = nullptr) {
    auto res = call(user, "PUT", "/api/status", body);
    if (error && res.status != 200) *error = testing::errorOf(res);
    return res.status;
  }
  static std::string statusOf(const json::object& frame, const std::string& uid) {
    const auto& s = frame.at("data").at("statuses").as_object();
    auto it = s.find(uid);
    return it == s.end() ? "-" : std::string(it->value().as_string());
  }
};

TEST_F(Presence, SnapshotsAndDeltas) {
  auto one = connect(1, "protocol=2");
  auto first = one->nextOf("presence");
  ASSERT_TRUE(first);
  EXPECT_EQ(json::encode(first->at("data")),
            R"({"online":["1"],"voice":[],"statuses":{"1":"online","2":"offline","3":"offline"},"selfStatus":"online","calls":[]})");

  // A friend coming online: only that status in the delta.
  auto two = connect(2);
  auto update = one->nextOf("presence:update");
  ASSERT_TRUE(update);
  EXPECT_EQ(json::encode(update->at("data")), R"({"statuses":{"2":"online"}})");

  // A status peer who is not a friend is seen too.
  auto three = connect(3);
  update = one->nextOf("presence:update");
  EXPECT_EQ(json::encode(update->at("data")), R"({"statuses":{"3":"online"}})");
  auto threeView = three->nextOf("presence");
  EXPECT_EQ(statusOf(*threeView, "1"), "online");
  EXPECT_EQ(statusOf(*threeView, "2"), "-");  // not visible to a stranger

  // "dnd" is seen by friends; a socket without deltas gets a full snapshot.
  auto twoFirst = two->nextOf("presence");
  ASSERT_EQ(setStatus(1, R"({"status":"dnd"})"), 200);
  update = one->nextOf("presence:update");
  EXPECT_EQ(json::encode(update->at("data")), R"({"selfStatus":"dnd","statuses":{"1":"dnd"}})");
  auto twoView = two->nextOf("presence");
  while (twoView && statusOf(*twoView, "1") != "dnd") twoView = two->nextOf("presence");
  ASSERT_TRUE(twoView);

  // "invisible" reads as offline to others and keeps selfStatus for oneself.
  ASSERT_EQ(setStatus(1, R"({"status":"invisible"})"), 200);
  update = one->nextOf("presence:update");
  EXPECT_EQ(json::encode(update->at("data")), R"({"selfStatus":"invisible","statuses":{"1":"offline"}})");
  twoView = two->nextOf("presence");
  EXPECT_EQ(statusOf(*twoView, "1"), "offline");
  EXPECT_EQ(twoView->at("data").at("online").as_array().size(), 1u);  // only "2" itself

  // The user's last socket closing.
  ASSERT_EQ(setStatus(1, R"({"status":"online"})"), 200);
  one->nextOf("presence:update");
  twoView = two->nextOf("presence");
  EXPECT_EQ(statusOf(*twoView, "1"), "online");
  one.reset();
  twoView = two->nextOf("presence");
  ASSERT_TRUE(twoView);
  EXPECT_EQ(statusOf(*twoView, "1"), "offline");
}

TEST_F(Presence, StatusRouteRefusals) {
  std::string error;
  EXPECT_EQ(setStatus(1, R"({"status":"away"})", &error), 400);
  EXPECT_EQ(error, "Неизвестный статус");
  EXPECT_EQ(setStatus(1, R"({"status":"dnd","extra":true})", &error), 400);
  EXPECT_EQ(error, "неверный запрос");
  auto ok = call(1, "PUT", "/api/status", R"({"status":"dnd"})");
  EXPECT_EQ(ok.body, "{\"status\":\"dnd\"}\n");
}

TEST_F(Presence, TypingGoesToFriendsOnlyAndIsThrottledPerSocket) {
  auto one = connect(1);
  auto oneAgain = connect(1);
  auto two = connect(2);
  auto three = connect(3);
  one->nextOf("presence");
  oneAgain->nextOf("presence");
  two->setTimeout(500ms);
  three->setTimeout(500ms);

  one->sendFrame("typing", json::object{{"peerId", "2"}});
  one->sendFrame("typing", json::object{{"peerId", "2"}});       // within 1.5 s: dropped
  oneAgain->sendFrame("typing", json::object{{"peerId", "2"}});  // another socket: relayed
  one->sendFrame("typing", json::object{{"peerId", "3"}});       // a status peer, not a friend
  int typing = 0;
  for (auto m = two->next(); m; m = two->next())
    if (m->at("type").as_string() == "typing") {
      EXPECT_EQ(json::encode(m->at("data")), R"({"userId":"1"})");
      ++typing;
    }
  EXPECT_EQ(typing, 2);
  for (auto m = three->next(); m; m = three->next()) EXPECT_NE(m->at("type").as_string(), "typing");

  clock_->advance(1600ms);
  one->sendFrame("typing", json::object{{"peerId", "2"}});
  EXPECT_TRUE(two->nextOf("typing"));
}

}  // namespace
}  // namespace nolt
