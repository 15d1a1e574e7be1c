#pragma once
// The read side of groups: a group as its members are shown it, the pending invitations of one
// invitee, and the membership predicates. Every read ignores deleted groups.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/sqlite.h"
#include "identity/identity.h"

namespace nolt::groups {

struct GroupChat {
  std::string ID;
  std::string Name;                     // the stored name, or the members' names when it is empty
  std::vector<identity::User> Members;  // join order
  std::string Updated;
  std::string CallID;                       // the active call's, when one was added
  std::vector<identity::User> CallMembers;  // members seated in it with a connection
  std::string OwnerID;
  std::string Avatar;
  std::vector<std::string> AdminIDs;  // the owner and every "admin", in member order

  bool operator==(const GroupChat&) const = default;
  static constexpr auto jsonMembers() {
    namespace json = base::json;
    return std::tuple{json::member("id", &GroupChat::ID),
                      json::member("name", &GroupChat::Name),
                      json::member("members", &GroupChat::Members),
                      json::member("updated", &GroupChat::Updated),
                      json::optionalMember("callId", &GroupChat::CallID),
                      json::optionalMember("callMembers", &GroupChat::CallMembers),
                      json::member("ownerId", &GroupChat::OwnerID),
                      json::member("avatar", &GroupChat::Avatar),
                      json::member("adminIds", &GroupChat::AdminIDs)};
  }
};

// One pending invitation as its invitee sees it; addressed by the group's id.
struct GroupInvitation {
  std::string ID;
  std::string Name;  // the stored name, empty for groups made from calls
  identity::User Inviter;
  int64_t Created = 0;  // Unix seconds

  bool operator==(const GroupInvitation&) const = default;
  static constexpr auto jsonMembers() {
    namespace json = base::json;
    return std::tuple{json::member("id", &GroupInvitation::ID), json::member("name", &GroupInvitation::Name),
                      json::member("inviter", &GroupInvitation::Inviter),
                      json::member("created", &GroupInvitation::Created)};
  }
};

class Projections {
 public:
  explicit Projections(std::shared_ptr<base::sqlite::Db> db) : db_(std::move(db)) {}

  // Without the active call; a missing or deleted group is sqlite::kNoRows.
  base::Result<GroupChat> Group(std::string_view groupID) const;
  // The user's groups, the most recently updated first (by the instant of the stamp, ties by id).
  base::Result<std::vector<GroupChat>> Groups(std::string_view userID) const;
  // Newest first, ties by group id.
  base::Result<std::vector<GroupInvitation>> Invitations(std::string_view userID) const;
  // A member of the live group; with `adminOnly`, also its owner or an "admin".
  base::Result<bool> Member(std::string_view groupID, std::string_view userID, bool adminOnly) const;

 private:
  std::shared_ptr<base::sqlite::Db> db_;
};

}  // namespace nolt::groups
