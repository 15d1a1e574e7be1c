#pragma once
// All realtime state of the server in one place: the registered sockets, presence, and (later)
// calls, guarded by one RealtimeRuntime. Components point at each other through the hub.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/http/pool.h"
#include "base/json.h"
#include "calling/calling.h"
#include "identity/identity.h"
#include "server/client.h"
#include "server/realtime.h"
#include "social/social.h"

namespace nolt::server {

class Store;
class PushService;
class Hub;

// One user's voice and screen-share state in a call.
struct VoiceState {
  std::string voiceTransport, screenTransport;
  bool selectiveStreams = false;
  std::string streamId, userId;
  bool muted = false, sharing = false, deafened = false;
  bool operator==(const VoiceState&) const = default;
  static constexpr auto jsonMembers() {
    namespace json = base::json;
    return std::tuple{json::optionalMember("voiceTransport", &VoiceState::voiceTransport),
                      json::optionalMember("screenTransport", &VoiceState::screenTransport),
                      json::optionalMember("selectiveStreams", &VoiceState::selectiveStreams),
                      json::optionalMember("streamId", &VoiceState::streamId),
                      json::member("userId", &VoiceState::userId),
                      json::member("muted", &VoiceState::muted),
                      json::member("sharing", &VoiceState::sharing),
                      json::member("deafened", &VoiceState::deafened)};
  }
};

using ClientPtr = std::shared_ptr<Client>;

// Admits hub work until the server closes. Close waits for the admitted work to finish: its
// completion is posted into the server's I/O context, which may go once the server has closed.
class WorkGate {
 public:
  // False once closed: the work must not run.
  bool enter();
  void leave();
  // Refuses new work and waits for the admitted work to leave.
  void close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int busy_ = 0;
  bool closed_ = false;
};

class ConnectionRegistry {
 public:
  explicit ConnectionRegistry(Hub& hub) : hub_(hub) {}

  // Registers a socket; false when it was refused (and already closed with 4001).
  bool Add(const ClientPtr& c);
  void Remove(const ClientPtr& c);
  void removeLocked(Transition& t, const ClientPtr& c);

  void Broadcast(std::string_view type, const base::json::value& data);
  void BroadcastTo(const std::vector<std::string>& uids, std::string_view type, const base::json::value& data);
  void callEvent(const StateHeld&, Client& c, std::string_view type, const base::json::value& data);
  void userCallEventLocked(const StateHeld&, const std::string& uid, std::string_view type,
                           const base::json::value& data);

  // Closes the user's sockets whose sessions ended. Takes its own locks.
  void RevokeInactiveSessions(const std::string& uid);
  // Ends everything of one session and refuses it for 30 days.
  void Revoke(const std::string& sessionHash);
  // No socket is registered afterwards; every open one is closed.
  void Close();

  // Registered sockets, for the other components (state mutex held).
  const std::vector<ClientPtr>& clientsLocked(const StateHeld&) const { return clients_; }
  bool connectedLocked(const StateHeld&, const std::string& uid) const;
  bool registeredLocked(const StateHeld&, const ClientPtr& c) const;

 private:
  void queue(Client& c, const Frame& frame);
  Hub& hub_;
  std::vector<ClientPtr> clients_;
  std::unordered_map<std::string, base::TimePoint> revokedSessions_;
  bool closed_ = false;
};

class PresenceCoordinator {
 public:
  explicit PresenceCoordinator(Hub& hub) : hub_(hub) {}

  void SetFriends(social::FriendGraph graph);
  void setFriendsLocked(Transition& t, social::FriendGraph graph);
  void setAvailabilityLocked(const StateHeld&, const std::string& uid, const std::string& status);
  void loadAvailability(std::map<std::string, std::string> availability);
  void replaceStatusPeersLocked(const StateHeld&, social::FriendGraph peers);
  void loadStatusPeers(social::FriendGraph peers);

  void presenceLocked(const StateHeld&);
  void presenceUserLocked(const StateHeld&, const std::string& uid);
  void presenceClientLocked(const StateHeld&, Client& c);
  base::json::object snapshot(const StateHeld&, const std::string& uid) const;
  void handlePresenceLocked(const StateHeld&, Client& c, std::string_view type, std::string_view data);

  // "online", "dnd" or "invisible"; anything else saved reads as "online".
  std::string availabilityLocked(const StateHeld&, const std::string& uid) const;
  bool friendsLocked(const StateHeld&, const std::string& a, const std::string& b) const;

  // The voice entry of a user whose socket went away.
  void dropVoiceLocked(const StateHeld&, const std::string& uid, const Client& c);
  // The media relay's side: the socket through which the user joined a call's media, and the
  // user's voice state; null when none.
  ClientPtr voiceLocked(const StateHeld&, const std::string& uid) const;
  const VoiceState* voiceStateLocked(const StateHeld&, const std::string& uid) const;
  void joinVoiceLocked(const StateHeld&, const std::string& uid, ClientPtr c, VoiceState state);
  void setVoiceStateLocked(const StateHeld&, const std::string& uid, VoiceState state);

