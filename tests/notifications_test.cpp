// Notification settings and the push policy over a running server.
#include "fixture.h"

namespace nolt {
namespace {

namespace json = base::json;
using namespace std::chrono_literals;

const std::string kGroup = "g_" + std::string(48, 'a');         // users 1 and 2
const std::string kDeletedGroup = "g_" + std::string(48, 'b');  // user 1, deleted
const std::string kOtherGroup = "g_" + std::string(48, 'c');    // user 2 only

// User 1 is friends with 2; 3 asked 1 and waits.
class Notifications : public testing::ServerFixture {
 protected:
  // Friendship rows hold the pair in low and high, and requested_by names the one who asked, so
  // ('1','3','3','pending') is the request from 3 that 1 has not answered. All rows are in place
  // before startServing, and tokens_ is filled here for the requests that the tests make as a
  // given user.
  void SetUp() override {
    ServerFixture::SetUp();
    tokens_ = fillUsers({{"first", "Вы"}, {"second", "Друг"}, {"third", "Третий"}},
                        "INSERT INTO friendships(low,high,requested_by,status) VALUES('1','2','1','accepted'),"
                        "('1','3','3','pending');"
                        "INSERT INTO chat_groups(id,updated,deleted) VALUES('" +
                            kGroup + "','',0),('" + kDeletedGroup + "','',1),('" + kOtherGroup +
                            "','',0);"
                            "INSERT INTO chat_members(group_id,user_id) VALUES('" +
                            kGroup + "','1'),('" + kGroup + "','2'),('" + kDeletedGroup + "','1'),('" + kOtherGroup +
                            "','2');");
    startServing();
  }
  // The body is parsed and encoded again, so callers compare with compact text that has no
  // trailing newline. Since it is a text comparison, the order of the keys and of mutedPeers
  // counts too.
  std::string settings(int user) {
    auto res = call(user, "GET", "/api/notification-settings");
    EXPECT_EQ(res.status, 200) << res.body;
    return json::encode(testing::jsonOf(res.body));
  }
  // Asks the policy of the running server directly, with no request in between. An error is
  // recorded as a failure before false is returned, so an expected refusal cannot be mistaken for
  // a policy that failed to answer.
  bool allowed(const std::string& uid, const notifications::Payload& p) {
    auto verdict = server_->push()->policy(uid, p);
    EXPECT_TRUE(verdict) << verdict.error().text();
    return verdict && *verdict;
  }
};

TEST_F(Notifications, SettingsRoutes) {
  // Nothing has been set yet: notifications are on by default, and configured stays false until
  // the switch itself is changed.
  EXPECT_EQ(settings(1), R"({"enabled":true,"configured":false,"mutedPeers":[]})");
  // The cases run in order as user 1 and build on each other. When muted has a value, the request
  // is about the peer and enabled is passed over. A null counts as not given, so two nulls are
  // refused like an empty object. The peer must be reachable even for unmuting: user 1 itself, the
  // waiting 3, the unknown 9, the deleted group and the foreign group all answer 403.
  struct Case {
    std::string body;
    int status;
    std::string error;  // empty: {"ok":true}
  } cases[] = {
      {R"({"peerId":"2","muted":true})", 200, ""},
      {R"({"peerId":"2","muted":true})", 200, ""},                                  // already muted: still one row
      {R"({"peerId":")" + kGroup + R"(","muted":false})", 200, ""},                 // nothing to unmute
      {R"({"enabled":false,"peerId":")" + kGroup + R"(","muted":true})", 200, ""},  // the switch stays
      {R"({"peerId":"2"})", 400, "Укажите настройку уведомлений"},
      {R"({"muted":true})", 400, "Укажите настройку уведомлений"},
      {R"({})", 400, "Укажите настройку уведомлений"},
      {R"({"enabled":null,"muted":null})", 400, "Укажите настройку уведомлений"},
      {R"({"peerId":"1","muted":true})", 403, "Переписка недоступна"},
      {R"({"peerId":"3","muted":true})", 403, "Переписка недоступна"},
      {R"({"peerId":"3","muted":false})", 403, "Переписка недоступна"},
      {R"({"peerId":"9","muted":true})", 403, "Переписка недоступна"},
      {R"({"peerId":")" + kDeletedGroup + R"(","muted":true})", 403, "Переписка недоступна"},
      {R"({"peerId":")" + kOtherGroup + R"(","muted":true})", 403, "Переписка недоступна"},
      {R"({"enabled":true,"sound":true})", 400, "неверный запрос"},
      {R"({"enabled":true} {})", 400, "неверный запрос"},
      {R"({"enabled":"yes"})", 400, "неверный запрос"},
  };
  for (const auto& c : cases) {
    auto res = call(1, "PUT", "/api/notification-settings", c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    if (c.error.empty())
      EXPECT_EQ(res.body, "{\"ok\":true}\n") << c.body;
    else
      EXPECT_EQ(testing::errorOf(res), c.error) << c.body;
  }
  // What the loop leaves: "2" once although it was muted twice, and the group from the fourth
  // case. That case also carried enabled:false, yet the switch is still on and not configured. The
  // refused requests added nothing.
  EXPECT_EQ(settings(1), R"({"enabled":true,"configured":false,"mutedPeers":["2",")" + kGroup + R"("]})");

  // A switch with a peer but no mute is a switch change.
  EXPECT_EQ(call(1, "PUT", "/api/notification-settings", R"({"peerId":"2","enabled":false})").status, 200);
  // Unmuting takes "2" off the list and does not touch the switch that the request before turned
  // off.
  EXPECT_EQ(call(1, "PUT", "/api/notification-settings", R"({"peerId":"2","muted":false})").status, 200);
  EXPECT_EQ(settings(1), R"({"enabled":false,"configured":true,"mutedPeers":[")" + kGroup + R"("]})");
  // Every user has settings of their own.
  EXPECT_EQ(settings(2), R"({"enabled":true,"configured":false,"mutedPeers":[]})");

  // This client sends no headers, so both methods must be refused with 401 although the body is a
  // valid change.
  base::http::TestClient http(address());
  for (const char* method : {"GET", "PUT"}) {
    auto res = http.request(method, "/api/notification-settings", {}, R"({"enabled":true})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401) << method;
  }
}

TEST_F(Notifications, SwitchOffVetoesCallsToo) {
  // The local name hides the fixture's call method, hence this->call for the requests below.
  const notifications::Payload call{.SenderID = "2", .Type = "call", .Peer = "2"};
  const notifications::Payload message{.SenderID = "2", .Type = "message", .Peer = "2"};
  EXPECT_TRUE(allowed("1", call));
  // A muted peer loses messages while its calls still ring. The mute stays when the switch goes
  // off below, and that is what stops the call.
  ASSERT_EQ(this->call(1, "PUT", "/api/notification-settings", R"({"peerId":"2","muted":true})").status, 200);
  EXPECT_FALSE(allowed("1", message));
  EXPECT_TRUE(allowed("1", call));
  ASSERT_EQ(this->call(1, "PUT", "/api/notification-settings", R"({"enabled":false})").status, 200);
  EXPECT_FALSE(allowed("1", call));
}

TEST_F(Notifications, PolicyReadsTheHub) {
  const notifications::Payload message{.SenderID = "2", .Type = "message", .Peer = "2"};
  auto ws = connect(1, "protocol=2&heartbeat=app-v1");
  ASSERT_TRUE(ws->nextOf("presence"));
  // Frames of one socket are handled in order: the pong says the context before it is stored.
  auto report = [&](bool foreground, const std::string& chat) {
    ws->sendFrame("client:context", json::object{{"foreground", foreground}, {"activeChatId", chat}});
    ws->sendFrame("transport:ping", json::object{{"id", "p"}});
    ASSERT_TRUE(ws->nextOf("transport:pong"));
  };
  EXPECT_TRUE(allowed("1", message));

  // Neither half is enough to hold a push back: first the right chat in the background, then the
  // foreground with another chat open.
  report(false, "2");
  EXPECT_TRUE(allowed("1", message));
  report(true, kGroup);
  EXPECT_TRUE(allowed("1", message));

  report(true, "2");
  EXPECT_FALSE(allowed("1", message));
  EXPECT_FALSE(allowed("1", {.Type = "test", .Peer = "2"}));
  EXPECT_TRUE(allowed("1", {.SenderID = "2", .Type = "call", .Peer = "2"}));  // calls ring anyway
  EXPECT_TRUE(allowed("2", message));                                         // another user's socket
  // The report holds a push back for less than 90 seconds: at 89 the message is still refused, and
  // at 89 + 1 = 90 it is let through.
  clock_->advance(89s);
  EXPECT_FALSE(allowed("1", message));
  clock_->advance(1s);
  EXPECT_TRUE(allowed("1", message));

  const notifications::Payload call{.SenderID = "2", .Type = "call", .Peer = "2"};
  // Of the three statuses "dnd" alone stops a call, and going "online" afterwards lifts that. The
  // first element spells out std::pair because the type of the list cannot be deduced from bare
  // braces.
  for (const auto& [status, want] : {std::pair{"invisible", true}, {"dnd", false}, {"online", true}}) {
    ASSERT_EQ(this->call(1, "PUT", "/api/status", std::string(R"({"status":")") + status + "\"}").status, 200);
    EXPECT_EQ(allowed("1", call), want) << status;
  }
}

}  // namespace
}  // namespace nolt
