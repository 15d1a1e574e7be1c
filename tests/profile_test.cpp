// Profile pictures over real sockets: presets, uploads, removal, the change limit, who may see an
// uploaded picture and who hears of a change.
#include <filesystem>
#include <functional>

#include "avatarpresets/presets.h"
#include "base/image/fixtures.h"
#include "base/image/image.h"
#include "fixture.h"

namespace nolt {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
namespace fixtures = base::image::fixtures;
using testing::errorOf;
using testing::jsonOf;

const std::string kLiveGroup = "g_" + std::string(48, 'a');
const std::string kDeletedGroup = "g_" + std::string(48, 'b');

// User 1 owns the pictures. User 2 is a friend, 3 shares a live group with 1, 4 only a deleted
// one, and 5 has merely asked 1 for friendship.
class Avatars : public testing::ServerFixture {
 protected:
  // The deleted group keeps both of its member rows, so nothing but its deleted flag tells it from
  // the live one. A check that looked at membership alone would let user 4 see the pictures of
  // user 1.
  void SetUp() override {
    ServerFixture::SetUp();
    tokens_ = fillUsers(
        {{"first", "Вы"}, {"second", "Друг"}, {"third", "Коллега"}, {"fourth", "Бывший"}, {"fifth", "Чужой"}},
        "INSERT INTO friendships(low,high,requested_by,status) VALUES('1','2','1','accepted'),('1','5','5','pending');"
        "INSERT INTO chat_groups(id,updated,name,owner_id,deleted) VALUES('" +
            kLiveGroup + "','2024-01-01T00:00:00Z','Живая','1',0),('" + kDeletedGroup +
            "','2024-01-01T00:00:00Z','Удалённая','1',1);"
            "INSERT INTO chat_members(group_id,user_id) VALUES('" +
            kLiveGroup + "','1'),('" + kLiveGroup + "','3'),('" + kDeletedGroup + "','1'),('" + kDeletedGroup +
            "','4');");
    startServing();
  }

  fs::path avatars() const { return data_.path() / "avatars"; }
  // Counts the entries of the folder. The iterator throws if the folder does not exist, so it has
  // to be there even while it is empty, as the tests that expect 0 require.
  std::size_t files() const {
    return std::size_t(std::distance(fs::directory_iterator(avatars()), fs::directory_iterator()));
  }

  // Builds the multipart body by hand. The header names the boundary as "----nolt", each delimiter
  // in the body puts two more dashes in front of it, and the closing one has two after it as well.
  // The file name and type say PNG whatever the bytes are, so a refusal comes from the content.
  base::http::ClientResponse upload(int user, const std::string& bytes) {
    base::http::TestClient http(address());
    auto h = testing::bearer(tokens_[user - 1]);
    h.set("Content-Type", "multipart/form-data; boundary=----nolt");
    auto res = http.request("POST", "/api/profile/avatar", h,
                            "------nolt\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n"
                            "Content-Type: image/png\r\n\r\n" +
                                bytes + "\r\n------nolt--\r\n");
    EXPECT_TRUE(res) << res.error().text();
    // If the request itself failed, the failure is already recorded and an empty response is
    // returned, so the caller does not read a missing result.
    return res ? *std::move(res) : base::http::ClientResponse{};
  }
  // A picture wider than the avatar side, so that the stored one shows it was converted.
  static std::string picture() { return fixtures::png(fixtures::pattern(520, 10)); }

  // Relies on /api/me listing the asking user first in users.
  std::string avatarOf(int user) {
    auto me = jsonOf(call(user, "GET", "/api/me").body);
    return std::string(me.at("users").at(0).at("avatar").as_string());
  }
  // The avatar of a change's 200 answer.
  static std::string avatarIn(const base::http::ClientResponse& res) {
    EXPECT_EQ(res.status, 200) << res.body;
    // A refusal has no avatar to read, so it gives an empty string after the failed check. Some
    // tests call this just for the status check and drop the value.
    if (res.status != 200) return "";
    return std::string(jsonOf(res.body).at("avatar").as_string());
  }

