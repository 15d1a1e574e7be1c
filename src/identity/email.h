#pragma once
// E-mail addresses as the account subsystem stores and compares them.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "identity/identity.h"

namespace nolt::identity {

// The canonical form of an address: trimmed, lower-cased, the domain in its ASCII (IDNA) form,
// printable ASCII only. The only error is ErrInvalidEmail.
Result<std::string> NormalizeEmail(std::string_view text);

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
