#pragma once
// The group rules over a repository. Every command is one unit of work: it loads the group,
// applies its rule and, only when the group really changed, stamps Updated, stores it and records
// "GroupChanged.v1" in the same transaction. The service keeps no state, so one instance serves
// every thread, and the call bridge may build one per call over the same database.
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "groups/groups.h"
#include "groups/repository.h"

namespace nolt::groups {

class Service {
 public:
  Service(std::shared_ptr<Repository> repo, std::shared_ptr<const base::Clock> clock)
      : repo_(std::move(repo)), clock_(std::move(clock)) {}

  // A new group owned by ownerID, with a pending invitation for every listed friend. The caller
  // chooses the id ("g_" and 48 hexadecimal digits).
  Result<void> Create(const base::Context& ctx, std::string_view groupID, std::string_view ownerID,
                      std::string_view name, std::span<const std::string> memberIDs) const;
  // True when a new or renewed pending invitation was stored; a pending one younger than a minute
  // is only announced again.
  Result<bool> Invite(const base::Context& ctx, std::string_view groupID, std::string_view inviterID,
                      std::string_view inviteeID) const;
  Result<void> Respond(const base::Context& ctx, std::string_view groupID, std::string_view userID, bool accept) const;
  // A member who accepted the call joins without an invitation or a friendship.
  Result<void> AddFromCall(const base::Context& ctx, std::string_view groupID, std::string_view actorID,
                           std::string_view memberID, bool accepted) const;
  // An unnamed group of every listed id in list order; at least three distinct ids, the owner
  // among them.
  Result<void> CreateFromAcceptedCall(const base::Context& ctx, std::string_view groupID, std::string_view ownerID,
                                      std::span<const std::string> memberIDs) const;
  Result<void> Rename(const base::Context& ctx, std::string_view groupID, std::string_view actorID,
                      std::string_view name) const;
  Result<void> SetRole(const base::Context& ctx, std::string_view groupID, std::string_view actorID,
                       std::string_view targetID, std::string_view role) const;
  // The avatar value the group had before, so that the caller can delete the old picture.
  Result<std::string> SetAvatar(const base::Context& ctx, std::string_view groupID, std::string_view actorID,
                                std::string_view avatar) const;
  // Leaves the group, or with deleteGroup (the owner only) deletes it; the last member leaving
  // deletes it too.
  Result<Removal> Remove(const base::Context& ctx, std::string_view groupID, std::string_view userID,
                         bool deleteGroup) const;

 private:
  struct Now;
  // Changes the loaded group in place; an error rolls everything back.
  using Rule = std::function<Result<void>(Transaction&, Group&, const Now&)>;
  Result<void> change(const base::Context& ctx, std::string_view groupID, const Rule& rule) const;
  using Check = std::function<Result<void>(Transaction&)>;
  // Stores a new group after the check, which may read in the same transaction.
  Result<void> insert(const base::Context& ctx, const Group& g, const Check& check) const;

  std::shared_ptr<Repository> repo_;
  std::shared_ptr<const base::Clock> clock_;
};

// Records "GroupChanged.v1" for the step from before (nullptr for a new group) to after.
Result<void> recordChange(Transaction& tx, const Group* before, const Group& after);

}  // namespace nolt::groups
