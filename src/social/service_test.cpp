/*
 * Checks the friendship service through its calls and through what they leave behind: returned
 * values and errors, stored rows and written events. TransitionTest starts each table case from a
 * seeded state and runs one operation on it, while ContactsTest seeds a fixed web of friendships
 * and reads it from several viewers. Both build on SocialTest, whose SetUp has to run before users
 * and rows are added. NormalizeQuery and Pair are tested on their own, without a fixture.
 */
#include "social/service.h"

#include <gtest/gtest.h>

#include <optional>

#include "social/fixture_test.h"

namespace nolt::social {
namespace {

// Alice's id sorts after Bob's, so the stored pair is (bob, alice) whoever acts.
constexpr const char* kAlice = "u2";
constexpr const char* kBob = "u1";
// One payload fits every event in the transition tests, because it names the pair and neither the
// actor nor the kind of change.
constexpr const char* kPairPayload = R"({"low":"u1","high":"u2"})";

class TransitionTest : public SocialTest {
 protected:
  void SetUp() override {
    SocialTest::SetUp();
    addUser(kAlice, "alice", "Alice");
    addUser(kBob, "bob", "Bob");
  }
};

// Serves both as the seeded state and as the expected one. A request pending from Bob has no value
// here; EitherSideMayAskAgainAfterADecline covers it.
enum class Start { none, pendingByAlice, accepted };
enum class Op { request, accept, remove };

struct TransitionCase {
  const char* name;
  Start start;
  Op op;
  const char* actor;
  const char* argument;  // a user name for request, the other id otherwise
  // Empty means that the call must succeed.
  std::optional<Error> err;
  Start after;
  // Zero also goes with successful calls that change nothing, such as a repeated request.
  int events;
};

const Friendship kPendingByAlice{kBob, kAlice, kAlice, "pending"};
// The requester stays Alice after Bob accepts: acceptance changes the status and keeps
// requestedBy.
const Friendship kAccepted{kBob, kAlice, kAlice, "accepted"};

// Gives the full contents expected of the table, so comparing with rows() also catches a stray
// second row.
std::vector<Friendship> state(Start s) {
  switch (s) {
    case Start::none: return {};
    case Start::pendingByAlice: return {kPendingByAlice};
    case Start::accepted: return {kAccepted};
  }
  return {};
}

// Runs every operation from a known state and checks error, rows and events together, so that a
// refused call which still wrote something fails too.
TEST_F(TransitionTest, Table) {
  const TransitionCase cases[] = {
      {"request creates a pending row", Start::none, Op::request, kAlice, "bob", {}, Start::pendingByAlice, 1},
      {"request trims and lower-cases", Start::none, Op::request, kAlice, " \tBoB  ", {}, Start::pendingByAlice, 1},
      {"request for nobody", Start::none, Op::request, kAlice, "carol", ErrUserNotFound, Start::none, 0},
      {"request keeps a leading @", Start::none, Op::request, kAlice, "@bob", ErrUserNotFound, Start::none, 0},
      {"request for oneself", Start::none, Op::request, kAlice, "  ALICE ", ErrOwnUsername, Start::none, 0},
      {"repeat request", Start::pendingByAlice, Op::request, kAlice, "bob", {}, Start::pendingByAlice, 0},
      {"request back while pending", Start::pendingByAlice, Op::request, kBob, "alice", {}, Start::pendingByAlice, 0},
      {"request by the asker when friends", Start::accepted, Op::request, kAlice, "bob", {}, Start::accepted, 0},
      {"request by the asked when friends", Start::accepted, Op::request, kBob, "alice", {}, Start::accepted, 0},
      {"the asked accepts", Start::pendingByAlice, Op::accept, kBob, kAlice, {}, Start::accepted, 1},
      {"the asker cannot accept", Start::pendingByAlice, Op::accept, kAlice, kBob, ErrRequestNotFound,
       Start::pendingByAlice, 0},
      {"accept without a row", Start::none, Op::accept, kBob, kAlice, ErrRequestNotFound, Start::none, 0},
      {"accept when friends", Start::accepted, Op::accept, kBob, kAlice, ErrRequestNotFound, Start::accepted, 0},
      {"the asker cancels", Start::pendingByAlice, Op::remove, kAlice, kBob, {}, Start::none, 1},
      {"the asked declines", Start::pendingByAlice, Op::remove, kBob, kAlice, {}, Start::none, 1},
      {"unfriend", Start::accepted, Op::remove, kBob, kAlice, {}, Start::none, 1},
      {"remove without a row", Start::none, Op::remove, kAlice, kBob, {}, Start::none, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture, so what the previous case left has to go first. The users from
    // SetUp are not added again and must outlast this call.
    clear();
    for (const auto& f : state(c.start)) seed(f);

    // Starts out as success; a Request that returns a target leaves it so, and only its failure is
    // copied in.
    Result<void> r;
    switch (c.op) {
      case Op::request: {
        auto target = service->Request(ctx, c.actor, c.argument);
        // Request returns the id of the other user, also when nothing changes: u1 when Alice acts,
        // u2 when Bob does.
        if (target) EXPECT_EQ(*target, std::string(c.actor) == kAlice ? kBob : kAlice);
        else r = base::fail(target.error());
        break;
      }
      case Op::accept: r = service->Accept(ctx, c.actor, c.argument); break;
      case Op::remove: r = service->Remove(ctx, c.actor, c.argument); break;
    }

    if (c.err) {
      // Has to stop the test on failure, because the next lines read r.error().
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(*c.err)) << r.error().text();
      EXPECT_EQ(r.error().message, c.err->message);
    } else {
      EXPECT_TRUE(r) << r.error().text();
    }
    // Compared after refused calls as well: when Alice tries to accept her own request, the row
    // must still be pending.
    EXPECT_EQ(rows(), state(c.after));
    auto written = events();
    ASSERT_EQ(written.size(), std::size_t(c.events));
    for (const auto& e : written) {
      EXPECT_EQ(e.kind, "SocialChanged.v1");
      EXPECT_EQ(e.payload, kPairPayload);
      EXPECT_EQ(e.expires, 0);
    }
  }
}

// After a decline the other side asks, so requestedBy becomes u1 while low and high stay as they
// were. Each of the four calls changes the row, hence four events.
TEST_F(TransitionTest, EitherSideMayAskAgainAfterADecline) {
  ASSERT_TRUE(service->Request(ctx, kAlice, "bob"));
  ASSERT_TRUE(service->Remove(ctx, kBob, kAlice));
  // Creates a new row only because Remove deleted the old one. With Alice's request still pending,
  // the same call would succeed and leave her as the requester.
  ASSERT_TRUE(service->Request(ctx, kBob, "alice"));
  EXPECT_EQ(rows(), (std::vector<Friendship>{{kBob, kAlice, kBob, "pending"}}));
  ASSERT_TRUE(service->Accept(ctx, kAlice, kBob));
  EXPECT_EQ(rows(), (std::vector<Friendship>{{kBob, kAlice, kBob, "accepted"}}));

  auto written = events();
  ASSERT_EQ(written.size(), 4u);
  // The payloads are equal, so the id has to tell the events apart.
  EXPECT_NE(written[0].id, written[1].id);
  for (const auto& e : written) {
    EXPECT_TRUE(e.id.starts_with("event:")) << e.id;
    // The prefix "event:" takes 6 characters and 48 follow, 54 in all.
    EXPECT_EQ(e.id.size(), 6u + 48u);
    EXPECT_EQ(e.payload, kPairPayload);
  }
}

// White space is trimmed before the "@" signs go and not again afterwards, so "@ bob" becomes "
// bob" with its space. A trailing "@" stays, and the Cyrillic row needs lower-casing beyond ASCII.
TEST(NormalizeQuery, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {" @@Bob\t", "bob"}, {"@ bob", " bob"},   {"a@B", "a@b"},           {"@@@", ""},
      {"", ""},            {"\n ", ""},         {"  @ИВАН ", "иван"},     {"bob@", "bob@"},
  };
  // The quotes make leading and trailing spaces visible in a failure message.
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeQuery(in), want) << '"' << in << '"';
}

