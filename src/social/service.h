#pragma once
// The friendship rules over a repository. It keeps no state of its own, so one service may be
// shared by every request thread, or built per call.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "identity/identity.h"
#include "social/repository.h"
#include "social/social.h"

namespace nolt::social {

class Service {
 public:
  explicit Service(std::shared_ptr<Repository> repo) : repo_(std::move(repo)) {}

  // Asks for the user with that user name (trimmed and lower-cased; a leading "@" is kept and so
  // finds nobody): ErrUserNotFound, ErrOwnUsername. Any existing row, whoever asked and in any
  // state, is success with no change. The target's id.
  Result<std::string> Request(const base::Context& ctx, std::string_view requesterID,
                              std::string_view userName) const;
  // Only the user who was asked accepts a pending request; everything else is ErrRequestNotFound.
  Result<void> Accept(const base::Context& ctx, std::string_view userID, std::string_view otherID) const;
  // Decline, withdraw and unfriend alike; no row is success.
  Result<void> Remove(const base::Context& ctx, std::string_view userID, std::string_view otherID) const;

  Result<std::vector<Contact>> Contacts(const base::Context& ctx, std::string_view userID) const;
  // NormalizeQuery, then the exact user name; a query failing the user-name pattern is an empty
  // list without a database read.
  Result<std::vector<Contact>> Search(const base::Context& ctx, std::string_view viewerID,
                                      std::string_view query) const;
  // A user is never their own friend.
  Result<bool> Friends(const base::Context& ctx, std::string_view a, std::string_view b) const;
  Result<FriendGraph> Graph(const base::Context& ctx) const;
  // The user's own record, then every friend in the order of Contacts: who sees this user's profile.
  Result<std::vector<identity::User>> VisibleUsers(const base::Context& ctx, std::string_view userID) const;
  // NormalizeQuery; a name failing the pattern is ErrUserNotFound, an unknown one sqlite::kNoRows.
  Result<std::string> Avatar(const base::Context& ctx, std::string_view userName) const;


 private:
  std::shared_ptr<Repository> repo_;
};

}  // namespace nolt::social
