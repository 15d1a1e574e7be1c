/*
 * Keeps e-mail challenges, verified addresses and rate counters in SQLite and settles
 * confirmations in one transaction, so that the checks and the writes they allow belong together.
 * A challenge is created with the hash of a code, may be given a new code, is marked with the
 * result of the sending and ends by being consumed. An error returned from inside a transaction
 * undoes its writes. A refusal that must leave a trace, such as a counted wrong code, is therefore
 * returned as a value and turned into an error after the commit. The current time comes from the
 * caller.
 */
#include "identity/email_repository.h"

#include <fmt/format.h>

#include "base/crypto.h"

namespace nolt::identity {

using base::fail;
using base::sqlite::Row;
using base::sqlite::Tx;

namespace {

// The order is shared: readChallenge picks fields by position and CreateChallenge binds its
// sixteen values in the same sequence. A column added or moved here must be added or moved in
// both.
constexpr std::string_view kChallengeColumns =
    "id,email,purpose,user_id,session_hash,code_hash,salt,password_hash,created,expires,last_sent,attempts,resends,"
    "delivered,consumed,credential_version";

// Reads by position, so the row must come from a SELECT of kChallengeColumns. The two flags are
// stored as integers, and a value other than 0 counts as true.
EmailChallenge readChallenge(const Row& r) {
  return {.id = r.text(0),
          .email = r.text(1),
          .purpose = r.text(2),
          .userID = r.text(3),
          .sessionHash = r.text(4),
          .codeHash = r.text(5),
          .salt = r.text(6),
          .passwordHash = r.text(7),
          .created = r.i64(8),
          .expires = r.i64(9),
          .lastSent = r.i64(10),
          .attempts = r.i64(11),
          .resends = r.i64(12),
          .delivered = r.i64(13) != 0,
          .consumed = r.i64(14) != 0,
          .credentialVersion = r.text(15)};
}

// A spent row keeps no password material.
constexpr std::string_view kConsume = "consumed=1,salt='',password_hash=''";

// What a transaction decided: a refusal to answer after its writes are committed.
struct Outcome {
  // Set when the caller must get an error although the transaction succeeds. Returning fail from
  // the transaction instead would roll back the attempt count or the consumed mark written just
  // before.
  std::optional<base::Error> refused;
  identity::User user;
};

// Part of every reset challenge's stored version: changing it would void the live ones.
constexpr std::string_view kCredentialVersionLabel = "nolt-credential-version-label";
// An edit that changes the label's length stops the build here.
static_assert(kCredentialVersionLabel.size() == 29);

}  // namespace

// The zero bytes keep the parts apart: salt "ab" with hash "c" and salt "a" with hash "bc" give
// different input. The value is recomputed from the users row whenever it is needed and compared
// with the one saved in the reset challenge.
std::string credentialVersion(std::string_view salt, std::string_view hash) {
  std::string data(kCredentialVersionLabel);
  data += '\0';
  data += salt;
  data += '\0';
  data += hash;
  return TokenHash(data);
}

// Relies on the caller's transaction being undone on error: limits ahead of the spent one have
// already been raised, and the rollback takes those counts back. With count 3 and window 3600,
// calls at 1000, 1500 and 2000 pass, one at 4500 is refused, and one at 4600 opens a new window
// with count 1.
Result<void> SqlEmailRepository::limitEmailTx(Tx& tx, std::span<const EmailRateLimit> limits, int64_t now) {
  for (const auto& limit : limits) {
    int64_t since = 0, count = 0;
    auto row = tx.queryRow("SELECT since,count FROM identity_email_limits WHERE key=?", limit.key);
    if (row) {
      since = row->i64(0);
      count = row->i64(1);
    } else if (!row.error().is(base::sqlite::kNoRows)) {
      return fail(row.error());
    }
    // since is still 0 when the key has no row, so a first call and an expired window both start
    // here. A window begins with a call, not on the full hour.
    if (since == 0 || now - since >= limit.window) {
      since = now;
      count = 0;
    }
    // Refused before the write, so a refused call neither raises the count nor moves the start of
    // the window.
    if (count >= limit.count) return fail(ErrTooManyAttempts);
    NOLT_RETURN_IF_ERROR(
        tx.exec("INSERT INTO identity_email_limits(key,since,count) VALUES(?,?,?) "
                "ON CONFLICT(key) DO UPDATE SET since=excluded.since,count=excluded.count",
                limit.key, since, count + 1));
  }
  return {};
}

Result<EmailChallenge> SqlEmailRepository::readEmailChallenge(Tx& tx, std::string_view verificationID) {
  auto row = tx.queryRow(fmt::format("SELECT {} FROM identity_email_challenges WHERE id=?", kChallengeColumns),
                         verificationID);
  // Only a missing row becomes ErrInvalidCode, which is also the answer to a wrong code; other
  // store errors pass through unchanged.
  if (!row) return fail(row.error().is(base::sqlite::kNoRows) ? ErrInvalidCode : row.error());
  return readChallenge(*row);
}

// The purge shares the transaction with the counting, so a refused call undoes it and a later
// accepted one does it again.
Result<void> SqlEmailRepository::Limit(std::span<const EmailRateLimit> limits, int64_t now) {
  return db_->transaction([&](Tx& tx) -> Result<void> {
    // Dropping a counter restarts its window, so no limit may use a window longer than
    // kChallengeSeconds.
    NOLT_RETURN_IF_ERROR(tx.exec("DELETE FROM identity_email_limits WHERE since<?", now - kChallengeSeconds));
    // An unconsumed row outlives its code by a day because ResendChallenge can still renew it. A
    // challenge created at 0 expires at 900, can be resent before 86400 and is purged only after
    // 87300.
    NOLT_RETURN_IF_ERROR(
        tx.exec("DELETE FROM identity_email_challenges WHERE expires<? OR consumed=1", now - kChallengeSeconds));
    return limitEmailTx(tx, limits, now);
  });
}

Result<void> SqlEmailRepository::CreateChallenge(const EmailChallenge& c) {
  NOLT_RETURN_IF_ERROR(db_->exec(
      fmt::format("INSERT INTO identity_email_challenges({}) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                  kChallengeColumns),
      c.id, c.email, c.purpose, c.userID, c.sessionHash, c.codeHash, c.salt, c.passwordHash, c.created, c.expires,
      c.lastSent, c.attempts, c.resends, int64_t{c.delivered}, int64_t{c.consumed}, c.credentialVersion));
  return {};
}

// Replaces the code in place, so the id the client holds stays valid while the earlier code stops
// matching. Attempts are not reset: five wrong codes end the challenge however often it was
// resent. An expired code can still be replaced, since age is measured from created and not from
// expires.
Result<EmailChallenge> SqlEmailRepository::ResendChallenge(std::string_view verificationID, std::string_view purpose,
                                                           std::string_view userID, std::string_view sessionHash,
                                                           std::string_view codeHash, int64_t now) {
  return db_->transaction([&](Tx& tx) -> Result<EmailChallenge> {
    NOLT_ASSIGN_OR_RETURN(auto c, readEmailChallenge(tx, verificationID));
    const bool reset = c.purpose == "password-reset";
    // A password reset is not bound to a user or session here. For the other purposes both must
    // equal what was stored at the start, which is empty for a registration.
    if (c.purpose != purpose || (!reset && (c.userID != userID || c.sessionHash != sessionHash)) || c.consumed ||
        c.attempts >= kMaxCodeAttempts || c.resends >= kMaxResends || now - c.created >= kChallengeSeconds) {
      return fail(ErrInvalidCode);
    }
    if (now - c.lastSent < kResendSeconds) return fail(ErrTooManyAttempts);
    // The key is the one used at the start of the flow, so a start and its resends share 3 calls
    // an hour: after one start, two resends in that window pass and the third is refused.
    const EmailRateLimit address[] = {
        emailLimit(reset ? "password-reset-address:" : "email-start-address:", c.email, 3, 3600)};
    NOLT_RETURN_IF_ERROR(limitEmailTx(tx, address, now));
    // delivered returns to 0 because the new code has not been sent yet.
    NOLT_RETURN_IF_ERROR(
        tx.exec("UPDATE identity_email_challenges SET code_hash=?,expires=?,last_sent=?,resends=resends+1,delivered=0 "
                "WHERE id=?",
                codeHash, now + kCodeSeconds, now, c.id));
    // Mirrors the UPDATE in memory to save a second SELECT; a column added to one needs the same
    // in the other.
    c.codeHash = std::string(codeHash);
    c.expires = now + kCodeSeconds;
    c.lastSent = now;
    c.resends += 1;
    c.delivered = false;
    return c;
  });
}

// Matching on the code's hash keeps a late result for an earlier code from touching a challenge
// that was resent since. A failed sending consumes the challenge, so it can be neither confirmed
// nor resent and the user has to start over. When no row matches, the call still succeeds.
Result<void> SqlEmailRepository::DeliveryResult(std::string_view verificationID, std::string_view codeHash,
                                                bool delivered) {
  const std::string set = delivered ? std::string("delivered=1") : std::string(kConsume);
  NOLT_RETURN_IF_ERROR(
      db_->exec(fmt::format("UPDATE identity_email_challenges SET {} WHERE id=? AND code_hash=? AND consumed=0", set),
                verificationID, codeHash));
  return {};
}

Result<identity::User> SqlEmailRepository::ConfirmEmail(const EmailConfirmation& in) {
  auto outcome = db_->transaction([&](Tx& tx) -> Result<Outcome> {
    NOLT_ASSIGN_OR_RETURN(auto c, readEmailChallenge(tx, in.verificationID));
    // Checked before the codes are compared, so a wrong session or an expired challenge costs no
    // attempt.
    if (c.purpose != in.purpose || c.userID != in.userID || c.sessionHash != in.sessionHash || c.consumed ||
        in.now >= c.expires || c.attempts >= kMaxCodeAttempts || !c.delivered) {
      return fail(ErrInvalidCode);
    }
    if (!base::constantTimeEqual(in.codeHash, c.codeHash)) {
      // The fifth wrong code brings attempts to 5; from then on the check above refuses even the
      // right one.
      NOLT_RETURN_IF_ERROR(tx.exec("UPDATE identity_email_challenges SET attempts=attempts+1 WHERE id=?", c.id));
      return Outcome{ErrInvalidCode};
    }
    auto owner = tx.queryRow("SELECT user_id FROM identity_emails WHERE email=?", c.email);
    if (!owner && !owner.error().is(base::sqlite::kNoRows)) return fail(owner.error());
    // Taken by another account: spent like a wrong code, so the answer tells nothing.
    if (owner && (c.purpose == "registration" || owner->text(0) != in.userID)) {
      NOLT_RETURN_IF_ERROR(tx.exec(fmt::format("UPDATE identity_email_challenges SET {} WHERE id=?", kConsume), c.id));
      return Outcome{ErrInvalidCode};
    }

    Outcome out;
    std::string uid = in.userID;
    if (c.purpose == "registration") {
      // The new account gets the salt and hash stored with the challenge; without both it would
      // have no usable password.
      if (c.salt.empty() || c.passwordHash.empty()) return fail(ErrInvalidCode);
      const auto& u = in.newUser;
      // The account and its first session are written together, so a confirmed registration is
      // also a login.
      NOLT_RETURN_IF_ERROR(tx.exec("INSERT INTO users(id,username,name,salt,hash,avatar) VALUES(?,?,?,?,?,?)", u.id,
                                   u.username, u.name, c.salt, c.passwordHash, u.avatar));
      NOLT_RETURN_IF_ERROR(
          tx.exec("INSERT INTO sessions(hash,user_id,expires) VALUES(?,?,?)", in.tokenHash, u.id, in.sessionExpires));
      uid = u.id;
      out.user = u;
    } else {
      // The session may have expired or been deleted since the code was requested, and then the
      // address must stay as it is.
      NOLT_ASSIGN_OR_RETURN(auto live,
                            tx.queryRow("SELECT count(*) FROM sessions WHERE hash=? AND user_id=? AND expires>?",
                                        in.sessionHash, in.userID, in.now));
      if (live.i64(0) != 1) return fail(ErrInvalidCode);
    }
    // A user has one row, so a changed address overwrites the earlier one.
    NOLT_RETURN_IF_ERROR(
        tx.exec("INSERT INTO identity_emails(user_id,email,verified_at) VALUES(?,?,?) "
                "ON CONFLICT(user_id) DO UPDATE SET email=excluded.email,verified_at=excluded.verified_at",
                uid, c.email, in.now));
    // Spends the rivals too: open challenges for the same address, such as a second registration,
    // and the user's other pending address changes and resets.
    NOLT_RETURN_IF_ERROR(tx.exec(fmt::format("UPDATE identity_email_challenges SET {} WHERE id=? OR email=? OR "
                                             "(purpose IN ('profile','password-reset') AND user_id=?)",
                                             kConsume),
                                 c.id, c.email, uid));
    return out;
  });
  if (!outcome) return fail(outcome.error());
  if (outcome->refused) return fail(*outcome->refused);
  return outcome->user;
}

// A user without a verified address gets an empty, unverified answer instead of an error.
Result<identity::EmailInfo> SqlEmailRepository::EmailInfo(std::string_view userID, int64_t now) {
  return db_->read([&](base::sqlite::Session& s) -> Result<identity::EmailInfo> {
    identity::EmailInfo info;
    auto verified = s.queryRow("SELECT email FROM identity_emails WHERE user_id=?", userID);
    if (verified) {
      info.email = verified->text(0);
      info.verified = !info.email.empty();
    } else if (!verified.error().is(base::sqlite::kNoRows)) {
      return fail(verified.error());
    }
    // The conditions follow those of ConfirmEmail, so a pending address shows only while its code
    // can still be entered. rowid decides between challenges created in the same second.
    NOLT_ASSIGN_OR_RETURN(auto pending,
                          s.query("SELECT email FROM identity_email_challenges WHERE user_id=? AND purpose='profile' "
                                  "AND consumed=0 AND delivered=1 AND attempts<? AND expires>? "
                                  "ORDER BY created DESC,rowid DESC LIMIT 1",
                                  userID, int64_t{kMaxCodeAttempts}, now));
    if (!pending.empty()) info.pendingEmail = pending[0].text(0);
    return info;
  });
}

Result<Credentials> SqlEmailRepository::CredentialsByID(std::string_view userID) {
  // The column order matters: the user's fields and then salt and hash are filled by position.
  NOLT_ASSIGN_OR_RETURN(auto r,
                        db_->queryRow("SELECT id,name,username,avatar,salt,hash FROM users WHERE id=?", userID));
  return Credentials{{r.text(0), r.text(1), r.text(2), r.text(3)}, r.text(4), r.text(5)};
}

// Checks neither a code nor an old password; the caller must have done so, in this same
// transaction.
Result<CredentialChangeResult> SqlEmailRepository::replacePasswordAndRevokeTx(Tx& tx, std::string_view userID,
                                                                              std::string_view salt,
                                                                              std::string_view hash,
                                                                              std::string_view challengeID) {
  CredentialChangeResult out{.userID = std::string(userID)};
  auto address = tx.queryRow("SELECT email FROM identity_emails WHERE user_id=?", userID);
  if (address) {
    out.email = address->text(0);
  } else if (!address.error().is(base::sqlite::kNoRows)) {
    return fail(address.error());
  }
  NOLT_RETURN_IF_ERROR(tx.exec("UPDATE users SET salt=?,hash=? WHERE id=?", salt, hash, userID));
  // Read before the DELETE, because the caller is given the hashes of the sessions that end.
  NOLT_ASSIGN_OR_RETURN(auto sessions, tx.query("SELECT hash FROM sessions WHERE user_id=?", userID));
  for (const auto& r : sessions) out.revokedSessions.push_back(r.text(0));
  NOLT_RETURN_IF_ERROR(tx.exec("DELETE FROM sessions WHERE user_id=?", userID));
  NOLT_RETURN_IF_ERROR(
      tx.exec(fmt::format("UPDATE identity_email_challenges SET {} WHERE user_id=? OR email=? OR id=?", kConsume),
              userID, out.email, challengeID));
  return out;
}

// Takes the same steps with and without an account: a counter is raised and a row is written.
// Without an owner the row keeps the userID it came with, empty when EmailService starts the
// reset, and ConfirmPasswordReset refuses such a row.
Result<EmailChallenge> SqlEmailRepository::CreatePasswordReset(const EmailChallenge& in) {
  return db_->transaction([&](Tx& tx) -> Result<EmailChallenge> {
    EmailChallenge c = in;
    auto owner = tx.queryRow(
        "SELECT users.id,users.salt,users.hash FROM identity_emails JOIN users ON users.id=identity_emails.user_id "
        "WHERE identity_emails.email=?",
        c.email);
    std::string accountKey;
    if (owner) {
      c.userID = owner->text(0);
      c.credentialVersion = credentialVersion(owner->text(1), owner->text(2));
      accountKey = c.userID;
    } else if (owner.error().is(base::sqlite::kNoRows)) {
      accountKey = "decoy:" + c.email;
    } else {
      return fail(owner.error());
    }
    // Comes on top of the limit per address and follows the user id, so a new address brings no
    // new allowance.
    const EmailRateLimit account[] = {emailLimit("password-reset-account:", accountKey, 3, 3600)};
    NOLT_RETURN_IF_ERROR(limitEmailTx(tx, account, c.created));
    NOLT_RETURN_IF_ERROR(
        tx.exec("INSERT INTO identity_email_challenges(id,email,purpose,user_id,code_hash,created,expires,last_sent,"
                "credential_version) VALUES(?,?,'password-reset',?,?,?,?,?,?)",
                c.id, c.email, c.userID, c.codeHash, c.created, c.expires, c.lastSent, c.credentialVersion));
    c.purpose = "password-reset";
    return c;
  });
}

// The joins drop a challenge that has no account or whose address the user has since given up;
// comparing versions then catches a changed password. These cases answer false, not an error.
Result<bool> SqlEmailRepository::ResetDeliverable(std::string_view verificationID, std::string_view codeHash,
                                                  int64_t now) {
  return db_->read([&](base::sqlite::Session& s) -> Result<bool> {
    NOLT_ASSIGN_OR_RETURN(auto rows, s.query("SELECT c.credential_version,u.salt,u.hash "
                                             "FROM identity_email_challenges c "
                                             "JOIN identity_emails e ON e.user_id=c.user_id AND e.email=c.email "
                                             "JOIN users u ON u.id=c.user_id "
                                             "WHERE c.id=? AND c.code_hash=? AND c.purpose='password-reset' "
                                             "AND c.consumed=0 AND c.expires>?",
                                             verificationID, codeHash, now));
    if (rows.empty()) return false;
    return base::constantTimeEqual(rows[0].text(0), credentialVersion(rows[0].text(1), rows[0].text(2)));
  });
}

// Unlike DeliveryResult, a failure only clears the flag and leaves the challenge open for a
// resend.
Result<void> SqlEmailRepository::ResetDeliveryResult(std::string_view verificationID, std::string_view codeHash,
                                                     bool delivered) {
  NOLT_RETURN_IF_ERROR(db_->exec(
      "UPDATE identity_email_challenges SET delivered=? WHERE id=? AND code_hash=? AND purpose='password-reset' "
      "AND consumed=0",
      int64_t{delivered}, verificationID, codeHash));
  return {};
}

Result<CredentialChangeResult> SqlEmailRepository::ConfirmPasswordReset(std::string_view verificationID,
                                                                        std::string_view codeHash,
                                                                        std::string_view salt, std::string_view hash,
                                                                        int64_t now) {
  struct Confirmed {
    std::optional<base::Error> refused;
    CredentialChangeResult result;
  };
  auto outcome = db_->transaction([&](Tx& tx) -> Result<Confirmed> {
    NOLT_ASSIGN_OR_RETURN(auto c, readEmailChallenge(tx, verificationID));
    if (c.purpose != "password-reset" || c.consumed || now >= c.expires || c.attempts >= kMaxCodeAttempts) {
      return fail(ErrInvalidCode);
    }
    if (!base::constantTimeEqual(codeHash, c.codeHash)) {
      NOLT_RETURN_IF_ERROR(tx.exec("UPDATE identity_email_challenges SET attempts=attempts+1 WHERE id=?", c.id));
      return Confirmed{ErrInvalidCode};
    }
    // Address and credentials are read again in this transaction, since either may have changed
    // after the code was mailed.
    auto owner = tx.queryRow(
        "SELECT users.salt,users.hash FROM users JOIN identity_emails ON identity_emails.user_id=users.id "
        "WHERE users.id=? AND identity_emails.email=?",
        c.userID, c.email);
    if (!owner && !owner.error().is(base::sqlite::kNoRows)) return fail(owner.error());
    // owner is tested first because the last operand reads from its row.
    if (!owner || c.userID.empty() ||
        !base::constantTimeEqual(c.credentialVersion, credentialVersion(owner->text(0), owner->text(1)))) {
      return fail(ErrInvalidCode);
    }
    NOLT_ASSIGN_OR_RETURN(auto result, replacePasswordAndRevokeTx(tx, c.userID, salt, hash, c.id));
    return Confirmed{std::nullopt, std::move(result)};
  });
  // Must precede the reads of outcome, which holds a value only if the transaction succeeded.
  if (!outcome) return fail(outcome.error());
  if (outcome->refused) return fail(*outcome->refused);
  return std::move(outcome->result);
}

}  // namespace nolt::identity
