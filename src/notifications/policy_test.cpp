/*
 * Checks both policy stages with tables of a payload, the known facts and the expected verdict.
 * Small builders make the payloads, and the facts start from the structs' defaults with only the
 * flags under test changed. Time is a fixed constant, so the expiry cases do not depend on when
 * the tests run.
 */
#include "notifications/policy.h"

#include <gtest/gtest.h>

namespace nolt::notifications {
namespace {

using namespace std::chrono_literals;

const int64_t kNow = 1'800'000'000;
// Half a second past kNow, so the expiry cases also test the rounding: the policy must see kNow
// itself, refusing Expires kNow and allowing kNow + 1.
const base::TimePoint kAt = base::TimePoint(std::chrono::seconds(kNow) + 500ms);

Payload ofType(std::string type) {
  Payload p;
  p.Type = std::move(type);
  p.SenderID = "2";
  p.Peer = "2";
  return p;
}
// The call id brings the call under the ringing rule; a bare ofType("call") has none and escapes
// it. MemoryDecision does not read the invitation id, so "17" and "" give the same verdict.
Payload callOf(std::string invitation) {
  Payload p = ofType("call");
  p.CallID = "c1";
  p.CallInvitationID = std::move(invitation);
  return p;
}
Payload expiring(int64_t at) {
  Payload p = ofType("message");
  p.Expires = at;
  return p;
}

TEST(MemoryDecision, RulesAndBoundaries) {
  const Activity none;
  const Activity dnd{.DoNotDisturb = true};
  const Activity reading{.Reading = true};
  const Activity withSender{.SenderInCall = true};
  const Activity withPeer{.PeerInCall = true};
  // A call with an id passes only while its invitation is pending, so cases that show what a call
  // is spared must set this flag too.
  const Activity ringing{.InvitationPending = true};
  struct Case {
    const char* name;
    Payload payload;
    Activity activity;
    bool allowed;
  } cases[] = {
      {"message, nothing known", ofType("message"), none, true},
      {"friend-online never", ofType("friend-online"), none, false},
      {"group-created passes memory", ofType("group-created"), none, true},
      {"dnd silences a message", ofType("message"), dnd, false},
      {"dnd silences a ringing call", callOf(""), {.DoNotDisturb = true, .InvitationPending = true}, false},
      {"dnd silences a test push", ofType("test"), dnd, false},
      {"expires 0 never expires", expiring(0), none, true},
      {"expires next second", expiring(kNow + 1), none, true},
      {"expires this second", expiring(kNow), none, false},
      {"expired long ago", expiring(1), none, false},
      {"call without a call id", ofType("call"), none, true},
      {"call no longer ringing", callOf("17"), none, false},
      {"call still ringing", callOf("17"), ringing, true},
      {"call ringing, any invitation", callOf(""), ringing, true},
      {"reading vetoes a message", ofType("message"), reading, false},
      {"reading vetoes an invitation", ofType("group-invitation"), reading, false},
      {"reading spares a call", callOf(""), {.Reading = true, .InvitationPending = true}, true},
      {"active call with the sender", ofType("message"), withSender, false},
      {"active call of the peer", ofType("message"), withPeer, false},
      {"test push in any active call", ofType("test"), withPeer, false},
      {"in a call spares a call",
       callOf(""),
       {.SenderInCall = true, .PeerInCall = true, .InvitationPending = true},
       true},
  };
  // EXPECT goes on after a failure, so the name tells which row broke.
  for (const auto& c : cases) EXPECT_EQ(MemoryDecision(c.payload, c.activity, kAt), c.allowed) << c.name;
}

TEST(StoredDecision, RulesByKind) {
  Payload message = ofType("message");
  // Without a message id the readability rule would not apply, and the unreadable case could not
  // fail.
  message.MessageID = 5;
  const Payload call = callOf("");
  const Payload invitation = ofType("group-invitation");
  const Payload created = ofType("group-created");
  // The cases rest on these defaults: enabled, readable and not muted, but neither a group member
  // nor holding a pending invitation. Changing a default in StoredState therefore changes verdicts
  // here.
  const StoredState fresh;
  struct Case {
    const char* name;
    Payload payload;
    StoredState state;
    bool allowed;
  } cases[] = {
      {"message, defaults", message, fresh, true},
      {"switch off vetoes a message", message, {.Enabled = false}, false},
      {"switch off vetoes a call", call, {.Enabled = false}, false},
      {"muted message", message, {.Muted = true}, false},
      {"mute spares a call", call, {.Muted = true, .Readable = false}, true},
      {"unreadable message", message, {.Readable = false}, false},
      {"unreadable without message id", ofType("message"), {.Readable = false}, true},
      {"invitation no longer pending", invitation, fresh, false},
      {"invitation pending", invitation, {.PendingInvitation = true}, true},
      {"muted invitation", invitation, {.Muted = true, .PendingInvitation = true}, false},
      {"group-created, not a member", created, fresh, false},
      {"group-created, member", created, {.GroupMember = true}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(StoredDecision(c.payload, c.state), c.allowed) << c.name;
}

}  // namespace
}  // namespace nolt::notifications
