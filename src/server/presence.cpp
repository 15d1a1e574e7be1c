/*
 * Works out what each connected client may see of other users and sends it: a full "presence"
 * snapshot first, then a message only when something differs from the last one. Friendships,
 * status peers, availability and voice state live here under the realtime lock; a StateHeld or
 * Transition argument stands for that lock being held. The setters only store, except that new
 * friendships also end calls and refresh every client, so after other changes the caller has to
 * ask for the refresh. Typing, context and visibility messages from clients are handled at the
 * end.
 */
#include "server/hub.h"

#include <algorithm>

namespace nolt::server {

namespace json = base::json;
using namespace std::chrono_literals;

namespace {

struct TypingData {
  std::string peerId;
  static constexpr auto jsonMembers() { return std::tuple{json::member("peerId", &TypingData::peerId)}; }
};

struct ContextData {
  bool foreground = false;
  std::string activeChatId;
  static constexpr auto jsonMembers() {
    return std::tuple{json::member("foreground", &ContextData::foreground),
                      json::member("activeChatId", &ContextData::activeChatId)};
  }
};

struct VisibilityData {
  bool visible = false;
  static constexpr auto jsonMembers() { return std::tuple{json::member("visible", &VisibilityData::visible)}; }
};

constexpr auto kTypingInterval = 1500ms;
// In bytes, as std::string counts them.
constexpr std::size_t kMaxActiveChat = 100;

// Looks in one direction only, for b in the set of a; a user without an entry has an empty set.
bool contains(const social::FriendGraph& g, const std::string& a, const std::string& b) {
  auto it = g.find(a);
  return it != g.end() && it->second.contains(b);
}

// The members of `now` that differ from `before`, for one delta; members in byte order of their names.
json::object delta(const json::object& before, const json::object& now) {
  // Both arguments need every member that snapshot() sets. "online" is not compared, because a
  // user is listed there exactly when their status is not "offline", so a change shows in
  // "statuses".
  json::object d;
  if (before.at("calls") != now.at("calls")) d["calls"] = now.at("calls");
  const auto& oldStatuses = before.at("statuses").as_object();
  const auto& newStatuses = now.at("statuses").as_object();
  // Names that are no longer visible at all; a friend who merely disconnects stays in "statuses"
  // as "offline". From {a: online, b: dnd} to {a: offline, c: online}, "removed" is [b] and
  // "statuses" is {a: offline, c: online}.
  json::array removed;
  for (const auto& kv : oldStatuses)
    if (!newStatuses.contains(kv.key())) removed.push_back(json::value(kv.key()));
  if (!removed.empty()) d["removed"] = std::move(removed);
  if (before.at("selfStatus") != now.at("selfStatus")) d["selfStatus"] = now.at("selfStatus");
  json::object changed;
  for (const auto& kv : newStatuses) {
    auto old = oldStatuses.find(kv.key());
    if (old == oldStatuses.end() || old->value() != kv.value()) changed[kv.key()] = kv.value();
  }
  if (!changed.empty()) d["statuses"] = std::move(changed);
  if (before.at("voice") != now.at("voice")) d["voice"] = now.at("voice");
  return d;
}

}  // namespace

void PresenceCoordinator::loadAvailability(std::map<std::string, std::string> availability) {
  StateLock lock(hub_.rt);
  availability_ = std::move(availability);
}

void PresenceCoordinator::loadStatusPeers(social::FriendGraph peers) {
  StateLock lock(hub_.rt);
  statusPeers_ = std::move(peers);
}

void PresenceCoordinator::replaceStatusPeersLocked(const StateHeld&, social::FriendGraph peers) {
  statusPeers_ = std::move(peers);
}

void PresenceCoordinator::SetFriends(social::FriendGraph graph) {
  Transition t(hub_.rt);
  setFriendsLocked(t, std::move(graph));
}

// The graph is replaced first, so that calls and snapshots go by the new friendships, and presence
// goes last, so that it shows the calls that remain.
void PresenceCoordinator::setFriendsLocked(Transition& t, social::FriendGraph graph) {
  friends_ = std::move(graph);
  hub_.calls.endNonFriendCallsLocked(t);
  presenceLocked(t);
}

// Stores the text unchecked; availabilityLocked sorts out unknown values when reading.
void PresenceCoordinator::setAvailabilityLocked(const StateHeld&, const std::string& uid, const std::string& status) {
  availability_[uid] = status;
}

// No entry, or a stored value other than "dnd" and "invisible", reads as "online".
std::string PresenceCoordinator::availabilityLocked(const StateHeld&, const std::string& uid) const {
  auto it = availability_.find(uid);
  if (it == availability_.end()) return "online";
  const std::string& s = it->second;
  return s == "dnd" || s == "invisible" ? s : "online";
}

bool PresenceCoordinator::friendsLocked(const StateHeld&, const std::string& a, const std::string& b) const {
  return contains(friends_, a, b);
}

// Has to match the set built in snapshot(); otherwise presenceUserLocked would skip a client whose
// snapshot has changed.
bool PresenceCoordinator::visibleToLocked(const std::string& viewer, const std::string& uid) const {
  return viewer == uid || contains(friends_, viewer, uid) || contains(statusPeers_, viewer, uid);
}

json::object PresenceCoordinator::snapshot(const StateHeld& held, const std::string& uid) const {
  std::set<std::string> visible{uid};
  if (auto it = friends_.find(uid); it != friends_.end()) visible.insert(it->second.begin(), it->second.end());
  if (auto it = statusPeers_.find(uid); it != statusPeers_.end()) visible.insert(it->second.begin(), it->second.end());

  json::array online;
  json::object statuses;
  for (const auto& v : visible) {  // std::set: byte order
    std::string status = availabilityLocked(held, v);
    // An invisible user looks the same as a disconnected one, even in their own "statuses"; only
    // "selfStatus" tells them the real setting.
    bool shown = hub_.registry.connectedLocked(held, v) && status != "invisible";
    if (shown) online.push_back(json::value(v));
    statuses[v] = shown ? status : "offline";
  }
  json::object snap;
  snap["online"] = std::move(online);
  snap["voice"] = hub_.calls.voiceOfLocked(held, uid);
  snap["statuses"] = std::move(statuses);
  snap["selfStatus"] = availabilityLocked(held, uid);
  snap["calls"] = hub_.calls.callsOfLocked(held, uid);
  return snap;
}

void PresenceCoordinator::presenceClientLocked(const StateHeld& held, Client& c) {
  json::object snap = snapshot(held, c.uid);
  if (!c.lastPresence) {
    hub_.registry.callEvent(held, c, "presence", snap);
  } else {
    json::object d = delta(*c.lastPresence, snap);
    // An empty delta sends nothing, so refreshing more clients than needed causes no traffic.
    // Clients without deltaPresence get the whole snapshot instead of the changes.
    if (!d.empty()) {
      if (c.deltaPresence) hub_.registry.callEvent(held, c, "presence:update", d);
      else hub_.registry.callEvent(held, c, "presence", snap);
    }
  }
  // Moved only after the last use of snap above; it is the base of the next delta.
  c.lastPresence = std::move(snap);
}

void PresenceCoordinator::presenceLocked(const StateHeld& held) {
  for (const auto& c : hub_.registry.clientsLocked(held)) presenceClientLocked(held, *c);
}

void PresenceCoordinator::presenceUserLocked(const StateHeld& held, const std::string& uid) {
  for (const auto& c : hub_.registry.clientsLocked(held))
    if (visibleToLocked(c->uid, uid)) presenceClientLocked(held, *c);
}

void PresenceCoordinator::dropVoiceLocked(const StateHeld&, const std::string& uid, const Client& c) {
  auto it = voice_.find(uid);
  // Another connection of the same user may have taken over voice; when the old one goes, it must
  // not remove the new one's entry.
  if (it == voice_.end() || it->second.get() != &c) return;
  voice_.erase(it);
  states_.erase(uid);
}

ClientPtr PresenceCoordinator::voiceLocked(const StateHeld&, const std::string& uid) const {
  auto it = voice_.find(uid);
  return it == voice_.end() ? nullptr : it->second;
}

// The pointer leads into states_, so it must not be kept once the lock is released or the entry
// can be erased.
const VoiceState* PresenceCoordinator::voiceStateLocked(const StateHeld&, const std::string& uid) const {
  auto it = states_.find(uid);
  return it == states_.end() ? nullptr : &it->second;
}

// Replaces both the client and the state of an earlier join by the same user.
void PresenceCoordinator::joinVoiceLocked(const StateHeld&, const std::string& uid, ClientPtr c, VoiceState state) {
  voice_[uid] = std::move(c);
  states_[uid] = std::move(state);
}

void PresenceCoordinator::setVoiceStateLocked(const StateHeld&, const std::string& uid, VoiceState state) {
  states_[uid] = std::move(state);
}

void PresenceCoordinator::handlePresenceLocked(const StateHeld& held, Client& c, std::string_view type,
                                               std::string_view data) {
  const auto now = hub_.clock().now();
  if (type == "typing") {
    // A typing event would give away that an invisible user is there.
    if (availabilityLocked(held, c.uid) == "invisible") return;
    auto t = json::decode<TypingData>(data, json::Unknown::ignore);
    if (!t || !friendsLocked(held, c.uid, t->peerId)) return;
    // lastTyping moves only when an event is passed on: after one at 0 ms, one at 1000 ms is
    // dropped and one at 1500 ms goes through. The limit is per client, not per peer.
    if (now - c.lastTyping < kTypingInterval) return;
    c.lastTyping = now;
    hub_.registry.userCallEventLocked(held, t->peerId, "typing", json::object{{"userId", c.uid}});
  } else if (type == "client:context") {
    auto ctx = json::decode<ContextData>(data, json::Unknown::ignore);
    // A rejected message changes nothing, not even foreground.
    if (!ctx || ctx->activeChatId.size() > kMaxActiveChat) return;
    c.foreground = ctx->foreground;
    c.activeChat = ctx->activeChatId;
    c.contextAt = now;
  } else if (type == "client:visibility") {
    auto v = json::decode<VisibilityData>(data, json::Unknown::ignore);
    if (!v) return;
    // Leaves activeChat as the last context message set it.
    c.foreground = v->visible;
    c.contextAt = now;
  }
}

}  // namespace nolt::server
