#pragma once
// The push service: the one way in for notifications that must reach a user's devices while the
// apps are closed. Every accepted push is a row of outbox_events ("Push.v1", or "PushCall.v1" for
// calls) that three workers claim under a lease and deliver; a row is finished only when every
// device has it, or once it has expired.
//
// Lock order: mu_ may be taken inside a realtime transition (call pushes, state mutex released);
// no realtime lock is taken while it is held, and the policy, which takes the state mutex, is
// asked only outside it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/lockrank.h"
#include "base/sqlite.h"
#include "notifications/notifications.h"
#include "notifications/payload.h"
#include "notifications/registrations.h"
#include "server/lockranks.h"
#include "server/outbox.h"
#include "server/realtime.h"
#include "server/webpush.h"

namespace nolt::server {

class Hub;

inline constexpr std::string_view kPushKind = "Push.v1", kPushCallKind = "PushCall.v1";
inline constexpr int64_t kPushLeaseMillis = 120'000;
inline constexpr auto kPushLeaseRenewal = std::chrono::seconds(30);
inline constexpr auto kPushPollPeriod = std::chrono::milliseconds(250);
inline constexpr std::size_t kPushJobsCapacity = 256, kPushPriorityCapacity = 64;
inline constexpr int64_t kPushDefaultLifetimeSeconds = 3600;
inline constexpr int kPushWorkers = 3;  // the last one takes call pushes only

struct Config;

// Where Web Push requests may go and how they are sent.
struct PushOptions {
  notifications::EndpointAllowList allowed = notifications::EndpointAllowList::defaults();
  std::string vapidSubject = std::string(kDefaultVapidSubject);
  std::string caFile;
  std::vector<std::string> connectTo;
  static constexpr std::string_view kDefaultVapidSubject = "https://tamrel.app/";
};
// From the configuration; a subscriber address that is no https URL ending in "/" is refused.
base::Result<PushOptions> pushOptionsOf(const Config& config);
// The Web Push services subscriptions may point at, as configured.
notifications::EndpointAllowList endpointAllowList(const Config& config);

struct PushKeys {
  std::string publicKey;   // base64url, 87 characters
  std::string privateKey;  // base64url, 43 characters
};

// A push as a worker handles it.
struct PushJob {
  std::string EventID;  // the id of its outbox row
  std::string UID;      // the recipient
  notifications::Payload Payload;
};

// The payload column of a push row: the payload's device form, with the routing fields beside it.
// NotificationSound is not kept: it is chosen per device at delivery.
struct StoredPush {
  std::string UID;
  notifications::Payload Payload;
  std::string SenderID, TargetSession;
  int64_t MessageID = 0, InvitationCreated = 0;
  static constexpr auto jsonMembers() {
    namespace json = base::json;
    return std::tuple{json::member("UID", &StoredPush::UID),
                      json::member("Payload", &StoredPush::Payload),
                      json::member("SenderID", &StoredPush::SenderID),
                      json::member("TargetSession", &StoredPush::TargetSession),
                      json::member("MessageID", &StoredPush::MessageID),
                      json::member("InvitationCreated", &StoredPush::InvitationCreated)};
  }
};

base::Result<std::string> encodePush(const PushJob& job);
base::Result<PushJob> decodePush(const OutboxEvent& row);

// Pushes that fold into one waiting row share this key.
std::string coalescingKey(std::string_view uid, const notifications::Payload& p);

// One leased push row. `lease` is the lease_until the claim wrote; `deliveredValid` is false when
// the delivered column could not be read (the row is then finished as undecodable, never sent).
struct ClaimedPush {
  OutboxEvent row;
  int64_t lease = 0;
  bool deliveredValid = true;
};

// How long a push service keeps a browser message and how urgent it is: the time left, at most
// an hour, "normal"; for a ring the whole time left, "high". nullopt: no time left.
struct WebTiming {
  int64_t ttl = 0;
  std::string urgency;
};
inline constexpr int64_t kMaxWebTTLSeconds = 3600;
std::optional<WebTiming> webTiming(const notifications::Payload& push, int64_t nowSeconds);

// The index the claims read by, beside the versioned schema.
base::Result<void> ensurePushIndexes(base::sqlite::Db& db);

// Leases the next due push row (calls first, then the oldest), or the row `id` when given.
// nullopt when nothing is due.
base::Result<std::optional<ClaimedPush>> claimPush(base::sqlite::Db& db, int64_t nowMillis, std::string_view id,
                                                   bool callsOnly);

// One delivery attempt in progress: its job, the devices reached so far (saved with the row) and
// the lease it holds. `ctx` ends with the workers or once the lease turned out to be lost; the
// attempt checks it before each device.
class PushAttempt {
 public:
  PushAttempt(PushJob job, std::set<std::string> delivered, int64_t lease, std::stop_token workers);
  const base::Context& ctx() const { return ctx_; }
  const PushJob& job() const { return job_; }
  const std::set<std::string>& delivered() const { return delivered_; }
  bool lost() const { return lost_.load(); }

