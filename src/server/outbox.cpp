#include "server/outbox.h"

#include <algorithm>
#include <tuple>

#include "base/json.h"
#include "base/log.h"

namespace nolt::server {

using base::Result;

int64_t outboxRetryDelayMillis(int64_t attempts) {
  const int64_t exponent = std::clamp<int64_t>(attempts - 1, 0, 6);
  return (int64_t{1} << exponent) * 1000;
}

std::string encodeDelivered(const std::set<std::string>& keys) {
  base::json::object o;
  for (const auto& k : keys) o[k] = true;
  return base::json::encode(o);
}

std::set<std::string> decodeDelivered(std::string_view text) {
  std::set<std::string> out;
  auto v = base::json::parse(text);
  if (!v) return out;
  if (v->is_object()) {
    for (const auto& kv : v->get_object())
      if (kv.value().is_bool() && kv.value().get_bool()) out.emplace(kv.key());
  } else if (v->is_array()) {
    for (const auto& item : v->get_array())
      if (item.is_string()) out.emplace(item.get_string());
  }
  return out;
}

std::string dueEventsQuery(std::size_t kinds, bool byIDs) {
  // By family: equality on kind and processed and a range on next_attempt, a range scan of
  // outbox_due per kind (lease_until is read from the index too). By ids: one primary-key look-up
  // per id, however many rows are due; a row leased to its writer is taken as well.
  const std::size_t first = byIDs ? 3 : 2;  // ?1 now, ?2 the ids
  std::string sql = "SELECT e.id, e.kind, e.payload, e.expires, e.attempts, e.delivered, e.lease_until FROM ";
  sql += byIDs ? "json_each(?2) AS j CROSS JOIN outbox_events AS e ON e.id=j.value" : "outbox_events AS e";
  sql += " WHERE e.kind IN (";
  for (std::size_t i = 0; i < kinds; ++i) {
    sql += i ? ",?" : "?";
    sql += std::to_string(first + i);
  }
  sql += byIDs ? ") AND e.processed=0 AND (e.lease_until>?1 OR e.next_attempt<=?1)"
               : ") AND e.processed=0 AND e.next_attempt<=?1 AND e.lease_until<=?1";
  sql += " ORDER BY e.created, e.rowid LIMIT " + std::to_string(kOutboxBatch);
  return sql;
}

namespace {

template <std::size_t N>
void initFamily(MessageOutbox::Family& f, std::string_view name, const std::array<std::string_view, N>& kinds,
                base::sqlite::Db* db) {
  f.name = name;
  f.kinds = kinds;
  f.readDue = [db, &kinds, due = dueEventsQuery(N, false), dueByIDs = dueEventsQuery(N, true)](
                  int64_t now, std::string_view ids) {
    return std::apply(
        [&](const auto&... kind) {
          return ids.empty() ? db->query(due, now, kind...) : db->query(dueByIDs, now, ids, kind...);
        },
        kinds);
  };
}

}  // namespace

MessageOutbox::MessageOutbox(std::shared_ptr<base::sqlite::Db> db, std::shared_ptr<base::Clock> clock)
    : db_(std::move(db)), clock_(std::move(clock)) {
  initFamily(message_, "message", kMessageEventKinds, db_.get());
  initFamily(group_, "group", kGroupEventKinds, db_.get());
  initFamily(social_, "social", kSocialEventKinds, db_.get());
}

MessageOutbox::~MessageOutbox() { stop(); }

MessageOutbox::Family& MessageOutbox::family(EventFamily f) {
  switch (f) {
    case EventFamily::message: return message_;
    case EventFamily::group: return group_;
    case EventFamily::social: return social_;
  }
  return message_;
}

void MessageOutbox::setPublisher(EventFamily f, Publisher publisher) {
  Family& fam = family(f);
  std::lock_guard lock(fam.mu);
  fam.publisher = std::move(publisher);
}

void MessageOutbox::dispatchEvents(const base::Context& ctx, EventFamily f, std::string_view id) {
  Family& fam = family(f);
  if (!id.empty()) {
    std::lock_guard lock(fam.requestsMu);
    fam.requested.emplace_back(id);
  }
  std::lock_guard lock(fam.mu);
  // Routes that asked while another pass ran are served together.
  base::json::array ids;
  if (!id.empty()) {
    std::lock_guard requests(fam.requestsMu);
    const std::size_t n = std::min<std::size_t>(fam.requested.size(), kOutboxBatch);
    for (std::size_t i = 0; i < n; ++i) ids.emplace_back(fam.requested[i]);
    fam.requested.erase(fam.requested.begin(), fam.requested.begin() + static_cast<std::ptrdiff_t>(n));
    if (ids.empty()) return;  // the pass before this one published it
  }
  if (!fam.publisher || ctx.done()) return;

  const int64_t now = clock_->unixMillis();
  auto rows = fam.readDue(now, ids.empty() ? std::string() : base::json::encode(ids));
  if (!rows) {
    base::logf("outbox: reading due {} events failed: {}", fam.name, rows.error().text());
    return;
  }

  std::vector<OutboxEvent> due;
  base::json::array uncounted;
  for (const auto& row : *rows) {
    // A row leased to its writer had its attempt counted with the write.
    const bool claimed = row.i64(6) > now;
    due.push_back({row.text(0), row.text(1), row.text(2), row.i64(3), row.i64(4) + (claimed ? 0 : 1),
                   decodeDelivered(row.text(5))});
    if (!claimed) uncounted.emplace_back(due.back().ID);
  }
  // Counted before publishing, all in one durable commit: a crash after this point leaves the rows
  // due, so they are published again.
  if (!uncounted.empty()) {
    if (auto counted = db_->exec(
            "UPDATE outbox_events SET attempts=attempts+1 WHERE id IN (SELECT value FROM json_each(?))",
            base::json::encode(uncounted));
        !counted) {
      base::logf("outbox: counting attempts of {} {} events failed: {}", uncounted.size(), fam.name,
                 counted.error().text());
      return;
    }
  }

  std::size_t next = 0;
  while (next < due.size() && !ctx.done()) {
    const OutboxEvent& event = due[next++];
    auto published = fam.publisher(event);
    if (!published)
      base::logf("outbox: publishing {} {} (attempt {}) failed: {}", event.Kind, event.ID, event.Attempts,
                 published.error().text());
    auto finished =
        finishOutbox(ctx, !published, published ? std::string() : event.Kind + ":dispatch_failed", event);
    if (!finished) {
      base::logf("outbox: finishing {} failed: {}", event.ID, finished.error().text());
      break;
    }
  }
  if (next == due.size()) return;
  // The pass ends early: the rows it did not start were not attempted, and a writer's lease ends
  // so that the task takes them at once.
  base::json::array unstarted;
  for (; next < due.size(); ++next) unstarted.emplace_back(due[next].ID);
  if (auto r = db_->execLazy(
          "UPDATE outbox_events SET attempts=attempts-1, lease_until=0 WHERE id IN (SELECT value FROM json_each(?))",
          base::json::encode(unstarted));
      !r)
    base::logf("outbox: uncounting {} {} events failed: {}", unstarted.size(), fam.name, r.error().text());
}

Result<void> MessageOutbox::finishOutbox(const base::Context&, bool failed, std::string_view reason,
                                         const OutboxEvent& event) {
  const int64_t now = clock_->unixMillis();
  const std::string delivered = encodeDelivered(event.Delivered);
  // Not waited for: an outcome lost in a crash only has the row published again.
  Result<base::sqlite::ExecResult> r;
  if (failed) {
    r = db_->execLazy(
        "UPDATE outbox_events SET processed=0, next_attempt=?, lease_until=0, last_error=?, delivered=? WHERE id=?",
        now + outboxRetryDelayMillis(event.Attempts), reason, delivered, event.ID);
  } else {
    // processed 0 means pending, so a clock at the epoch still marks the row as done.
    r = db_->execLazy(
        "UPDATE outbox_events SET processed=?, next_attempt=0, lease_until=0, last_error=?, delivered=? WHERE id=?",
        std::max<int64_t>(now, 1), reason, delivered, event.ID);
  }
  if (!r) return base::fail(r.error());
  return {};
}

void MessageOutbox::start() {
  loop_.start(kOutboxPeriod, [this](const base::Context& ctx) {
    dispatchEvents(ctx, EventFamily::message);
    dispatchEvents(ctx, EventFamily::group);
    dispatchEvents(ctx, EventFamily::social);
  });
}

void MessageOutbox::wake() { loop_.wake(); }

void MessageOutbox::stop() { loop_.stop(); }

Result<int64_t> MessageOutbox::prune(base::TimePoint now) {
  NOLT_ASSIGN_OR_RETURN(auto r, db_->execLazy("DELETE FROM outbox_events WHERE processed>0 AND processed<?",
                                              base::Clock::toUnixMillis(now) - kOutboxRetentionMillis));
  return r.changes;
}

}  // namespace nolt::server
