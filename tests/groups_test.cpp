// Group routes over real sockets: the projection, creation, invitations, roles, leaving and
// deletion, the group picture and the active call shown with a group.
#include "groups/groups.h"

#include <filesystem>

#include "base/image/fixtures.h"
#include "base/timefmt.h"
#include "fixture.h"

namespace nolt {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
namespace fixtures = base::image::fixtures;
using testing::errorOf;
using testing::jsonOf;

// Seeded users send requests to the group routes, and the answers are compared with JSON built
// partly from the server's own store and with the events waiting in the outbox. Derived fixtures
// put their SQL into moreSQL_ and then call Groups::SetUp, which writes it and starts the server.
// A refusal is one request with the status and error text it must get; expectRefusals sends a
// table of them in order, and the order counts because limits and earlier answers carry over.
// Tests pass a limit's window by advancing the manual clock instead of waiting.
struct Refusal {
  std::string what;
  int user;
  std::string method, path, body;
  int status;
  std::string error;
};

// Users 1 to 5. Friends: 1 with 2, 3 and 5; 2 with 3. User 4 is nobody's friend.
class Groups : public testing::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    tokens_ =
        fillUsers({{"first", "Вы"}, {"second", "Друг"}, {"third", "Третий"}, {"fourth", "Чужой"}, {"fifth", "Пятый"}},
                  "INSERT INTO friendships(low,high,requested_by,status) VALUES('1','2','1','accepted'),"
                  "('1','3','1','accepted'),('1','5','1','accepted'),('2','3','2','accepted');" +
                      moreSQL_);
    // Comes last: fillUsers opens a server on the same folder to write the rows and closes it
    // again, and only then may the serving one open the database.
    startServing();
  }

  // A group of `owner` that the listed friends have joined; gives its id.
  std::string create(int owner, const std::string& name, std::vector<int> joiners) {
    json::array members;
    for (int u : joiners) members.push_back(json::value(std::to_string(u)));
    // Creation only invites the listed users, who must be friends of the owner; they become
    // members through the PUT that each of them sends below.
    auto res = call(owner, "POST", "/api/groups", json::encode(json::object{{"name", name}, {"members", members}}));
    EXPECT_EQ(res.status, 201) << res.body;
    // A refusal has no id to read, so the caller gets an empty string and the failed expectation
    // above explains it.
    if (res.status != 201) return "";
    std::string id(jsonOf(res.body).at("id").as_string());
    for (int u : joiners) EXPECT_EQ(call(u, "PUT", "/api/group-invitations/" + id, R"({"accept":true})").status, 200);
    return id;
  }

  // The expected member object comes from the store's own record, so the tests need not repeat its
  // fields. An unknown id makes value() fail.
  json::value user(const std::string& id) { return json::toValue(server_->store().User(id).value()); }
  json::value users(std::initializer_list<const char*> ids) {
    json::array out;
    for (const char* id : ids) out.push_back(user(id));
    return out;
  }

  // The payloads of the group events that no publisher has taken, oldest first.
  std::vector<json::value> pendingGroupEvents() {
    // Ordering by rowid gives the order of insertion, so back() is the latest event in the tests
    // below.
    auto rows = server_->store()
                    .db()
                    ->query(
                        "SELECT payload FROM outbox_events WHERE kind='GroupChanged.v1' AND processed=0 ORDER BY "
                        "rowid")
                    .value();
    std::vector<json::value> out;
    for (const auto& r : rows) out.push_back(jsonOf(r.text(0)));
    return out;
  }

  std::size_t avatarFiles() const {
    const fs::path dir = data_.path() / "avatars";
    // A default-constructed iterator marks the end, so the distance is the number of entries. The
    // folder must exist, or the iterator throws.
    return std::size_t(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }

  // Does not use call(), which sends no Content-Type. The header names the boundary ----nolt; in
  // the body each delimiter has two more dashes in front, ------nolt, and the closing one has two
  // more behind.
  base::http::ClientResponse uploadAvatar(int user, const std::string& group) {
    base::http::TestClient http(address());
    auto h = testing::bearer(tokens_[user - 1]);
    h.set("Content-Type", "multipart/form-data; boundary=----nolt");
    auto res = http.request("POST", "/api/groups/" + group + "/avatar", h,
                            "------nolt\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n"
                            "Content-Type: image/png\r\n\r\n" +
                                fixtures::png(fixtures::pattern(16, 16)) + "\r\n------nolt--\r\n");
    EXPECT_TRUE(res) << res.error().text();
    return res ? *std::move(res) : base::http::ClientResponse{};
  }

  // Uses EXPECT throughout, so one wrong row does not hide the others. The body must be JSON with
  // an error member, even when the status is wrong, because errorOf reads it unconditionally.
  void expectRefusals(const std::vector<Refusal>& cases) {
    for (const auto& r : cases) {
      SCOPED_TRACE(r.what);
      auto res = call(r.user, r.method, r.path, r.body);
      EXPECT_EQ(res.status, r.status) << res.body;
      EXPECT_EQ(errorOf(res), r.error);
    }
  }

  std::string moreSQL_;  // seeded with the users
};

