/*
 * Signs users in, resolves their session tokens and changes passwords on top of the repository.
 * The raw token goes only to the caller; the repository sees its hash, so methods that take a
 * token hash it first. Times come from the injected clock. Password hashing is done here, between
 * repository calls, and the repository then confirms that the credentials it was based on still
 * hold.
 */
#include "identity/service.h"

#include <atomic>

#include "base/text.h"
#include "identity/email.h"

namespace nolt::identity {

using base::fail;

namespace {

// Keeps the throw-away hash of an unknown login from being optimised out.
std::atomic<std::size_t> decoySink;

}  // namespace

Result<LoginResult> Service::Login(std::string_view login, std::string_view password) const {
  // Lowercase matches the form validUsername accepts, so " First " finds "first".
  std::string key = base::toLower(base::trimSpace(login));
  if (key.find('@') != std::string::npos) {
    // An address NormalizeEmail refuses is still looked up as typed.
    if (auto normal = NormalizeEmail(key)) key = std::move(*normal);
  }

  // The hash runs with no database lock held; CreateSession then checks that the credentials
  // did not change in between.
  auto creds = repo_->Credentials(key);
  if (!creds) {
    // Costs the same iterations as a real check, so the response time does not reveal that the
    // login is unknown.
    decoySink.store(PasswordHash(password, "nonexistent-account").size(), std::memory_order_relaxed);
    return fail(ErrInvalidCredentials);
  }
  if (!passwordMatches(password, creds->salt, creds->hash)) return fail(ErrInvalidCredentials);

  NOLT_ASSIGN_OR_RETURN(auto token, newID());
  NOLT_RETURN_IF_ERROR(repo_->CreateSession(TokenHash(token), clock_->unixSeconds() + kSessionSeconds, *creds));
  return LoginResult{std::move(creds->user), std::move(token)};
}

Result<std::string> Service::Authenticate(std::string_view token) const {
  // Text of the wrong length is refused without hashing or a query.
  if (token.size() != kTokenLength) return fail(ErrUnauthorized);
  return repo_->SessionUser(TokenHash(token), clock_->unixSeconds());
}

Result<void> Service::ClaimSession(std::string_view userID, std::string_view sessionHash) const {
  NOLT_ASSIGN_OR_RETURN(auto owner, repo_->SessionUser(sessionHash, clock_->unixSeconds()));
  // A live session of another user gets the same error as a missing one.
  if (owner != userID) return fail(ErrUnauthorized);
  return {};
}

Result<std::set<std::string>> Service::ActiveSessions(std::string_view userID) const {
  return repo_->ActiveSessions(userID, clock_->unixSeconds());
}

Result<void> Service::Logout(std::string_view token) const { return repo_->Logout(TokenHash(token)); }

Result<void> Service::Rename(std::string_view userID, std::string_view name) const {
  return repo_->Rename(userID, base::trimSpace(name));
}

Result<void> Service::SetAvailability(std::string_view userID, std::string_view status) const {
  if (!validStatus(status)) return fail(ErrUnknownStatus);
  return repo_->SetAvailability(userID, status);
}

Result<std::map<std::string, std::string>> Service::Availability() const { return repo_->Availability(); }

Result<std::string> Service::AvatarOwner(std::string_view avatar) const { return repo_->AvatarOwner(avatar); }

Result<void> Service::Provision(std::span<const Account> accounts) const { return repo_->Provision(accounts); }

Result<CredentialChangeResult> Service::ChangePassword(const base::Context&, const PasswordChange& change) const {
  // The upper limit counts bytes, the lower one characters: "пароль" is 12 bytes but 6 code
  // points, so it is too short.
  if (change.password.size() > 512 || base::codePoints(change.password) < 8) return base::fail(ErrPasswordTooShort);
  if (change.currentPassword.size() > 512) return base::fail(ErrInvalidCredentials);
  const int64_t now = clock_->unixSeconds();
  // Counted before the password is checked, so guessing it costs attempts.
  NOLT_RETURN_IF_ERROR(repo_->LimitPasswordChanges(change.userID, change.ip, now));
  NOLT_ASSIGN_OR_RETURN(auto current, repo_->CredentialsByID(change.userID));
  if (!passwordMatches(change.currentPassword, current.salt, current.hash)) return base::fail(ErrInvalidCredentials);
  // Compared as text, since the fresh salt makes even equal passwords hash differently. It comes
  // after the check of the current password, so only someone who knows that password gets this
  // answer.
  if (change.password == change.currentPassword) return base::fail(ErrSamePassword);
  NOLT_ASSIGN_OR_RETURN(auto salt, newID());
  const std::string hash = PasswordHash(change.password, salt);
  // Passing `current` lets the repository refuse if another change came first while the hashes
  // were computed.
  return repo_->ReplacePassword(current, change.sessionHash, salt, hash, now);
}

}  // namespace nolt::identity
