// Call control: the call frames, ringing, accepting, removing users and ending calls, the lone
// timer, and what the registry, presence and the push policy need of calls.
#include <algorithm>

#include "base/log.h"
#include "base/random.h"
#include "base/timefmt.h"
#include "server/hub.h"
#include "server/push.h"
#include "server/store.h"
#include "soundboard/soundboard.h"

namespace nolt::server {

namespace json = base::json;
using namespace std::chrono_literals;
using calling::kActive;
using calling::kRinging;

namespace {

// Used both for the expiry stored in an invitation and for the timer that ends it, so the two
// agree.
constexpr auto kRingFor = 40s;
// The least time between two call:start frames on one connection, unless the peer is sitting alone
// in a call.
constexpr auto kStartInterval = 2s;
constexpr auto kDefaultLoneTimeout = 180s;
constexpr std::string_view kElsewhere =
    "Звонок открыт на другом устройстве. Нажмите «Переключиться на это устройство».";
constexpr std::string_view kGroupNotSaved = "Не удалось сохранить группу";
constexpr std::string_view kPlaceholderName = "Участник";

// The body of every incoming call frame; absent members stay empty.
struct CallBody {
  std::string id, peerId, sound;
  uint64_t revision = 0;
  std::string invitationId;
  static constexpr auto jsonMembers() {
    return std::tuple{json::member("id", &CallBody::id), json::member("peerId", &CallBody::peerId),
                      json::member("sound", &CallBody::sound), json::member("revision", &CallBody::revision),
                      json::member("invitationId", &CallBody::invitationId)};
  }
};

// "g_" and 48 lowercase hex digits, 50 characters in all. The size is tested first, which keeps
// the step of two characters inside the string.
bool isGroupId(std::string_view id) {
  return id.size() == 50 && id.starts_with("g_") && std::all_of(id.begin() + 2, id.end(), [](char ch) {
           return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
         });
}

// Lets a call hold a clock timer through the calling module's interface. The handle is filled in
// after construction, because the clock's callback needs a weak pointer to this object before the
// handle exists; until then Stop returns false.
class ClockTimer final : public calling::Cancellation {
 public:
  bool Stop() override { return handle && handle->stop(); }
  std::shared_ptr<base::TimerHandle> handle;
};

json::object ended(const std::string& id, std::string_view reason) { return {{"id", id}, {"reason", reason}}; }

}  // namespace

// --- timers --------------------------------------------------------------------------------

calling::CancellationPtr CallCoordinator::armLocked(
    base::Duration d, std::function<void(Transition&, const calling::Cancellation*)> work) {
  // Arms a timer whose work later runs on the pool inside a transition. The work receives the
  // timer it belongs to, so it can compare that with the timer its call holds now and do nothing
  // if it has been replaced. The caller has to keep the returned pointer: only a weak one is held
  // here, and the work is skipped once the timer is gone.
  auto timer = std::make_shared<ClockTimer>();
  std::weak_ptr<ClockTimer> weak = timer;
  Hub* hub = &hub_;
  auto gate = hub_.gate();
  auto run = std::make_shared<std::function<void(Transition&, const calling::Cancellation*)>>(std::move(work));
  // The clock's thread only hands the work on: it takes the locks on the pool.
  timer->handle = hub_.clock().after(d, [hub, gate, weak, run] {
    if (!gate->enter()) return;  // the hub is going away
    auto posted = hub->pool().post([hub, gate, weak, run] {
      // The transition and the strong pointer live inside this block, so the locks are released
      // before the gate is left. Catching the exception makes sure that leave is reached.
      try {
        Transition t(hub->rt);
        auto self = weak.lock();  // gone with its call
        if (self && !hub->calls.stopped_) (*run)(t, self.get());
      } catch (const std::exception& e) {
        base::logf("calls: timer work failed: {}", e.what());
      }
      gate->leave();
    });
    // The job that would have left the gate will not run, so the entry is given back here.
    if (posted != base::http::WorkerPool::Posted::queued) gate->leave();
  });
  return timer;
}

// --- look-ups ------------------------------------------------------------------------------

CallPtr CallCoordinator::aloneCallLocked(const StateHeld&, const std::string& peer) const {
  // Finds the call in which the peer sits alone: active, one seat, and nobody still being rung. A
  // caller may enter such a call directly instead of ringing.
  auto it = userCalls.find(peer);
  if (it == userCalls.end()) return nullptr;
  const auto& call = it->second;
  if (call->State != kActive || call->Participants.size() != 1 || !call->seated(peer) || !call->Pending.empty())
    return nullptr;
  return call;
}

bool CallCoordinator::pendingAnywhereLocked(const StateHeld&, const std::string& uid) const {
  // All calls are searched because userCalls holds one call per user: someone already in a call
  // can be rung by another one that has no entry there.
  return std::any_of(calls.begin(), calls.end(), [&](const auto& kv) { return kv.second->Pending.contains(uid); });
}

bool CallCoordinator::reachableLocked(Transition& t, const std::string& uid) {
  if (stopped_) return false;  // shutting down: no storage, and nothing will ring anyway
  // Both are copied before the storage step, so the lambda does not read the members. When the
  // callback is set, it decides alone and the push service is not asked.
  auto ask = callReachable_;
  auto push = hub_.push;
  return t.storageIO([&] {
    if (ask) return ask(uid);
    return push && push->has(uid);
  });
}

base::json::object CallCoordinator::incomingLocked(const ServerCall& call, const std::string& invitee) const {
  const calling::Invitation* inv = call.pending(invitee);
  json::object o = call.invitationWire(inv);
  if (inv) o["from"] = inv->Inviter;
  o["to"] = invitee;
  return o;
}

// The result points to one shared view that the next call overwrites, so it must be used at once
// and not kept. A call that is still ringing gives null.
const CallCoordinator::ActiveCall* CallCoordinator::activeCallOfLocked(const StateHeld&, const std::string& uid) const {
  auto it = userCalls.find(uid);
  if (it == userCalls.end() || it->second->State != kActive) return nullptr;
  activeView_.groupId = it->second->GroupID;
  activeView_.participants.clear();
  for (const auto& [id, c] : it->second->Participants) activeView_.participants.insert(id);
  return &activeView_;
}

bool CallCoordinator::ringsLocked(const StateHeld&, const std::string& callId, const std::string& uid,
                                  const std::string& invitationId) const {
  auto it = calls.find(callId);
  if (it == calls.end()) return false;
  const calling::Invitation* inv = it->second->pending(uid);
  // An empty invitation id matches whatever invitation the user has; any other must be that exact
  // one.
  return inv && (invitationId.empty() || invitationId == calling::callInvitationID(inv));
}

json::array CallCoordinator::callsOfLocked(const StateHeld& held, const std::string& uid) const {
  json::array out;
  for (const auto& [id, call] : calls) {  // by id
    // Lists running one-to-one calls by their two ends, not by who is seated. If a called b and b
    // hung up while a waits, b still finds the call here with a as its peer, as long as they are
    // friends.
    if (call->State != kActive || !call->GroupID.empty() || call->Participants.empty()) continue;
    if (call->From != uid && call->To != uid) continue;
    const std::string& peer = call->From == uid ? call->To : call->From;
    if (!hub_.presence.friendsLocked(held, uid, peer)) continue;
    out.push_back(json::object{{"id", id}, {"peerId", peer}, {"members", json::toValue(call->Members)}});
  }
  return out;
}

// --- frames --------------------------------------------------------------------------------

void CallCoordinator::handleLocked(Transition& t, const ClientPtr& c, std::string_view type, std::string_view data) {
  if (type.starts_with("call:")) handleCallLocked(t, c, type, data);
  else
    handleMediaLocked(t, c, type, data);
}

// The frame carries the peer but no call id, since a refused start leaves no new call to name.
void CallCoordinator::refuseStartLocked(const StateHeld& held, Client& c, std::string_view reason,
                                        const std::string& peer) {
  hub_.registry.callEvent(held, c, "call:ended", json::object{{"reason", reason}, {"peerId", peer}});
}

void CallCoordinator::handleCallLocked(Transition& t, const ClientPtr& c, std::string_view type,
                                       std::string_view data) {
  auto body = json::decode<CallBody>(data, json::Unknown::ignore);
  if (!body) return;
  const std::string& uid = c->uid;
  if (type == "call:transfer") return;  // the device transfer comes with the media relay

  // Seated on another device: say so, and let the user switch there.
  if (type == "call:join" || type == "call:merge" || type == "call:start" || type == "call:accept") {
    auto held = userCalls.find(uid);
    // Only a seat in a running call on another connection blocks the frame; a call that is merely
    // ringing for the user does not.
    if (held != userCalls.end() && held->second->State == kActive && held->second->seated(uid) &&
        held->second->seat(uid) != c) {
      callDeviceStateLocked(t, uid);
      hub_.registry.callEvent(t, *c, "error", json::value(kElsewhere));
      return;
    }
  }
  // Group calls, merging and inviting into a running call come with the group-call work.
  if (type == "call:join" || type == "call:merge" || type == "call:invite") return;
  if (type == "call:start") {
    if (isGroupId(body->peerId)) return;
    startLocked(t, c, body->peerId);
    return;
  }

  auto found = calls.find(body->id);
  if (found == calls.end()) return;
  CallPtr call = found->second;
  // An answer that names an invitation must name the current one, so a late reply to an earlier
  // ring cannot settle a newer ring in the same call. Frames without that id skip the check.
  if ((type == "call:accept" || type == "call:decline") && !body->invitationId.empty() &&
      body->invitationId != calling::callInvitationID(call->pending(uid)))
    return;
  if (type == "call:accept") {
    acceptCallLocked(t, c, call);
  } else if (type == "call:decline") {
    if (call->pending(uid)) removeCallUserLocked(t, call, uid, "declined");
  } else if (type == "call:cancel") {
    // Cancelling ends the call for everyone and works only while it rings, from the caller's own
    // connection. Hanging up below removes just this user and leaves it to the removal to decide
    // whether the call goes on.
    if (call->State == kRinging && call->seat(uid) == c) endCallLocked(t, call, "cancelled");
  } else if (type == "call:hangup") {
    if (call->seat(uid) == c) removeCallUserLocked(t, call, uid, "ended");
  } else if (type == "call:sound") {
    soundLocked(t, c, call, body->sound);
  }
}

void CallCoordinator::soundLocked(const StateHeld&, const ClientPtr& c, const CallPtr& call, const std::string& sound) {
  // The bucket is asked last: a refused sound costs no token.
  if (call->State != kActive || call->seat(c->uid) != c || !soundboard::Known(sound) ||
      !c->allowSound(hub_.clock().now()))
    return;
  // Encoded once and sent to every seat, the sender's included.
  const Frame frame =
      encodeFrame("call:sound", json::object{{"callId", call->ID}, {"userId", c->uid}, {"sound", sound}});
  for (const auto& [uid, seat] : call->Participants) seat->send(frame);
}

void CallCoordinator::startLocked(Transition& t, const ClientPtr& c, const std::string& peer) {
  const std::string& uid = c->uid;
  const auto now = hub_.clock().now();
  CallPtr alone = aloneCallLocked(t, peer);
  // Entering the call of a peer who waits alone is exempt from the interval. With a 2 s interval,
  // a second start after 1 s is refused and one after exactly 2 s passes.
  if (!alone && now - c->lastCall < kStartInterval) {
    hub_.registry.callEvent(t, *c, "call:ended", json::object{{"reason", "rate_limited"}});
    return;
  }
  // Set before the checks below, so a start refused as busy or not_friends counts towards the
  // interval too; a rate-limited one does not.
  c->lastCall = now;
  if (!hub_.presence.friendsLocked(t, uid, peer)) return refuseStartLocked(t, *c, "not_friends", peer);
  auto peerHeld = userCalls.find(peer);
  // Busy means the peer is being rung, has a call that is not yet running, or the caller already
  // has a call. A peer talking in a running call is not busy: the new call rings beside it.
  if (pendingAnywhereLocked(t, peer) || (peerHeld != userCalls.end() && peerHeld->second->State != kActive) ||
      userCalls.contains(uid))
    return refuseStartLocked(t, *c, "busy", peer);

  if (alone) {
    CallPtr call = alone;
    if (!alone->GroupID.empty() && !groupMemberLocked(t, alone->GroupID, uid)) {
      // A stranger to the group calls its lone member: a call of their own replaces the group's.
      ClientPtr peerSeat = alone->seat(peer);
      removeCallUserLocked(t, alone, peer, "switched");
      call = std::make_shared<ServerCall>();
      call->ID = base::randomID();
      call->From = peer;
      call->To = uid;
      // Both sides are seated at once, so this call starts active and has no invitation or ring
      // timer.
      call->State = std::string(kActive);
      call->Participants[peer] = peerSeat;
      call->Participants[uid] = c;
      calls[call->ID] = call;
      userCalls[peer] = call;
      userCalls[uid] = call;
      startCallClockLocked(t, call);
      callRosterLocked(t, call);
      hub_.registry.callEvent(t, *peerSeat, "call:accepted", call->wire());
    } else {
      if (!call->Join(uid, c)) return;
      userCalls[uid] = call;
      if (call->GroupID.empty()) {
        // The ends of a one-to-one call are rewritten to the present pair, since the friendship
        // check and the list of a user's calls go by them.
        call->From = peer;
        call->To = uid;
      }
      startCallClockLocked(t, call);
    }
    // With two seats taken this stops the peer's lone timer and clears the waiting time before the
    // frames are built.
    loneCallLocked(t, call);
    callRosterLocked(t, call);
    hub_.registry.callEvent(t, *c, "call:accepted", call->wire());
    updateCallLocked(t, call);
    return;
  }

  // A ringing call seats only its caller; the invitee is pending until accepting. It is registered
  // in both maps before the invitation, whose timer work looks it up there.
  auto call = std::make_shared<ServerCall>();
  call->ID = base::randomID();
  call->From = uid;
  call->To = peer;
  call->State = std::string(kRinging);
  call->Participants[uid] = c;
  calls[call->ID] = call;
  userCalls[uid] = call;
  inviteCallLocked(t, call, uid, peer);
  hub_.registry.callEvent(t, *c, "call:outgoing", call->wire());
}

// --- operations ----------------------------------------------------------------------------

void CallCoordinator::inviteCallLocked(Transition& t, const CallPtr& call, const std::string& inviter,
                                       const std::string& invitee) {
  const auto expires = hub_.clock().now() + kRingFor;
  if (!call->Invite(inviter, invitee, call->seat(inviter), expires)) return;
  // A user who already has a call keeps that entry; this invitation is then found only by
  // searching the calls.
  if (!userCalls.contains(invitee)) userCalls[invitee] = call;
  // The call holds the timer, so a strong pointer in the timer's work would keep both alive.
  std::weak_ptr<ServerCall> weak = call;
  auto timer = armLocked(kRingFor, [this, weak, invitee](Transition& t, const calling::Cancellation* self) {
    auto call = weak.lock();
    if (!call) return;
    auto it = calls.find(call->ID);
    const calling::Invitation* inv = call->pending(invitee);
    // The work may have waited for the locks while the invitation was answered and a new one made.
    // The new one has its own timer, so comparing timers keeps this one from ending it.
    if (it == calls.end() || it->second != call || !inv || inv->Timer.get() != self) return;
    removeCallUserLocked(t, call, invitee, "no_answer");
  });
  call->Pending[invitee].Timer = timer;
  if (!call->Timer) call->Timer = timer;
  callRosterLocked(t, call);
  if (!call->pending(invitee)) return;  // nothing else runs meanwhile, but the roster asked storage
  hub_.registry.userCallEventLocked(t, invitee, "call:incoming", incomingLocked(*call, invitee));
  callPushLocked(t, call, invitee);
}

void CallCoordinator::acceptCallLocked(Transition& t, const ClientPtr& c, const CallPtr& call) {
  const std::string& uid = c->uid;
  if (!call->CanAccept(uid, hub_.clock().now())) return;
  // A third seat, or a seat in a group call, needs the group stored first. If that fails, nothing
  // has been changed yet and the invitation stands.
  if (!call->GroupID.empty() || call->Participants.size() >= 2) {
    if (!persistCallGroupLocked(t, call, uid, call->pending(uid)->Inviter)) {
      hub_.registry.callEvent(t, *c, "error", json::value(kGroupNotSaved));
      return;
    }
  }
  // Someone who answers from the connection already seated in another call leaves that call first,
  // as one user has one entry in userCalls.
  if (auto held = userCalls.find(uid);
      held != userCalls.end() && held->second != call && held->second->seat(uid) == c) {
    CallPtr other = held->second;
    removeCallUserLocked(t, other, uid, "switched");
  }
  // Looked up again, because the storage step and the removal above may have changed the
  // invitation.
  const calling::Invitation* pending = call->pending(uid);
  if (!pending) return;
  const calling::Invitation inv = *pending;  // the frames quote it after the seat is taken
  const bool wasRinging = call->State == kRinging;
  if (!call->Accept(uid, c, hub_.clock().now())) return;
  userCalls[uid] = call;
  startCallClockLocked(t, call);
  loneCallLocked(t, call);
  callRosterLocked(t, call);
  hub_.registry.callEvent(t, *c, "call:accepted", call->invitationWire(&inv));
  // The first answer tells the other seats call:accepted; in a call already running they learn of
  // the newcomer from the call:updated frame below.
  if (wasRinging) {
    const json::object plain = call->wire();
    for (const auto& [other, seat] : call->Participants)
      if (other != uid) hub_.registry.callEvent(t, *seat, "call:accepted", plain);
  }
  // The user's other connections are told that the ring is settled.
  const json::object dismissed = call->invitationWire(&inv);
  for (const auto& s : hub_.registry.clientsLocked(t))
    if (s->uid == uid && s != c) hub_.registry.callEvent(t, *s, "call:dismissed", dismissed);
  updateCallLocked(t, call);
}

void CallCoordinator::removeCallUserLocked(Transition& t, const CallPtr& call, const std::string& uid,
                                           std::string_view reason) {
  if (const calling::Invitation* inv = call->pending(uid)) {
    // Copied out because Remove drops the invitation they are read from, and the frames below
    // still need them.
    const std::string inviter = inv->Inviter;
    const std::string invitationId = calling::callInvitationID(inv);
    missedCallLocked(t, call, uid, reason);
    call->Remove(uid);  // stops its ring timer
    clearCallUserLocked(t, call, uid);
    json::object data = ended(call->ID, reason);
    data["invitationId"] = invitationId;
    hub_.registry.userCallEventLocked(t, uid, "call:ended", data);
    hub_.registry.userCallEventLocked(t, inviter, "call:invite-result",
                                      json::object{{"id", call->ID}, {"peerId", uid}, {"reason", reason}});
  } else if (call->seated(uid)) {
    // Written when one of two leaves, while both are still among the participants.
    if (call->GroupID.empty() && call->Participants.size() == 2) writeHistoryLocked(t, call);
    // Must come before Remove: the clearing needs the seat to drop the user's voice connection.
    clearCallUserLocked(t, call, uid);
    call->Remove(uid);
    hub_.registry.userCallEventLocked(t, uid, "call:ended", ended(call->ID, reason));
  }
  auto it = calls.find(call->ID);
  if (it == calls.end() || it->second != call) return;  // ended already
  // If a and b talk and b hangs up, a stays and the lone timer starts; when a leaves as well, no
  // seat is left and the call ends. A ringing call ends with any removal, so a decline reaches the
  // caller as call:ended with that reason.
  if (call->State != kRinging && !call->Participants.empty()) {
    loneCallLocked(t, call);
    if (calls.contains(call->ID)) updateCallLocked(t, call);
  } else {
    endCallLocked(t, call, reason);
  }
}

void CallCoordinator::endCallLocked(Transition& t, const CallPtr& call, std::string_view reason) {
  auto it = calls.find(call->ID);
  // A call that has ended, or whose id now belongs to another object, is left alone, so ending
  // twice does nothing.
  if (it == calls.end() || it->second != call) return;
  writeHistoryLocked(t, call);
  // Gone from the map before anyone is told, so look-ups during the rest find no such call. The
  // reference passed in must not be the map's own pointer, which is destroyed here.
  calls.erase(it);
  tellGroupLocked(t, call);
  call->Close();
  const auto pending = call->Pending;  // the maps stay; walk copies of them
  for (const auto& [uid, inv] : pending) {
    missedCallLocked(t, call, uid, reason);
    calling::stopTimer(inv.Timer);
    clearCallUserLocked(t, call, uid);
    json::object data = ended(call->ID, reason);
    data["invitationId"] = calling::callInvitationID(&inv);
    hub_.registry.userCallEventLocked(t, uid, "call:ended", data);
  }
  const auto participants = call->Participants;
  for (const auto& [uid, seat] : participants) {
    clearCallUserLocked(t, call, uid);
    hub_.registry.userCallEventLocked(t, uid, "call:ended", ended(call->ID, reason));
  }
  // Sent once, after every user has been cleared.
  hub_.presence.presenceLocked(t);
}

void CallCoordinator::clearCallUserLocked(Transition& t, const CallPtr& call, const std::string& uid) {
  const ClientPtr seat = call->seat(uid);
  if (seat) call->Invalidate(uid);
  // Screen-share viewing: the user stops watching, and nobody watches the user any more.
  stopWatchingLocked(t, *call, uid);
  dropViewersLocked(*call, uid);
  // Someone rung by this call may have an entry for another one, which has to stay. The entry is
  // erased before the devices are told, so they learn that no call is left.
  if (auto it = userCalls.find(uid); it != userCalls.end() && it->second == call) {
    userCalls.erase(it);
    callDeviceStateLocked(t, uid);
  }
  // A user who was only being rung has no voice connection or streams to drop.
  if (!seat) return;
  hub_.presence.dropVoiceLocked(t, uid, *seat);
  // Sent after the voice connection went, so that no list names the user who leaves.
  streamSubscribersLocked(t, call);
}

void CallCoordinator::loneCallLocked(Transition& t, const CallPtr& call) {
  // A wait already running keeps its deadline, however often the call is updated. With the
  // default, someone alone since second 0 is ended at 180; if another joins at 100 and leaves at
  // 150, a new wait runs until 330.
  if (call->State == kActive && call->Participants.size() == 1 && call->LoneTimer) return;
  calling::stopTimer(call->LoneTimer);
  call->LoneTimer = nullptr;
  call->WaitingUntil.clear();
  if (call->State != kActive) return;
  if (call->Participants.empty()) return endCallLocked(t, call, "ended");
  if (call->Participants.size() != 1) return;
  const base::Duration timeout =
      loneTimeout > base::Duration::zero() ? loneTimeout : base::Duration(kDefaultLoneTimeout);
  std::weak_ptr<ServerCall> weak = call;
  call->LoneTimer = armLocked(timeout, [this, weak](Transition& t, const calling::Cancellation* self) {
    auto call = weak.lock();
    if (!call) return;
    // Someone may have joined and left again before this work got the locks; the call then holds a
    // newer timer, and this one must not end it.
    auto it = calls.find(call->ID);
    if (it == calls.end() || it->second != call || call->LoneTimer.get() != self || call->Participants.size() != 1)
      return;
    endCallLocked(t, call, "alone_timeout");
  });
  call->WaitingUntil = base::formatRFC3339(hub_.clock().now() + timeout);
}

void CallCoordinator::callRosterLocked(Transition& t, const CallPtr& call) {
  std::vector<std::string> ids;
  for (const auto& [uid, seat] : call->Participants) ids.push_back(uid);  // byte order
  std::vector<identity::User> members;
  auto store = stopped_ ? nullptr : hub_.store;
  // Works on the copied ids and fills a local list, so the call itself is not touched during the
  // storage step. A user who cannot be read gets a placeholder, which keeps one member per
  // participant in the same order.
  t.storageIO([&] {
    for (const auto& id : ids) {
      base::Result<identity::User> u = store ? store->User(id) : base::failText("no store");
      members.push_back(u ? *u : identity::User{id, std::string(kPlaceholderName), id, ""});
    }
  });
  call->Members = std::move(members);
  call->Invited.clear();
  for (const auto& [uid, inv] : call->Pending) call->Invited.push_back(uid);
}

void CallCoordinator::updateCallLocked(Transition& t, const CallPtr& call) {
  tellGroupLocked(t, call);
  callRosterLocked(t, call);
  const json::object wire = call->wire();
  // Only the seated connections get this frame; the user's other devices are told through the
  // device state below.
  for (const auto& s : hub_.registry.clientsLocked(t))
    if (call->seat(s->uid) == s) hub_.registry.callEvent(t, *s, "call:updated", wire);
  for (const auto& [uid, seat] : call->Participants) callDeviceStateLocked(t, uid);
  hub_.presence.presenceLocked(t);
}

void CallCoordinator::startCallClockLocked(Transition&, const CallPtr& call) { call->StartClock(hub_.clock().now()); }

void CallCoordinator::callDeviceStateLocked(const StateHeld& held, const std::string& uid) {
  CallPtr call;
  if (auto it = userCalls.find(uid); it != userCalls.end()) call = it->second;
  // Only a seat in a running call counts. The user's other connections are then shown the call;
  // the seated one, and every connection when there is no seat, gets null, which clears the
  // notice.
  const bool seated = call && call->State == kActive && call->seated(uid);
  for (const auto& s : hub_.registry.clientsLocked(held)) {
    if (s->uid != uid) continue;
    if (seated && call->seat(uid) != s) {
      hub_.registry.callEvent(held, *s, "call:elsewhere",
                              json::object{{"call", call->wire()}, {"revision", call->revision(uid)}});
    } else {
      hub_.registry.callEvent(held, *s, "call:elsewhere", nullptr);
    }
  }
}

// --- the registry's hand-overs -------------------------------------------------------------

void CallCoordinator::connectedLocked(Transition& t, const ClientPtr& c) {
  // A connection opened while the user is being rung gets the invitation afterwards. Only the
  // first such call in id order is announced.
  for (const auto& [id, call] : calls) {
    if (!call->pending(c->uid)) continue;
    CallPtr ringing = call;  // the roster may let quick frames run, not transitions
    callRosterLocked(t, ringing);
    // Asked again, because the roster went to storage in between.
    if (ringing->pending(c->uid)) hub_.registry.callEvent(t, *c, "call:incoming", incomingLocked(*ringing, c->uid));
    break;
  }
  callDeviceStateLocked(t, c->uid);
}

void CallCoordinator::removedLocked(Transition& t, const ClientPtr& c, bool lastSocket) {
  const std::string& uid = c->uid;
  auto ownOf = [&]() -> CallPtr {
    auto it = userCalls.find(uid);
    return it == userCalls.end() ? nullptr : it->second;
  };
  if (lastSocket && !reachableLocked(t, uid)) {
    // Collected first, since each removal can erase from the map being walked. The user's own call
    // is kept back for the steps below.
    std::vector<CallPtr> ringing;
    const CallPtr own = ownOf();
    for (const auto& [id, call] : calls)
      if (call != own && call->pending(uid)) ringing.push_back(call);
    for (const auto& call : ringing) removeCallUserLocked(t, call, uid, "offline");
  }
  // Looked up anew, as the removals above may have changed the entry.
  const CallPtr own = ownOf();
  if (!own) return;
  // Losing the seated connection ends the seat even if the user has other devices online. An
  // unanswered ring in the own call is dropped only when no connection is left and the user cannot
  // be reached otherwise.
  if (own->seat(uid) == c) {
    removeCallUserLocked(t, own, uid, "offline");
  } else if (own->pending(uid) && !hub_.registry.connectedLocked(t, uid) && !reachableLocked(t, uid)) {
    removeCallUserLocked(t, own, uid, "offline");
  }
}

void CallCoordinator::sessionEndedLocked(Transition& t, const ClientPtr& c) {
  auto it = userCalls.find(c->uid);
  if (it == userCalls.end()) return;
  CallPtr call = it->second;
  // The end of a session on a device without the seat leaves the call running.
  if (call->seat(c->uid) == c) removeCallUserLocked(t, call, c->uid, "ended");
}

void CallCoordinator::endNonFriendCallsLocked(Transition& t) {
  // Gathered before any is ended, because ending a call erases it from the map.
  std::vector<CallPtr> gone;
  for (const auto& [id, call] : calls)
    if (!call->Group && !hub_.presence.friendsLocked(t, call->From, call->To)) gone.push_back(call);
  for (const auto& call : gone) endCallLocked(t, call, "ended");
}

void CallCoordinator::stopLocked(Transition&) {
  // Timer work that is already queued sees this and does nothing; reachability then answers no,
  // and rosters no longer use the store.
  stopped_ = true;
  // The calls stay in the map and nobody is told; only the timers are stopped.
  for (const auto& [id, call] : calls) {
    calling::stopTimer(call->Timer);
    calling::stopTimer(call->LoneTimer);
    for (const auto& [uid, inv] : call->Pending) calling::stopTimer(inv.Timer);
  }
}

}  // namespace nolt::server