// The name is sent with spaces around it and must come back trimmed. Users 2 and 3 are only
// invited at this point, so the members hold user 1 alone.
TEST_F(Groups, CreateAnswersTheProjectionRecordsTheEventAndRefuses) {
  auto res = call(1, "POST", "/api/groups", R"({"name":"  Клуб ","members":["2","3"]})");
  ASSERT_EQ(res.status, 201) << res.body;
  const auto body = jsonOf(res.body);
  const std::string id(body.at("id").as_string());
  EXPECT_TRUE(server::isGroup(id)) << id;
  EXPECT_EQ(body, json::value(json::object{{"id", id},
                                           {"name", "Клуб"},
                                           {"members", users({"1"})},
                                           {"updated", base::formatRFC3339(clock_->now())},
                                           {"ownerId", "1"},
                                           {"avatar", ""},
                                           {"adminIds", json::array{"1"}}}));
  // The members come out in the record's order, and no active-call members at all.
  EXPECT_TRUE(res.body.starts_with(R"({"id":")")) << res.body;
  // One search for the common beginning covers both callId and callMembers.
  EXPECT_EQ(res.body.find("call"), std::string::npos);

  // The manual clock stands still between the request and this line, so the invitation times can
  // be compared exactly.
  const int64_t now = base::Clock::toUnixSeconds(clock_->now());
  const groups::Changed created{.id = id,
                                .invitations = std::vector<groups::InvitationEvent>{{"2", "1", now}, {"3", "1", now}},
                                .changedInvitees = std::vector<std::string>{"2", "3"}};
  // The whole creation makes one event that carries both invitations, not one event for each
  // invited user.
  ASSERT_EQ(pendingGroupEvents().size(), 1u);
  EXPECT_EQ(pendingGroupEvents()[0], json::toValue(created));

  // Every refusal but the undecodable body counts in the limiter, as the first creation did.
  expectRefusals({
      {"the owner listed", 1, "POST", "/api/groups", R"({"name":"a","members":["1","2"]})", 400,
       "Участники не должны повторяться"},
      {"a repeated friend", 1, "POST", "/api/groups", R"({"name":"a","members":["2","2"]})", 400,
       "Участники не должны повторяться"},
      {"a non-friend", 1, "POST", "/api/groups", R"({"name":"a","members":["4"]})", 400,
       "В группу можно добавить только своих друзей"},
      {"81 characters", 1, "POST", "/api/groups", R"({"name":")" + std::string(81, 'x') + R"(","members":["2"]})", 400,
       "Укажите название и выберите хотя бы одного друга"},
      {"nobody invited", 1, "POST", "/api/groups", R"({"name":"a","members":[]})", 400,
       "Укажите название и выберите хотя бы одного друга"},
      {"an extra member", 1, "POST", "/api/groups", R"({"name":"a","members":["2"],"extra":1})", 400,
       "неверный запрос"},
      {"members not a list", 1, "POST", "/api/groups", R"({"name":"a","members":"2"})", 400, "неверный запрос"},
  });
  // Still the event of the first creation: none of the refusals recorded one.
  EXPECT_EQ(pendingGroupEvents().size(), 1u);

  // Eighty code points are a name; with the six counted so far this makes ten in the window.
  for (int i = 0; i < 4; ++i) {
    // The six are the first creation and five of the refusals; the bodies with an extra member and
    // with a string for the list were not counted. Six and four make ten, so the next attempt is
    // the eleventh.
    auto ok = call(1, "POST", "/api/groups", R"({"name":")" + std::string(80, 'x') + R"(","members":["2"]})");
    ASSERT_EQ(ok.status, 201) << ok.body;
  }
  expectRefusals({{"the eleventh in a minute", 1, "POST", "/api/groups", R"({"name":"a","members":["2"]})", 429,
                   "Подождите минуту перед созданием новой группы"}});
  EXPECT_EQ(call(2, "POST", "/api/groups", R"({"name":"a","members":["3"]})").status, 201);  // per user
  // One second more than the minute, so that the earlier creations have left the window.
  clock_->advance(std::chrono::seconds(61));
  EXPECT_EQ(call(1, "POST", "/api/groups", R"({"name":"a","members":["2"]})").status, 201);
}

// Fixed ids of 50 characters, g_ and one letter 48 times, so that both the seeding SQL and the
// expected JSON can name the groups.
const std::string kCallGroup = "g_" + std::string(48, 'c');
const std::string kEmptyGroup = "g_" + std::string(48, 'e');

// Writes its groups straight into the tables, which lets the test choose stored roles and the
// order of joining freely.
class GroupProjection : public Groups {
 protected:
  void SetUp() override {
    // Made from a call: no name, the owner's stored role "member", user 2 an administrator,
    // joined as 3, 1, 2. The other group has no member rows at all.
    moreSQL_ = "INSERT INTO chat_groups(id,updated,name,owner_id,deleted) VALUES('" + kCallGroup +
               "','2024-01-01T00:00:00Z','','3',0),('" + kEmptyGroup +
               "','2024-01-01T00:00:00Z','','3',0);"
               "INSERT INTO chat_members(group_id,user_id,role) VALUES('" +
               kCallGroup + "','3','member'),('" + kCallGroup + "','1','member'),('" + kCallGroup + "','2','admin');";
    // Must follow the assignment: Groups::SetUp hands moreSQL_ to the database, and text added
    // afterwards would not be run.
    Groups::SetUp();
  }
};

// The empty stored name is replaced by the members' names in the order they joined: 3, 1, 2 gives
// "Третий, Вы, Друг". User 3 is an administrator by ownership in spite of the stored role, user 2
// by role, and user 1 is left out.
TEST_F(GroupProjection, DerivedNameAdminsInMemberOrderAndEmptyLists) {
  auto list = call(1, "GET", "/api/groups");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(jsonOf(list.body), json::value(json::array{json::object{{"id", kCallGroup},
                                                                    {"name", "Третий, Вы, Друг"},
                                                                    {"members", users({"3", "1", "2"})},
                                                                    {"updated", "2024-01-01T00:00:00Z"},
                                                                    {"ownerId", "3"},
                                                                    {"avatar", ""},
                                                                    {"adminIds", json::array{"3", "2"}}}}));

  // Nothing to list is an empty array; a group without members has empty lists, never null.
  EXPECT_EQ(call(4, "GET", "/api/groups").body, "[]\n");
  EXPECT_EQ(call(4, "GET", "/api/group-invitations").body, "[]\n");
  // Read from the store, since no user is a member whose list could show this group.
  auto empty = server_->store().Group(kEmptyGroup);
  ASSERT_TRUE(empty) << empty.error().text();
  // The encoded text is compared because it shows the order of the fields as well as [] in place
  // of null. With no members to take names from, the name stays empty.
  EXPECT_EQ(json::encodeRecord(*empty), R"({"id":")" + kEmptyGroup +
                                            R"(","name":"","members":[],"updated":"2024-01-01T00:00:00Z",)"
                                            R"("ownerId":"3","avatar":"","adminIds":[]})");
  auto missing = server_->store().Group("g_" + std::string(48, 'f'));
  ASSERT_FALSE(missing);
  // An unknown id is told apart from other database errors by this code.
  EXPECT_TRUE(missing.error().is(base::sqlite::kNoRows));
}

