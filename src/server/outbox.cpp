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

std::string dueEventsQuery(std::size_t kinds, bool byID) {
  // Equality on kind and processed and a range on next_attempt: a range scan of outbox_due per kind.
  std::string sql =
      "SELECT id, kind, payload, expires, attempts, delivered FROM outbox_events WHERE kind IN (";
  for (std::size_t i = 0; i < kinds; ++i) sql += i ? ",?" : "?";
  sql += ") AND processed=0 AND next_attempt<=?";
  if (byID) sql += " AND id=?";
  sql += " ORDER BY created, rowid LIMIT " + std::to_string(kOutboxBatch);
  return sql;
}

namespace {

template <std::size_t N>
void initFamily(MessageOutbox::Family& f, std::string_view name, const std::array<std::string_view, N>& kinds,
                base::sqlite::Db* db) {
  f.name = name;
  f.kinds = kinds;
  f.readDue = [db, &kinds, due = dueEventsQuery(N, false), dueByID = dueEventsQuery(N, true)](
                  int64_t now, std::string_view id) {
    return std::apply(
        [&](const auto&... kind) { return id.empty() ? db->query(due, kind..., now) : db->query(dueByID, kind..., now, id); },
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
  std::lock_guard lock(fam.mu);
  if (!fam.publisher || ctx.done()) return;

  auto rows = fam.readDue(clock_->unixMillis(), id);
  if (!rows) {
    base::logf("outbox: reading due {} events failed: {}", fam.name, rows.error().text());
    return;
  }

  for (const auto& row : *rows) {
    if (ctx.done()) return;
    OutboxEvent event{row.text(0), row.text(1), row.text(2), row.i64(3), row.i64(4), decodeDelivered(row.text(5))};
    // Counted before publishing: a crash after this point leaves the row due, so it is published again.
    if (auto counted = db_->exec("UPDATE outbox_events SET attempts=attempts+1 WHERE id=?", event.ID); !counted) {
      base::logf("outbox: counting attempt of {} failed: {}", event.ID, counted.error().text());
      return;
    }
    ++event.Attempts;

    auto published = fam.publisher(event);
    if (!published)
      base::logf("outbox: publishing {} {} (attempt {}) failed: {}", event.Kind, event.ID, event.Attempts,
                 published.error().text());
    auto finished =
        finishOutbox(ctx, !published, published ? std::string() : event.Kind + ":dispatch_failed", event);
    if (!finished) {
      base::logf("outbox: finishing {} failed: {}", event.ID, finished.error().text());
      return;
    }
  }
}

Result<void> MessageOutbox::finishOutbox(const base::Context&, bool failed, std::string_view reason,
                                         const OutboxEvent& event) {
  const int64_t now = clock_->unixMillis();
  const std::string delivered = encodeDelivered(event.Delivered);
  Result<base::sqlite::ExecResult> r;
  if (failed) {
    r = db_->exec(
        "UPDATE outbox_events SET processed=0, next_attempt=?, lease_until=0, last_error=?, delivered=? WHERE id=?",
        now + outboxRetryDelayMillis(event.Attempts), reason, delivered, event.ID);
  } else {
    // processed 0 means pending, so a clock at the epoch still marks the row as done.
    r = db_->exec(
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
  auto r = db_->exec("DELETE FROM outbox_events WHERE processed>0 AND processed<?",
                     base::Clock::toUnixMillis(now) - kOutboxRetentionMillis);
  if (!r) return base::fail(r.error());
  return r->changes;
}

}  // namespace nolt::server