 private:
  friend class PushService;
  PushJob job_;
  std::set<std::string> delivered_;  // this attempt's task alone changes it
  std::mutex leaseMu_;               // a leaf: a renewal and a delivery record never cross
  int64_t lease_;                    // guarded by leaseMu_
  std::atomic<bool> lost_{false};
  std::stop_source stop_;
  std::stop_callback<std::function<void()>> linked_;
  base::Context ctx_;
};

class PushService {
 public:
  // Reads push-vapid.json of the data directory, creating it with a fresh key pair when missing.
  // The workers start with start(), once the hub is attached.
  static base::Result<std::unique_ptr<PushService>> create(const std::string& dataDir,
                                                           std::shared_ptr<base::sqlite::Db> db,
                                                           std::shared_ptr<base::Clock> clock,
                                                           PushOptions options = {});
  ~PushService();
  PushService(const PushService&) = delete;
  PushService& operator=(const PushService&) = delete;

  const PushKeys& keys() const { return keys_; }
  // The native providers come with their own configuration; none exists yet.
  bool apnsConfigured() const { return false; }
  bool fcmConfigured() const { return false; }

  // The hub whose state the policy reads; set once, before start().
  void attach(const std::shared_ptr<Hub>& hub) { hub_ = hub; }
  // Starts the three workers; without it (tests) rows are handed on only by work().
  void start();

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

  // The policy, then persistPush. True when the push was stored (or folded into a waiting row),
  // false when the policy vetoed it. Never with the realtime state mutex held.
  base::Result<bool> queuePush(const std::string& uid, notifications::Payload push);
  // Stores the push without asking the policy (the caller has) and hands it to a worker without
  // blocking. A call push without expiry or call id is refused as suppressed.
  base::Result<void> persistPush(const std::string& uid, notifications::Payload push);

  // One worker step: claims the row `id` (or any due row), then handles it to its end. False when
  // nothing was claimed.
  bool work(int worker, std::optional<std::string> id = std::nullopt);

  // Records one delivery in the attempt and its row; false when that could not be written (or the
  // lease was lost meanwhile): a reason to retry.
  bool markDelivered(PushAttempt& attempt, const std::string& key);
  // Extends the attempt's lease; the lease keeper calls it every 30 s. A row no longer leased to
  // the attempt stops the attempt. False on failure or loss.
  bool renewLease(PushAttempt& attempt);

  // The delivery attempt: the policy, then every device of the recipient not reached yet. True
  // when the row must be tried again.
  bool deliverAttempt(PushAttempt& attempt);
  // Tests of the queue replace the attempt; without one, deliverAttempt runs.
  using Attempt = std::function<bool(PushService&, PushAttempt&)>;
  void setAttempt(Attempt attempt);

  // Tests of producers that are not about storage: a set sink takes every push that would be
  // stored, and nothing reaches the table.
  using Sink = std::function<base::Result<void>(const std::string& uid, const notifications::Payload&)>;
  void setSink(Sink sink);

  // Jobs waiting in the two worker queues, for the metrics.
  std::size_t waitingJobs() const;
  std::size_t waitingPriority() const;

  std::atomic<uint64_t> dropped{0};  // offers that found their queue full
  std::atomic<uint64_t> suppressed{0};
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> failed{0};
  std::atomic<uint64_t> expired{0};
  std::atomic<uint64_t> stale{0};
  std::atomic<uint64_t> coalesced{0};
  std::atomic<uint64_t> queueFailed{0};
  std::atomic<uint64_t> retried{0};

 private:
  PushService() = default;
  void runWorker(int worker, std::stop_token stop);
  void processDurablePush(const ClaimedPush& claimed);
  // The browsers of the attempt's recipient; `retry` is what the other platforms answered.
  bool deliverWeb(PushAttempt& attempt, bool retry);
  // Writes the outcome, only while the row is still leased as `lease`; `delivered` nullopt keeps
  // the stored column.
  base::Result<void> finishPush(const OutboxEvent& row, int64_t lease, bool retry, std::string_view reason,
                                const std::optional<std::set<std::string>>& delivered);
  // Offers the id to its worker queue without blocking; false when the queue is full.
  bool offer(bool call, const std::string& id);
  bool stopping() const { return stop_.stop_requested(); }

  PushKeys keys_;
  PushOptions options_;
  std::unique_ptr<webpush::Sender> webPush_;
  std::shared_ptr<base::sqlite::Db> db_;
  std::shared_ptr<base::Clock> clock_;
  std::weak_ptr<Hub> hub_;  // the hub keeps this service, not the other way round

  base::RankedMutex mu_{LockRank::push};
  std::map<std::string, PushJob> pending_;  // by coalescing key; guarded by mu_

  mutable std::mutex queueMu_;  // a leaf, taken under mu_ for an offer
  std::condition_variable_any queueCv_;
  std::deque<std::string> jobs_, priority_;  // event ids; guarded by queueMu_

  std::mutex seamMu_;  // a leaf
  Attempt attempt_;    // guarded by seamMu_
  Sink sink_;          // guarded by seamMu_

  std::stop_source stop_;
  std::once_flag closeOnce_;
  std::vector<std::jthread> workers_;
};

}  // namespace nolt::server