 private:
  bool visibleToLocked(const std::string& viewer, const std::string& uid) const;
  Hub& hub_;
  std::map<std::string, ClientPtr> voice_;
  std::map<std::string, VoiceState> states_;
  social::FriendGraph friends_;
  social::FriendGraph statusPeers_;
  std::map<std::string, std::string> availability_;
};

using ServerCall = calling::Call<ClientPtr, identity::User>;
using CallPtr = std::shared_ptr<ServerCall>;

// Runs every call as realtime transitions over the call records: rings, admits, refuses and
// removes users, ends calls with a reason, and tells every affected socket. Every operation whose
// name ends in Locked, except the few that take `const StateHeld&`, needs a full transition.
class CallCoordinator {
 public:
  explicit CallCoordinator(Hub& hub) : hub_(hub) {}

  // Live calls by id, and the call that holds each user (seated in it, or rung by it while held
  // by no other call). Guarded by the state mutex.
  std::map<std::string, CallPtr> calls;
  std::map<std::string, CallPtr> userCalls;
  // How long one participant may sit alone; zero or less means 180 s. How long a dropped seat is kept.
  base::Duration loneTimeout{};
  base::Duration reconnectGrace = std::chrono::seconds(20);

  // The registry's hand-overs: a socket registered; parking a dropped seat (comes with the media
  // relay); a socket unregistered; a session ended; the friend graph replaced; shut-down.
  void connectedLocked(Transition& t, const ClientPtr& c);
  bool detachLocked(Transition&, const ClientPtr&) { return false; }
  void removedLocked(Transition& t, const ClientPtr& c, bool lastSocket);
  void sessionEndedLocked(Transition& t, const ClientPtr& c);
  void endNonFriendCallsLocked(Transition& t);
  // Every timer stops; afterwards timer work does nothing and no call work touches storage.
  void stopLocked(Transition& t);

  // Every frame that runs as a transition; the call frames go to handleCallLocked, the rest are
  // the media relay's.
  void handleLocked(Transition& t, const ClientPtr& c, std::string_view type, std::string_view data);
  void handleCallLocked(Transition& t, const ClientPtr& c, std::string_view type, std::string_view data);

  void inviteCallLocked(Transition& t, const CallPtr& call, const std::string& inviter, const std::string& invitee);
  void acceptCallLocked(Transition& t, const ClientPtr& c, const CallPtr& call);
  void removeCallUserLocked(Transition& t, const CallPtr& call, const std::string& uid, std::string_view reason);
  void endCallLocked(Transition& t, const CallPtr& call, std::string_view reason);
  void clearCallUserLocked(Transition& t, const CallPtr& call, const std::string& uid);
  void loneCallLocked(Transition& t, const CallPtr& call);
  void callRosterLocked(Transition& t, const CallPtr& call);
  void updateCallLocked(Transition& t, const CallPtr& call);
  void startCallClockLocked(Transition& t, const CallPtr& call);
  // "call:elsewhere" to every socket of the user.
  void callDeviceStateLocked(const StateHeld& held, const std::string& uid);

  // The media relay. "signal" runs under the state mutex alone, so it never waits for storage
  // (the token it takes cannot reach storageIO); the other media frames are transitions, and
  // types that no one handles are ignored.
  void relaySignalLocked(const StateHeld& held, const ClientPtr& c, std::string_view data);
  void handleMediaLocked(Transition& t, const ClientPtr& c, std::string_view type, std::string_view data);

  // Screen-share viewing: "stream:subscribers" to every selective participant of an active call;
  // "stream:watch"; the user stops watching (leaving the seat or moving it).
  void streamSubscribersLocked(const StateHeld& held, const CallPtr& call);
  void streamWatchLocked(Transition& t, const ClientPtr& c, std::string_view data);
  void removeStreamWatchLocked(Transition& t, const CallPtr& call, const std::string& uid);

  // Presence: the user's running one-to-one calls with friends, and the voice states of the
  // user's active call (by user id).
  base::json::array callsOfLocked(const StateHeld&, const std::string& uid) const;
  base::json::array voiceOfLocked(const StateHeld& held, const std::string& uid) const;
  // Whether both users are seated in the call that holds `owner` (avatar access); takes the state
  // mutex itself.
  bool ShareCall(const std::string& owner, const std::string& viewer) const;

  // What the push policy reads of calls.
  struct ActiveCall {
    std::string groupId;  // empty for a call between two people
    std::set<std::string> participants;
  };
  // The user's call while it is "active"; null otherwise. Valid until the state mutex is released.
  const ActiveCall* activeCallOfLocked(const StateHeld&, const std::string& uid) const;
  // Whether call `callId` still has a pending invitation for the user, with the id `invitationId`
  // unless that is empty.
  bool ringsLocked(const StateHeld&, const std::string& callId, const std::string& uid,
                   const std::string& invitationId) const;

