#pragma once
// Storage of e-mail challenges, verified addresses and the account subsystem's rate limits.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/sqlite.h"
#include "identity/email.h"
#include "identity/identity.h"

namespace nolt::identity {

// What a confirmation asks of the store; newUser, tokenHash and sessionExpires are for
// registrations only.
struct EmailConfirmation {
  std::string verificationID, purpose, userID, sessionHash, codeHash;
  int64_t now = 0;
  identity::User newUser;
  std::string tokenHash;
  int64_t sessionExpires = 0;
};

// What a password was derived from: TokenHash over a fixed label, the stored salt and hash.
// Any change of the password changes it.
std::string credentialVersion(std::string_view salt, std::string_view hash);

class EmailRepository {
 public:
  virtual ~EmailRepository() = default;

  // The new user for a registration, an empty user for an address change; every refusal is
  // ErrInvalidCode.
  virtual Result<identity::User> ConfirmEmail(const EmailConfirmation& c) = 0;
  virtual Result<void> CreateChallenge(const EmailChallenge& c) = 0;
  // A missing user is the store's no-row error.
  virtual Result<Credentials> CredentialsByID(std::string_view userID) = 0;
  // Marks the challenge delivered, or consumes it, while it still has that code and is live.
  virtual Result<void> DeliveryResult(std::string_view verificationID, std::string_view codeHash, bool delivered) = 0;
  virtual Result<identity::EmailInfo> EmailInfo(std::string_view userID, int64_t now) = 0;
  // Counts every limit in order, or none: ErrTooManyAttempts at the first that is spent.
  // Purges old counters and spent challenges on the way.
  virtual Result<void> Limit(std::span<const EmailRateLimit> limits, int64_t now) = 0;
  // Gives the challenge a new code; the updated row.
  virtual Result<EmailChallenge> ResendChallenge(std::string_view verificationID, std::string_view purpose,
                                                 std::string_view userID, std::string_view sessionHash,
                                                 std::string_view codeHash, int64_t now) = 0;

  // Password reset. The challenge as stored: its owner and credential version filled in, or
  // none for an address nobody has (counted under a decoy key, so both look alike).
  virtual Result<EmailChallenge> CreatePasswordReset(const EmailChallenge& c) = 0;
  // The code is still live, its address still the owner's and the password unchanged.
  virtual Result<bool> ResetDeliverable(std::string_view verificationID, std::string_view codeHash, int64_t now) = 0;
  virtual Result<void> ResetDeliveryResult(std::string_view verificationID, std::string_view codeHash,
                                           bool delivered) = 0;
  virtual Result<CredentialChangeResult> ConfirmPasswordReset(std::string_view verificationID,
                                                              std::string_view codeHash, std::string_view salt,
                                                              std::string_view hash, int64_t now) = 0;
};

class SqlEmailRepository final : public EmailRepository {
 public:
  explicit SqlEmailRepository(std::shared_ptr<base::sqlite::Db> db) : db_(std::move(db)) {}

  Result<identity::User> ConfirmEmail(const EmailConfirmation& c) override;
  Result<void> CreateChallenge(const EmailChallenge& c) override;
  Result<Credentials> CredentialsByID(std::string_view userID) override;
  Result<void> DeliveryResult(std::string_view verificationID, std::string_view codeHash, bool delivered) override;
  Result<identity::EmailInfo> EmailInfo(std::string_view userID, int64_t now) override;
  Result<void> Limit(std::span<const EmailRateLimit> limits, int64_t now) override;
  Result<EmailChallenge> ResendChallenge(std::string_view verificationID, std::string_view purpose,
                                         std::string_view userID, std::string_view sessionHash,
                                         std::string_view codeHash, int64_t now) override;
  Result<EmailChallenge> CreatePasswordReset(const EmailChallenge& c) override;
  Result<bool> ResetDeliverable(std::string_view verificationID, std::string_view codeHash, int64_t now) override;
  Result<void> ResetDeliveryResult(std::string_view verificationID, std::string_view codeHash, bool delivered) override;
  Result<CredentialChangeResult> ConfirmPasswordReset(std::string_view verificationID, std::string_view codeHash,
                                                      std::string_view salt, std::string_view hash,
                                                      int64_t now) override;

  // Inside an open transaction: the new password, every session of the user deleted and listed,
  // and every challenge of the user, of the user's address or with challengeID spent.
  static Result<CredentialChangeResult> replacePasswordAndRevokeTx(base::sqlite::Tx& tx, std::string_view userID,
                                                                   std::string_view salt, std::string_view hash,
                                                                   std::string_view challengeID);

  // Inside an open transaction: counts the limits in order, ErrTooManyAttempts at the first spent.
  static Result<void> limitEmailTx(base::sqlite::Tx& tx, std::span<const EmailRateLimit> limits, int64_t now);
  // The challenge row, or ErrInvalidCode when there is none.
  static Result<EmailChallenge> readEmailChallenge(base::sqlite::Tx& tx, std::string_view verificationID);

 private:
  std::shared_ptr<base::sqlite::Db> db_;
};

}  // namespace nolt::identity