TEST(PairOrder, ByteOrderWhoeverComesFirst) {
  EXPECT_EQ(Pair("b", "a"), Pair("a", "b"));
  EXPECT_EQ(Pair("a", "b"), (std::pair<std::string, std::string>{"a", "b"}));
  EXPECT_EQ(Pair("a", "a"), (std::pair<std::string, std::string>{"a", "a"}));
  // Bytes compare unsigned: a UTF-8 lead byte sorts after every ASCII one.
  EXPECT_EQ(Pair("\xc3\xa9", "z").first, "z");
  // Case is not folded: "B" is 0x42 and "a" is 0x61, so "B" comes first.
  EXPECT_EQ(Pair("B", "a").first, "B");
}

// alice (u2) with: bob (u1, friend), carol (u3, asked alice), dave (u4, asked by alice), erin (u5,
// friend), frank (u6, none; bob's friend), gina (u7, no rows at all).
class ContactsTest : public SocialTest {
 protected:
  // Display names deliberately sort differently from user names, and "Anna" and "anna" differ only
  // in case, so a wrong sort key or a case-blind order shows up.
  void SetUp() override {
    SocialTest::SetUp();
    addUser("u1", "bob", "Zoe", "av-bob");
    addUser("u2", "alice", "Alice", "av-alice");
    addUser("u3", "carol", "Anna");
    addUser("u4", "dave", "anna");
    addUser("u5", "erin", "Mia");
    addUser("u6", "frank", "Frank");
    addUser("u7", "gina", "Gina");
    // Alice is the high id in this row and the low id in the next three, so both columns have to
    // be searched to find all her contacts.
    seed({"u1", "u2", "u2", "accepted"});
    seed({"u2", "u3", "u3", "pending"});
    seed({"u2", "u4", "u2", "pending"});
    seed({"u2", "u5", "u5", "accepted"});
    // Makes frank a friend of a friend of alice, who must not count as her own friend.
    seed({"u1", "u6", "u1", "accepted"});
  }
};