  // A socket that answers application pings: its pong marks the end of what came before.
  std::unique_ptr<testing::WsClient> listen(int user) {
    auto ws = connect(user, "protocol=2&heartbeat=app-v1");
    ws->nextOf("presence");
    return ws;
  }
  // The "contacts" frames that reached the socket before a ping sent now is answered.
  static int contactsBefore(testing::WsClient& ws) {
    // Reading up to the pong takes the frames off the socket, so each call counts what came since
    // the previous one. A caller can therefore expect 0 without waiting for a timeout.
    EXPECT_TRUE(ws.sendFrame("transport:ping", json::object{{"id", "mark"}}));
    int seen = 0;
    for (auto m = ws.next(); m; m = ws.next()) {
      const auto& type = m->at("type").as_string();
      if (type == "transport:pong") return seen;
      if (type == "contacts") {
        EXPECT_EQ(json::encode(*m), R"({"data":{"changed":true},"type":"contacts"})");
        ++seen;
      }
    }
    // The frames ran out before the pong. The count would prove nothing then, and -1 matches no
    // expected number.
    ADD_FAILURE() << "no pong";
    return -1;
  }
};

TEST_F(Avatars, PresetsAreListedAndChosenAndTheUserAndFriendsHearOfIt) {
  json::array expected;
  for (const auto& p : avatarpresets::catalog())
    expected.push_back(json::object{{"id", p.id}, {"name", p.name}, {"avatar", p.avatar}});
  // The expected list comes from the same catalog that is checked, so an empty one would agree
  // with an empty answer. The fixed size rules that out.
  ASSERT_EQ(expected.size(), 17u);
  auto list = call(5, "GET", "/api/profile/avatar-presets");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(jsonOf(list.body), json::value(expected));

  // Another user's uploaded file sits in the folder, which no preset choice may touch.
  avatarIn(upload(2, picture()));
  // The sockets open after the upload of user 2, so its own announcement is not counted below.
  std::vector<std::unique_ptr<testing::WsClient>> sockets;
  for (int user = 1; user <= 5; ++user) sockets.push_back(listen(user));

  // The second choice is the value the user already has: still a change, still announced.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto chosen = call(1, "PUT", "/api/profile/avatar/preset", R"({"id":"pigeon-07"})");
    ASSERT_EQ(chosen.status, 200) << chosen.body;
    EXPECT_EQ(jsonOf(chosen.body), jsonOf(R"({"id":"1","name":"Вы","username":"first","avatar":")" +
                                          avatarpresets::presetValue("pigeon-07") + "\"}"));
    // The one file is the upload of user 2. Choosing a preset stores no file for user 1.
    EXPECT_EQ(files(), 1u);
    // The user and the friend; not the fellow group members, not someone who only asked.
    const int want[] = {1, 1, 0, 0, 0};
    // The expected numbers are per round and not running totals, because the count in the first
    // round has already consumed its frames.
    for (int user = 1; user <= 5; ++user) EXPECT_EQ(contactsBefore(*sockets[user - 1]), want[user - 1]) << user;
  }

  struct Refusal {
    std::string body;
    int status;
    std::string error;
  };
  // Two kinds of refusal. A well-formed body whose id is not in the set gets the message about the
  // set. An unknown field, a second JSON value or an empty body fails as a request, even where the
  // id "pigeon" is a real one.
  for (const auto& r : std::vector<Refusal>{{R"({"id":"pigeon-17"})", 400, "Выберите аватар из набора"},
                                            {R"({"id":""})", 400, "Выберите аватар из набора"},
                                            {R"({"id":"pigeon","extra":1})", 400, "неверный запрос"},
                                            {R"({"id":"pigeon"} {})", 400, "неверный запрос"},
                                            {"", 400, "неверный запрос"}}) {
    auto res = call(1, "PUT", "/api/profile/avatar/preset", r.body);
    EXPECT_EQ(res.status, r.status) << r.body;
    EXPECT_EQ(errorOf(res), r.error) << r.body;
  }
  // None of the refusals changed the avatar or announced anything.
  EXPECT_EQ(avatarOf(1), avatarpresets::presetValue("pigeon-07"));
  EXPECT_EQ(contactsBefore(*sockets[0]), 0);
}

