/*
 * Commands on a stored group pass a rule to change, while the two creating commands build a whole
 * Group and hand it to insert; both run in one repository transaction and end in recordChange. A
 * rule edits the loaded group or returns an error and leaves saving to change. The event is worked
 * out by comparing the copy taken before the rule with the group after it. Checks on the arguments
 * alone come before the transaction; rights, membership and friendship are checked inside it.
 * Results such as the old avatar leave the rule through captured locals and are returned only on
 * success.
 */
#include "groups/service.h"

#include <algorithm>
#include <set>

#include "base/timefmt.h"

namespace nolt::groups {

using base::fail;
using base::failText;

// One reading of the clock per command, in both forms the aggregate stores.
struct Service::Now {
  std::string stamp;  // Updated
  // Unix seconds, the unit of Created and Responded and of the age tests in Invite.
  int64_t seconds = 0;
};

namespace {

// An empty list becomes nullopt, so the payload says null and not [] when there is nothing to
// tell.
template <class T>
std::optional<std::vector<T>> orNull(std::vector<T> v) {
  if (v.empty()) return std::nullopt;
  return v;
}

// The event goes into the transaction of the group write, so a failure here fails the command as
// well.
Result<void> record(Transaction& tx, Changed c) {
  NOLT_ASSIGN_OR_RETURN(auto e, events::New(std::string(kChangedKind), c));
  return tx.Record(e);
}

}  // namespace

// Only differences are listed. A rename or a role change touches neither members nor invitations,
// so its event has all three lists null.
Result<void> recordChange(Transaction& tx, const Group* before, const Group& after) {
  Changed c{.id = after.ID};
  if (before) {
    std::vector<std::string> removed;
    // After a deletion every former member counts as removed, although the rows are still in
    // after.
    for (const auto& m : before->Members)
      if (after.Deleted || after.member(m.ID) < 0) removed.push_back(m.ID);
    c.removed = orNull(std::move(removed));
  }
  // The map iterates in byte order of the user ids, the order both lists want.
  std::vector<std::string> changedInvitees;
  // Pending invitations only, with their inviter, while changedInvitees names everyone whose entry
  // is new or altered. When u3 accepts, this list stays empty and changedInvitees is u3 alone.
  std::vector<InvitationEvent> invitations;
  for (const auto& [id, inv] : after.Invitations) {
    if (before) {
      auto was = before->Invitations.find(id);
      // The whole entry is compared, so a renewed invitation counts as changed even though it was
      // pending before and after.
      if (was != before->Invitations.end() && was->second == inv) continue;
    }
    changedInvitees.push_back(id);
    if (inv.State == kPending) invitations.push_back({id, inv.InviterID, inv.Created});
  }
  c.invitations = orNull(std::move(invitations));
  c.changedInvitees = orNull(std::move(changedInvitees));
  return record(tx, std::move(c));
}

Result<void> Service::change(const base::Context& ctx, std::string_view groupID, const Rule& rule) const {
  return repo_->Within(ctx, [&](Transaction& tx) -> Result<void> {
    NOLT_ASSIGN_OR_RETURN(Group g, tx.Load(groupID));
    if (g.Deleted) return fail(ErrGroupNotFound);
    // Must be copied before the rule runs, because the rule edits g in place.
    const Group before = clone(g);
    const base::TimePoint t = clock_->now();
    const Now now{base::formatRFC3339(t), base::Clock::toUnixSeconds(t)};
    NOLT_RETURN_IF_ERROR(rule(tx, g, now));
    // Success without a write. The test comes before Updated is stamped, so the stamp cannot count
    // as a change. An event that the rule recorded itself still stands.
    if (unchanged(before, g)) return {};
    g.Updated = now.stamp;
    NOLT_RETURN_IF_ERROR(tx.Save(g));
    return recordChange(tx, &before, g);
  });
}

Result<void> Service::insert(const base::Context& ctx, const Group& g, const Check& check) const {
  return repo_->Within(ctx, [&](Transaction& tx) -> Result<void> {
    // CreateFromAcceptedCall passes no check, and calling an empty std::function would throw.
    if (check) NOLT_RETURN_IF_ERROR(check(tx));
    NOLT_RETURN_IF_ERROR(tx.Insert(g));
    return recordChange(tx, nullptr, g);
  });
}

Result<void> Service::Create(const base::Context& ctx, std::string_view groupID, std::string_view ownerID,
                             std::string_view name, std::span<const std::string> memberIDs) const {
  auto trimmed = normalName(name);
  if (!trimmed || memberIDs.empty()) return failText(std::string(kNameAndFriendsText));
  const base::TimePoint t = clock_->now();
  const int64_t seconds = base::Clock::toUnixSeconds(t);
  Group g{.ID = std::string(groupID),
          .Name = std::move(*trimmed),
          .OwnerID = std::string(ownerID),
          .Updated = base::formatRFC3339(t),
          .Members = {{std::string(ownerID), std::string(kMember)}}};
  // A repeated id merely overwrites its own entry here; the check inside the transaction is what
  // refuses the list.
  for (const auto& id : memberIDs) g.Invitations[id] = {id, std::string(ownerID), std::string(kPending), seconds, 0};
  return insert(ctx, g, [&](Transaction& tx) -> Result<void> {
    std::set<std::string_view> seen;
    for (const auto& id : memberIDs) {
      // The owner is already a member, so listing the owner counts as a repeat. Ids are judged in
      // list order, and the first bad one decides the error.
      if (id == ownerID || !seen.insert(id).second) return failText(std::string(kRepeatedMembersText));
      NOLT_ASSIGN_OR_RETURN(bool friends, tx.Friends(ownerID, id));
      if (!friends) return failText(std::string(kOnlyFriendsText));
    }
    return {};
  });
}

Result<bool> Service::Invite(const base::Context& ctx, std::string_view groupID, std::string_view inviterID,
                             std::string_view inviteeID) const {
  bool issued = false;
  auto r = change(ctx, groupID, [&](Transaction& tx, Group& g, const Now& now) -> Result<void> {
    if (inviterID == inviteeID || !g.admin(inviterID)) return fail(ErrForbidden);
    NOLT_ASSIGN_OR_RETURN(bool friends, tx.Friends(inviterID, inviteeID));
    if (!friends) return failText(std::string(kInviteFriendText));
    if (g.member(inviteeID) >= 0) return failText(std::string(kAlreadyMemberText));
    const std::string invitee(inviteeID);
    if (auto it = g.Invitations.find(invitee); it != g.Invitations.end()) {
      // A recent pending or declined entry ends the command below. Anything else, such as the
      // accepted invitation of someone who has left, is replaced.
      const Invitation& inv = it->second;
      // Seconds are signed: a clock set back reads as a young invitation, not as an old one.
      if (inv.State == kPending && now.seconds - inv.Created < kRenotifySeconds)
        return record(tx, Changed{.id = g.ID, .changedInvitees = std::vector{invitee}});
      // Counted from the refusal, not from the invitation: 86,399 seconds after it the inviter is
      // refused, at 86,400 a new invitation goes out.
      if (inv.State == kDeclined && now.seconds - inv.Responded < kDeclineCooldownSeconds)
        return fail(ErrDeclinedRecently);
    }
    // Replaces inviter and Created too, so a renewal starts the waiting time afresh.
    g.Invitations[invitee] = {invitee, std::string(inviterID), std::string(kPending), now.seconds, 0};
    issued = true;
    return {};
  });
  if (!r) return fail(r.error());
  return issued;
}

Result<void> Service::Respond(const base::Context& ctx, std::string_view groupID, std::string_view userID,
                              bool accept) const {
  auto r = change(ctx, groupID, [&](Transaction&, Group& g, const Now& now) -> Result<void> {
    auto it = g.Invitations.find(std::string(userID));
    if (it == g.Invitations.end()) return fail(ErrInvitationUnavailable);
    Invitation& inv = it->second;
    if (inv.State == kPending) {
      if (accept) g.addMember(userID, now.seconds);
      inv.State = accept ? kAccepted : kDeclined;
      inv.Responded = now.seconds;
      return {};
    }
    // Giving the same answer twice succeeds and writes nothing. Someone who accepted and then left
    // cannot come back on the old invitation.
    if (accept && inv.State == kAccepted && g.member(userID) >= 0) return {};
    if (!accept && inv.State == kDeclined) return {};
    return fail(ErrInvitationUnavailable);
  });
  // A missing or deleted group looks to the user just like a missing invitation.
  if (!r && r.error().is(ErrGroupNotFound)) return fail(ErrInvitationUnavailable);
  return r;
}

Result<void> Service::AddFromCall(const base::Context& ctx, std::string_view groupID, std::string_view actorID,
                                  std::string_view memberID, bool accepted) const {
  if (!accepted) return fail(ErrConsentRequired);
  return change(ctx, groupID, [&](Transaction&, Group& g, const Now& now) -> Result<void> {
    // Comes before the rights test, so adding someone who is already in succeeds for any actor.
    if (g.member(memberID) >= 0) return {};
    if (!g.admin(actorID)) return fail(ErrForbidden);
    // A pending invitation of this member is settled as accepted at the same time, which is why
    // the time is passed.
    g.addMember(memberID, now.seconds);
    return {};
  });
}

Result<void> Service::CreateFromAcceptedCall(const base::Context& ctx, std::string_view groupID,
                                             std::string_view ownerID, std::span<const std::string> memberIDs) const {
  // The loop below refuses repeats, so three ids that pass are three different people.
  if (memberIDs.size() < 3) return fail(ErrConsentRequired);
  std::set<std::string_view> seen;
  for (const auto& id : memberIDs)
    if (id.empty() || !seen.insert(id).second) return fail(ErrConsentRequired);
  if (!seen.contains(ownerID)) return fail(ErrConsentRequired);
  Group g{.ID = std::string(groupID), .OwnerID = std::string(ownerID), .Updated = base::formatRFC3339(clock_->now())};
  for (const auto& id : memberIDs) g.Members.push_back({id, std::string(kMember)});
  return insert(ctx, g, nullptr);
}

Result<void> Service::Rename(const base::Context& ctx, std::string_view groupID, std::string_view actorID,
                             std::string_view name) const {
  auto trimmed = normalName(name);
  if (!trimmed) return fail(ErrInvalidName);
  return change(ctx, groupID, [&](Transaction&, Group& g, const Now&) -> Result<void> {
    if (!g.admin(actorID)) return fail(ErrForbidden);
    g.Name = *trimmed;
    return {};
  });
}

Result<void> Service::SetRole(const base::Context& ctx, std::string_view groupID, std::string_view actorID,
                              std::string_view targetID, std::string_view role) const {
  // Tested before loading, so a bad role is reported even when the group does not exist.
  if (role != kMember && role != kAdmin) return failText(std::string(kChooseRoleText));
  return change(ctx, groupID, [&](Transaction&, Group& g, const Now&) -> Result<void> {
    if (actorID != g.OwnerID || g.member(g.OwnerID) < 0) return fail(ErrForbidden);
    if (targetID == actorID) return failText(std::string(kOwnerKeepsRightsText));
    const int i = g.member(targetID);
    if (i < 0) return fail(ErrMemberNotFound);
    g.Members[i].Role = role;
    return {};
  });
}

Result<std::string> Service::SetAvatar(const base::Context& ctx, std::string_view groupID, std::string_view actorID,
                                       std::string_view avatar) const {
  std::string previous;
  auto r = change(ctx, groupID, [&](Transaction&, Group& g, const Now&) -> Result<void> {
    if (!g.admin(actorID)) return fail(ErrForbidden);
    // Setting the value the group already has returns that same value, which is then still in use.
    previous = std::exchange(g.Avatar, std::string(avatar));
    return {};
  });
  if (!r) return fail(r.error());
  return previous;
}

Result<Removal> Service::Remove(const base::Context& ctx, std::string_view groupID, std::string_view userID,
                                bool deleteGroup) const {
  Removal out;
  auto r = change(ctx, groupID, [&](Transaction&, Group& g, const Now& now) -> Result<void> {
    const int i = g.member(userID);
    if (i < 0 || (deleteGroup && userID != g.OwnerID)) return fail(ErrForbidden);
    // Cleared first, so that running the rule again would not list anyone twice.
    out = {};
    // Taken before the erase, so the list includes the one who leaves.
    for (const auto& m : g.Members) out.Members.push_back(m.ID);
    if (deleteGroup || g.Members.size() == 1) {
      // The member rows stay: readers hide deleted groups, and history keeps its authors.
      g.Deleted = true;
      out.Deleted = true;
      // Only pending invitations are cancelled and reported; answered ones keep their state and
      // time.
      for (auto& [id, inv] : g.Invitations) {
        if (inv.State != kPending) continue;
        inv.State = kCancelled;
        inv.Responded = now.seconds;
        out.Invitees.push_back(id);
      }
      return {};
    }
    g.Members.erase(g.Members.begin() + i);
    // The first administrator in list order takes over, or else the first member. With u5 the
    // owner, u2 an administrator and u4 a member, u2 follows u5. The erase has to come first, or
    // the leaver could be chosen again; front is valid because at least two members were there.
    if (userID == g.OwnerID) {
      auto next = std::ranges::find_if(g.Members, [](const Member& m) { return m.Role == kAdmin; });
      g.OwnerID = (next != g.Members.end() ? *next : g.Members.front()).ID;
    }
    return {};
  });
  if (!r) return fail(r.error());
  return out;
}

}  // namespace nolt::groups