// The display names sort as Anna, Mia, Zoe, anna, since capitals precede small letters in byte
// order; that gives carol, erin, bob, dave.
TEST_F(ContactsTest, ListsBothDirectionsByNameInByteOrder) {
  auto list = service->Contacts(ctx, "u2");
  ASSERT_TRUE(list) << list.error().text();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& c : *list) got.emplace_back(c.username, c.status);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"carol", "incoming"}, {"erin", "friend"}, {"bob", "friend"}, {"dave", "outgoing"}}));

  EXPECT_EQ(base::json::encodeRecord(list->at(2)),
            R"({"id":"u1","name":"Zoe","username":"bob","avatar":"av-bob","status":"friend"})");

  // The same row read from the other end: alice asked, so she sees dave as outgoing and he sees
  // her as incoming.
  auto seenByDave = service->Contacts(ctx, "u4");
  ASSERT_TRUE(seenByDave);
  ASSERT_EQ(seenByDave->size(), 1u);
  EXPECT_EQ(seenByDave->at(0).username, "alice");
  EXPECT_EQ(seenByDave->at(0).status, "incoming");

  auto none = service->Contacts(ctx, "u7");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(base::json::encode(base::json::toValue(*none)), "[]");
}

// Pending contacts are left out, so carol and dave are missing; erin precedes bob because Mia
// sorts before Zoe.
TEST_F(ContactsTest, VisibleUsersIsSelfThenFriendsInContactOrder) {
  auto users = service->VisibleUsers(ctx, "u2");
  ASSERT_TRUE(users) << users.error().text();
  std::vector<std::string> ids;
  for (const auto& u : *users) ids.push_back(u.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"u2", "u5", "u1"}));
  EXPECT_EQ(users->front(), (identity::User{"u2", "Alice", "alice", "av-alice"}));

  auto alone = service->VisibleUsers(ctx, "u7");
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->size(), 1u);

  // An unknown viewer is an error, not an empty list.
  auto missing = service->VisibleUsers(ctx, "nobody");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(base::sqlite::kNoRows));
}

