#pragma once
// The transactional outbox of domain events. Writers append rows to outbox_events inside their own
// transaction (events::Append); publication happens afterwards, at least once: the route that made
// the change drains its family at once with dispatchEvents, and the outbox task drains every family
// every 250 ms or when woken. A failed publication is retried with a growing delay, never dropped.
//
// Lock order: a family mutex is the outermost lock of the server. Publishers run while it is held
// and may take the realtime locks inside it; the database is never held across a publisher call.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/loop.h"
#include "base/sqlite.h"
#include "server/lockranks.h"

namespace nolt::server {

// One row as read for publishing.
struct OutboxEvent {
  std::string ID;
  std::string Kind;
  std::string Payload;              // the JSON text of the payload record
  int64_t Expires = 0;
  int64_t Attempts = 0;             // already counts the attempt under way
  std::set<std::string> Delivered;  // push rows' delivered targets; empty for domain events
};

using Publisher = std::function<base::Result<void>(const OutboxEvent&)>;

enum class EventFamily { message, group, social };

inline constexpr std::array<std::string_view, 3> kMessageEventKinds = {"MessageCreated.v1", "MessageChanged.v1",
                                                                        "ConversationRead.v1"};
inline constexpr std::array<std::string_view, 1> kGroupEventKinds = {"GroupChanged.v1"};
inline constexpr std::array<std::string_view, 1> kSocialEventKinds = {"SocialChanged.v1"};

inline constexpr int kOutboxBatch = 64;
inline constexpr auto kOutboxPeriod = std::chrono::milliseconds(250);
inline constexpr int64_t kOutboxRetentionMillis = 604'800'000;  // processed rows are kept 7 days

// The delay before the next attempt after a failed one: 2^min(attempts-1, 6) seconds.
int64_t outboxRetryDelayMillis(int64_t attempts);

// The stored form of a delivered set: a JSON object whose members are the keys, each mapped to
// true ({"key":true,...}). Reading also takes an array of keys; anything else reads as empty.
std::string encodeDelivered(const std::set<std::string>& keys);
std::set<std::string> decodeDelivered(std::string_view text);

// The selection of due rows for `kinds`, or of those among given ids (there also the rows leased
// to their writers, events::AppendClaimed). Parameters: now in Unix milliseconds, with `byIDs` the
// ids as a JSON array, then the kinds. Exposed so that tests can check its plan.
std::string dueEventsQuery(std::size_t kinds, bool byIDs);

// The outbox state the server holds as `messageEvents`.
class MessageOutbox {
 public:
  struct Family {
    std::string_view name;
    std::span<const std::string_view> kinds;
    base::RankedMutex mu{LockRank::outboxFamily};  // held for a whole pass: passes never overlap
    Publisher publisher;    // guarded by mu; none yet leaves the family's rows pending
    // Runs dueEventsQuery for the kinds: (now in Unix milliseconds, a JSON array of ids or empty).
    std::function<base::Result<base::sqlite::Rows>(int64_t now, std::string_view ids)> readDue;
    std::mutex requestsMu;               // a leaf
    std::vector<std::string> requested;  // ids that routes asked for, guarded by requestsMu
  };

  MessageOutbox(std::shared_ptr<base::sqlite::Db> db, std::shared_ptr<base::Clock> clock);
  ~MessageOutbox();  // stops the task
  MessageOutbox(const MessageOutbox&) = delete;
  MessageOutbox& operator=(const MessageOutbox&) = delete;

  // The family mutexes of the design: mu = family(message).mu, groupsMu = family(group).mu,
  // socialMu = family(social).mu.
  Family& family(EventFamily f);

  // Installs the publisher of a family; waits for a pass of that family under way. Until a family
  // has one, its rows stay pending (not counted as attempts): an event is never lost for want of
  // a publisher.
  void setPublisher(EventFamily f, Publisher publisher);

  // Publishes up to 64 due rows of the family (only the row `id` when given, also while it is
  // leased to its writer), oldest first. Checks ctx before each row. Errors are logged and only
  // leave rows pending for a later pass. The attempts of rows not claimed by their writer are
  // counted in one durable commit before the first is published; a pass that ends early takes the
  // count of the rows it did not start back and ends their lease. A route that asks for its id
  // while another pass runs is served by the next pass together with every id asked for meanwhile.
  void dispatchEvents(const base::Context& ctx, EventFamily f, std::string_view id = {});

  // Records the outcome of one attempt. Failed: pending again after the back-off. Not failed:
  // processed now (with a reason too, which push rows use to close a row for good). In both cases
  // lease_until 0, last_error = reason and delivered = the record's set. The outcome is written
  // even when ctx has ended, so that a finished publication is not repeated for that reason; it
  // rides with the next commit instead of waiting for one of its own.
  base::Result<void> finishOutbox(const base::Context& ctx, bool failed, std::string_view reason,
                                  const OutboxEvent& event);

  // The outbox task: a pass at once, then every 250 ms or when woken; each pass drains message,
  // group and social in that order. start() runs once; stop() cancels, and a pass under way ends
  // before its next row, then waits for the thread. wake() never blocks, and wakes before the next
  // pass coalesce into one.
  void start();
  void wake();
  void stop();

  // Deletes processed rows older than seven days before `now`; pending rows never. Gives the
  // number of rows deleted.
  base::Result<int64_t> prune(base::TimePoint now);

  // The task's loop, for tests (passes, waitIdle).
  const base::BackgroundLoop& loop() const { return loop_; }

 private:
  std::shared_ptr<base::sqlite::Db> db_;
  std::shared_ptr<base::Clock> clock_;
  Family message_, group_, social_;
  base::BackgroundLoop loop_;  // last: stopped first, before the families go
};

}  // namespace nolt::server
