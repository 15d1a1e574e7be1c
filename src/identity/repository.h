#pragma once
// Storage of accounts and sessions: the interface the service uses and its SQL implementation.
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/sqlite.h"
#include "identity/identity.h"

namespace nolt::identity {

class Repository {
 public:
  virtual ~Repository() = default;

  // The user whose user name, or verified e-mail address, equals the login.
  virtual Result<identity::Credentials> Credentials(std::string_view login) = 0;
  // Stores the session only while the user's salt and hash are still those of `c`;
  // otherwise ErrInvalidCredentials.
  virtual Result<void> CreateSession(std::string_view hash, int64_t expires, const identity::Credentials& c) = 0;
  // The user of the session unexpired at `now` (Unix seconds), or ErrUnauthorized.
  virtual Result<std::string> SessionUser(std::string_view hash, int64_t now) = 0;
  virtual Result<std::set<std::string>> ActiveSessions(std::string_view userID, int64_t now) = 0;
  // A missing session is no error.
  virtual Result<void> Logout(std::string_view hash) = 0;
  // A missing user is the store's no-row error.
  virtual Result<identity::User> User(std::string_view id) = 0;
  // A missing user is no error.
  virtual Result<void> Rename(std::string_view id, std::string_view name) = 0;
  // Makes the configured accounts users "1", "2", ... in one transaction.
  virtual Result<void> Provision(std::span<const Account> accounts) = 0;
  // ErrUnauthorized when no such user.
  virtual Result<void> SetAvailability(std::string_view id, std::string_view status) = 0;
  // User id to status, leaving out stored values that are not a known status.
  virtual Result<std::map<std::string, std::string>> Availability() = 0;
  // A user whose avatar is that value, or the store's no-row error.
  virtual Result<std::string> AvatarOwner(std::string_view avatar) = 0;

  // ErrUnauthorized when no such user.
  virtual Result<identity::Credentials> CredentialsByID(std::string_view userID) = 0;
  // Counts one change attempt of the account and of the client address.
  virtual Result<void> LimitPasswordChanges(std::string_view userID, std::string_view ip, int64_t now) = 0;
  // Replaces the password while the session is live and the stored credentials are still
  // `checked`, ending every session of the user and spending the challenges about the user.
  virtual Result<CredentialChangeResult> ReplacePassword(const identity::Credentials& checked,
                                                         std::string_view sessionHash, std::string_view salt,
                                                         std::string_view hash, int64_t now) = 0;
};

class SqlRepository final : public Repository {
 public:
  explicit SqlRepository(std::shared_ptr<base::sqlite::Db> db) : db_(std::move(db)) {}

  Result<identity::Credentials> Credentials(std::string_view login) override;
  Result<void> CreateSession(std::string_view hash, int64_t expires, const identity::Credentials& c) override;
  Result<std::string> SessionUser(std::string_view hash, int64_t now) override;
  Result<std::set<std::string>> ActiveSessions(std::string_view userID, int64_t now) override;
  Result<void> Logout(std::string_view hash) override;
  Result<identity::User> User(std::string_view id) override;
  Result<void> Rename(std::string_view id, std::string_view name) override;
  Result<void> Provision(std::span<const Account> accounts) override;
  Result<void> SetAvailability(std::string_view id, std::string_view status) override;
  Result<std::map<std::string, std::string>> Availability() override;
  Result<std::string> AvatarOwner(std::string_view avatar) override;
  Result<identity::Credentials> CredentialsByID(std::string_view userID) override;
  Result<void> LimitPasswordChanges(std::string_view userID, std::string_view ip, int64_t now) override;
  Result<CredentialChangeResult> ReplacePassword(const identity::Credentials& checked, std::string_view sessionHash,
                                                 std::string_view salt, std::string_view hash, int64_t now) override;

 private:
  std::shared_ptr<base::sqlite::Db> db_;
};

}  // namespace nolt::identity
