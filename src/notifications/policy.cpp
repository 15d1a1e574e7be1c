/*
 * Decides whether a push may go out, from facts the caller has already gathered. Both functions
 * work out a flag per veto and allow the push when none is set, so the order of the flags does not
 * matter.
 */
#include "notifications/policy.h"

namespace nolt::notifications {

bool MemoryDecision(const Payload& p, const Activity& a, base::TimePoint now) {
  const bool call = p.Type == "call";
  // Floored to match Expires: at 100.5 s a push with Expires 100 is refused, one with 101 passes.
  const int64_t seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  const bool presence_silent = p.Type == "friend-online";
  const bool dnd = a.DoNotDisturb;
  const bool expired = p.Expires > 0 && seconds >= p.Expires;
  const bool call_ended = call && !p.CallID.empty() && !a.InvitationPending;
  const bool reading = !call && a.Reading;
  const bool in_call = !call && (a.SenderInCall || a.PeerInCall);
  return !(presence_silent || dnd || expired || call_ended || reading || in_call);
}

bool StoredDecision(const Payload& p, const StoredState& s) {
  const bool call = p.Type == "call";
  const bool disabled = !s.Enabled;
  const bool invitation_changed = p.Type == "group-invitation" && !s.PendingInvitation;
  const bool membership_revoked = p.Type == "group-created" && !s.GroupMember;
  // Pushes without a message id skip the readability rule.
  const bool message_unavailable = !call && p.MessageID > 0 && !s.Readable;
  const bool muted = !call && s.Muted;
  return !(disabled || invitation_changed || membership_revoked || message_unavailable || muted);
}

}  // namespace nolt::notifications
