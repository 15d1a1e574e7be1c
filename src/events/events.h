#pragma once
// Domain events written in the same transaction as the change they announce, as rows of
// outbox_events; the server's outbox publishes them afterwards, at least once.
#include <cstdint>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sqlite.h"

namespace nolt::events {

struct Event {
  std::string ID;
  std::string Kind;                 // a name followed by ".v1"
  base::json::value Payload;        // stored as its JSON text
  int64_t Expires = 0;              // 0 for domain events, which never expire
};

// An event with a fresh id: "event:" + 48 lowercase hexadecimal digits from the secure random
// source, whose failure is returned. Writers that need a deterministic id fill the record themselves.
base::Result<Event> New(std::string kind, base::json::value payload);

template <base::json::Record T>
base::Result<Event> New(std::string kind, const T& payload) {
  return New(std::move(kind), base::json::toValue(payload));
}

// Inserts the event inside the caller's transaction, created now in Unix milliseconds. A second
// event with the same id fails with sqlite::kConstraint; the writer returns it and so rolls back.
// An ended context fails too, so that an abandoned write does not commit half of its work.
base::Result<void> Append(const base::Context& ctx, base::sqlite::Tx& tx, const Event& event,
                          const base::Clock& clock);

// How long the writer of a claimed event has to publish it before the outbox task takes it over.
inline constexpr int64_t kClaimMillis = 1000;

// Append for a writer that publishes the event itself right after its commit (a message send
// drains its own creation): the row is stored with its first attempt counted and leased to the
// writer (lease_until = now + kClaimMillis), so that the count is durable with the change and the
// publication needs no commit of its own. The outbox task leaves the row alone until the lease has
// passed.
base::Result<void> AppendClaimed(const base::Context& ctx, base::sqlite::Tx& tx, const Event& event,
                                 const base::Clock& clock);

}  // namespace nolt::events
