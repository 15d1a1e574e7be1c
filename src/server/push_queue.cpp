// The durable push queue: the stored form of a push, claims under a lease, the three workers and
// the handling of one claimed row to its end.
#include <algorithm>
#include <random>

#include "base/json.h"
#include "server/push.h"

namespace nolt::server {

namespace json = base::json;
using base::Result;

Result<std::string> encodePush(const PushJob& job) {
  StoredPush stored{job.UID,
                    job.Payload,
                    job.Payload.SenderID,
                    job.Payload.TargetSession,
                    job.Payload.MessageID,
                    job.Payload.InvitationCreated};
  return json::encodeRecord(stored);
}

Result<PushJob> decodePush(const OutboxEvent& row) {
  NOLT_ASSIGN_OR_RETURN(auto stored, json::decode<StoredPush>(row.Payload, json::Unknown::ignore));
  PushJob job{row.ID, std::move(stored.UID), std::move(stored.Payload)};
  job.Payload.SenderID = std::move(stored.SenderID);
  job.Payload.TargetSession = std::move(stored.TargetSession);
  job.Payload.MessageID = stored.MessageID;
  job.Payload.InvitationCreated = stored.InvitationCreated;
  job.Payload.EventID = row.ID;
  return job;
}

std::string coalescingKey(std::string_view uid, const notifications::Payload& p) {
  std::string key = std::string(uid) + "/" + p.Peer;
  if (!p.TargetSession.empty()) key += "/" + p.Type + "/" + p.TargetSession;
  if (p.Type == "friend-online" || p.Type == "group-created" || p.Type == "group-invitation") key += "/" + p.Type;
  return key;
}

namespace {

// The delivered column: an object of keys mapped to booleans, or null. Anything else is refused
// rather than read as empty, which would send again to every device already reached.
std::optional<std::set<std::string>> readDelivered(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::nullopt;
  std::set<std::string> keys;
  if (v->is_null()) return keys;
  if (!v->is_object()) return std::nullopt;
  for (const auto& kv : v->get_object()) {
    if (!kv.value().is_bool()) return std::nullopt;
    if (kv.value().get_bool()) keys.emplace(kv.key());
  }
  return keys;
}

}  // namespace

Result<void> ensurePushIndexes(base::sqlite::Db& db) {
  // The claims walk the waiting rows of one kind oldest first; processed rows, kept for days,
  // stay out of the index.
  return db.script("CREATE INDEX IF NOT EXISTS outbox_push_waiting ON outbox_events(kind,created) WHERE processed=0;");
}

Result<std::optional<ClaimedPush>> claimPush(base::sqlite::Db& db, int64_t nowMillis, std::string_view id,
                                             bool callsOnly) {
  static constexpr std::string_view kSelect =
      "SELECT id,kind,payload,expires,attempts,delivered FROM outbox_events WHERE processed=0 AND next_attempt<=? "
      "AND lease_until<=? ";
  Result<base::sqlite::Rows> rows;
  if (!id.empty()) {
    rows = db.query(std::string(kSelect) + (callsOnly ? "AND kind='PushCall.v1' AND id=?"
                                                      : "AND kind IN ('Push.v1','PushCall.v1') AND id=?"),
                    nowMillis, nowMillis, id);
  } else {
    // Calls first, then the rest: one walk of the waiting rows of the kind in age order, instead of
    // sorting every due row. The unary plus keeps the planner off outbox_due, whose range on
    // next_attempt would need that sort again.
    const std::string byAge =
        "SELECT id,kind,payload,expires,attempts,delivered FROM outbox_events WHERE processed=0 AND "
        "+next_attempt<=? AND +lease_until<=? AND kind=? ORDER BY created,rowid LIMIT 1";
    rows = db.query(byAge, nowMillis, nowMillis, kPushCallKind);
    if (rows && rows->empty() && !callsOnly) rows = db.query(byAge, nowMillis, nowMillis, kPushKind);
  }
  if (!rows) return base::fail(rows.error());
  if (rows->empty()) return std::nullopt;
  const auto& r = rows->front();
  ClaimedPush c;
  c.row = {r.text(0), r.text(1), r.text(2), r.i64(3), r.i64(4) + 1, {}};
  // An unreadable delivered map is leased all the same, so that the row is finished and does not
  // stay first in the order, failing every poll.
  auto delivered = readDelivered(r.isNull(5) ? "null" : r.text(5));
  c.deliveredValid = delivered.has_value();
  if (delivered) c.row.Delivered = std::move(*delivered);
  c.lease = nowMillis + kPushLeaseMillis;
  // The UPDATE repeats the selection's conditions, so read and lease act as one. It is not waited
  // for: a lease lost in a crash only lets the row be claimed again, as a lapsed one would.
  NOLT_ASSIGN_OR_RETURN(auto leased, db.execLazy("UPDATE outbox_events SET attempts=attempts+1,lease_until=? WHERE "
                                                 "id=? AND processed=0 AND next_attempt<=? AND lease_until<=?",
                                                 c.lease, c.row.ID, nowMillis, nowMillis));
  if (leased.changes != 1) return std::nullopt;
  return std::optional<ClaimedPush>(std::move(c));
}

PushAttempt::PushAttempt(PushJob job, std::set<std::string> delivered, int64_t lease, std::stop_token workers)
    : job_(std::move(job)),
      delivered_(std::move(delivered)),
      lease_(lease),
      linked_(std::move(workers), [this] { stop_.request_stop(); }),
      ctx_(stop_.get_token()) {}

PushService::~PushService() { close(); }

void PushService::start() {
  if (!workers_.empty() || stopping()) return;
  for (int w = 0; w < kPushWorkers; ++w) workers_.emplace_back([this, w] { runWorker(w, stop_.get_token()); });
}

void PushService::close() {
  std::call_once(closeOnce_, [this] {
    stop_.request_stop();
    queueCv_.notify_all();
    workers_.clear();  // joins
  });
}

bool PushService::offer(bool call, const std::string& id) {
  {
    std::lock_guard lock(queueMu_);
    auto& q = call ? priority_ : jobs_;
    if (q.size() >= (call ? kPushPriorityCapacity : kPushJobsCapacity)) return false;
    q.push_back(id);
  }
  queueCv_.notify_all();
  return true;
}

std::size_t PushService::waitingJobs() const {
  std::lock_guard lock(queueMu_);
  return jobs_.size();
}

std::size_t PushService::waitingPriority() const {
  std::lock_guard lock(queueMu_);
  return priority_.size();
}

void PushService::runWorker(int worker, std::stop_token stop) {
  const bool callsOnly = worker == kPushWorkers - 1;
  std::minstd_rand random(static_cast<unsigned>(worker) + 1);
  auto tick = std::chrono::steady_clock::now() + kPushPollPeriod;
  while (!stop.stop_requested()) {
    std::optional<std::string> id;
    {
      std::unique_lock lock(queueMu_);
      queueCv_.wait_until(lock, stop, tick, [&] { return !priority_.empty() || (!callsOnly && !jobs_.empty()); });
      if (stop.stop_requested()) return;
      // Whatever is ready, one of them at random: neither queue nor the poll starves.
      enum Source { poll, calls, others };
      Source ready[3];
      int n = 0;
      const auto now = std::chrono::steady_clock::now();
      if (now >= tick) ready[n++] = poll;
      if (!priority_.empty()) ready[n++] = calls;
      if (!callsOnly && !jobs_.empty()) ready[n++] = others;
      if (n == 0) continue;
      const Source chosen = ready[std::uniform_int_distribution<int>(0, n - 1)(random)];
      if (chosen == poll) {
        tick = std::max(tick + kPushPollPeriod, now);
      } else {
        auto& q = chosen == calls ? priority_ : jobs_;
        id = std::move(q.front());
        q.pop_front();
      }
    }
    work(worker, std::move(id));
  }
}

bool PushService::work(int worker, std::optional<std::string> id) {
  std::optional<ClaimedPush> claimed;
  {
    std::lock_guard lock(mu_);
    auto r = claimPush(*db_, clock_->unixMillis(), id.value_or(""), worker == kPushWorkers - 1);
    if (!r) {
      if (!stopping()) ++queueFailed;
      return false;
    }
    claimed = std::move(*r);
    if (!claimed) return false;
    // Later pushes of this key start a row of their own.
    if (auto job = decodePush(claimed->row)) {
      auto it = pending_.find(coalescingKey(job->UID, job->Payload));
      if (it != pending_.end() && it->second.EventID == claimed->row.ID) pending_.erase(it);
    }
  }
  processDurablePush(*claimed);
  return true;
}

void PushService::processDurablePush(const ClaimedPush& claimed) {
  const OutboxEvent& row = claimed.row;
  // Failures to finish these two are not counted: the row is taken again once its lease ran out.
  auto job = decodePush(row);
  if (!job || !claimed.deliveredValid) {
    (void)finishPush(row, claimed.lease, false, "invalid_push_payload", std::nullopt);
    return;
  }
  if (row.Expires <= clock_->unixSeconds()) {
    ++stale;
    (void)finishPush(row, claimed.lease, false, "expired", row.Delivered);
    return;
  }

  PushAttempt attempt(std::move(*job), row.Delivered, claimed.lease, stop_.get_token());
  bool retry;
  {
    std::jthread keeper([this, &attempt](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      while (!cv.wait_for(lock, stop, kPushLeaseRenewal, [] { return false; }) && !stop.stop_requested())
        if (!renewLease(attempt)) return;
    });
    Attempt scripted;
    {
      std::lock_guard seam(seamMu_);
      scripted = attempt_;
    }
    retry = scripted ? scripted(*this, attempt) : deliverAttempt(attempt);
  }  // the keeper has stopped

  // Another claim owns the row now: this attempt writes nothing more.
  if (attempt.lost()) return;
  if (retry) ++retried;
  std::lock_guard lease(attempt.leaseMu_);
  if (!finishPush(row, attempt.lease_, retry, retry ? "provider_or_storage_failure" : "", attempt.delivered_) &&
      !stopping())
    ++queueFailed;
}

Result<void> PushService::finishPush(const OutboxEvent& row, int64_t lease, bool retry, std::string_view reason,
                                     const std::optional<std::set<std::string>>& delivered) {
  const int64_t now = clock_->unixMillis();
  std::optional<std::string> column;
  if (delivered) column = encodeDelivered(*delivered);
  // Not waited for: the delivered map is already durable, so a lost outcome only repeats a claim.
  Result<base::sqlite::ExecResult> r;
  if (retry)
    r = db_->execLazy(
        "UPDATE outbox_events SET next_attempt=?,lease_until=0,last_error=?,delivered=COALESCE(?,delivered) "
        "WHERE id=? AND processed=0 AND lease_until=?",
        now + outboxRetryDelayMillis(row.Attempts), reason, column, row.ID, lease);
  else
    r = db_->execLazy(
        "UPDATE outbox_events SET processed=?,next_attempt=0,lease_until=0,last_error=?,"
        "delivered=COALESCE(?,delivered) WHERE id=? AND processed=0 AND lease_until=?",
        std::max<int64_t>(now, 1), reason, column, row.ID, lease);
  if (!r) return base::fail(r.error());
  return {};
}

bool PushService::markDelivered(PushAttempt& attempt, const std::string& key) {
  attempt.delivered_.insert(key);
  if (attempt.job_.EventID.empty()) return true;
  std::lock_guard lock(attempt.leaseMu_);
  auto r = db_->exec("UPDATE outbox_events SET delivered=? WHERE id=? AND processed=0 AND lease_until=?",
                     encodeDelivered(attempt.delivered_), attempt.job_.EventID, attempt.lease_);
  if (r && r->changes == 0) {
    attempt.lost_ = true;
    attempt.stop_.request_stop();
  }
  return r && r->changes == 1;
}

bool PushService::renewLease(PushAttempt& attempt) {
  std::lock_guard lock(attempt.leaseMu_);
  const int64_t lease = clock_->unixMillis() + kPushLeaseMillis;
  auto r = db_->exec("UPDATE outbox_events SET lease_until=? WHERE id=? AND processed=0 AND lease_until=?", lease,
                     attempt.job_.EventID, attempt.lease_);
  if (!r) {
    if (!attempt.ctx().done()) ++queueFailed;
    return false;
  }
  if (r->changes == 0) {
    attempt.lost_ = true;
    attempt.stop_.request_stop();
    return false;
  }
  attempt.lease_ = lease;
  return true;
}

}  // namespace nolt::server
