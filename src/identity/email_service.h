#pragma once
// Registration by e-mail and changes of a user's verified address: a six-digit code is mailed,
// only its hash is stored, and the account or address is made when the code comes back.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "identity/email.h"
#include "identity/email_repository.h"
#include "identity/service.h"

namespace nolt::identity {

class EmailService {
 public:
  // The avatar of users created by registration.
  using AvatarSource = std::function<Result<std::string>()>;

  EmailService(std::shared_ptr<EmailRepository> repo, std::shared_ptr<const EmailDelivery> delivery,
               AvatarSource avatar, std::shared_ptr<const base::Clock> clock)
      : repo_(std::move(repo)), delivery_(std::move(delivery)), avatar_(std::move(avatar)), clock_(std::move(clock)) {}

  // A sender is set and can send now.
  bool Available() const;

  Result<VerificationReceipt> BeginRegistration(const base::Context& ctx, std::string_view email,
                                                std::string_view password, std::string_view clientIP) const;
  Result<VerificationReceipt> BeginProfileEmail(const base::Context& ctx, std::string_view userID,
                                                std::string_view sessionHash, std::string_view email,
                                                std::string_view currentPassword, std::string_view clientIP) const;
  // A new code for the challenge; "registration" passes no user and no session.
  Result<VerificationReceipt> Resend(const base::Context& ctx, std::string_view verificationID,
                                     std::string_view purpose, std::string_view userID, std::string_view sessionHash,
                                     std::string_view clientIP) const;
  // The new user and the token of its first session.
  Result<LoginResult> ConfirmRegistration(const base::Context& ctx, std::string_view verificationID,
                                          std::string_view code, std::string_view clientIP) const;
  Result<identity::EmailInfo> ConfirmProfileEmail(const base::Context& ctx, std::string_view userID,
                                                  std::string_view sessionHash, std::string_view verificationID,
                                                  std::string_view code, std::string_view clientIP) const;
  Result<identity::EmailInfo> Info(const base::Context& ctx, std::string_view userID) const;

 private:
  Result<VerificationReceipt> start(const base::Context& ctx, std::string_view email, std::string_view password,
                                    std::string_view userID, std::string_view sessionHash,
                                    std::string_view clientIP) const;
  Result<void> deliver(const base::Context& ctx, const std::string& code, const EmailChallenge& c) const;
  Result<LoginResult> confirm(const base::Context& ctx, std::string_view verificationID, std::string_view code,
                              std::string_view purpose, std::string_view userID, std::string_view sessionHash,
                              std::string_view clientIP) const;
  int64_t now() const { return clock_->unixSeconds(); }

  std::shared_ptr<EmailRepository> repo_;
  std::shared_ptr<const EmailDelivery> delivery_;
  AvatarSource avatar_;
  std::shared_ptr<const base::Clock> clock_;
};

}  // namespace nolt::identity