// A call made by hand is put into the hub and taken from ringing to active to ended; the group
// list is read after each state.
TEST_F(GroupProjection, TheActiveCallListsMembersSeatedWithAConnection) {
  // The test keeps its own pointer to the call the hub holds, so later changes of State reach the
  // server without installing it again.
  auto call1 = std::make_shared<server::ServerCall>();
  call1->ID = "call-1";
  call1->GroupID = kCallGroup;
  call1->State = std::string(calling::kRinging);
  // User 3 sits with a connection, user 2's seat has none, user 1 has no seat; 4 is no member.
  call1->Participants["3"] = std::make_shared<server::Client>("3", "s3");
  call1->Participants["2"] = nullptr;
  call1->Participants["4"] = std::make_shared<server::Client>("4", "s4");
  // An active call of another group is no call of this one.
  auto other = std::make_shared<server::ServerCall>();
  other->ID = "call-other";
  other->GroupID = kEmptyGroup;
  other->State = std::string(calling::kActive);
  other->Participants["1"] = std::make_shared<server::Client>("1", "s1");
  // Fake calls have no timers; they are taken out before the server closes.
  struct Installed {
    server::Hub& hub;
    // Runs on every way out of the test, including an ASSERT that returns early, and before
    // TearDown closes the server.
    ~Installed() {
      server::StateLock held(hub.rt);
      hub.calls.calls.clear();
    }
  } installed{server_->hub()};
  {
    // Server threads use the same table of calls, so it is replaced under the state lock.
    server::StateLock held(server_->hub().rt);
    server_->hub().calls.calls = {{call1->ID, call1}, {other->ID, other}};
  }
  // User 1 belongs to kCallGroup only, so the first entry is the group under test.
  auto shown = [&](int user) { return jsonOf(call(user, "GET", "/api/groups").body).at(0).as_object(); };

  // Ringing: neither field.
  EXPECT_FALSE(shown(1).contains("callId"));
  EXPECT_FALSE(shown(1).contains("callMembers"));

  {
    // The inner block releases the lock before the next request, whose answer depends on this
    // state.
    server::StateLock held(server_->hub().rt);
    call1->State = std::string(calling::kActive);
  }
  auto listed = shown(1);
  EXPECT_EQ(listed.at("callId"), "call-1");
  // Of the three seats, user 2's drops out for want of a connection and user 4's for not being a
  // member, which leaves user 3.
  EXPECT_EQ(listed.at("callMembers"), users({"3"}));
  // A command's answer carries the same part; the creation answer never does.
  auto renamed = call(2, "PATCH", "/api/groups/" + kCallGroup, R"({"name":"Созвон"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(jsonOf(renamed.body).at("callMembers"), users({"3"}));
  EXPECT_EQ(jsonOf(renamed.body).at("name"), "Созвон");

  {
    server::StateLock held(server_->hub().rt);
    call1->State = std::string(calling::kEnded);
  }
  EXPECT_FALSE(shown(1).contains("callId"));
}

class GroupOrder : public Groups {
 protected:
  void SetUp() override {
    // Text order puts ".1Z" after ".12Z" and ":00Z" after ":00.5Z"; the deleted group is newest.
    const std::pair<char, const char*> groups[] = {{'1', "2024-01-01T00:00:00.1Z"},   {'2', "2024-01-01T00:00:00.12Z"},
                                                   {'3', "2024-01-01T00:00:00Z"},     {'4', "2024-01-01T00:00:00.5Z"},
                                                   {'5', "2024-01-01T00:00:00.500Z"}, {'6', "2024-01-01T00:00:01Z"}};
    for (const auto& [c, stamp] : groups) {
      const std::string id = "g_" + std::string(48, c);
      // Only the group marked 6 is deleted. Since it has the latest time, it would lead the list
      // if deleted groups were not filtered out.
      moreSQL_ += "INSERT INTO chat_groups(id,updated,name,owner_id,deleted) VALUES('" + id + "','" + stamp +
                  "','n','1'," + (c == '6' ? "1" : "0") + ");INSERT INTO chat_members(group_id,user_id) VALUES('" + id +
                  "','1');";
    }
    Groups::SetUp();
  }
};

TEST_F(GroupOrder, GroupsListInTimeOrderNewestFirstTiesById) {
  std::vector<std::string> ids;
  const auto list = jsonOf(call(1, "GET", "/api/groups").body);
  // The character after g_ is the digit the id was built from and is enough to tell the groups
  // apart.
  for (const auto& g : list.as_array()) ids.emplace_back(std::string(g.at("id").as_string()).substr(2, 1));
  // By time .5 and .500 are equal, so 4 and 5 tie and go by id; then come .12, .1 and the whole
  // second. Sorting the text downwards would put .1Z before .12Z, since Z is greater than 2.
  EXPECT_EQ(ids, (std::vector<std::string>{"4", "5", "2", "1", "3"}));
}

// User 2 holds two invitations, declines one and loses the other when its group is deleted; both
// ids then serve as stale ones in the table of refusals.
TEST_F(Groups, InvitationsListAnswerAndRefuse) {
  const std::string a = create(1, "Клуб", {3});
  ASSERT_EQ(call(1, "POST", "/api/groups", R"({"name":"Первая","members":["2"]})").status, 201);
  const auto invited = call(2, "GET", "/api/group-invitations");
  ASSERT_EQ(invited.status, 200) << invited.body;
  // User 2 has a single invitation so far, so the first entry is the one just made.
  const std::string first(jsonOf(invited.body).as_array().at(0).at("id").as_string());
  // Sets the two invitations five seconds apart, which gives the list a definite order, newest
  // first, and the created values now and now - 5.
  clock_->advance(std::chrono::seconds(5));
  auto second = call(3, "POST", "/api/groups", R"({"name":"Вторая","members":["2"]})");
  ASSERT_EQ(second.status, 201);
  const std::string secondId(jsonOf(second.body).at("id").as_string());
  const int64_t now = base::Clock::toUnixSeconds(clock_->now());

  auto list = call(2, "GET", "/api/group-invitations");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(jsonOf(list.body),
            json::value(json::array{
                json::object{{"id", secondId}, {"name", "Вторая"}, {"inviter", user("3")}, {"created", now}},
                json::object{{"id", first}, {"name", "Первая"}, {"inviter", user("1")}, {"created", now - 5}}}));

  // Declining takes it off the list; the owner deleting the other group takes that one away.
  EXPECT_EQ(call(2, "PUT", "/api/group-invitations/" + secondId, R"({"accept":false})").body, "{\"ok\":true}\n");
  EXPECT_EQ(call(1, "DELETE", "/api/groups/" + first).body, "{\"ok\":true}\n");
  EXPECT_EQ(call(2, "GET", "/api/group-invitations").body, "[]\n");

  // The first three rows show that the body is checked before the invitation: secondId has already
  // been declined, yet a bad body gets 400 and only a proper one gets 404. In the deleted group,
  // inviting answers 400 but renaming 404, with the same text.
  expectRefusals({
      {"an empty answer", 2, "PUT", "/api/group-invitations/" + secondId, "{}", 400,
       "Укажите, принимаете ли вы приглашение"},
      {"accept null", 2, "PUT", "/api/group-invitations/" + secondId, R"({"accept":null})", 400,
       "Укажите, принимаете ли вы приглашение"},
      {"accept not a boolean", 2, "PUT", "/api/group-invitations/" + secondId, R"({"accept":1})", 400,
       "неверный запрос"},
      {"answered already", 2, "PUT", "/api/group-invitations/" + secondId, R"({"accept":true})", 404,
       "Приглашение больше недоступно"},
      {"answer in a deleted group", 2, "PUT", "/api/group-invitations/" + first, R"({"accept":true})", 404,
       "Приглашение больше недоступно"},
      {"invite into a deleted group", 1, "POST", "/api/groups/" + first + "/invitations", R"({"userId":"3"})", 400,
       "Группа не найдена"},
      {"rename a deleted group", 1, "PATCH", "/api/groups/" + first, R"({"name":"x"})", 404, "Группа не найдена"},
      {"a non-admin invites", 2, "POST", "/api/groups/" + secondId + "/invitations", R"({"userId":"1"})", 403,
       "Действие доступно только администратору группы"},
      {"a non-friend", 1, "POST", "/api/groups/" + a + "/invitations", R"({"userId":"4"})", 400,
       "Пригласить можно только своего друга"},
      {"declined a moment ago", 3, "POST", "/api/groups/" + secondId + "/invitations", R"({"userId":"2"})", 400,
       "После отклонения приглашения нужно подождать 24 часа"},
      {"an extra member", 1, "POST", "/api/groups/" + a + "/invitations", R"({"userId":"5","x":1})", 400,
       "неверный запрос"},
  });

  // A fresh invitation is announced with a push, the same one within a minute only again.
  // Two of user 1's invitations are counted so far.
  auto invite = [&] { return call(1, "POST", "/api/groups/" + a + "/invitations", R"({"userId":"5"})"); };
  EXPECT_EQ(invite().body, R"({"notified":true,"ok":true,"state":"pending"})"
                           "\n");
  // Repeats succeed and still count: two before, the fresh one, and the 17 from 4 to 20 make
  // twenty, so the next is refused.
  for (int i = 4; i <= 20; ++i) {
    auto again = invite();
    ASSERT_EQ(again.status, 200) << i;
    EXPECT_EQ(jsonOf(again.body).at("notified"), false) << i;
  }
  expectRefusals({{"the 21st invitation", 1, "POST", "/api/groups/" + a + "/invitations", R"({"userId":"5"})", 429,
                   "Подождите минуту перед следующим приглашением"}});
  // Passes both one-minute rules at once: the limit on invitations and the pause between pushes
  // for the same invitation.
  clock_->advance(std::chrono::seconds(61));
  EXPECT_EQ(jsonOf(invite().body).at("notified"), true);
}

TEST_F(Groups, RolesLeavingAndDeletion) {
  // From here user 1 is the owner and users 2 and 3 are plain members, until the next request
  // makes 3 an administrator.
  const std::string g = create(1, "Клуб", {2, 3});
  auto promoted = call(1, "PATCH", "/api/groups/" + g + "/members/3", R"({"role":"admin"})");
  ASSERT_EQ(promoted.status, 200) << promoted.body;
  EXPECT_EQ(jsonOf(promoted.body).at("adminIds"), json::value(json::array{"1", "3"}));
  EXPECT_EQ(jsonOf(promoted.body).at("members"), users({"1", "2", "3"}));
  // A change of role invites and removes nobody, so the event carries the id alone.
  EXPECT_EQ(pendingGroupEvents().back(), json::toValue(groups::Changed{.id = g}));

  // Has the length and form of the other ids but names no group, so the rows that use it get 404
  // and not the 403 for lacking rights.
  const std::string unknown = "g_" + std::string(48, '0');
  // The rows rely on 1 as owner, 3 as administrator and 2 as plain member, and being refused they
  // leave that as it is. An administrator may neither change roles nor delete the group.
  expectRefusals({
      {"an administrator", 3, "PATCH", "/api/groups/" + g + "/members/2", R"({"role":"admin"})", 403,
       "Действие доступно только администратору группы"},
      {"a plain member", 2, "PATCH", "/api/groups/" + g + "/members/3", R"({"role":"member"})", 403,
       "Действие доступно только администратору группы"},
      {"no such role", 1, "PATCH", "/api/groups/" + g + "/members/2", R"({"role":"boss"})", 400,
       "Выберите роль администратора или участника"},
      {"the owner", 1, "PATCH", "/api/groups/" + g + "/members/1", R"({"role":"member"})", 400,
       "Создатель сохраняет права владельца"},
      {"not a member", 1, "PATCH", "/api/groups/" + g + "/members/4", R"({"role":"admin"})", 404, "Участник не найден"},
      {"no such group", 1, "PATCH", "/api/groups/" + unknown + "/members/2", R"({"role":"admin"})", 404,
       "Группа не найдена"},
      {"a role body with more", 1, "PATCH", "/api/groups/" + g + "/members/2", R"({"role":"admin","x":1})", 400,
       "неверный запрос"},
      {"a name too long", 1, "PATCH", "/api/groups/" + g, R"({"name":")" + std::string(81, 'x') + "\"}", 400,
       "Название должно содержать от 1 до 80 символов"},
      {"a plain member renames", 2, "PATCH", "/api/groups/" + g, R"({"name":"x"})", 403,
       "Действие доступно только администратору группы"},
      {"an administrator deletes", 3, "DELETE", "/api/groups/" + g, "", 403,
       "Действие доступно только администратору группы"},
      {"a stranger leaves", 4, "DELETE", "/api/groups/" + g + "/membership", "", 403,
       "Действие доступно только администратору группы"},
      {"leaving no group", 1, "DELETE", "/api/groups/" + unknown + "/membership", "", 404, "Группа не найдена"},
  });

  // The owner leaves: the administrator takes over.
  EXPECT_EQ(call(1, "DELETE", "/api/groups/" + g + "/membership").body, "{\"ok\":true}\n");
  EXPECT_EQ(call(1, "GET", "/api/groups").body, "[]\n");
  // Looked at as user 2, because user 1 no longer sees the group. User 2 comes earlier in the
  // member order, but ownership goes to 3, the remaining administrator.
  auto after = jsonOf(call(2, "GET", "/api/groups").body).at(0);
  EXPECT_EQ(after.at("ownerId"), "3");
  EXPECT_EQ(after.at("members"), users({"2", "3"}));
  EXPECT_EQ(pendingGroupEvents().back(),
            json::toValue(groups::Changed{.id = g, .removed = std::vector<std::string>{"1"}}));

  // The same request from user 3 was refused with 403 above; it succeeds now that 3 is the owner.
  EXPECT_EQ(call(3, "DELETE", "/api/groups/" + g).body, "{\"ok\":true}\n");
  EXPECT_EQ(call(2, "GET", "/api/groups").body, "[]\n");
  // A deleted group is not found again, so a repeated deletion answers 404 and not ok.
  EXPECT_EQ(call(3, "DELETE", "/api/groups/" + g).status, 404);
}

