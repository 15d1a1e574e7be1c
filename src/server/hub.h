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

 private:
  bool visibleToLocked(const std::string& viewer, const std::string& uid) const;
  Hub& hub_;
  std::map<std::string, ClientPtr> voice_;
  std::map<std::string, VoiceState> states_;
  social::FriendGraph friends_;
  social::FriendGraph statusPeers_;
  std::map<std::string, std::string> availability_;
};

// Calls come later; these are the places where the socket layer hands over to them.
class CallCoordinator {
 public:
  explicit CallCoordinator(Hub& hub) : hub_(hub) {}
  void connectedLocked(Transition&, const ClientPtr&) {}
  bool detachLocked(Transition&, const ClientPtr&) { return false; }
  void removedLocked(Transition&, const ClientPtr&, bool /*lastSocket*/) {}
  void sessionEndedLocked(Transition&, const ClientPtr&) {}
  void endNonFriendCallsLocked(Transition&) {}
  void stopLocked(Transition&) {}
  void handleLocked(Transition&, const ClientPtr&, std::string_view, std::string_view) {}
  base::json::array callsOfLocked(const StateHeld&, const std::string&) const { return {}; }
  base::json::array voiceOfLocked(const StateHeld&, const std::string&) const { return {}; }
  // Whether `owner` is in a call that `viewer` takes part in too (avatar access); takes the state
  // mutex itself. No calls yet, so no one shares one.
  bool ShareCall(const std::string& /*owner*/, const std::string& /*viewer*/) const { return false; }

  // What the push policy reads of calls. Until calls come nobody is in one and nothing rings.
  struct ActiveCall {
    std::string groupId;  // empty for a call between two people
    std::set<std::string> participants;
  };
  // The user's call while it is "active"; null otherwise.
  const ActiveCall* activeCallOfLocked(const StateHeld&, const std::string&) const { return nullptr; }
  // Whether call `callId` still has a pending invitation for the user, with the id `invitationId`
  // unless that is empty.
  bool ringsLocked(const StateHeld&, const std::string& /*callId*/, const std::string& /*uid*/,
                   const std::string& /*invitationId*/) const {
    return false;
  }

 private:
  [[maybe_unused]] Hub& hub_;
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
