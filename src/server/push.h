#pragma once
// The push service as the rest of the server sees it: built with the data directory (it owns the
// Web Push key file), asked to queue pushes, and closed. Delivery comes with the push subsystem.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/lockrank.h"
#include "notifications/notifications.h"
#include "notifications/payload.h"
#include "server/lockranks.h"
#include "server/realtime.h"

namespace nolt::server {

class Hub;

struct PushKeys {
  std::string publicKey;   // base64url, 87 characters
  std::string privateKey;  // base64url, 43 characters
};

class PushService {
 public:
  // Reads push-vapid.json of the data directory, creating it with a fresh key pair when missing.
  static base::Result<std::unique_ptr<PushService>> create(const std::string& dataDir);

  const PushKeys& keys() const { return keys_; }

  // The hub whose state the policy reads; set once, before any push.
  void attach(const std::shared_ptr<Hub>& hub) { hub_ = hub; }

  // What the hub knows about the recipient for this push; the caller holds the state mutex.
  notifications::Activity activityLocked(const StateHeld& held, const std::string& uid,
                                         const notifications::Payload& push) const;
  // The whole notification policy for one recipient: false is a veto, an error a storage failure.
  // Takes the state mutex itself, so neither it nor this service's mutex may be held.
  base::Result<bool> policy(const std::string& uid, const notifications::Payload& push) const;

  // Whether the user has a live registration that can take a call push; a storage error is false.
  bool has(const std::string& uid) const;

  // Stops the workers and waits for them; safe to call more than once.
  void close();

  // Hands one push for one recipient over without blocking. The notification policy, the durable
  // queue and delivery come with the push subsystem; until then a push reaches only the sink that
  // tests install, and is otherwise dropped.
  base::Result<void> queuePush(const std::string& uid, const notifications::Payload& push);

  using Sink = std::function<base::Result<void>(const std::string& uid, const notifications::Payload&)>;
  void setSink(Sink sink);

  std::atomic<uint64_t> suppressed{0};
  std::atomic<uint64_t> queueFailed{0};

 private:
  PushKeys keys_;
  std::weak_ptr<Hub> hub_;  // the hub keeps this service, not the other way round
  base::RankedMutex mu_{LockRank::push};
  Sink sink_;  // guarded by mu_
};

}  // namespace nolt::server