TEST_F(Groups, AvatarsOfAGroup) {
  // User 3 is a friend of the owner but stays outside the group, which the first refusal needs.
  const std::string g = create(1, "Клуб", {2});
  EXPECT_EQ(avatarFiles(), 0u);
  // A malformed id gets the same answer as a group the user is not in; only a member learns that
  // there is no picture.
  expectRefusals({
      {"a non-member", 3, "GET", "/api/groups/" + g + "/avatar", "", 403, "Нет доступа к группе"},
      {"a malformed id", 1, "GET", "/api/groups/g_ABC/avatar", "", 403, "Нет доступа к группе"},
      {"no picture yet", 2, "GET", "/api/groups/" + g + "/avatar", "", 404, "Аватар не найден"},
  });
  auto refused = uploadAvatar(2, g);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(errorOf(refused), "Изменять аватар может только администратор");
  // The refused upload must not leave a file behind.
  EXPECT_EQ(avatarFiles(), 0u);

  auto first = uploadAvatar(1, g);
  ASSERT_EQ(first.status, 200) << first.body;
  // The answer's avatar is the name of the file in the avatars folder, which lets the test check
  // the disk directly.
  const std::string firstFile(jsonOf(first.body).at("avatar").as_string());
  EXPECT_TRUE(fs::exists(data_.path() / "avatars" / firstFile));
  auto picture = call(2, "GET", "/api/groups/" + g + "/avatar");
  EXPECT_EQ(picture.status, 200);
  EXPECT_EQ(picture.headers.get("Content-Type"), "image/png");

  auto second = uploadAvatar(1, g);
  ASSERT_EQ(second.status, 200) << second.body;
  const std::string secondFile(jsonOf(second.body).at("avatar").as_string());
  // Both uploads send the same picture, so the name does not depend on the content alone. The new
  // name replaces the old one, whose file is deleted.
  EXPECT_NE(secondFile, firstFile);
  EXPECT_FALSE(fs::exists(data_.path() / "avatars" / firstFile));
  EXPECT_EQ(avatarFiles(), 1u);

  // Ten changes a minute, counted before the upload is read.
  for (int i = 3; i <= 10; ++i) ASSERT_EQ(uploadAvatar(1, g).status, 200) << i;
  auto limited = uploadAvatar(1, g);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(errorOf(limited), "Подождите минуту перед сменой аватара");
  // Still the one current picture: replaced files are removed each time, and the limited request
  // added none.
  EXPECT_EQ(avatarFiles(), 1u);
}

