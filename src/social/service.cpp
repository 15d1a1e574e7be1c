/*
 * Applies the friendship rules and leaves storage to the repository. Request, Accept and Remove
 * order the two ids and do their reading and writing inside one Within call, so a decision and its
 * write share a transaction. The reads pass straight through or first normalise and check a user
 * name.
 */
#include "social/service.h"

#include "base/text.h"

namespace nolt::social {

using base::fail;

Result<std::string> Service::Request(const base::Context& ctx, std::string_view requesterID,
                                     std::string_view userName) const {
  // FindUser matches exactly, so the name is normalised first: " Bob " becomes "bob".
  const std::string name = base::toLower(base::trimSpace(userName));
  // Work returns no value, so the id leaves the lambda through this variable.
  std::string target;
  auto r = repo_->Within(ctx, [&](Transaction& tx) -> Result<void> {
    NOLT_ASSIGN_OR_RETURN(auto found, tx.FindUser(name));
    if (!found) return fail(ErrUserNotFound);
    if (*found == requesterID) return fail(ErrOwnUsername);
    auto [low, high] = Pair(requesterID, *found);
    NOLT_ASSIGN_OR_RETURN(auto row, tx.Load(low, high));
    // Set before the early return, so an existing row yields the id as well.
    target = std::move(*found);
    // A request back, a repeat or an existing friendship changes nothing: the asked side accepts.
    if (row) return {};
    return tx.Save({std::move(low), std::move(high), std::string(requesterID), std::string(kPending)});
  });
  if (!r) return fail(r.error());
  return target;
}

Result<void> Service::Accept(const base::Context& ctx, std::string_view userID, std::string_view otherID) const {
  return repo_->Within(ctx, [&](Transaction& tx) -> Result<void> {
    auto [low, high] = Pair(userID, otherID);
    NOLT_ASSIGN_OR_RETURN(auto row, tx.Load(low, high));
    // If a asked b, Accept(b, a) passes, while Accept(a, b) fails because the requester is a, not
    // b. A second accept fails on the status.
    if (!row || row->status != kPending || row->requestedBy != otherID) return fail(ErrRequestNotFound);
    Friendship f = std::move(*row);
    f.status = kAccepted;
    return tx.Save(f);
  });
}

Result<void> Service::Remove(const base::Context& ctx, std::string_view userID, std::string_view otherID) const {
  return repo_->Within(ctx, [&](Transaction& tx) -> Result<void> {
    // Neither status nor requester is checked, so either side can remove the row in any state.
    auto [low, high] = Pair(userID, otherID);
    return tx.Delete(low, high);
  });
}

Result<std::vector<Contact>> Service::Contacts(const base::Context& ctx, std::string_view userID) const {
  return repo_->Contacts(ctx, userID);
}

Result<std::vector<Contact>> Service::Search(const base::Context& ctx, std::string_view viewerID,
                                             std::string_view query) const {
  const std::string name = NormalizeQuery(query);
  // A malformed name is an empty result here, whereas Avatar reports it as an error.
  if (!identity::validUsername(name)) return std::vector<Contact>{};
  return repo_->Search(ctx, viewerID, name);
}

Result<bool> Service::Friends(const base::Context& ctx, std::string_view a, std::string_view b) const {
  return repo_->Friends(ctx, a, b);
}

Result<FriendGraph> Service::Graph(const base::Context& ctx) const { return repo_->Graph(ctx); }

Result<std::vector<identity::User>> Service::VisibleUsers(const base::Context& ctx, std::string_view userID) const {
  // Read first, so an unknown user ends the call with kNoRows instead of an empty list. The two
  // reads share no transaction.
  NOLT_ASSIGN_OR_RETURN(auto self, repo_->User(ctx, userID));
  NOLT_ASSIGN_OR_RETURN(auto contacts, repo_->Contacts(ctx, userID));
  std::vector<identity::User> out{std::move(self)};
  // Pending contacts are left out. The cast moves just the user part of a contact, dropping its
  // status.
  for (auto& c : contacts)
    if (c.status == kFriend) out.push_back(std::move(static_cast<identity::User&>(c)));
  return out;
}

Result<std::string> Service::Avatar(const base::Context& ctx, std::string_view userName) const {
  const std::string name = NormalizeQuery(userName);
  if (!identity::validUsername(name)) return fail(ErrUserNotFound);
  return repo_->Avatar(ctx, name);
}

}  // namespace nolt::social
