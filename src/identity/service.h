#pragma once
// Sign-in, sessions and the account settings kept by the identity package. Stateless apart from
// its repository and clock, so one service may be shared by every request thread.
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "identity/identity.h"
#include "identity/repository.h"

namespace nolt::identity {

struct LoginResult {
  identity::User user;
  std::string token;
};

class Service {
 public:
  Service(std::shared_ptr<Repository> repo, std::shared_ptr<const base::Clock> clock)
      : repo_(std::move(repo)), clock_(std::move(clock)) {}

  // By user name or verified e-mail address. Every refusal is ErrInvalidCredentials; the new
  // session lasts kSessionSeconds.
  Result<LoginResult> Login(std::string_view login, std::string_view password) const;
  // The user id of an unexpired session token, or ErrUnauthorized.
  Result<std::string> Authenticate(std::string_view token) const;
  // The unexpired session with that hash must belong to the user (else ErrUnauthorized).
  Result<void> ClaimSession(std::string_view userID, std::string_view sessionHash) const;
  Result<std::set<std::string>> ActiveSessions(std::string_view userID) const;
  Result<void> Logout(std::string_view token) const;
  // Stores the trimmed name; the caller checks its length.
  Result<void> Rename(std::string_view userID, std::string_view name) const;
  // ErrUnknownStatus unless "online", "dnd" or "invisible".
  Result<void> SetAvailability(std::string_view userID, std::string_view status) const;
  Result<std::map<std::string, std::string>> Availability() const;
  Result<std::string> AvatarOwner(std::string_view avatar) const;
  // A missing user is sqlite::kNoRows.
  Result<identity::User> User(std::string_view id) const { return repo_->User(id); }
  // The configured accounts at start; any failure leaves the stored users as they were.
  Result<void> Provision(std::span<const Account> accounts) const;
  // Replaces the password and ends every session of the user, the caller's own included.
  // ErrUnauthorized when the caller's session or account went away meanwhile.
  Result<CredentialChangeResult> ChangePassword(const base::Context& ctx, const PasswordChange& change) const;

 private:
  std::shared_ptr<Repository> repo_;
  std::shared_ptr<const base::Clock> clock_;
};

}  // namespace nolt::identity
