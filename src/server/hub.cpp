#include "server/hub.h"

#include <algorithm>
#include <unordered_set>

#include "server/push.h"
#include "server/store.h"

namespace nolt::server {

namespace json = base::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kTombstone = std::chrono::hours(24 * 30);
constexpr auto kDefaultReconnectGrace = 20s;

struct PingData {
  std::string id;
  static constexpr auto jsonMembers() { return std::tuple{json::member("id", &PingData::id)}; }
};

}  // namespace

// --- the hub -------------------------------------------------------------------------------

Hub::Hub(std::shared_ptr<base::Clock> clock)
    : clock_(std::move(clock)), pool_(std::make_unique<base::http::WorkerPool>(256, 2)) {}

// Timer work that was admitted still runs on the pool, which lives until after this.
Hub::~Hub() { gate_->close(); }

void Hub::handle(const ClientPtr& c, std::string_view type, std::string_view data) {
  if (beforeHandle_) beforeHandle_(type);
  const bool quick = type == "transport:ping" || type == "signal" || type == "typing" ||
                     type == "client:context" || type == "client:visibility";
  if (quick) {
    StateLock lock(rt);
    if (c->done()) return;
    if (type == "transport:ping") {
      if (!c->applicationHeartbeat) return;
      auto ping = json::decode<PingData>(data, json::Unknown::ignore);
      if (!ping || ping->id.empty() || ping->id.size() > 64) return;
      registry.callEvent(lock, *c, "transport:pong", json::object{{"id", ping->id}});
    } else if (type == "signal") {
      calls.relaySignalLocked(lock, c, data);
    } else {
      presence.handlePresenceLocked(lock, *c, type, data);
    }
    return;
  }
  Transition t(rt);
  if (c->done()) return;
  calls.handleLocked(t, c, type, data);
}

bool WorkGate::enter() {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  ++busy_;
  return true;
}

void WorkGate::leave() {
  std::lock_guard lock(mu_);
  if (--busy_ == 0) cv_.notify_all();
}

void WorkGate::close() {
  std::unique_lock lock(mu_);
  closed_ = true;
  cv_.wait(lock, [&] { return busy_ == 0; });
}

void Hub::socketStarted() {
  std::lock_guard lock(socketsMu_);
  ++sockets_;
}

void Hub::socketEnded() {
  std::lock_guard lock(socketsMu_);
  if (--sockets_ == 0) socketsCv_.notify_all();
}

bool Hub::waitSockets(std::chrono::milliseconds bound) {
  std::unique_lock lock(socketsMu_);
  return socketsCv_.wait_for(lock, bound, [&] { return sockets_ == 0; });
}

// --- the registry --------------------------------------------------------------------------

bool ConnectionRegistry::connectedLocked(const StateHeld&, const std::string& uid) const {
  return std::any_of(clients_.begin(), clients_.end(), [&](const ClientPtr& c) { return c->uid == uid; });
}

bool ConnectionRegistry::registeredLocked(const StateHeld&, const ClientPtr& c) const {
  return std::find(clients_.begin(), clients_.end(), c) != clients_.end();
}

bool ConnectionRegistry::Add(const ClientPtr& c) {
  bool claimFailed = false;
  if (hub_.store && !c->session.empty()) {
    if (hub_.store->ClaimSession(c->uid, c->session)) RevokeInactiveSessions(c->uid);
    else claimFailed = true;
  }
  Transition t(hub_.rt);
  const auto now = hub_.clock().now();
  std::erase_if(revokedSessions_, [&](const auto& kv) { return kv.second <= now; });
  if (claimFailed || revokedSessions_.contains(c->session) || closed_) {
    c->closeWith(kSessionReplaced, "session replaced");
    c->fireDone();
    return false;
  }
  clients_.push_back(c);
  if (c->applicationHeartbeat) callEvent(t, *c, "transport:ready", json::object{{"heartbeat", "app-v1"}});
  hub_.presence.presenceUserLocked(t, c->uid);
  if (c->deltaPresence) {
    json::object resume;
    resume["call"] = nullptr;
    resume["recoveryMs"] = std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultReconnectGrace).count();
    callEvent(t, *c, "call:resume-result", resume);
  }
  hub_.calls.connectedLocked(t, c);
  return true;
}

void ConnectionRegistry::Remove(const ClientPtr& c) {
  Transition t(hub_.rt);
  removeLocked(t, c);
}

void ConnectionRegistry::removeLocked(Transition& t, const ClientPtr& c) {
  auto it = std::find(clients_.begin(), clients_.end(), c);
  if (it == clients_.end()) return;
  clients_.erase(it);
  c->fireDone();
  if (!closed_ && hub_.calls.detachLocked(t, c)) {
    c->drop();
    hub_.presence.presenceUserLocked(t, c->uid);
    return;
  }
  hub_.calls.removedLocked(t, c, !connectedLocked(t, c->uid));
  hub_.presence.dropVoiceLocked(t, c->uid, *c);
  c->drop();
  hub_.presence.presenceUserLocked(t, c->uid);
}

void ConnectionRegistry::queue(Client& c, const Frame& frame) { c.send(frame); }

void ConnectionRegistry::Broadcast(std::string_view type, const json::value& data) {
  const Frame frame = encodeFrame(type, data);
  StateLock lock(hub_.rt);
  for (const auto& c : clients_) queue(*c, frame);
}

void ConnectionRegistry::BroadcastTo(const std::vector<std::string>& uids, std::string_view type,
                                     const json::value& data) {
  const Frame frame = encodeFrame(type, data);
  std::unordered_multiset<std::string> wanted(uids.begin(), uids.end());
  StateLock lock(hub_.rt);
  for (const auto& c : clients_)
    for (std::size_t n = wanted.count(c->uid); n > 0; --n) queue(*c, frame);
}

void ConnectionRegistry::callEvent(const StateHeld&, Client& c, std::string_view type, const json::value& data) {
  queue(c, encodeFrame(type, data));
}

void ConnectionRegistry::userCallEventLocked(const StateHeld&, const std::string& uid, std::string_view type,
                                             const json::value& data) {
  Frame frame;  // encoded only when the user has a socket
  for (const auto& c : clients_) {
    if (c->uid != uid) continue;
    if (!frame) frame = encodeFrame(type, data);
    queue(*c, frame);
  }
}

void ConnectionRegistry::RevokeInactiveSessions(const std::string& uid) {
  if (!hub_.store) return;
  std::vector<ClientPtr> sockets;
  {
    StateLock lock(hub_.rt);
    for (const auto& c : clients_)
      if (c->uid == uid) sockets.push_back(c);
  }
  if (sockets.empty()) return;
  auto active = hub_.store->identity().ActiveSessions(uid);
  if (!active) return;
  Transition t(hub_.rt);
  for (const auto& c : sockets) {
    if (!registeredLocked(t, c) || active->contains(c->session)) continue;
    c->closeWith(kSessionReplaced, "session replaced");
    hub_.calls.sessionEndedLocked(t, c);
    removeLocked(t, c);
  }
}

void ConnectionRegistry::Revoke(const std::string& sessionHash) {
  Transition t(hub_.rt);
  revokedSessions_[sessionHash] = hub_.clock().now() + kTombstone;
  for (const auto& c : clients_) {
    if (c->session != sessionHash) continue;
    hub_.calls.sessionEndedLocked(t, c);
    c->drop();
  }
}

void ConnectionRegistry::Close() {
  Transition t(hub_.rt);
  closed_ = true;
  hub_.calls.stopLocked(t);
  for (const auto& c : clients_) c->drop();
}

}  // namespace nolt::server
