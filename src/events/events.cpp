#include "events/events.h"

#include "base/random.h"
#include "base/text.h"

namespace nolt::events {

base::Result<Event> New(std::string kind, base::json::value payload) {
  auto bytes = base::randomBytes(24);
  if (!bytes) return base::fail(bytes.error());
  return Event{"event:" + base::hexEncode(*bytes), std::move(kind), std::move(payload), 0};
}

base::Result<void> Append(const base::Context& ctx, base::sqlite::Tx& tx, const Event& event,
                          const base::Clock& clock) {
  if (ctx.done()) return base::failText("events: context ended before append");
  auto r = tx.exec("INSERT INTO outbox_events(id, kind, payload, created, expires) VALUES(?, ?, ?, ?, ?)",
                   event.ID, event.Kind, base::json::encode(event.Payload), clock.unixMillis(), event.Expires);
  if (!r) return base::fail(r.error());
  return {};
}

}  // namespace nolt::events