class GroupStorageFailures : public Groups {
 protected:
  // The order of the statements matters. The group is inserted before the trigger on insertion
  // exists, or the seeding itself would fail. That trigger belongs to chat_groups and so outlives
  // the drop of scratch, which makes every later insertion of a group fail.
  void SetUp() override {
    // Renaming trips a constraint; creating reaches a table that is not there.
    moreSQL_ = "INSERT INTO chat_groups(id,updated,name,owner_id) VALUES('" + kCallGroup +
               "','2024-01-01T00:00:00Z','Клуб','1');INSERT INTO chat_members(group_id,user_id) VALUES('" + kCallGroup +
               "','1');"
               "CREATE TRIGGER no_rename BEFORE UPDATE OF name ON chat_groups WHEN NEW.name<>OLD.name BEGIN SELECT "
               "RAISE(ABORT,'chat_groups.name "
               "refused'); END;"
               "CREATE TABLE scratch(x);"
               "CREATE TRIGGER lost AFTER INSERT ON chat_groups BEGIN INSERT INTO scratch VALUES(1); "
               "END;"
               "DROP TABLE scratch;";
    Groups::SetUp();
  }
};

// The rename trigger raises its own message, but the client must get only SQLite's general text
// for the result code, without the name of a table or column. The missing table is likewise not
// named.
TEST_F(GroupStorageFailures, AnswerTheShortTextOfTheResultCode) {
  const std::string g = kCallGroup;
  expectRefusals({
      {"a constraint", 1, "PATCH", "/api/groups/" + g, R"({"name":"Другое"})", 400, "constraint failed"},
      {"a missing table", 1, "POST", "/api/groups", R"({"name":"Новая","members":["2"]})", 400, "SQL logic error"},
  });
}

}  // namespace
}  // namespace nolt
