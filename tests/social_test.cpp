// Friendships over real sockets: the routes, the publisher and presence following the graph.
#include "fixture.h"

namespace nolt {
namespace {

namespace json = base::json;

class Friends : public testing::ServerFixture {
 protected:
  // The tokens are stored in login order, so user 1's is at index 0 and user 2's at index 1.
  void SetUp() override {
    ServerFixture::SetUp();
    startServing();
    tokens_ = {login("first", "password-one"), login("second", "password-two")};
  }
};

TEST_F(Friends, BothSidesHearOfEveryChangeAndPresenceFollows) {
  // Both sockets are open before the request is made, so neither can miss the event it causes.
  auto one = open(1);
  auto two = open(2);
  // The capital letter is deliberate: "Second" must still find the login "second".
  EXPECT_EQ(call(1, "POST", "/api/contacts", R"({"username":"Second"})").body, "{\"ok\":true}\n");
  auto a = one->nextOf("contacts"), b = two->nextOf("contacts");
  ASSERT_TRUE(a && b);
  // Equal data, version and id included, means both sides are told of one and the same event.
  EXPECT_EQ(a->at("data"), b->at("data"));
  EXPECT_EQ(a->at("data").at("eventVersion").as_int64(), 1);
  EXPECT_TRUE(a->at("data").at("eventId").as_string().starts_with("event:"));

  auto list = testing::jsonOf(call(2, "GET", "/api/contacts").body).as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("status").as_string(), "incoming");

  // Accepting makes them friends: presence shows each to the other.
  EXPECT_EQ(call(2, "PUT", "/api/contacts/1").status, 200);
  // Updates of other shapes may come first, so the loop reads on until one carries "statuses", and
  // ends with nothing if the socket goes quiet.
  auto seen = one->nextOf("presence:update");
  while (seen && !seen->at("data").as_object().contains("statuses")) seen = one->nextOf("presence:update");
  ASSERT_TRUE(seen);
  EXPECT_EQ(json::encode(seen->at("data").at("statuses")), R"({"2":"online"})");
  // nextOf drops the frames it skips, so this passes only if a contacts event arrives after the
  // statuses update.
  EXPECT_TRUE(one->nextOf("contacts"));

  // Ending the friendship removes the other from presence.
  EXPECT_EQ(call(1, "DELETE", "/api/contacts/2").status, 200);
  seen = two->nextOf("presence:update");
  while (seen && !seen->at("data").as_object().contains("removed")) seen = two->nextOf("presence:update");
  ASSERT_TRUE(seen);
  EXPECT_EQ(json::encode(seen->at("data").at("removed")), R"(["1"])");

  // The friendship is gone and no request replaced it, so user 1 has nothing to accept.
  auto missing = call(1, "PUT", "/api/contacts/2");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(testing::errorOf(missing), "Запрос не найден");
  EXPECT_EQ(testing::errorOf(call(1, "POST", "/api/contacts", R"({"username":"first"})")), "Это ваш логин");
}

TEST_F(Friends, SearchAndAvatarShareTheirBuckets) {
  // The name arrives as " Second ", so the search has to trim it and ignore case.
  auto found = testing::jsonOf(call(1, "GET", "/api/contacts/search?username=%20Second%20").body).as_array();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].at("status").as_string(), "none");
  auto picture = call(1, "GET", "/api/contacts/avatar/second");
  EXPECT_EQ(picture.status, 200);
  EXPECT_EQ(picture.headers.get("Content-Type"), "image/png");
  EXPECT_EQ(call(1, "GET", "/api/contacts/avatar/nobody").status, 404);
  // One search and two avatar requests, the 404 included, have used 3 places; these 17 bring the
  // count to 20, and the next request is the 21st.
  for (int i = 4; i <= 20; ++i) ASSERT_EQ(call(1, "GET", "/api/contacts/search?username=x" + std::to_string(i)).status, 200);
  auto refused = call(1, "GET", "/api/contacts/search?username=second");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.headers.get("Retry-After"), "60");
  EXPECT_EQ(testing::errorOf(refused), "Слишком много запросов. Попробуйте через минуту.");
  // The avatar route is refused on the searches' count, with a shorter text of its own.
  EXPECT_EQ(testing::errorOf(call(1, "GET", "/api/contacts/avatar/second")), "Слишком много запросов");
  EXPECT_EQ(call(2, "GET", "/api/contacts/search?username=first").status, 200);  // per user
}

}  // namespace
}  // namespace nolt