  // Whether a user without sockets can still be rung through a call push; the push service's
  // answer unless a test replaces it. Asked inside storageIO.
  void setCallReachable(std::function<bool(const std::string&)> f) { callReachable_ = std::move(f); }

 private:
  // A one-shot timer whose work runs on the hub's pool as a transition; the work gets the timer
  // so that it can tell whether it is still the current one.
  calling::CancellationPtr armLocked(base::Duration d,
                                     std::function<void(Transition&, const calling::Cancellation*)> work);
  void startLocked(Transition& t, const ClientPtr& c, const std::string& peer);
  // The active call in which the peer sits alone, with no one rung.
  CallPtr aloneCallLocked(const StateHeld&, const std::string& peer) const;
  bool pendingAnywhereLocked(const StateHeld&, const std::string& uid) const;
  bool reachableLocked(Transition& t, const std::string& uid);
  base::json::object incomingLocked(const ServerCall& call, const std::string& invitee) const;
  void refuseStartLocked(const StateHeld& held, Client& c, std::string_view reason, const std::string& peer);
  void soundLocked(const StateHeld& held, const ClientPtr& c, const CallPtr& call, const std::string& sound);
  CallPtr heldByLocked(const StateHeld&, const std::string& uid) const;
  // The seat's voice state before the client says anything: the user, the socket's stream
  // options and the transports they allow.
  static VoiceState baseVoiceState(const Client& c);
  void voiceJoinLocked(Transition& t, const ClientPtr& c);
  void voiceLeaveLocked(Transition& t, const ClientPtr& c, std::string_view data);
  void voiceStateLocked(Transition& t, const ClientPtr& c, std::string_view data);
  // The user stops watching, telling the sharer; true when the user watched someone.
  bool stopWatchingLocked(const StateHeld& held, ServerCall& call, const std::string& uid);
  // Nobody watches the sharer any more; no one is told. True when someone did.
  static bool dropViewersLocked(ServerCall& call, const std::string& sharer);
  // Parked seats keep the signals sent to them (comes with reconnect recovery); false: the user
  // has no parked seat and the frame goes to the voice connection.
  bool bufferSignalLocked(const StateHeld&, const std::string& /*to*/, const Frame& /*frame*/) { return false; }

  // Filled by the call-history, call-push and call-to-group work.
  void writeHistoryLocked(Transition&, const CallPtr&) {}
  void missedCallLocked(Transition&, const CallPtr&, const std::string& /*uid*/, std::string_view /*reason*/) {}
  void callPushLocked(Transition&, const CallPtr&, const std::string& /*invitee*/) {}
  void tellGroupLocked(Transition&, const CallPtr&) {}
  base::Result<void> persistCallGroupLocked(Transition&, const CallPtr&, const std::string& /*member*/,
                                            const std::string& /*inviter*/) {
    return {};
  }
  bool groupMemberLocked(Transition&, const std::string& /*groupId*/, const std::string& /*uid*/) { return false; }

  Hub& hub_;
  bool stopped_ = false;
  std::function<bool(const std::string&)> callReachable_;
  mutable ActiveCall activeView_;  // what activeCallOfLocked points at
};

class Hub {
 public:
  explicit Hub(std::shared_ptr<base::Clock> clock);
  ~Hub();

  RealtimeRuntime rt;
  ConnectionRegistry registry{*this};
  PresenceCoordinator presence{*this};
  CallCoordinator calls{*this};

  // Set by the server before any socket opens; shared, since sockets keep the hub.
  std::shared_ptr<const Store> store;
  std::shared_ptr<PushService> push;

  base::Clock& clock() { return *clock_; }
  // Blocking realtime work (frame handlers, timers) runs here, never on an I/O thread.
  base::http::WorkerPool& pool() { return *pool_; }

  // One incoming frame: takes the right lock and routes it.
  void handle(const ClientPtr& c, std::string_view type, std::string_view data);

  // Tests only: runs first in handle(), so that a test can make the handling of a frame throw.
  // Set before any socket opens.
  void setBeforeHandle(std::function<void(std::string_view type)> hook) { beforeHandle_ = std::move(hook); }

  // Admits the sockets' hub work; shared, since a task must reach it after its socket is gone.
  const std::shared_ptr<WorkGate>& gate() const { return gate_; }

  // Waits, up to `bound`, for every socket's reader and writer to end (after Close).
  bool waitSockets(std::chrono::milliseconds bound);
  void socketStarted();
  void socketEnded();

 private:
  std::shared_ptr<base::Clock> clock_;
  std::function<void(std::string_view)> beforeHandle_;
  std::shared_ptr<WorkGate> gate_ = std::make_shared<WorkGate>();
  std::unique_ptr<base::http::WorkerPool> pool_;
  std::mutex socketsMu_;
  std::condition_variable socketsCv_;
  int sockets_ = 0;
};

}  // namespace nolt::server
