#pragma once
// E-mail addresses as the account subsystem stores and compares them.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "identity/identity.h"

namespace nolt::identity {

// The canonical form of an address: trimmed, lower-cased, the domain in its ASCII (IDNA) form,
// printable ASCII only. The only error is ErrInvalidEmail.
Result<std::string> NormalizeEmail(std::string_view text);

// How long a code lives, how soon a new one may be asked for, and how often.
inline constexpr int64_t kCodeSeconds = 900;
inline constexpr int64_t kResendSeconds = 60;
inline constexpr int64_t kChallengeSeconds = 86'400;
inline constexpr int kMaxCodeAttempts = 5;
inline constexpr int kMaxResends = 5;

// Six decimal digits, uniformly drawn, zero-padded.
Result<std::string> newEmailCode();
// Exactly six ASCII digits: the form of every code.
bool validEmailCode(std::string_view code);
// The text is one RFC 5322 addr-spec and nothing else (no display name, comments or folding
// white space).
bool isAddrSpec(std::string_view s);
// What is stored of a code: SHA-256 over a fixed label, the verification id and the code.
std::string emailCodeHash(std::string_view verificationID, std::string_view code);

// One row of identity_email_challenges.
struct EmailChallenge {
  std::string id, email, purpose, userID, sessionHash, codeHash, salt, passwordHash;
  int64_t created = 0, expires = 0, lastSent = 0;
  int64_t attempts = 0, resends = 0;
  bool delivered = false, consumed = false;
  std::string credentialVersion;
};

// A fixed-window counter: at most `count` calls per `window` seconds for the hashed key.
struct EmailRateLimit {
  std::string key;
  int64_t count = 0, window = 0;
};
// The limit of `label` (such as "email-start-ip:") for one value; only the hash is stored.
EmailRateLimit emailLimit(std::string_view label, std::string_view value, int64_t count, int64_t window);

// The answer to starting or resending.
struct VerificationReceipt {
  std::string verificationID, email;
  int64_t expiresIn = 0, resendAfter = 0;

  static constexpr auto jsonMembers() {
    namespace json = base::json;
    return std::tuple{json::member("verificationId", &VerificationReceipt::verificationID),
                      json::member("email", &VerificationReceipt::email),
                      json::member("expiresIn", &VerificationReceipt::expiresIn),
                      json::member("resendAfter", &VerificationReceipt::resendAfter)};
  }
};

// A user's verified address and the address change waiting for its code.
struct EmailInfo {
  std::string email;
  bool verified = false;
  std::string pendingEmail;

  bool operator==(const EmailInfo&) const = default;
  static constexpr auto jsonMembers() {
    namespace json = base::json;
    return std::tuple{json::member("email", &EmailInfo::email), json::member("verified", &EmailInfo::verified),
                      json::optionalMember("pendingEmail", &EmailInfo::pendingEmail)};
  }
};

// One verification mail: a code for registration, an address change or a password reset.
struct VerificationMail {
  std::string email;           // recipient
  std::string code;            // six decimal digits
  std::string purpose;         // "registration", "profile" or "password-reset"
  std::string verificationID;  // the challenge id, 48 lowercase hex digits
  int64_t attempt = 0;         // how often this challenge was resent before
};

// The mail sender as the e-mail flows use it. Every failure means the same to them: no mail.
class EmailDelivery {
 public:
  virtual ~EmailDelivery() = default;
  virtual bool Available() const = 0;
  virtual Result<> SendVerification(const base::Context& ctx, const VerificationMail& mail) const = 0;
};

// The notice after a password change; noticeID is a 48-character id of this one notice.
class PasswordChangedDelivery {
 public:
  virtual ~PasswordChangedDelivery() = default;
  virtual Result<> SendPasswordChanged(const base::Context& ctx, std::string_view email,
                                       std::string_view noticeID) const = 0;
};

}  // namespace nolt::identity
