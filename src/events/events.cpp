/*
 * Creates events and inserts them as rows of outbox_events. Append and AppendClaimed share insert
 * and differ only in the attempt count and lease they pass. Nothing here commits: the transaction
 * is the caller's, which must return an error from these functions for its other writes to be
 * rolled back.
 */
#include "events/events.h"

#include "base/random.h"
#include "base/text.h"

namespace nolt::events {

base::Result<Event> New(std::string kind, base::json::value payload) {
  NOLT_ASSIGN_OR_RETURN(auto bytes, base::randomBytes(24));
  return Event{"event:" + base::hexEncode(bytes), std::move(kind), std::move(payload), 0};
}

namespace {

base::Result<void> insert(const base::Context& ctx, base::sqlite::Tx& tx, const Event& event, int64_t now,
                          int64_t attempts, int64_t leaseUntil) {
  if (ctx.done()) return base::failText("events: context ended before append");
  NOLT_RETURN_IF_ERROR(tx.exec(
      "INSERT INTO outbox_events(id, kind, payload, created, expires, attempts, lease_until) VALUES(?,?,?,?,?,?,?)",
      event.ID, event.Kind, base::json::encode(event.Payload), now, event.Expires, attempts, leaseUntil));
  return {};
}

}  // namespace

base::Result<void> Append(const base::Context& ctx, base::sqlite::Tx& tx, const Event& event,
                          const base::Clock& clock) {
  return insert(ctx, tx, event, clock.unixMillis(), 0, 0);
}

base::Result<void> AppendClaimed(const base::Context& ctx, base::sqlite::Tx& tx, const Event& event,
                                 const base::Clock& clock) {
  // One reading of the clock serves both columns, so the lease runs exactly kClaimMillis from
  // creation: created 5000 gives lease_until 6000.
  const int64_t now = clock.unixMillis();
  return insert(ctx, tx, event, now, 1, now + kClaimMillis);
}

}  // namespace nolt::events