// Three accepted rows give six entries, one in each direction. Users with only pending rows, u3
// and u4, get no key.
TEST_F(ContactsTest, GraphHoldsAcceptedRowsBothWays) {
  auto g = service->Graph(ctx);
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(*g, (FriendGraph{{"u1", {"u2", "u6"}}, {"u2", {"u1", "u5"}}, {"u5", {"u2"}}, {"u6", {"u1"}}}));

  // Pending pairs, friends of friends, a user paired with themselves and unknown ids all answer
  // false without an error.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"u2", "u1", true},  {"u1", "u2", true},  {"u6", "u1", true},  {"u2", "u3", false},
      {"u3", "u2", false}, {"u2", "u6", false}, {"u2", "u2", false}, {"u2", "nobody", false},
  };
  for (const auto& [a, b, want] : cases) {
    auto f = service->Friends(ctx, a, b);
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(*f, want) << a << " " << b;
  }
}

TEST_F(ContactsTest, SearchFindsOnlyTheWholeNormalisedName) {
  struct Case {
    const char* viewer;
    const char* query;
    const char* found;  // nullptr: empty list
    const char* status;
  };
  const Case cases[] = {
      {"u2", " @@BOB\t", "bob", "friend"},  {"u2", "carol", "carol", "incoming"}, {"u2", "Dave", "dave", "outgoing"},
      {"u2", "frank", "frank", "none"},     {"u2", "@Alice", "alice", "self"},    {"u3", "alice", "alice", "outgoing"},
      {"u4", "alice", "alice", "incoming"}, {"u1", "alice", "alice", "friend"},   {"u2", "bo", nullptr, nullptr},
      {"u2", "bobb", nullptr, nullptr},     {"u2", "bo b", nullptr, nullptr},     {"u2", "@ bob", nullptr, nullptr},
      {"u2", "nobody", nullptr, nullptr},   {"u2", "", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.viewer) + " searches \"" + c.query + "\"");
    auto r = service->Search(ctx, c.viewer, c.query);
    // Finding nobody still counts as success, with an empty list.
    ASSERT_TRUE(r) << r.error().text();
    if (!c.found) {
      EXPECT_TRUE(r->empty());
      continue;
    }
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->at(0).username, c.found);
    EXPECT_EQ(r->at(0).status, c.status);
  }

  auto bob = service->Search(ctx, "u2", "bob");
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->at(0), (Contact{{"u1", "Zoe", "bob", "av-bob"}, "friend"}));
}

// With the database closed any query fails, so a successful empty result shows that the name was
// turned away beforehand.
TEST_F(ContactsTest, QueriesFailingThePatternNeverReachTheDatabase) {
  db->close();
  auto short_ = service->Search(ctx, "u2", "@bo");
  ASSERT_TRUE(short_) << short_.error().text();
  EXPECT_TRUE(short_->empty());
  EXPECT_TRUE(service->Avatar(ctx, "b!b").error().is(ErrUserNotFound));

  // The counterpart: a well-formed name does reach the closed database and fails.
  EXPECT_FALSE(service->Search(ctx, "u2", "bob"));
}

TEST_F(ContactsTest, AvatarByUserName) {
  auto a = service->Avatar(ctx, " @BOB ");
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(*a, "av-bob");
  // "bo" fails the pattern and gives ErrUserNotFound, while "nobody" passes it and gives the
  // database's kNoRows.
  EXPECT_TRUE(service->Avatar(ctx, "bo").error().is(ErrUserNotFound));
  EXPECT_TRUE(service->Avatar(ctx, "nobody").error().is(base::sqlite::kNoRows));
}

}  // namespace
}  // namespace nolt::social