TEST_F(Avatars, AnUploadIsShownOnlyToThePeopleAroundItsOwner) {
  // An uploaded picture is known by 48 lower-case hex digits, which are also its file name in the
  // folder. The preset lookup must not find such a value.
  const std::string value = avatarIn(upload(1, picture()));
  ASSERT_EQ(value.size(), 48u);
  ASSERT_EQ(value.find_first_not_of("0123456789abcdef"), std::string::npos) << value;
  EXPECT_FALSE(avatarpresets::byValue(value));
  EXPECT_TRUE(fs::exists(avatars() / value));

  const int want[] = {200, 200, 200, 403, 403};  // owner, friend, live group, deleted group, asked only
  for (int user = 1; user <= 5; ++user) {
    SCOPED_TRACE(user);
    auto res = call(user, "GET", "/api/avatars/" + value);
    EXPECT_EQ(res.status, want[user - 1]);
    if (res.status == 200) {
      EXPECT_EQ(res.headers.get("Content-Type"), "image/png");
      auto img = base::image::decode(res.body, 4096);
      ASSERT_TRUE(img);
      // The picture was 520 by 10. Its width is brought down to 512 and the height follows in
      // proportion: 10 * 512 / 520 is 9.8, cut to 9.
      EXPECT_EQ(img->width, 512u);
      EXPECT_EQ(img->height, 9u);
    } else {
      EXPECT_EQ(errorOf(res), "Аватар недоступен");
    }
  }
  // A preset needs no relation at all.
  EXPECT_EQ(call(4, "GET", "/api/avatars/" + avatarOf(2)).status, 200);

  std::string upper = value;
  for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  // The value in upper case, one character too long, one too short, the right form with nothing
  // stored under it, and a single letter. The owner asks, so a 404 here has nothing to do with who
  // may see the picture.
  for (const std::string& id : {upper, value + "0", value.substr(1), std::string(48, 'a'), std::string("x")}) {
    auto res = call(1, "GET", "/api/avatars/" + id);
    EXPECT_EQ(res.status, 404) << id;
    EXPECT_EQ(errorOf(res), "Аватар не найден") << id;
  }

  // A refused upload changes nothing; a new one replaces the file.
  auto refused = upload(1, "GIF87a is not enough");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(avatarOf(1), value);
  // The picture is made just like the first one and still gets a new id. The old file goes with
  // the change, which leaves one file, and a friend who asks for the old id gets 404 and not 403.
  const std::string next = avatarIn(upload(1, picture()));
  EXPECT_NE(next, value);
  EXPECT_FALSE(fs::exists(avatars() / value));
  EXPECT_TRUE(fs::exists(avatars() / next));
  EXPECT_EQ(files(), 1u);
  EXPECT_EQ(call(2, "GET", "/api/avatars/" + value).status, 404);
}

TEST_F(Avatars, EveryRouteNeedsASession) {
  // A preset needs no relation to anyone, so a 401 on the last route shows that a session is
  // required even for a picture open to every user.
  const std::string preset = avatarpresets::presetValue("pigeon");
  const std::pair<const char*, std::string> routes[] = {{"GET", "/api/profile/avatar-presets"},
                                                        {"PUT", "/api/profile/avatar/preset"},
                                                        {"POST", "/api/profile/avatar"},
                                                        {"DELETE", "/api/profile/avatar"},
                                                        {"GET", "/api/avatars/" + preset}};
  for (const auto& [method, path] : routes) {
    base::http::TestClient http(address());
    auto res = http.request(method, path, testing::bearer(std::string(48, '0')), R"({"id":"pigeon"})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401) << method << " " << path;
    EXPECT_EQ(errorOf(*res), "войдите в аккаунт");
  }
}

TEST_F(Avatars, RemovalGivesAnotherPresetAndDeletesTheFile) {
  // Both sockets listen before the upload, so the totals at the end are 1 upload + 9 removals = 10
  // for the owner and for the friend.
  auto one = listen(1), two = listen(2);
  const std::string uploaded = avatarIn(upload(1, picture()));
  std::string previous = uploaded;
  // Nine is the most that fits: with the upload it makes ten changes, and the limit refuses an
  // eleventh within the minute.
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    const std::string now = avatarIn(call(1, "DELETE", "/api/profile/avatar"));
    EXPECT_TRUE(avatarpresets::byValue(now)) << now;
    // Each removal must move away from the value held just before, be it the upload or a preset.
    // Earlier presets may come back.
    EXPECT_NE(now, previous);
    previous = now;
  }
  EXPECT_FALSE(fs::exists(avatars() / uploaded));
  EXPECT_EQ(files(), 0u);
  EXPECT_EQ(avatarOf(1), previous);
  EXPECT_EQ(contactsBefore(*one), 10);
  EXPECT_EQ(contactsBefore(*two), 10);
}

