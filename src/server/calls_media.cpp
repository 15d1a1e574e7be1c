// The media relay around call control: joining and leaving a call's media, voice states, relayed
// peer-to-peer signalling, and who watches whose screen share.
#include "base/random.h"
#include "server/hub.h"

namespace nolt::server {

namespace json = base::json;
using calling::kActive;

namespace {

constexpr std::string_view kAcceptFirst = "Сначала примите звонок";
constexpr std::string_view kLiveKit = "livekit";

// An empty id matches whatever call the user currently holds.
struct LeaveBody {
  std::string id;
  static constexpr auto jsonMembers() { return std::tuple{json::member("id", &LeaveBody::id)}; }
};

// An empty ownerId asks to stop watching; otherwise it names the participant whose share is
// wanted.
struct WatchBody {
  std::string callId, ownerId;
  static constexpr auto jsonMembers() {
    return std::tuple{json::member("callId", &WatchBody::callId), json::member("ownerId", &WatchBody::ownerId)};
  }
};

json::object viewerFrame(const std::string& callId, const std::string& viewer, bool joined) {
  return {{"callId", callId}, {"userId", viewer}, {"joined", joined}};
}

}  // namespace

// The StateHeld argument is never read; it makes callers show that they hold the state lock. Null
// means the user holds no call.
CallPtr CallCoordinator::heldByLocked(const StateHeld&, const std::string& uid) const {
  auto it = userCalls.find(uid);
  return it == userCalls.end() ? nullptr : it->second;
}

// Holding a call is not enough: the array stays empty until the call is active and the user has a
// seat in it. The user's own state is included, and participants without a voice state are
// skipped.
json::array CallCoordinator::voiceOfLocked(const StateHeld& held, const std::string& uid) const {
  json::array out;
  CallPtr call = heldByLocked(held, uid);
  if (!call || call->State != kActive || !call->seated(uid)) return out;
  for (const auto& [id, seat] : call->Participants)  // by user id
    if (const VoiceState* s = hub_.presence.voiceStateLocked(held, id)) out.push_back(json::toValue(*s));
  return out;
}

// Takes the state lock itself, unlike the Locked methods. The call is found through the owner
// alone, and its State is not consulted.
bool CallCoordinator::ShareCall(const std::string& owner, const std::string& viewer) const {
  StateLock lock(hub_.rt);
  CallPtr call = heldByLocked(lock, owner);
  return call && call->seated(owner) && call->seated(viewer);
}

// --- signalling ----------------------------------------------------------------------------

void CallCoordinator::relaySignalLocked(const StateHeld& held, const ClientPtr& c, std::string_view data) {
  const std::string& uid = c->uid;
  // Only the socket that carries the user's voice may signal; frames from the same user's other
  // sockets are dropped without a reply.
  if (hub_.presence.voiceLocked(held, uid) != c) return;
  auto parsed = json::parse(data);
  if (!parsed || !parsed->is_object()) return;
  const json::object& body = parsed->get_object();
  const json::value* to = body.if_contains("to");
  const json::value* payload = body.if_contains("payload");
  if (!to || !to->is_string() || !payload || payload->is_null()) return;
  const std::string peer(to->get_string());

  CallPtr call = heldByLocked(held, uid);
  // Comparing call pointers ensures that both users hold the same call, so a signal cannot cross
  // into another one.
  if (!call || call->State != kActive || peer == uid || heldByLocked(held, peer) != call) return;
  ClientPtr voice = hub_.presence.voiceLocked(held, peer);
  // This comes before buffering, so a peer without a voice connection gets nothing, not even a
  // buffered frame.
  if (!voice) return;
  // Encoded once; the payload is passed on unread.
  const Frame frame = encodeFrame("signal", json::object{{"from", uid}, {"payload", *payload}});
  // True ends the relay here; sending as well would deliver the frame a second way.
  if (bufferSignalLocked(held, peer, frame)) return;
  voice->send(frame);
}

// --- voice ---------------------------------------------------------------------------------

void CallCoordinator::handleMediaLocked(Transition& t, const ClientPtr& c, std::string_view type,
                                        std::string_view data) {
  if (type == "voice:join")
    voiceJoinLocked(t, c);
  else if (type == "voice:leave")
    voiceLeaveLocked(t, c, data);
  else if (type == "voice:state")
    voiceStateLocked(t, c, data);
  else if (type == "stream:watch")
    streamWatchLocked(t, c, data);
}

// Identity, selectivity and transports come from the socket, so whatever a client claims about
// them in its own voice state is discarded.
VoiceState CallCoordinator::baseVoiceState(const Client& c) {
  VoiceState s;
  s.userId = c.uid;
  s.selectiveStreams = c.selectiveStreams;
  // The socket has the media-server options only when a media server is configured.
  if (c.liveKitStreams) s.screenTransport = kLiveKit;
  // Voice needs both options: liveKitVoice without liveKitStreams leaves both transports at their
  // defaults.
  if (c.liveKitStreams && c.liveKitVoice) s.voiceTransport = kLiveKit;
  return s;
}

void CallCoordinator::voiceJoinLocked(Transition& t, const ClientPtr& c) {
  CallPtr call = heldByLocked(t, c->uid);
  // The seat must be this very socket; another connection of the same user gets the error too.
  if (!call || call->State != kActive || call->seat(c->uid) != c) {
    hub_.registry.callEvent(t, *c, "error", json::value(kAcceptFirst));
    return;
  }
  // A repeated join changes nothing and does not advance the stream revision.
  if (hub_.presence.voiceLocked(t, c->uid) == c) return;
  hub_.presence.joinVoiceLocked(t, c->uid, c, baseVoiceState(*c));
  // Must follow the join, because viewer lists count only participants whose voice connection is
  // already registered.
  streamSubscribersLocked(t, call);
  hub_.presence.presenceLocked(t);
}

void CallCoordinator::voiceLeaveLocked(Transition& t, const ClientPtr& c, std::string_view data) {
  LeaveBody body;
  if (!data.empty()) {
    auto decoded = json::decode<LeaveBody>(data, json::Unknown::ignore);  // null decodes as empty
    if (!decoded) return;
    body = std::move(*decoded);
  }
  CallPtr call = heldByLocked(t, c->uid);
  if (!call || call->State != kActive || call->seat(c->uid) != c) return;
  // A leave that names a different call is ignored, so a late one cannot remove the user from the
  // current call.
  if (!body.id.empty() && body.id != call->ID) return;
  // Leaving voice gives up the place in the call itself, not just the media.
  removeCallUserLocked(t, call, c->uid, "ended");
}

void CallCoordinator::voiceStateLocked(Transition& t, const ClientPtr& c, std::string_view data) {
  const std::string& uid = c->uid;
  if (hub_.presence.voiceLocked(t, uid) != c) return;
  auto sent = json::decode<VoiceState>(data, json::Unknown::ignore);
  if (!sent) return;
  VoiceState s = baseVoiceState(*c);
  // Deafened implies muted: muted=false with deafened=true is stored as both true.
  s.muted = sent->muted || sent->deafened;
  s.deafened = sent->deafened;
  s.sharing = sent->sharing;
  if (s.sharing) {
    // One id for the whole share; a new share gets a new one.
    const VoiceState* stored = hub_.presence.voiceStateLocked(t, uid);
    s.streamId = stored && !stored->streamId.empty() ? stored->streamId : base::randomID();
  } else if (CallPtr call = heldByLocked(t, uid)) {
    // Runs on every update with sharing off, even a plain mute change, so each of these can also
    // send fresh viewer lists.
    dropViewersLocked(*call, uid);
    streamSubscribersLocked(t, call);
  }
  hub_.presence.setVoiceStateLocked(t, uid, std::move(s));
  hub_.presence.presenceLocked(t);
}

// --- screen-share viewing ------------------------------------------------------------------

void CallCoordinator::streamSubscribersLocked(const StateHeld& held, const CallPtr& call) {
  if (!call || call->State != kActive) return;
  auto registered = calls.find(call->ID);
  // The call must still be the registered object under its ID; one that was removed or replaced
  // sends nothing.
  if (registered == calls.end() || registered->second != call) return;
  // Advanced once per pass, so all owners' lists from the same pass carry the same revision.
  call->StreamRevision = calling::nextRevision(call->StreamRevision);
  // A participant whose seat is its voice connection receives media; a non-selective one
  // receives every share.
  std::vector<std::pair<std::string, bool>> receivers;  // user, selective
  for (const auto& [uid, seat] : call->Participants)
    if (hub_.presence.voiceLocked(held, uid) == seat) receivers.emplace_back(uid, seat->selectiveStreams);
  for (const auto& [owner, seat] : call->Participants) {
    if (!seat->selectiveStreams) continue;
    json::array viewers;
    for (const auto& [viewer, selective] : receivers) {  // byte order, from the participants' map
      if (viewer == owner) continue;
      auto watching = call->Watching.find(viewer);
      // Say A and B are selective, C is not, all three receive media and B watches A. A is sent
      // [B, C], B is sent [C], and C is sent no list.
      if (!selective || (watching != call->Watching.end() && watching->second == owner))
        viewers.push_back(json::value(viewer));
    }
    hub_.registry.callEvent(
        held, *seat, "stream:subscribers",
        json::object{{"callId", call->ID}, {"revision", call->StreamRevision}, {"viewers", std::move(viewers)}});
  }
}

// Returns whether a watch was removed, leaving it to the caller to send new viewer lists. The
// owner hears of it only while still seated.
bool CallCoordinator::stopWatchingLocked(const StateHeld& held, ServerCall& call, const std::string& uid) {
  auto it = call.Watching.find(uid);
  if (it == call.Watching.end()) return false;
  // Copied because erasing the entry destroys the string it refers to.
  const std::string owner = it->second;
  call.Watching.erase(it);
  if (ClientPtr seat = call.seat(owner))
    hub_.registry.callEvent(held, *seat, "stream:viewer", viewerFrame(call.ID, uid, false));
  return true;
}

// Watching is keyed by viewer, so finding a sharer's viewers means scanning the values. No
// stream:viewer events are sent.
bool CallCoordinator::dropViewersLocked(ServerCall& call, const std::string& sharer) {
  return std::erase_if(call.Watching, [&](const auto& kv) { return kv.second == sharer; }) > 0;
}

void CallCoordinator::removeStreamWatchLocked(Transition& t, const CallPtr& call, const std::string& uid) {
  if (stopWatchingLocked(t, *call, uid)) streamSubscribersLocked(t, call);
}

void CallCoordinator::streamWatchLocked(Transition& t, const ClientPtr& c, std::string_view data) {
  auto body = json::decode<WatchBody>(data, json::Unknown::ignore);
  if (!body) return;
  const std::string& uid = c->uid;
  CallPtr call = heldByLocked(t, uid);
  if (!call || call->ID != body->callId || call->seat(uid) != c || hub_.presence.voiceLocked(t, uid) != c) return;
  const std::string& owner = body->ownerId;
  if (!owner.empty()) {
    const VoiceState* shared = hub_.presence.voiceStateLocked(t, owner);
    // The target must be another seated participant with a voice connection and a share in
    // progress; otherwise the existing watch stays untouched.
    if (owner == uid || !call->seated(owner) || !hub_.presence.voiceLocked(t, owner) || !shared || !shared->sharing)
      return;
  }
  auto current = call->Watching.find(uid);
  // Nothing changes when a user who watches nobody asks to stop, or asks again for the share
  // already being watched.
  if (current == call->Watching.end() ? owner.empty() : current->second == owner) return;
  // A viewer watches one share at a time. Switching from X to Y tells X the viewer left, then Y
  // that the viewer joined, and sends the lists once at the end.
  stopWatchingLocked(t, *call, uid);
  if (!owner.empty()) {
    call->Watching[uid] = owner;
    hub_.registry.callEvent(t, *call->seat(owner), "stream:viewer", viewerFrame(call->ID, uid, true));
  }
  streamSubscribersLocked(t, call);
}

}  // namespace nolt::server
