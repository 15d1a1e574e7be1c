/*
 * Keeps accounts and sessions in SQLite through one shared database handle. Sessions are found by
 * the hash of their token, and expiry is tested against a time the caller passes in. Writes that
 * depend on credentials read earlier check them again in the same statement or transaction,
 * because the slow password hashing happens between the read and the write. Missing rows become
 * ErrUnauthorized where the caller speaks for a signed-in user; elsewhere the store's own error
 * passes through.
 */
#include "identity/repository.h"

#include <string>

#include "base/crypto.h"
#include "identity/email_repository.h"

namespace nolt::identity {

using base::fail;
using base::sqlite::Row;
using base::sqlite::Tx;

namespace {

// Reads by position: the query must select id, name, username, avatar, salt, hash in this order.
identity::Credentials readCredentials(const Row& r) {
  return {{r.text(0), r.text(1), r.text(2), r.text(3)}, r.text(4), r.text(5)};
}

}  // namespace

// The comparison in ORDER BY gives 1 for the row found by user name and 0 for one found only by
// address, so DESC puts the name first before LIMIT 1 cuts the rest.
Result<identity::Credentials> SqlRepository::Credentials(std::string_view login) {
  // A user name wins over another user's e-mail address of the same text.
  NOLT_ASSIGN_OR_RETURN(auto row,
                        db_->queryRow("SELECT id,name,username,avatar,salt,hash FROM users "
                                      "WHERE username=?1 OR id=(SELECT user_id FROM identity_emails WHERE email=?1) "
                                      "ORDER BY username=?1 DESC LIMIT 1",
                                      login));
  return readCredentials(row);
}

Result<void> SqlRepository::CreateSession(std::string_view hash, int64_t expires, const identity::Credentials& c) {
  // The check and the insert are one statement. If the password changes after the caller read `c`,
  // the SELECT yields no row and no session is made from the old credentials.
  NOLT_ASSIGN_OR_RETURN(
      auto r,
      db_->exec("INSERT INTO sessions(hash,user_id,expires) SELECT ?,id,? FROM users WHERE id=? AND salt=? AND hash=?",
                hash, expires, c.user.id, c.salt, c.hash));
  if (r.changes != 1) return fail(ErrInvalidCredentials);
  return {};
}

Result<std::string> SqlRepository::SessionUser(std::string_view hash, int64_t now) {
  auto row = db_->queryRow("SELECT user_id FROM sessions WHERE hash=? AND expires>?", hash, now);
  if (!row) {
    // An unknown session and an expired one look the same here. The comparison is strict, so a
    // session whose expires equals `now` is already over.
    if (row.error().is(base::sqlite::kNoRows)) return fail(ErrUnauthorized);
    return fail(row.error());
  }
  return row->text(0);
}

Result<std::set<std::string>> SqlRepository::ActiveSessions(std::string_view userID, int64_t now) {
  // Expired sessions are left out, and a user with none gives an empty set, not an error.
  NOLT_ASSIGN_OR_RETURN(auto rows, db_->query("SELECT hash FROM sessions WHERE user_id=? AND expires>?", userID, now));
  std::set<std::string> out;
  for (const auto& r : rows) out.insert(r.text(0));
  return out;
}

Result<void> SqlRepository::Logout(std::string_view hash) {
  NOLT_RETURN_IF_ERROR(db_->exec("DELETE FROM sessions WHERE hash=?", hash));
  return {};
}

Result<identity::User> SqlRepository::User(std::string_view id) {
  NOLT_ASSIGN_OR_RETURN(auto row, db_->queryRow("SELECT id,name,username,avatar FROM users WHERE id=?", id));
  return identity::User{row.text(0), row.text(1), row.text(2), row.text(3)};
}

Result<void> SqlRepository::Rename(std::string_view id, std::string_view name) {
  NOLT_RETURN_IF_ERROR(db_->exec("UPDATE users SET name=? WHERE id=?", name, id));
  return {};
}

// Hashing happens inside the transaction: provisioning runs at start, before any request can
// wait for the database.
Result<void> SqlRepository::Provision(std::span<const Account> accounts) {
  return db_->transaction([&](Tx& tx) -> Result<void> {
    for (std::size_t i = 0; i < accounts.size(); ++i) {
      const Account& a = accounts[i];
      // The position is the identity: the first account is user "1", the second "2". Reordering
      // the list would give an existing user row another account's user name and password, so new
      // accounts belong at the end.
      const std::string id = std::to_string(i + 1);
      std::string salt, stored;
      auto row = tx.queryRow("SELECT salt,hash FROM users WHERE id=?", id);
      if (row) {
        // Reusing the stored salt makes an unchanged password hash to the same value, so the
        // comparison below can tell whether it changed.
        salt = row->text(0);
        stored = row->text(1);
      } else if (row.error().is(base::sqlite::kNoRows)) {
        NOLT_ASSIGN_OR_RETURN(auto fresh, newID());
        salt = fresh;
      } else {
        return fail(row.error());
      }
      const std::string hash = PasswordHash(a.password, salt);
      // A new user has no stored hash and nothing to end. A changed password ends the user's
      // sessions; an unchanged one keeps them across restarts.
      if (!stored.empty() && stored != hash) {
        NOLT_RETURN_IF_ERROR(tx.exec("DELETE FROM sessions WHERE user_id=?", id));
      }
      // The update leaves out name, so a name set later through Rename survives the next start.
      NOLT_RETURN_IF_ERROR(
          tx.exec("INSERT INTO users(id,username,name,salt,hash) VALUES(?,?,?,?,?) "
                  "ON CONFLICT(id) DO UPDATE SET username=excluded.username,salt=excluded.salt,hash=excluded.hash",
                  id, a.username, a.name, salt, hash));
    }
    return {};
  });
}

Result<void> SqlRepository::SetAvailability(std::string_view id, std::string_view status) {
  NOLT_ASSIGN_OR_RETURN(auto r, db_->exec("UPDATE users SET availability=? WHERE id=?", status, id));
  // SQLite counts a matched row even when the value stays the same, so setting the current status
  // again succeeds and only a missing user fails.
  if (r.changes != 1) return fail(ErrUnauthorized);
  return {};
}

Result<std::map<std::string, std::string>> SqlRepository::Availability() {
  // Keep this list in step with validStatus, or a newly accepted status would be stored but never
  // returned.
  NOLT_ASSIGN_OR_RETURN(
      auto rows, db_->query("SELECT id,availability FROM users WHERE availability IN ('online','dnd','invisible')"));
  std::map<std::string, std::string> out;
  for (const auto& r : rows) out.emplace(r.text(0), r.text(1));
  return out;
}

Result<std::string> SqlRepository::AvatarOwner(std::string_view avatar) {
  // Several users may have the same avatar; the lowest rowid makes the answer stable.
  NOLT_ASSIGN_OR_RETURN(auto row, db_->queryRow("SELECT id FROM users WHERE avatar=? ORDER BY rowid LIMIT 1", avatar));
  return row.text(0);
}

Result<identity::Credentials> SqlRepository::CredentialsByID(std::string_view userID) {
  auto c = SqlEmailRepository(db_).CredentialsByID(userID);
  // Only the no-row error is translated; other database errors reach the caller unchanged.
  if (!c && c.error().is(base::sqlite::kNoRows)) return fail(ErrUnauthorized);
  return c;
}

Result<void> SqlRepository::LimitPasswordChanges(std::string_view userID, std::string_view ip, int64_t now) {
  // The differing prefixes keep the count of an account apart from that of an address, and both go
  // through one Limit call.
  const EmailRateLimit limits[] = {emailLimit("password-change-account:", userID, 5, 900),
                                   emailLimit("password-change-ip:", ip, 15, 900)};
  return SqlEmailRepository(db_).Limit(limits, now);
}

Result<CredentialChangeResult> SqlRepository::ReplacePassword(const identity::Credentials& checked,
                                                              std::string_view sessionHash, std::string_view salt,
                                                              std::string_view hash, int64_t now) {
  return db_->transaction([&](Tx& tx) -> Result<CredentialChangeResult> {
    // Live by the server's clock and by the database's own, whichever is later.
    NOLT_ASSIGN_OR_RETURN(auto live, tx.queryRow("SELECT count(*) FROM sessions WHERE user_id=? AND hash=? AND "
                                                 "expires>? AND expires>CAST(strftime('%s','now') AS INTEGER)",
                                                 checked.user.id, sessionHash, now));
    // The count is 0 when the session is unknown, expired or belongs to another user.
    if (live.i64(0) != 1) return fail(ErrUnauthorized);
    auto stored = tx.queryRow("SELECT salt,hash FROM users WHERE id=?", checked.user.id);
    if (!stored) return fail(stored.error().is(base::sqlite::kNoRows) ? ErrUnauthorized : stored.error());
    // Both compared, so the time does not tell which one differs.
    const bool saltSame = base::constantTimeEqual(stored->text(0), checked.salt);
    const bool hashSame = base::constantTimeEqual(stored->text(1), checked.hash);
    // The password changed after `checked` was read, so the caller's proof of the old one no
    // longer holds.
    if (!saltSame || !hashSame) return fail(ErrInvalidCredentials);
    // Runs on the same transaction, so nothing can change between the checks above and the write.
    return SqlEmailRepository::replacePasswordAndRevokeTx(tx, checked.user.id, salt, hash, "");
  });
}

}  // namespace nolt::identity
