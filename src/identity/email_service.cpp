/*
 * Runs the e-mail flows of an account, namely registration, change of address and password reset,
 * each confirmed by a mailed six-digit code. Starting a flow counts rate limits, stores a
 * challenge with the code's hash and has the mail sent; confirming counts again, hashes the
 * entered code the same way and lets the repository decide. Registration and address mails are
 * sent within the request, so a failure is answered at once. Reset codes and password notices go
 * through a bounded queue to worker threads, which start with the first job and end in Close.
 */
#include "identity/email_service.h"

#include "base/text.h"

namespace nolt::identity {

using base::fail;

namespace {

// The upper limit counts bytes, the lower one code points: eight two-byte letters pass with 16
// bytes, while four of them fail although they fill 8 bytes.
constexpr std::size_t kMaxPassword = 512;
constexpr std::size_t kMinPassword = 8;
constexpr int64_t kHour = 3600;

// Both times are remaining seconds, held at 0 once past. Callers pass the same t they stamped the
// challenge with, so a new receipt reads 900 and 60 however long the sending took.
VerificationReceipt receiptOf(const EmailChallenge& c, int64_t now) {
  return {c.id, c.email, std::max<int64_t>(0, c.expires - now),
          std::max<int64_t>(0, c.lastSent + kResendSeconds - now)};
}

}  // namespace

bool EmailService::Available() const { return delivery_ && delivery_->Available(); }

// The empty userID is what makes start treat the call as a registration.
Result<VerificationReceipt> EmailService::BeginRegistration(const base::Context& ctx, std::string_view email,
                                                            std::string_view password,
                                                            std::string_view clientIP) const {
  return start(ctx, email, password, "", "", clientIP);
}

// Here the password is the account's current one, which start verifies; for a registration it is
// the new one, which start hashes and stores.
Result<VerificationReceipt> EmailService::BeginProfileEmail(const base::Context& ctx, std::string_view userID,
                                                            std::string_view sessionHash, std::string_view email,
                                                            std::string_view currentPassword,
                                                            std::string_view clientIP) const {
  return start(ctx, email, currentPassword, userID, sessionHash, clientIP);
}

// The form and the sender are checked before the counters, so a malformed request uses up no
// allowance. The counters come before the password work, so a refused caller costs no hash.
Result<VerificationReceipt> EmailService::start(const base::Context& ctx, std::string_view email,
                                                std::string_view password, std::string_view userID,
                                                std::string_view sessionHash, std::string_view clientIP) const {
  NOLT_ASSIGN_OR_RETURN(auto address, NormalizeEmail(email));
  if (password.size() > kMaxPassword || base::codePoints(password) < kMinPassword) return fail(ErrInvalidSignup);
  if (!Available()) return fail(ErrEmailUnavailable);

  const int64_t t = now();
  std::vector<EmailRateLimit> limits = {emailLimit("email-start-ip:", clientIP, 10, kHour),
                                        emailLimit("email-start-address:", address, 3, kHour)};
  // Counts per account whatever the address or client, which also holds guesses at the current
  // password to 5 an hour.
  if (!userID.empty()) limits.push_back(emailLimit("email-start-account:", userID, 5, kHour));
  NOLT_RETURN_IF_ERROR(repo_->Limit(limits, t));

  EmailChallenge c{.email = address,
                   .purpose = userID.empty() ? "registration" : "profile",
                   .userID = std::string(userID),
                   .sessionHash = std::string(sessionHash),
                   .created = t,
                   .expires = t + kCodeSeconds,
                   .lastSent = t};
  if (!userID.empty()) {
    // A missing user and a wrong password get the same answer.
    auto current = repo_->CredentialsByID(userID);
    if (!current || !passwordMatches(password, current->salt, current->hash)) return fail(ErrInvalidCredentials);
  } else {
    // The costly hash is taken once, here, with no database lock held; confirmation only copies it.
    NOLT_ASSIGN_OR_RETURN(c.salt, newID());
    c.passwordHash = PasswordHash(password, c.salt);
  }
  // The id is needed before the hash, which covers both: the same code under another id does not
  // match.
  NOLT_ASSIGN_OR_RETURN(c.id, newID());
  NOLT_ASSIGN_OR_RETURN(auto code, newEmailCode());
  c.codeHash = emailCodeHash(c.id, code);
  // Stored before the mail goes out, so that deliver has a row to mark; until it is marked,
  // ConfirmEmail refuses it.
  NOLT_RETURN_IF_ERROR(repo_->CreateChallenge(c));
  NOLT_RETURN_IF_ERROR(deliver(ctx, code, c));
  return receiptOf(c, t);
}

// Sends within the request and records the result. A failed sending decides the answer whatever
// came of the recording; after a sent mail the recording decides, since a challenge not marked as
// delivered cannot be confirmed.
Result<void> EmailService::deliver(const base::Context& ctx, const std::string& code, const EmailChallenge& c) const {
  const VerificationMail mail{c.email, code, c.purpose, c.id, c.resends};
  auto sent = delivery_->SendVerification(ctx, mail);
  // Recorded whatever the request does meanwhile: the store's writes are never cancelled.
  auto recorded = repo_->DeliveryResult(c.id, c.codeHash, sent.has_value());
  if (!sent) return fail(ErrEmailUnavailable.withCause(sent.error().text()));
  return recorded;
}

Result<VerificationReceipt> EmailService::Resend(const base::Context& ctx, std::string_view verificationID,
                                                 std::string_view purpose, std::string_view userID,
                                                 std::string_view sessionHash, std::string_view clientIP) const {
  if (!Available()) return fail(ErrEmailUnavailable);
  const int64_t t = now();
  // Counted in a transaction of its own, so it stays counted when ResendChallenge refuses.
  const EmailRateLimit limits[] = {emailLimit("email-resend-ip:", clientIP, 15, kHour)};
  NOLT_RETURN_IF_ERROR(repo_->Limit(limits, t));
  NOLT_ASSIGN_OR_RETURN(auto code, newEmailCode());
  NOLT_ASSIGN_OR_RETURN(auto c, repo_->ResendChallenge(verificationID, purpose, userID, sessionHash,
                                                       emailCodeHash(verificationID, code), t));
  NOLT_RETURN_IF_ERROR(deliver(ctx, code, c));
  return receiptOf(c, t);
}

// Shared by registration and change of address. Only a registration prepares a user and a session
// token; for an address change both come back empty.
Result<LoginResult> EmailService::confirm(const base::Context&, std::string_view verificationID, std::string_view code,
                                          std::string_view purpose, std::string_view userID,
                                          std::string_view sessionHash, std::string_view clientIP) const {
  const int64_t t = now();
  // Counted before the form is checked, so malformed codes use up the allowance too.
  const EmailRateLimit limits[] = {emailLimit("email-confirm-ip:", clientIP, 30, 900)};
  NOLT_RETURN_IF_ERROR(repo_->Limit(limits, t));
  // Ids are hexadecimal: only the code is held to digits.
  if (verificationID.size() != 48 || !validEmailCode(code)) return fail(ErrInvalidCode);

  EmailConfirmation c{.verificationID = std::string(verificationID),
                      .purpose = std::string(purpose),
                      .userID = std::string(userID),
                      .sessionHash = std::string(sessionHash),
                      .codeHash = emailCodeHash(verificationID, code),
                      .now = t};
  std::string token;
  if (purpose == "registration") {
    // Drawn before the code is known to be right and dropped if it is refused. The username is
    // "u_" plus ten characters of an id of its own, so it repeats no part of the user id.
    NOLT_ASSIGN_OR_RETURN(c.newUser.id, newID());
    NOLT_ASSIGN_OR_RETURN(auto nameID, newID());
    NOLT_ASSIGN_OR_RETURN(token, newID());
    c.newUser.name = "Пользователь";
    c.newUser.username = "u_" + nameID.substr(0, 10);
    if (avatar_) {
      NOLT_ASSIGN_OR_RETURN(c.newUser.avatar, avatar_());
    }
    // The store gets only the hash; the token itself goes out in the LoginResult.
    c.tokenHash = TokenHash(token);
    c.sessionExpires = t + kSessionSeconds;
  }
  NOLT_ASSIGN_OR_RETURN(auto user, repo_->ConfirmEmail(c));
  return LoginResult{std::move(user), std::move(token)};
}

Result<LoginResult> EmailService::ConfirmRegistration(const base::Context& ctx, std::string_view verificationID,
                                                      std::string_view code, std::string_view clientIP) const {
  return confirm(ctx, verificationID, code, "registration", "", "", clientIP);
}

Result<identity::EmailInfo> EmailService::ConfirmProfileEmail(const base::Context& ctx, std::string_view userID,
                                                              std::string_view sessionHash,
                                                              std::string_view verificationID, std::string_view code,
                                                              std::string_view clientIP) const {
  // The login result is empty for this purpose, so it is dropped and the new state is read back
  // from the store.
  NOLT_RETURN_IF_ERROR(confirm(ctx, verificationID, code, "profile", userID, sessionHash, clientIP));
  return Info(ctx, userID);
}

Result<identity::EmailInfo> EmailService::Info(const base::Context&, std::string_view userID) const {
  return repo_->EmailInfo(userID, now());
}

// Answers alike for an address with and without an account: both get a receipt and a queued job,
// and the worker later finds that there is nothing to send. For the same reason a failed sending
// does not reach the caller.
Result<VerificationReceipt> EmailService::BeginPasswordReset(const base::Context&, std::string_view email,
                                                             std::string_view clientIP) const {
  NOLT_ASSIGN_OR_RETURN(auto address, NormalizeEmail(email));
  if (!Available()) return fail(ErrEmailUnavailable);
  const int64_t t = now();
  const EmailRateLimit limits[] = {emailLimit("password-reset-start-ip:", clientIP, 10, kHour),
                                   emailLimit("password-reset-address:", address, 3, kHour)};
  NOLT_RETURN_IF_ERROR(repo_->Limit(limits, t));
  NOLT_ASSIGN_OR_RETURN(auto id, newID());
  NOLT_ASSIGN_OR_RETURN(auto code, newEmailCode());
  NOLT_ASSIGN_OR_RETURN(auto stored, repo_->CreatePasswordReset({.id = id,
                                                                 .email = address,
                                                                 .purpose = "password-reset",
                                                                 .codeHash = emailCodeHash(id, code),
                                                                 .created = t,
                                                                 .expires = t + kCodeSeconds,
                                                                 .lastSent = t}));
  return queueResetCode(code, stored, t);
}

Result<VerificationReceipt> EmailService::ResendPasswordReset(const base::Context&, std::string_view verificationID,
                                                              std::string_view clientIP) const {
  if (!Available()) return fail(ErrEmailUnavailable);
  const int64_t t = now();
  const EmailRateLimit limits[] = {emailLimit("password-reset-resend-ip:", clientIP, 15, kHour)};
  NOLT_RETURN_IF_ERROR(repo_->Limit(limits, t));
  NOLT_ASSIGN_OR_RETURN(auto code, newEmailCode());
  NOLT_ASSIGN_OR_RETURN(
      auto c, repo_->ResendChallenge(verificationID, "password-reset", "", "", emailCodeHash(verificationID, code), t));
  return queueResetCode(code, c, t);
}

Result<VerificationReceipt> EmailService::queueResetCode(const std::string& code, const EmailChallenge& c,
                                                         int64_t t) const {
  // Reports only whether the job was queued. If it was not, the challenge is marked undelivered
  // but not consumed.
  if (auto queued = queueReset(code, c); !queued) {
    (void)repo_->ResetDeliveryResult(c.id, c.codeHash, false);
    return fail(queued.error());
  }
  return receiptOf(c, t);
}

Result<CredentialChangeResult> EmailService::ConfirmPasswordReset(const base::Context&, std::string_view verificationID,
                                                                  std::string_view code, std::string_view password,
                                                                  std::string_view clientIP) const {
  if (password.size() > kMaxPassword || base::codePoints(password) < kMinPassword) return fail(ErrPasswordTooShort);
  const int64_t t = now();
  const EmailRateLimit limits[] = {emailLimit("password-reset-confirm-ip:", clientIP, 30, 900)};
  NOLT_RETURN_IF_ERROR(repo_->Limit(limits, t));
  if (verificationID.size() != 48 || !validEmailCode(code)) return fail(ErrInvalidCode);
  NOLT_ASSIGN_OR_RETURN(auto salt, newID());
  // Hashed after the form check and before the repository opens its transaction, so the slow work
  // holds no database lock.
  const std::string hash = PasswordHash(password, salt);
  NOLT_ASSIGN_OR_RETURN(
      auto result, repo_->ConfirmPasswordReset(verificationID, emailCodeHash(verificationID, code), salt, hash, t));
  // The password has already changed here, so a notice that cannot be queued does not fail the
  // call. The challenge id serves as the notice's id.
  NotifyPasswordChanged(result.email, verificationID);
  return result;
}

void EmailService::NotifyPasswordChanged(std::string_view email, std::string_view noticeID) const {
  // Available comes before the cast and rules out a missing sender. A sender without support for
  // notices makes the call do nothing.
  if (email.empty() || !Available() || !dynamic_cast<const PasswordChangedDelivery*>(delivery_.get())) return;
  std::string id(noticeID);
  if (id.empty()) {
    auto fresh = newID();
    if (!fresh) return;
    id = *fresh;
  }
  (void)queueReset("", {.id = id, .email = std::string(email), .purpose = "password-changed"});
}

// Takes codes and notices alike; the purpose tells the worker which one it has. A closed or full
// queue refuses the job instead of making the request wait.
Result<void> EmailService::queueReset(std::string code, EmailChallenge c) const {
  std::lock_guard lock(reset_->mu);
  if (reset_->closed) return fail(ErrEmailUnavailable);
  // Started under the lock, so two first callers cannot both start them. The workers hold a bare
  // this, so the service must stay alive until Close has joined them.
  if (!reset_->started) {
    reset_->started = true;
    for (int i = 0; i < kResetWorkers; ++i) {
      reset_->workers.emplace_back([this, stop = reset_->stop.get_token()] { resetWorker(stop); });
    }
  }
  if (reset_->jobs.size() >= kResetQueueRoom) return fail(ErrEmailUnavailable);
  reset_->jobs.push_back({std::move(c), std::move(code)});
  reset_->ready.notify_one();
  return {};
}

// Takes one job at a time and gives up the lock before the database and mail work, so callers can
// queue more meanwhile.
void EmailService::resetWorker(std::stop_token stop) const {
  for (;;) {
    ResetJob job;
    {
      std::unique_lock lock(reset_->mu);
      reset_->ready.wait(lock, stop, [&] { return !reset_->jobs.empty(); });
      // A stop wins over waiting jobs; those still queued are left for Close to discard.
      if (stop.stop_requested()) return;
      job = std::move(reset_->jobs.front());
      reset_->jobs.pop_front();
    }
    // Ends the sending when Close asks for a stop or kResetJobTime has passed, so a slow sender
    // cannot hold the worker without limit.
    const base::Context ctx(stop, std::chrono::steady_clock::now() + kResetJobTime);
    const EmailChallenge& c = job.challenge;
    if (c.purpose == "password-changed") {
      // Only senders that can send notices get here (NotifyPasswordChanged checks).
      (void)dynamic_cast<const PasswordChangedDelivery&>(*delivery_).SendPasswordChanged(ctx, c.email, c.id);
      continue;
    }
    // The address may have changed hands, or the password changed, since the code was drawn.
    auto deliverable = repo_->ResetDeliverable(c.id, c.codeHash, now());
    // Starts as a success, so a code that is no longer deliverable is recorded like a sent one; a
    // failed lookup or sending records delivered=0.
    Result<void> sent;
    if (deliverable && *deliverable) {
      sent = delivery_->SendVerification(ctx, {c.email, job.code, "password-reset", c.id, c.resends});
    }
    // A sending cut short by the stop says nothing about the mail, so its result is not recorded.
    if (stop.stop_requested()) return;
    (void)repo_->ResetDeliveryResult(c.id, c.codeHash, deliverable.has_value() && sent.has_value());
  }
}

// Stops the workers, waits for them and discards what is still queued. A second call after the
// first has finished finds nothing left to join.
void EmailService::Close() const {
  {
    std::lock_guard lock(reset_->mu);
    reset_->closed = true;
    reset_->stop.request_stop();
  }
  // Joined without the lock, since a worker needs it to wake up and see the stop. The list cannot
  // grow meanwhile: closed was set under the lock, and queueReset tests it before starting
  // threads.
  for (auto& worker : reset_->workers) {
    if (worker.joinable()) worker.join();
  }
  std::lock_guard lock(reset_->mu);
  reset_->jobs.clear();
}

}  // namespace nolt::identity
