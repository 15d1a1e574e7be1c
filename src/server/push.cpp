#include "server/push.h"

#include <boost/url/parse.hpp>
#include <filesystem>

#include "base/crypto.h"
#include "base/ec.h"
#include "base/file.h"
#include "base/json.h"
#include "base/random.h"
#include "notifications/policy.h"
#include "server/config.h"
#include "server/hub.h"
#include "server/store.h"

namespace nolt::server {
namespace {

using base::fail;
using base::failText;

struct KeyFile {
  std::string publicKey, privateKey;
  static constexpr auto jsonMembers() {
    return std::tuple{base::json::member("public", &KeyFile::publicKey),
                      base::json::member("private", &KeyFile::privateKey)};
  }
};

// Reads the key file; nullopt when there is none.
base::Result<std::optional<KeyFile>> readKeyFile(const std::string& path) {
  auto text = base::readFile(path);
  if (!text && text.error().is(base::kFileMissing)) return std::nullopt;
  if (!text) return fail(text.error());
  NOLT_ASSIGN_OR_RETURN(auto keys, base::json::decode<KeyFile>(*text, base::json::Unknown::ignore));
  return std::optional<KeyFile>(std::move(keys));
}

std::vector<std::string> lowered(std::vector<std::string> list) {
  for (auto& s : list)
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return list;
}

}  // namespace

notifications::EndpointAllowList endpointAllowList(const Config& config) {
  auto allowed = notifications::EndpointAllowList::defaults();
  if (!config.pushEndpoints) return allowed;
  if (config.pushEndpoints->webPushHosts) allowed.hosts = lowered(*config.pushEndpoints->webPushHosts);
  if (config.pushEndpoints->webPushSuffixes) allowed.suffixes = lowered(*config.pushEndpoints->webPushSuffixes);
  return allowed;
}

base::Result<PushOptions> pushOptionsOf(const Config& config) {
  PushOptions o;
  o.allowed = endpointAllowList(config);
  o.caFile = config.caFile;
  if (const auto& e = config.pushEndpoints) {
    if (!e->vapidSubject.empty()) {
      auto url = boost::urls::parse_absolute_uri(e->vapidSubject);
      if (!url || url->scheme() != "https" || url->encoded_host().empty() || !e->vapidSubject.ends_with("/"))
        return failText("pushEndpoints.vapidSubject: нужен адрес https, оканчивающийся на «/»");
      o.vapidSubject = e->vapidSubject;
    }
    o.connectTo = e->connectTo;
  }
  return o;
}

base::Result<std::unique_ptr<PushService>> PushService::create(const std::string& dataDir,
                                                               std::shared_ptr<base::sqlite::Db> db,
                                                               std::shared_ptr<base::Clock> clock,
                                                               PushOptions options) {
  const std::string path = (std::filesystem::path(dataDir) / "push-vapid.json").string();
  NOLT_ASSIGN_OR_RETURN(auto found, readKeyFile(path));
  if (!found) {
    NOLT_ASSIGN_OR_RETURN(auto pair, base::generateP256());
    KeyFile fresh{base::base64URLEncode(pair.publicPoint), base::base64URLEncode(pair.privateScalar)};
    base::cleanse(pair.privateScalar);
    // A secret: mode 0600, fully written and synced under a temporary name before it is linked
    // into place, so a crash never leaves a half-written file. One that appeared meanwhile wins.
    auto created = base::createFileExclusive(path, base::json::encodeRecord(fresh), 0600);
    if (!created) {
      NOLT_ASSIGN_OR_RETURN(found, readKeyFile(path));
      if (!found) return fail(created.error());
    } else {
      found = std::move(fresh);
    }
  }
  const KeyFile& keys = *found;
  if (keys.publicKey.size() != 87 || keys.privateKey.size() != 43) return failText("invalid Web Push key file");
  auto point = base::base64URLDecode(keys.publicKey);
  auto scalar = base::base64URLDecode(keys.privateKey);
  if (!point || !scalar || point->size() != 65 || scalar->size() != 32) return failText("invalid Web Push key file");
  auto service = std::unique_ptr<PushService>(new PushService());
  service->keys_ = {keys.publicKey, keys.privateKey};
  service->db_ = std::move(db);
  service->clock_ = std::move(clock);
  service->webPush_ = std::make_unique<webpush::Sender>(
      base::P256KeyPair{std::move(*point), std::move(*scalar)},
      webpush::SenderOptions{options.vapidSubject, options.caFile, options.connectTo});
  service->options_ = std::move(options);
  return service;
}

notifications::Activity PushService::activityLocked(const StateHeld& held, const std::string& uid,
                                                    const notifications::Payload& push) const {
  notifications::Activity a;
  auto hub = hub_.lock();
  if (!hub) return a;
  a.DoNotDisturb = hub->presence.availabilityLocked(held, uid) == "dnd";
  if (!push.CallID.empty()) a.InvitationPending = hub->calls.ringsLocked(held, push.CallID, uid, push.CallInvitationID);
  const auto now = hub->clock().now();
  for (const auto& c : hub->registry.clientsLocked(held)) {
    // A socket that never reported its context is not reading anything.
    if (c->uid == uid && c->foreground && c->activeChat == push.Peer && c->contextAt != base::TimePoint{} &&
        now - c->contextAt < notifications::kReadingWindow) {
      a.Reading = true;
      break;
    }
  }
  if (const auto* call = hub->calls.activeCallOfLocked(held, uid)) {
    a.SenderInCall = !push.SenderID.empty() && call->participants.contains(push.SenderID);
    a.PeerInCall = call->groupId == push.Peer || call->participants.contains(push.Peer);
  }
  return a;
}

base::Result<bool> PushService::policy(const std::string& uid, const notifications::Payload& push) const {
  auto hub = hub_.lock();
  if (!hub || !hub->store) return failText("push: the server is closed");
  notifications::Activity activity;
  {
    StateLock lock(hub->rt);
    activity = activityLocked(lock, uid, push);
  }
  if (!notifications::MemoryDecision(push, activity, hub->clock().now())) return false;
  // The verdict must not depend on whether the request that caused the push is still waiting.
  return hub->store->notifications().Decide(base::Context::background(), uid, push, activity, hub->clock().now());
}

bool PushService::has(const std::string& uid) const {
  auto hub = hub_.lock();
  if (!hub || !hub->store) return false;
  // Android and iOS devices count once their providers are configured.
  auto found = hub->store->devices()->HasCallTarget(base::Context::background(), uid, false, false);
  return found && *found;
}

base::Result<bool> PushService::queuePush(const std::string& uid, notifications::Payload push) {
  NOLT_ASSIGN_OR_RETURN(bool allowed, policy(uid, push));
  if (!allowed) {
    ++suppressed;
    return false;
  }
  NOLT_RETURN_IF_ERROR(persistPush(uid, std::move(push)));
  return true;
}

base::Result<void> PushService::persistPush(const std::string& uid, notifications::Payload push) {
  const bool call = push.Type == "call";
  if (call && (push.Expires == 0 || push.CallID.empty())) {
    ++suppressed;
    return {};
  }
  if (push.Expires == 0) push.Expires = clock_->unixSeconds() + kPushDefaultLifetimeSeconds;
  Sink sink;
  {
    std::lock_guard seam(seamMu_);
    sink = sink_;
  }
  if (sink) return sink(uid, push);

  std::lock_guard lock(mu_);
  const bool given = !push.EventID.empty();
  if (!given) push.EventID = "push:" + base::randomID();
  const std::string key = coalescingKey(uid, push);
  if (!given && !call) {
    if (auto it = pending_.find(key); it != pending_.end()) {
      // The waiting row takes the newer payload and keeps its id, and so its place in the order.
      PushJob job{it->second.EventID, uid, push};
      job.Payload.EventID = job.EventID;
      NOLT_ASSIGN_OR_RETURN(auto text, encodePush(job));
      NOLT_ASSIGN_OR_RETURN(auto folded, db_->execLazy("UPDATE outbox_events SET payload=?,expires=? WHERE id=? AND "
                                                   "processed=0 AND lease_until=0",
                                                   text, push.Expires, job.EventID));
      if (folded.changes == 1) {
        it->second = std::move(job);
        ++coalesced;
        return {};
      }
      push.EventID = "push:" + base::randomID();  // claimed or finished meanwhile
    }
  }
  PushJob job{push.EventID, uid, push};
  NOLT_ASSIGN_OR_RETURN(auto text, encodePush(job));
  // Not waited for: a message's pushes are written in its publisher's pass, before the write that
  // finishes its event, so a crash that loses them loses that too and the event is published again.
  // Waiting here, under mu_, would cost one commit per recipient.
  NOLT_ASSIGN_OR_RETURN(auto inserted, db_->execLazy("INSERT OR IGNORE INTO outbox_events(id,kind,payload,created,expires) "
                                                 "VALUES(?,?,?,?,?)",
                                                 job.EventID, call ? kPushCallKind : kPushKind, text,
                                                 clock_->unixMillis(), push.Expires));
  // A row of this id exists already (a domain event published again): nothing more to hand over.
  if (inserted.changes != 1) return {};
  if (!offer(call, job.EventID)) {
    ++dropped;  // the row waits for the workers' poll
    return {};
  }
  if (!call) pending_[key] = std::move(job);
  return {};
}

void PushService::setSink(Sink sink) {
  std::lock_guard lock(seamMu_);
  sink_ = std::move(sink);
}

void PushService::setAttempt(Attempt attempt) {
  std::lock_guard lock(seamMu_);
  attempt_ = std::move(attempt);
}

}  // namespace nolt::server
