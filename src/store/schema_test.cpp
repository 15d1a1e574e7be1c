/*
 * Runs the migrations against real database files in a temporary folder and reads the outcome back
 * through SQL. Tests that want the finished schema go through openMigrated. Those that need a
 * state of their own open the file with openDatabase, alter it there, and then migrate it or work
 * on it directly. A ManualClock supplies the recorded times, so they can be compared as fixed
 * text. Each test has its own folder and connection; they share just the expected version list and
 * the query helpers.
 */
#include "store/schema.h"

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace nolt::store {
namespace {

using base::ManualClock;

// Ordered by version so that the result can be compared as a whole: a missing, extra or misnamed
// row makes the vectors differ.
std::vector<std::pair<int64_t, std::string>> versions(Db& db) {
  std::vector<std::pair<int64_t, std::string>> out;
  auto rows = db.query("SELECT version, name FROM schema_migrations ORDER BY version").value();
  for (const auto& r : rows)
    out.emplace_back(r.i64(0), r.text(1));
  return out;
}

bool hasColumn(Db& db, const std::string& table, const std::string& column) {
  auto rows = db.query("PRAGMA table_info(" + table + ")").value();
  for (const auto& r : rows)
    if (r.text(1) == column) return true;
  return false;
}

// The query does not filter by type, and sqlite_master lists indexes too, so the name of an index
// is found as well as that of a table.
bool hasTable(Db& db, const std::string& name) {
  return !db.query("SELECT 1 FROM sqlite_master WHERE name=?", name).value().empty();
}

// Must hold the same pairs as migrations(), in order. A new migration needs a row here as well as
// its step and a higher kSchemaVersion.
const std::vector<std::pair<int64_t, std::string>> kAll = {
    {1, "adopt_existing_schema"},      {2, "notification_devices"},       {3, "transactional_outbox"},
    {4, "private_verified_email"},     {5, "password_reset_credentials"}, {6, "group_watch_together"},
};

TEST(Schema, NewFileGetsEveryVersionAndPragmas) {
  testing::TempDir dir;
  ManualClock clock;
  auto db = openMigrated((dir / "nolt.db").string(), clock);
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_EQ(versions(**db), kAll);
  EXPECT_EQ((*db)->queryRow("PRAGMA journal_mode").value().text(0), "wal");
  // foreign_keys and busy_timeout belong to a connection, not to the file, so they are asked of
  // the very connection that openMigrated returned.
  EXPECT_EQ((*db)->queryRow("PRAGMA foreign_keys").value().i64(0), 1);
  EXPECT_EQ((*db)->queryRow("PRAGMA busy_timeout").value().i64(0), 5000);
  EXPECT_EQ((*db)->queryRow("SELECT applied_at FROM schema_migrations WHERE version=1").value().text(0),
            "2027-01-15T08:00:00Z");
  for (auto t : {"users", "sessions", "messages", "attachments", "reactions", "friendships", "chat_groups",
                 "chat_members", "group_invitations", "conversation_reads", "notification_preferences",
                 "muted_conversations", "message_deletions", "attachment_cleanup", "push_subscriptions",
                 "ios_devices", "android_devices", "outbox_events", "identity_emails", "identity_email_challenges",
                 "identity_email_limits", "group_watch_sessions", "messages_conversation", "group_messages",
                 "pending_group_invitations", "cleanup_due", "deletion_deadline", "attachment_expiry", "push_user",
                 "ios_devices_user", "android_devices_user", "outbox_due", "outbox_expiry",
                 "identity_email_pending", "identity_email_expiry"})
    EXPECT_TRUE(hasTable(**db, t)) << t;
  EXPECT_TRUE(hasColumn(**db, "identity_email_challenges", "credential_version"));

  // A second start runs no step: the recorded times stay.
  (*db)->close();
  // With the clock an hour on, a step that ran again would be recorded at 09:00; the unchanged
  // 08:00 shows that none did.
  clock.advance(std::chrono::hours(1));
  auto again = openMigrated((dir / "nolt.db").string(), clock);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->queryRow("SELECT applied_at FROM schema_migrations WHERE version=6").value().text(0),
            "2027-01-15T08:00:00Z");
}

// The script makes no schema_migrations table, so all the steps run over existing rows. In g1
// member '2' goes in before '1', so insertion order and id order would name different owners, and
// '2' is the expected one.
TEST(Schema, AdoptsADatabaseFromBeforeVersioning) {
  testing::TempDir dir;
  ManualClock clock;
  auto path = (dir / "old.db").string();
  {
    // The inner scope drops this handle before openMigrated opens the same file.
    auto db = openDatabase(path).value();
    ASSERT_TRUE(db->script(R"sql(
CREATE TABLE users(id TEXT PRIMARY KEY, username TEXT UNIQUE NOT NULL, name TEXT NOT NULL, salt TEXT NOT NULL, hash TEXT NOT NULL);
CREATE TABLE sessions(hash TEXT PRIMARY KEY, user_id TEXT REFERENCES users(id), expires INTEGER NOT NULL);
CREATE TABLE messages(id INTEGER PRIMARY KEY AUTOINCREMENT, user_id TEXT REFERENCES users(id), text TEXT NOT NULL, reply_to INTEGER DEFAULT 0, created TEXT NOT NULL, edited INTEGER DEFAULT 0, deleted INTEGER DEFAULT 0, nonce TEXT UNIQUE, peer_id TEXT NOT NULL DEFAULT '');
CREATE TABLE attachments(id TEXT PRIMARY KEY, user_id TEXT REFERENCES users(id), message_id INTEGER REFERENCES messages(id), name TEXT NOT NULL, mime TEXT NOT NULL, size INTEGER NOT NULL, created INTEGER NOT NULL);
CREATE TABLE reactions(message_id INTEGER REFERENCES messages(id), user_id TEXT REFERENCES users(id), emoji TEXT NOT NULL, PRIMARY KEY(message_id,user_id,emoji));
CREATE TABLE chat_groups(id TEXT PRIMARY KEY, updated TEXT NOT NULL);
CREATE TABLE chat_members(group_id TEXT NOT NULL REFERENCES chat_groups(id), user_id TEXT NOT NULL REFERENCES users(id), PRIMARY KEY(group_id,user_id));
INSERT INTO users VALUES('1','first','Вы','s','h'),('2','second','Друг','s','h');
INSERT INTO messages(user_id,text,created,peer_id) VALUES('1','a','t','2'),('1','b','t','2'),('2','c','t','1');
INSERT INTO chat_groups VALUES('g1','t'),('g2','t');
INSERT INTO chat_members(group_id,user_id) VALUES('g1','2'),('g1','1');
)sql"));
  }
  auto db = openMigrated(path, clock);
  ASSERT_TRUE(db) << db.error().text();
  auto& d = **db;
  EXPECT_EQ(versions(d), kAll);
  EXPECT_EQ(d.queryRow("SELECT COUNT(*) FROM messages").value().i64(0), 3);
  // The old users table has no availability column, so this value for an existing row has to come
  // from the migrations.
  EXPECT_EQ(d.queryRow("SELECT availability FROM users WHERE id='1'").value().text(0), "online");
  EXPECT_TRUE(hasColumn(d, "messages", "call_event"));
  // The first member row inserted becomes the owner; a group without members stays without one.
  EXPECT_EQ(d.queryRow("SELECT owner_id FROM chat_groups WHERE id='g1'").value().text(0), "2");
  EXPECT_EQ(d.queryRow("SELECT owner_id FROM chat_groups WHERE id='g2'").value().text(0), "");
  // Messages 1 and 2 are from user 1 and message 3 from user 2. The marks expected, 2 and 3, are
  // each user's own newest message; the newest of the whole conversation would be 3 for both.
  auto marks = d.query("SELECT user_id, peer_id, last_id FROM conversation_reads ORDER BY user_id").value();
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks[0].i64(2), 2);
  EXPECT_EQ(marks[1].i64(2), 3);
}

TEST(Schema, RefusesNewerAndRenamedVersions) {
  testing::TempDir dir;
  ManualClock clock;
  auto path = (dir / "nolt.db").string();
  openMigrated(path, clock).value()->close();

  auto db = openDatabase(path).value();
  ASSERT_TRUE(db->exec("UPDATE schema_migrations SET name='renamed' WHERE version=2"));
  auto renamed = migrateSchema(*db, clock);
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().message, "migration 2 name mismatch");

  // The right name goes back first, so that the newer version is the one thing left to object to.
  ASSERT_TRUE(db->exec("UPDATE schema_migrations SET name='notification_devices' WHERE version=2"));
  ASSERT_TRUE(db->exec("INSERT INTO schema_migrations VALUES(7,'future','x')"));
  auto newer = migrateSchema(*db, clock);
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().message, "database schema 7 is newer than supported 6");
  // Six applied versions plus the inserted 7: the refusal neither added nor removed a row.
  EXPECT_EQ(db->queryRow("SELECT COUNT(*) FROM schema_migrations").value().i64(0), 7);
}

