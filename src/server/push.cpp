#include "server/push.h"

#include <filesystem>

#include "base/crypto.h"
#include "base/ec.h"
#include "base/file.h"
#include "base/json.h"
#include "notifications/policy.h"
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

}  // namespace

base::Result<std::unique_ptr<PushService>> PushService::create(const std::string& dataDir) {
  const std::string path = (std::filesystem::path(dataDir) / "push-vapid.json").string();
  auto text = base::readFile(path);
  const bool missing = !text && text.error().is(base::kFileMissing);
  if (!text && !missing) return fail(text.error());
  KeyFile keys;
  if (missing) {
    NOLT_ASSIGN_OR_RETURN(auto pair, base::generateP256());
    keys = {base::base64URLEncode(pair.publicPoint), base::base64URLEncode(pair.privateScalar)};
    // A secret: mode 0600, and a key file that appeared meanwhile is kept.
    NOLT_RETURN_IF_ERROR(base::createFileExclusive(path, base::json::encodeRecord(keys), 0600));
  } else {
    NOLT_ASSIGN_OR_RETURN(auto decoded, base::json::decode<KeyFile>(*text, base::json::Unknown::ignore));
    keys = decoded;
  }
  if (keys.publicKey.size() != 87 || keys.privateKey.size() != 43) return failText("invalid Web Push key file");
  auto service = std::unique_ptr<PushService>(new PushService());
  service->keys_ = {keys.publicKey, keys.privateKey};
  return service;
}

void PushService::close() {}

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

base::Result<void> PushService::queuePush(const std::string& uid, const notifications::Payload& push) {
  Sink sink;
  {
    std::lock_guard lock(mu_);
    sink = sink_;
  }
  if (!sink) return {};
  return sink(uid, push);
}

void PushService::setSink(Sink sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

}  // namespace nolt::server
