/*
 * Runs the stored half of the notification policy against a real, migrated SQLite file. SetUp
 * seeds a fresh database for each test with one fixed set of users, groups, messages and
 * invitations. The first test sends a table of payloads through SqlRepository::State and hands the
 * result to StoredDecision; the second calls Service::Decide and closes the database midway to
 * show which calls need it. The cases refer to seeded ids, so changing one row can flip several
 * verdicts.
 */
#include "notifications/repository.h"

#include <gtest/gtest.h>

#include "notifications/service.h"
#include "store/schema.h"
#include "testing/testing.h"

namespace nolt::notifications {
namespace {

// kGroup is live and has alice and bob; kDeletedGroup still lists alice but is marked deleted;
// kLeftGroup is live and lists bob only.
const std::string kGroup = "g_" + std::string(48, 'a');
const std::string kDeletedGroup = "g_" + std::string(48, 'b');
const std::string kLeftGroup = "g_" + std::string(48, 'c');

// "alice" receives; "bob" is her friend, "carol" was; "dave" has the switch off; "erin" muted bob.
class StoredStateTest : public ::testing::Test {
 protected:
  // The group ids are spliced into the SQL as plain text, which works because they hold no quotes.
  // A failed ASSERT here also keeps the test body from running, so no test meets a null or
  // half-filled database.
  void SetUp() override {
    auto opened = store::openMigrated((dir.path() / "nolt.db").string(), *clock);
    ASSERT_TRUE(opened) << opened.error().text();
    db = *opened;
    ASSERT_TRUE(db->script(R"sql(
INSERT INTO users(id,username,name,salt,hash) VALUES('alice','alice','a','',''),('bob','bob','b','',''),
  ('carol','carol','c','',''),('dave','dave','d','',''),('erin','erin','e','','');
INSERT INTO friendships(low,high,requested_by,status) VALUES('alice','bob','alice','accepted'),
  ('alice','carol','alice','pending'),('bob','dave','bob','accepted'),('bob','erin','bob','accepted');
INSERT INTO chat_groups(id,updated,deleted) VALUES(')sql" +
                           kGroup + R"sql(','',0),(')sql" + kDeletedGroup + R"sql(','',1),(')sql" + kLeftGroup +
                           R"sql(','',0);
INSERT INTO chat_members(group_id,user_id) VALUES(')sql" +
                           kGroup + R"sql(','alice'),(')sql" + kGroup + R"sql(','bob'),(')sql" + kDeletedGroup +
                           R"sql(','alice'),(')sql" + kLeftGroup +
                           R"sql(','bob');
INSERT INTO messages(id,user_id,peer_id,text,created,deleted) VALUES
  (1,'bob','alice','hi','2027-01-01T00:00:00Z',0),
  (2,'carol','alice','hi','2027-01-01T00:00:00Z',0),
  (3,'bob',')sql" + kGroup +
                           R"sql(','hi','2027-01-01T00:00:00Z',0),
  (4,'bob',')sql" + kDeletedGroup +
                           R"sql(','hi','2027-01-01T00:00:00Z',0),
  (5,'bob',')sql" + kLeftGroup +
                           R"sql(','hi','2027-01-01T00:00:00Z',0),
  (6,'bob','alice','hi','2027-01-01T00:00:00Z',1),
  (7,'bob','dave','hi','2027-01-01T00:00:00Z',0),
  (8,'bob','erin','hi','2027-01-01T00:00:00Z',0),
  (9,'bob','carol','hi','2027-01-01T00:00:00Z',0);
INSERT INTO message_deletions(message_id,user_id,deadline) VALUES(6,'bob',9999999999999);
INSERT INTO group_invitations(group_id,user_id,inviter_id,state,created) VALUES
  (')sql" + kLeftGroup + R"sql(','alice','bob','pending',100),
  (')sql" + kDeletedGroup + R"sql(','dave','bob','pending',100),
  (')sql" + kGroup + R"sql(','erin','bob','accepted',100);
INSERT INTO notification_preferences(user_id,enabled) VALUES('alice',1),('dave',0);
INSERT INTO muted_conversations(user_id,peer_id) VALUES('erin','bob');
)sql"));
  }

  // Destroyed last, as members go in reverse order: db lets go of its file before the directory
  // does.
  testing::TempDir dir;
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::shared_ptr<base::sqlite::Db> db;
};

// The peer is the conversation as the recipient sees it: message 1 is stored with peer_id 'alice',
// but her push names "bob". For a group both sides use the group id.
Payload message(int64_t id, std::string peer) {
  return {.SenderID = "bob", .MessageID = id, .Type = "message", .Peer = std::move(peer)};
}
// The creation time ties a push to one issue of the invitation. Against the stored 100, a payload
// with 100 passes, 101 is refused, and 0 passes without being compared.
Payload invitation(std::string group, int64_t created) {
  return {.SenderID = "bob", .InvitationCreated = created, .Type = "group-invitation", .Peer = std::move(group)};
}
Payload ofType(std::string type, std::string peer) {
  return {.SenderID = "bob", .Type = std::move(type), .Peer = std::move(peer)};
}

// Related cases differ in few facts, so a wrong verdict points to its rule: erin's mute stops
// bob's message 8 but not his call, while dave's switch stops both.
TEST_F(StoredStateTest, VerdictsOverTheDatabase) {
  struct Case {
    const char* name;
    std::string recipient;
    Payload payload;
    bool allowed;
  } cases[] = {
      {"friends", "alice", message(1, "bob"), true},
      {"friendship not accepted", "alice", message(2, "carol"), false},
      {"not a party of the direct message", "alice", message(9, "bob"), false},
      {"group member", "alice", message(3, kGroup), true},
      {"deleted group", "alice", message(4, kDeletedGroup), false},
      {"group left", "alice", message(5, kLeftGroup), false},
      {"deleted inside its undo window", "alice", message(6, "bob"), false},
      {"no such message", "alice", message(99, "bob"), false},
      {"no settings row", "carol", ofType("test", "carol"), true},
      {"switch off vetoes a message", "dave", message(7, "bob"), false},
      {"switch off vetoes a call", "dave", ofType("call", "bob"), false},
      {"muted message", "erin", message(8, "bob"), false},
      {"mute spares a call", "erin", ofType("call", "bob"), true},
      {"invitation pending, same created", "alice", invitation(kLeftGroup, 100), true},
      {"invitation re-issued with another created", "alice", invitation(kLeftGroup, 101), false},
      {"invitation with created 0", "alice", invitation(kLeftGroup, 0), true},
      {"invitation answered", "erin", invitation(kGroup, 100), false},
      {"invitation to a deleted group", "dave", invitation(kDeletedGroup, 0), false},
      {"no invitation at all", "carol", invitation(kGroup, 0), false},
      {"group-created, member", "alice", ofType("group-created", kGroup), true},
      {"group-created, deleted group", "alice", ofType("group-created", kDeletedGroup), false},
      {"group-created, not a member", "alice", ofType("group-created", kLeftGroup), false},
  };
  SqlRepository repo(db, clock);
  for (const auto& c : cases) {
    auto state = repo.State(base::Context::background(), c.recipient, c.payload);
    // A refusal must still come from a readable state: message 99 has no row, yet State has to
    // succeed. An error ends the loop, while a wrong verdict only marks its case and lets the rest
    // run.
    ASSERT_TRUE(state) << c.name << ": " << state.error().text();
    EXPECT_EQ(StoredDecision(c.payload, *state), c.allowed) << c.name;
  }
}

TEST_F(StoredStateTest, DecideSkipsStorageOnAMemoryVetoAndRefusesOnAnError) {
  Service service(std::make_shared<SqlRepository>(db, clock));
  const auto now = clock->now();
  // These two calls show that storage answers both ways while open, so the later error can only
  // come from the close.
  EXPECT_EQ(service.Decide(base::Context::background(), "alice", message(1, "bob"), {}, now), true);
  EXPECT_EQ(service.Decide(base::Context::background(), "dave", message(7, "bob"), {}, now), false);
  db->close();
  // A veto from memory never reaches the closed database.
  EXPECT_EQ(service.Decide(base::Context::background(), "alice", message(1, "bob"), {.DoNotDisturb = true}, now),
            false);
  // The same arguments as the first call, which was allowed; now the memory rules pass again and
  // the read of the state fails.
  auto failed = service.Decide(base::Context::background(), "alice", message(1, "bob"), {}, now);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is(base::sqlite::kClosed)) << failed.error().text();
}

}  // namespace
}  // namespace nolt::notifications
