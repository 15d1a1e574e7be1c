#pragma once
// Registration by e-mail and changes of a user's verified address: a six-digit code is mailed,
// only its hash is stored, and the account or address is made when the code comes back.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
      : repo_(std::move(repo)),
        delivery_(std::move(delivery)),
        avatar_(std::move(avatar)),
        clock_(std::move(clock)),
        reset_(std::make_unique<ResetQueue>()) {}
  ~EmailService() { Close(); }
  EmailService(const EmailService&) = delete;
  EmailService& operator=(const EmailService&) = delete;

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

  // Password reset. The answers never tell whether anybody has the address, and never wait for
  // the mail: reset codes and notices go through a queue that two workers serve.
  Result<VerificationReceipt> BeginPasswordReset(const base::Context& ctx, std::string_view email,
                                                 std::string_view clientIP) const;
  Result<VerificationReceipt> ResendPasswordReset(const base::Context& ctx, std::string_view verificationID,
                                                  std::string_view clientIP) const;
  Result<CredentialChangeResult> ConfirmPasswordReset(const base::Context& ctx, std::string_view verificationID,
                                                      std::string_view code, std::string_view password,
                                                      std::string_view clientIP) const;
  // Queues the notice that the password changed; an empty id draws one. Nothing happens without
  // an address or a sender that can send notices.
  void NotifyPasswordChanged(std::string_view email, std::string_view noticeID) const;
  // Stops the workers, abandoning the job in hand, and drops what waits; nothing is queued after.
  void Close() const;

  static constexpr std::size_t kResetQueueRoom = 64;
  static constexpr int kResetWorkers = 2;
  static constexpr std::chrono::seconds kResetJobTime{30};

 private:
  // A reset code (challenge as stored, code set) or a notice (purpose "password-changed").
  struct ResetJob {
    EmailChallenge challenge;
    std::string code;
  };
  struct ResetQueue {
    std::mutex mu;
    std::condition_variable_any ready;
    std::deque<ResetJob> jobs;
    bool started = false, closed = false;
    std::stop_source stop;
    std::vector<std::thread> workers;
  };

  Result<void> queueReset(std::string code, EmailChallenge c) const;
  void resetWorker(std::stop_token stop) const;
  // Queues the job, or records the code as not delivered and answers the queue's refusal.
  Result<VerificationReceipt> queueResetCode(const std::string& code, const EmailChallenge& c, int64_t now) const;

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
  std::unique_ptr<ResetQueue> reset_;
};

}  // namespace nolt::identity