// The first statement succeeds and the second is a syntax error, so there is real work to roll
// back when the step fails.
Result<void> createThenFail(Tx& tx) {
  if (auto r = tx.script("CREATE TABLE half(x)"); !r) return r;
  return tx.script("CREATE TABLE broken(");
}

TEST(Schema, FailingStepLeavesNoTrace) {
  testing::TempDir dir;
  ManualClock clock;
  auto db = openDatabase((dir / "nolt.db").string()).value();
  // The failing step sits between two real ones, which shows both sides: version 1 stays, having
  // been committed by itself, and version 3 is never reached. The last argument is 3 to match the
  // end of this list.
  const Migration list[] = {migrations()[0], {2, "second", createThenFail}, migrations()[2]};
  auto r = migrateSchema(*db, clock, list, 3);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("migration 2 (second): ")) << r.error().message;
  EXPECT_FALSE(hasTable(*db, "half"));
  EXPECT_FALSE(hasTable(*db, "outbox_events"));  // later migrations are not tried
  EXPECT_EQ(versions(*db), (std::vector<std::pair<int64_t, std::string>>{{1, "adopt_existing_schema"}}));
}

TEST(Schema, EnsureColumnMatchesExactly) {
  testing::TempDir dir;
  auto db = openDatabase((dir / "x.db").string()).value();
  ASSERT_TRUE(db->script("CREATE TABLE t(Name TEXT)"));
  auto r = db->transaction([&](Tx& tx) -> Result<void> {
    if (auto a = ensureColumn(tx, "t", "Name", "TEXT"); !a) return a;  // present: nothing happens
    // SQLite adds a NOT NULL column only with a non-null default, hence the DEFAULT in the
    // definition.
    return ensureColumn(tx, "t", "name2", "TEXT NOT NULL DEFAULT ''");
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(db->query("PRAGMA table_info(t)").value().size(), 2u);
}

}  // namespace
}  // namespace nolt::store
