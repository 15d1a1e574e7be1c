// One delivery attempt: the policy again, then every registered device of the recipient that has
// not had the push yet. Each device is checked again just before its send, so a user who opens
// the conversation or logs the device out meanwhile is not notified by the rest of the attempt.
#include <algorithm>

#include "base/crypto.h"
#include "base/json.h"
#include "server/hub.h"
#include "server/push.h"
#include "server/store.h"

namespace nolt::server {

namespace json = base::json;
namespace notif = notifications;

namespace {

inline constexpr std::string_view kHiddenMessageBody = "Новое сообщение";

// The browser's keys, or nullopt when its stored subscription is unusable.
std::optional<webpush::Message> webMessageTo(const notif::Target& target, const notif::EndpointAllowList& allowed) {
  auto sub = json::decode<notif::StoredSubscription>(target.Raw, json::Unknown::ignore);
  if (!sub || !notif::ValidWebSubscription(sub->endpoint, sub->keys.auth, sub->keys.p256dh, allowed))
    return std::nullopt;
  auto auth = base::base64URLDecode(sub->keys.auth);
  auto point = base::base64URLDecode(sub->keys.p256dh);
  if (!auth || !point) return std::nullopt;
  webpush::Message m;
  m.endpoint = std::move(sub->endpoint);
  m.to = {std::move(*point), std::move(*auth)};
  return m;
}

}  // namespace

std::optional<WebTiming> webTiming(const notifications::Payload& push, int64_t nowSeconds) {
  WebTiming t{kMaxWebTTLSeconds, "normal"};
  if (push.Expires > 0) {
    t.ttl = std::min(push.Expires - nowSeconds, kMaxWebTTLSeconds);
    if (t.ttl <= 0) return std::nullopt;
  }
  if (push.Type == "call") {
    // A ring is worth nothing after its expiry, and everything before it.
    if (push.Expires <= nowSeconds) return std::nullopt;
    t = {std::max<int64_t>(push.Expires - nowSeconds, 1), "high"};
  }
  return t;
}

bool PushService::deliverAttempt(PushAttempt& attempt) {
  const PushJob& job = attempt.job();
  auto allowed = policy(job.UID, job.Payload);
  if (!allowed) {
    ++queueFailed;
    return true;
  }
  if (!*allowed) {
    ++suppressed;
    return false;
  }
  // The iOS and Android devices come first once their providers exist.
  return deliverWeb(attempt, false);
}

bool PushService::deliverWeb(PushAttempt& attempt, bool retry) {
  const PushJob& job = attempt.job();
  const notif::Payload& push = job.Payload;
  auto hub = hub_.lock();
  if (!hub || !hub->store) {
    ++queueFailed;
    return true;
  }
  auto& devices = *hub->store->devices();
  const auto& ctx = attempt.ctx();
  auto targets = devices.Targets(ctx, notif::kWeb, job.UID, push.TargetSession, "");
  if (!targets) {
    if (!ctx.done()) ++queueFailed;
    return true;
  }
  const bool call = push.Type == "call";
  for (const auto& target : *targets) {
    // The lease was lost or the service is closing: whatever is left is for a later claim.
    if (ctx.done()) return true;
    if (attempt.delivered().contains(target.Hash)) continue;
    if (call ? !target.Calls : !target.Messages) continue;
    auto message = webMessageTo(target, options_.allowed);
    if (!message) continue;

    notif::Payload shown = push;
    if (!target.Preview && push.Type == "message") shown.Body = std::string(kHiddenMessageBody);
    message->body = json::encodeRecord(shown);
    const int64_t now = clock_->unixSeconds();
    auto timing = webTiming(push, now);
    if (!timing) continue;
    message->ttl = timing->ttl;
    message->urgency = timing->urgency;

    auto still = policy(job.UID, push);
    if (!still) {
      ++queueFailed;
      return true;
    }
    if (!*still) {
      ++suppressed;
      return retry;
    }
    auto active = devices.TargetActive(ctx, target);
    if (!active) {
      if (!ctx.done()) ++queueFailed;
      retry = true;
      continue;
    }
    if (!*active) continue;

    auto status = webPush_->send(ctx, *message, now);
    if (!status) {
      ++failed;
      retry = true;
      continue;
    }
    if (*status >= 200 && *status <= 299) {
      ++sent;
      if (!markDelivered(attempt, target.Hash)) retry = true;
      continue;
    }
    ++failed;
    if (*status == 429 || *status >= 500) retry = true;
    if (*status == 404 || *status == 410) {
      ++expired;
      if (!devices.RetireTarget(ctx, target)) {
        ++queueFailed;
        retry = true;
      }
    }
  }
  return retry;
}

}  // namespace nolt::server