TEST_F(Avatars, AChangeThatCannotBeStoredLeavesNothingBehind) {
  stopServing();
  // The trigger aborts any statement that sets the avatar column of user 3. Other columns and
  // other users can still be written, so the server runs as usual and just this change fails. It
  // is added while the server is stopped.
  fill("CREATE TRIGGER stuck BEFORE UPDATE OF avatar ON users WHEN OLD.id='3' BEGIN SELECT RAISE(ABORT,'stuck'); END;");
  stop_ = std::stop_source();  // the first one has been used up by stopping
  startServing();
  const std::string held = avatarOf(3);
  auto one = listen(3);
  struct Case {
    // A function and not a response, so that each change is made inside the loop and not while the
    // table is being built.
    std::function<base::http::ClientResponse()> change;
    std::string error;
  };
  // A failed preset choice speaks of the avatar, while a failed upload or removal speaks of the
  // profile.
  const Case cases[] = {
      {[&] { return call(3, "PUT", "/api/profile/avatar/preset", R"({"id":"pigeon-03"})"); },
       "Не удалось сохранить аватар"},
      {[&] { return upload(3, picture()); }, "Не удалось сохранить профиль"},
      {[&] { return call(3, "DELETE", "/api/profile/avatar"); }, "Не удалось сохранить профиль"},
  };
  for (const auto& c : cases) {
    auto res = c.change();
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(errorOf(res), c.error);
  }
  EXPECT_EQ(files(), 0u);  // the uploaded picture went with its failed change
  EXPECT_EQ(avatarOf(3), held);
  // No frame arrived, so contacts are not told of a change that was not stored.
  EXPECT_EQ(contactsBefore(*one), 0);
}

TEST_F(Avatars, TenChangesAMinuteWhateverTheirKind) {
  const std::string bad = "not a picture";
  // Refused uploads count: the limiter runs before the file is looked at. Unknown presets do not.
  std::vector<int> statuses;
  // Each round uses up three of the ten changes: the preset, the refused upload and the removal.
  // The unknown preset uses none. Three rounds make 9, and the upload after the loop is the tenth
  // and still passes.
  for (int i = 0; i < 3; ++i) {
    statuses.push_back(call(1, "PUT", "/api/profile/avatar/preset", R"({"id":"pigeon-01"})").status);
    statuses.push_back(upload(1, bad).status);
    statuses.push_back(call(1, "PUT", "/api/profile/avatar/preset", R"({"id":"nobody"})").status);
    statuses.push_back(call(1, "DELETE", "/api/profile/avatar").status);
  }
  statuses.push_back(upload(1, picture()).status);
  EXPECT_EQ(statuses, (std::vector<int>{200, 400, 400, 200, 200, 400, 400, 200, 200, 400, 400, 200, 200}));
  const std::string held = avatarOf(1);

  // The eleventh change, of any kind, and every later one.
  auto removal = call(1, "DELETE", "/api/profile/avatar");
  EXPECT_EQ(removal.status, 429);
  EXPECT_EQ(errorOf(removal), "Подождите минуту перед сменой аватара");
  EXPECT_FALSE(removal.headers.has("Retry-After"));
  EXPECT_EQ(call(1, "PUT", "/api/profile/avatar/preset", R"({"id":"pigeon"})").status, 429);
  EXPECT_EQ(upload(1, picture()).status, 429);
  // The id is checked before the limiter, so an unknown preset gets its own message even when the
  // limit is reached.
  EXPECT_EQ(errorOf(call(1, "PUT", "/api/profile/avatar/preset", R"({"id":"nobody"})")), "Выберите аватар из набора");
  EXPECT_EQ(avatarOf(1), held);
  // The file is the one from the tenth change. The upload refused with 429 left none.
  EXPECT_EQ(files(), 1u);
  EXPECT_EQ(call(2, "DELETE", "/api/profile/avatar").status, 200);  // per user

  // At 59 seconds the limit still holds, and at 59 + 2 = 61 it is gone. The attempts refused in
  // between do not prolong the wait.
  clock_->advance(std::chrono::seconds(59));
  EXPECT_EQ(call(1, "DELETE", "/api/profile/avatar").status, 429);
  clock_->advance(std::chrono::seconds(2));
  EXPECT_EQ(call(1, "DELETE", "/api/profile/avatar").status, 200);
  // The accepted removal also deleted the file of the tenth change.
  EXPECT_EQ(files(), 0u);
}

}  // namespace
}  // namespace nolt
