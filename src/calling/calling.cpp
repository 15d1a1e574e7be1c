/*
 * Derives an invitation's id and expiry from its one time value, and turns an accepted invitation
 * into group membership. With a group id the member is simply added; without one the participant
 * list must pass every check before a group is created, so a refusal creates nothing.
 */
#include "calling/calling.h"

#include <algorithm>
#include <set>

namespace nolt::calling {

std::string callInvitationID(const Invitation* inv) {
  if (!inv || inv->ExpiresAt == base::TimePoint{}) return "";
  return std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(inv->ExpiresAt.time_since_epoch()).count());
}

int64_t invitationExpires(const Invitation* inv) {
  if (!inv || inv->ExpiresAt == base::TimePoint{}) return 0;
  return base::Clock::toUnixMillis(inv->ExpiresAt);
}

Result<std::string> Admission::PersistGroup(const base::Context& ctx, const std::string& groupId,
                                            const std::string& from, const std::string& inviterId,
                                            const std::string& memberId,
                                            const std::vector<std::string>& participantIds) const {
  if (!groupId.empty()) {
    NOLT_RETURN_IF_ERROR(membership->AddAccepted(ctx, groupId, inviterId, memberId));
    return groupId;
  }
  if (memberId.empty() || participantIds.size() < 2) return base::fail(ErrNoInvitation);
  std::set<std::string> seen;
  bool fromSeen = false, inviterSeen = false;
  for (const auto& id : participantIds) {
    // The insert fails on a repeated id.
    if (id.empty() || id == memberId || !seen.insert(id).second) return base::fail(ErrNoInvitation);
    fromSeen = fromSeen || id == from;
    inviterSeen = inviterSeen || id == inviterId;
  }
  if (!inviterSeen) return base::fail(ErrNoInvitation);
  // Keeps one place for the new member: seven participants at most.
  if (participantIds.size() > kMaxSeats - 1) return base::fail(ErrCallFull);
  std::vector<std::string> ids(seen.begin(), seen.end());  // byte order
  // Taken before memberId joins ids, so the new member cannot become the owner.
  const std::string owner = fromSeen ? from : ids.front();
  ids.push_back(memberId);
  std::sort(ids.begin(), ids.end());
  return membership->CreateAccepted(ctx, owner, ids);
}

}  // namespace nolt::calling
