/*
 * Brings a SQLite database up to the current schema by running numbered migrations, each in its
 * own transaction together with the schema_migrations row that records it. openMigrated opens the
 * file and passes it to migrateSchema, which refuses a database newer than it supports, skips
 * recorded versions and runs the other steps in list order. The first two steps accept tables that
 * already exist, partly through ensureColumn, while later ones mostly expect to create theirs. A
 * failure stops the run and leaves earlier migrations committed.
 */
#include "store/schema.h"

#include <fmt/format.h>

#include "base/timefmt.h"

namespace nolt::store {
namespace {

using base::fail;
using base::failText;

Result<void> run(Tx& tx, std::string_view sql) { return tx.script(sql); }

// The definitions that say NOT NULL also give a default, because SQLite refuses to add a NOT NULL
// column without one.
struct Column {
  std::string_view table, column, definition;
};

// Stops at the first failure; columns added before it are undone when the migration's transaction
// rolls back.
Result<void> addColumns(Tx& tx, std::span<const Column> columns) {
  for (const auto& c : columns)
    if (auto r = ensureColumn(tx, c.table, c.column, c.definition); !r) return r;
  return {};
}

// Works on an empty database and on one that already has some or all of these tables, since each
// statement tolerates what is present. The order matters: tables first, then their later columns,
// then the indexes and updates that use those columns.
Result<void> migrateBaseline(Tx& tx) {
  if (auto r = run(tx, R"sql(
CREATE TABLE IF NOT EXISTS users(id TEXT PRIMARY KEY, username TEXT UNIQUE NOT NULL, name TEXT NOT NULL, salt TEXT NOT NULL, hash TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS sessions(hash TEXT PRIMARY KEY, user_id TEXT REFERENCES users(id), expires INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS messages(id INTEGER PRIMARY KEY AUTOINCREMENT, user_id TEXT REFERENCES users(id), text TEXT NOT NULL, reply_to INTEGER DEFAULT 0, created TEXT NOT NULL, edited INTEGER DEFAULT 0, deleted INTEGER DEFAULT 0, nonce TEXT UNIQUE);
CREATE TABLE IF NOT EXISTS attachments(id TEXT PRIMARY KEY, user_id TEXT REFERENCES users(id), message_id INTEGER REFERENCES messages(id), name TEXT NOT NULL, mime TEXT NOT NULL, size INTEGER NOT NULL, created INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS reactions(message_id INTEGER REFERENCES messages(id), user_id TEXT REFERENCES users(id), emoji TEXT NOT NULL, PRIMARY KEY(message_id,user_id,emoji));
)sql"); !r)
    return r;

  // These columns are added separately because CREATE TABLE IF NOT EXISTS leaves an existing table
  // untouched, even when it lacks columns.
  static constexpr Column columns[] = {
      {"attachments", "expires", "INTEGER NOT NULL DEFAULT 0"},
      {"messages", "pinned", "INTEGER NOT NULL DEFAULT 0"},
      {"messages", "call_duration", "INTEGER NOT NULL DEFAULT 0"},
      {"messages", "call_started", "TEXT NOT NULL DEFAULT ''"},
      {"users", "avatar", "TEXT NOT NULL DEFAULT ''"},
      {"users", "availability", "TEXT NOT NULL DEFAULT 'online'"},
      {"attachments", "source_url", "TEXT NOT NULL DEFAULT ''"},
      {"attachments", "attribution", "TEXT NOT NULL DEFAULT ''"},
      {"attachments", "remote_url", "TEXT NOT NULL DEFAULT ''"},
      {"messages", "peer_id", "TEXT NOT NULL DEFAULT ''"},
      {"messages", "call_event", "TEXT NOT NULL DEFAULT ''"},
  };
  // Has to come before the next script, whose two message indexes use peer_id.
  if (auto r = addColumns(tx, columns); !r) return r;

  // The key (low,high) allows one friendship row per pair, provided that writers put the ids in
  // order first.
  if (auto r = run(tx, R"sql(
CREATE INDEX IF NOT EXISTS messages_conversation ON messages(user_id,peer_id,id);
CREATE TABLE IF NOT EXISTS friendships(low TEXT NOT NULL, high TEXT NOT NULL, requested_by TEXT NOT NULL, status TEXT NOT NULL, PRIMARY KEY(low,high));
CREATE TABLE IF NOT EXISTS chat_groups(id TEXT PRIMARY KEY, updated TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS chat_members(group_id TEXT NOT NULL REFERENCES chat_groups(id), user_id TEXT NOT NULL REFERENCES users(id), PRIMARY KEY(group_id,user_id));
CREATE INDEX IF NOT EXISTS group_messages ON messages(peer_id,id);
)sql"); !r)
    return r;

  static constexpr Column groupColumns[] = {
      {"chat_groups", "name", "TEXT NOT NULL DEFAULT ''"},
      {"chat_groups", "owner_id", "TEXT NOT NULL DEFAULT ''"},
      {"chat_groups", "deleted", "INTEGER NOT NULL DEFAULT 0"},
      {"chat_groups", "avatar", "TEXT NOT NULL DEFAULT ''"},
      {"chat_members", "role", "TEXT NOT NULL DEFAULT 'member'"},
  };
  // The owner_id column has to exist before the UPDATE in the script below.
  if (auto r = addColumns(tx, groupColumns); !r) return r;

  // Besides creating tables this fills in data. A group without an owner gets its member with the
  // lowest rowid, or '' if it has no members, as owner_id cannot be NULL. Each sender's read
  // position becomes their own latest message in the conversation: messages 4 and 9 from one user
  // to one peer give last_id 9. OR IGNORE keeps positions that are already stored. The
  // attachment_expiry index covers only attachments with no message and a set expiry.
  return run(tx, R"sql(
CREATE TABLE IF NOT EXISTS group_invitations(group_id TEXT NOT NULL REFERENCES chat_groups(id) ON DELETE CASCADE, user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE, inviter_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE, state TEXT NOT NULL DEFAULT 'pending', created INTEGER NOT NULL, responded INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(group_id,user_id));
CREATE INDEX IF NOT EXISTS pending_group_invitations ON group_invitations(user_id,state);
UPDATE chat_groups SET owner_id=COALESCE((SELECT user_id FROM chat_members WHERE chat_members.group_id=chat_groups.id ORDER BY chat_members.rowid LIMIT 1),'') WHERE owner_id='';
CREATE TABLE IF NOT EXISTS conversation_reads(user_id TEXT NOT NULL REFERENCES users(id), peer_id TEXT NOT NULL, last_id INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(user_id,peer_id));
INSERT OR IGNORE INTO conversation_reads(user_id,peer_id,last_id) SELECT user_id,peer_id,MAX(id) FROM messages WHERE peer_id<>'' GROUP BY user_id,peer_id;
CREATE TABLE IF NOT EXISTS notification_preferences(user_id TEXT PRIMARY KEY REFERENCES users(id), enabled INTEGER NOT NULL DEFAULT 1);
CREATE TABLE IF NOT EXISTS muted_conversations(user_id TEXT NOT NULL REFERENCES users(id), peer_id TEXT NOT NULL, PRIMARY KEY(user_id,peer_id));
CREATE TABLE IF NOT EXISTS message_deletions(message_id INTEGER PRIMARY KEY REFERENCES messages(id), user_id TEXT NOT NULL, deadline INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS attachment_cleanup(id TEXT PRIMARY KEY REFERENCES attachments(id), attempts INTEGER NOT NULL DEFAULT 0, next_attempt INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS cleanup_due ON attachment_cleanup(next_attempt);
CREATE INDEX IF NOT EXISTS deletion_deadline ON message_deletions(deadline);
CREATE INDEX IF NOT EXISTS attachment_expiry ON attachments(expires) WHERE message_id IS NULL AND expires>0;
)sql");
}

// Device rows refer to a session and are deleted with it where foreign keys are enforced. An iOS
// device may have several rows, one per token type and environment; an Android device has one.
Result<void> migrateNotificationDevices(Tx& tx) {
  if (auto r = run(tx, R"sql(
CREATE TABLE IF NOT EXISTS push_subscriptions(endpoint_hash TEXT PRIMARY KEY, user_id TEXT NOT NULL REFERENCES users(id), session_hash TEXT NOT NULL REFERENCES sessions(hash) ON DELETE CASCADE, subscription TEXT NOT NULL, preview INTEGER NOT NULL DEFAULT 1, calls INTEGER NOT NULL DEFAULT 1, messages INTEGER NOT NULL DEFAULT 1, updated INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS push_user ON push_subscriptions(user_id);
CREATE TABLE IF NOT EXISTS ios_devices(device_id TEXT NOT NULL, token_type TEXT NOT NULL, environment TEXT NOT NULL, token_hash TEXT NOT NULL UNIQUE, token TEXT NOT NULL, user_id TEXT NOT NULL REFERENCES users(id), session_hash TEXT NOT NULL REFERENCES sessions(hash) ON DELETE CASCADE, preview INTEGER NOT NULL DEFAULT 1, calls INTEGER NOT NULL DEFAULT 1, messages INTEGER NOT NULL DEFAULT 1, sound INTEGER NOT NULL DEFAULT 1, notification_tone TEXT NOT NULL DEFAULT 'default', updated INTEGER NOT NULL, PRIMARY KEY(device_id,token_type,environment));
CREATE INDEX IF NOT EXISTS ios_devices_user ON ios_devices(user_id);
)sql"); !r)
    return r;
  // Both columns are also in the CREATE above. The list serves an ios_devices table that existed
  // before without them; on a new one ensureColumn finds them and does nothing.
  static constexpr Column columns[] = {
      {"ios_devices", "sound", "INTEGER NOT NULL DEFAULT 1"},
      {"ios_devices", "notification_tone", "TEXT NOT NULL DEFAULT 'default'"},
  };
  if (auto r = addColumns(tx, columns); !r) return r;
  return run(tx, R"sql(
CREATE TABLE IF NOT EXISTS android_devices(device_id TEXT PRIMARY KEY, token_hash TEXT NOT NULL UNIQUE, token TEXT NOT NULL, user_id TEXT NOT NULL REFERENCES users(id), session_hash TEXT NOT NULL REFERENCES sessions(hash) ON DELETE CASCADE, preview INTEGER NOT NULL DEFAULT 1, calls INTEGER NOT NULL DEFAULT 1, messages INTEGER NOT NULL DEFAULT 1, updated INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS android_devices_user ON android_devices(user_id);
)sql");
}

// Without IF NOT EXISTS, an outbox_events table that is already there makes the migration fail
// instead of being adopted with unknown columns.
Result<void> migrateOutbox(Tx& tx) {
  return run(tx, R"sql(
CREATE TABLE outbox_events(id TEXT PRIMARY KEY, kind TEXT NOT NULL, payload TEXT NOT NULL, created INTEGER NOT NULL, expires INTEGER NOT NULL DEFAULT 0, attempts INTEGER NOT NULL DEFAULT 0, next_attempt INTEGER NOT NULL DEFAULT 0, lease_until INTEGER NOT NULL DEFAULT 0, processed INTEGER NOT NULL DEFAULT 0, last_error TEXT NOT NULL DEFAULT '', delivered TEXT NOT NULL DEFAULT '{}');
CREATE INDEX outbox_due ON outbox_events(kind,processed,next_attempt,lease_until);
CREATE INDEX outbox_expiry ON outbox_events(processed,expires);
)sql");
}

// The keys on identity_emails allow one address per user and one user per address. A challenge's
// user_id has no foreign key and defaults to '', so a challenge can be stored without naming a
// user.
Result<void> migrateVerifiedEmail(Tx& tx) {
  return run(tx, R"sql(
CREATE TABLE identity_emails(user_id TEXT PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE, email TEXT NOT NULL UNIQUE, verified_at INTEGER NOT NULL);
CREATE TABLE identity_email_challenges(id TEXT PRIMARY KEY, email TEXT NOT NULL, purpose TEXT NOT NULL, user_id TEXT NOT NULL DEFAULT '', session_hash TEXT NOT NULL DEFAULT '', code_hash TEXT NOT NULL, salt TEXT NOT NULL DEFAULT '', password_hash TEXT NOT NULL DEFAULT '', created INTEGER NOT NULL, expires INTEGER NOT NULL, last_sent INTEGER NOT NULL, attempts INTEGER NOT NULL DEFAULT 0, resends INTEGER NOT NULL DEFAULT 0, delivered INTEGER NOT NULL DEFAULT 0, consumed INTEGER NOT NULL DEFAULT 0);
CREATE INDEX identity_email_pending ON identity_email_challenges(user_id,purpose,consumed,expires);
CREATE INDEX identity_email_expiry ON identity_email_challenges(expires);
CREATE TABLE identity_email_limits(key TEXT PRIMARY KEY, since INTEGER NOT NULL, count INTEGER NOT NULL);
)sql");
}

// Alters a table that version 4 creates, so it has to run after it. Challenges already stored get
// ''.
Result<void> migratePasswordReset(Tx& tx) {
  return ensureColumn(tx, "identity_email_challenges", "credential_version", "TEXT NOT NULL DEFAULT ''");
}

// With group_id as the primary key a group has at most one session, and deleting the group removes
// it where foreign keys are enforced.
Result<void> migrateWatchTogether(Tx& tx) {
  return run(tx, R"sql(
CREATE TABLE group_watch_sessions(group_id TEXT PRIMARY KEY REFERENCES chat_groups(id) ON DELETE CASCADE, video_id TEXT NOT NULL DEFAULT '', position REAL NOT NULL DEFAULT 0, playing INTEGER NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL, revision INTEGER NOT NULL, updated_by TEXT NOT NULL);
)sql");
}

// Versions and names are stored in each migrated database. Renaming an applied entry makes the
// next run fail with a name mismatch, and editing its step has no effect where it is already
// recorded, so a schema change needs a new entry at the end.
constexpr Migration kMigrations[] = {
    {1, "adopt_existing_schema", migrateBaseline},
    {2, "notification_devices", migrateNotificationDevices},
    {3, "transactional_outbox", migrateOutbox},
    {4, "private_verified_email", migrateVerifiedEmail},
    {5, "password_reset_credentials", migratePasswordReset},
    {6, "group_watch_together", migrateWatchTogether},
};

// Rolls back without reporting: a transaction that only looked and found nothing to do.
const base::Error kNothingToDo("store.nothing_to_do", "nothing to do");

}  // namespace

// The span points at a static array and stays valid for the whole run.
std::span<const Migration> migrations() { return kMigrations; }

Result<std::shared_ptr<Db>> openDatabase(const std::string& path) { return Db::open(path, kPragmas); }

// Calling it again changes nothing. An existing column is left as it is, without comparing its
// definition. The names go into the SQL text because bound parameters cannot stand for
// identifiers.
Result<void> ensureColumn(Tx& tx, std::string_view table, std::string_view column, std::string_view definition) {
  // For an unknown table this yields no rows rather than an error, so the failure comes from the
  // ALTER TABLE below.
  NOLT_ASSIGN_OR_RETURN(auto rows, tx.query("PRAGMA table_info(" + std::string(table) + ")"));
  // Field 1 of a table_info row is the column name; field 0 is its position.
  for (const auto& row : rows)
    if (row.text(1) == column) return {};
  return tx.script("ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(column) + " " +
                   std::string(definition));
}

// On a database that is up to date each version is found recorded and nothing changes, so it can
// run at every start.
Result<void> migrateSchema(Db& db, const base::Clock& clock, std::span<const Migration> list, int newest) {
  if (auto r = db.script("CREATE TABLE IF NOT EXISTS schema_migrations(version INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_at TEXT NOT NULL)");
      !r)
    return r;
  // MAX over an empty table is NULL, which COALESCE turns into 0 for a new database.
  NOLT_ASSIGN_OR_RETURN(auto top, db.queryRow("SELECT COALESCE(MAX(version),0) FROM schema_migrations"));
  // With newest at 6, a database that records version 7 is refused before any step touches it.
  if (int64_t v = top.i64(0); v > newest)
    return failText(fmt::format("database schema {} is newer than supported {}", v, newest));

  for (const Migration& m : list) {
    // One transaction per migration: if version 5 fails, 1 to 4 stay applied and the next run
    // resumes at 5.
    auto r = db.transaction([&](Tx& tx) -> Result<void> {
      // Looks up each version by itself instead of comparing with the maximum, so a gap in the
      // recorded versions is filled.
      NOLT_ASSIGN_OR_RETURN(auto row, tx.query("SELECT name FROM schema_migrations WHERE version=?", m.version));
      if (!row.empty()) {
        // The same number under another name means that the database followed a different list, so
        // going on would build on the wrong tables.
        if ((row)[0].text(0) != m.name) return failText(fmt::format("migration {} name mismatch", m.version));
        return fail(kNothingToDo);
      }
      if (auto s = m.step(tx); !s) {
        // Keeps the error's code and puts the version and name before its text, so the report
        // tells which step failed.
        base::Error e = s.error();
        return fail(base::Error(e.code, fmt::format("migration {} ({}): {}", m.version, m.name, e.text())));
      }
      // Written in the same transaction as the step, so a schema change and its record are
      // committed together or not at all.
      NOLT_RETURN_IF_ERROR(tx.exec("INSERT INTO schema_migrations(version,name,applied_at) VALUES(?,?,?)", m.version,
                                   m.name, base::formatRFC3339(clock.now())));
      return {};
    });
    // kNothingToDo only served to end the transaction, so the loop goes on to the next migration.
    if (!r && !r.error().is(kNothingToDo)) return r;
  }
  return {};
}

// Hands out a database only when all migrations have succeeded; otherwise the caller gets the
// error of the open or of the migration.
Result<std::shared_ptr<Db>> openMigrated(const std::string& path, const base::Clock& clock) {
  auto db = openDatabase(path);
  if (!db) return db;
  // Called without a list or a newest version, so the defaults from the declaration apply.
  if (auto r = migrateSchema(**db, clock); !r) {
    (*db)->close();
    return fail(r.error());
  }
  return db;
}

}  // namespace nolt::store
