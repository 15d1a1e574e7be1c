/*
 * Tests the outbox against a real SQLite file in a temporary directory and a clock that the tests
 * move by hand, so due times, leases and retention are checked to the millisecond. OutboxTest
 * opens the database, builds a MessageOutbox and installs a Recorder as the publisher of each
 * family. A test then appends rows, runs passes on its own thread or through the started task, and
 * compares what the recorders saw with what the rows hold afterwards. The OutboxLoop tests at the
 * end drive base::BackgroundLoop alone, in real time, for waking, ticking and stopping.
 */
#include "server/outbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <numeric>

#include "events/events.h"
#include "store/schema.h"
#include "testing/testing.h"

namespace nolt::server {
namespace {

using namespace std::chrono_literals;
using base::BackgroundLoop;
using base::Context;
using base::ManualClock;
using base::Result;
using base::sqlite::Db;
using base::sqlite::Tx;

// Real time, not the manual clock. A wait returns as soon as its condition holds, so a generous
// bound costs time only when a test fails.
constexpr auto kBound = 5s;

// A publisher that records what it is handed and answers with `reply` (success by default).
struct Recorder {
  // Taken by the publisher for seen and reply, since a pass may run on the task's thread while the
  // test waits here.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<OutboxEvent> seen;
  // Read anew for each event, so a test can change it between passes.
  std::function<Result<void>(const OutboxEvent&)> reply;

  // The lambda keeps a plain pointer to this Recorder, which therefore has to outlive the outbox
  // that holds the publisher.
  Publisher publisher() {
    return [this](const OutboxEvent& e) -> Result<void> {
      std::function<Result<void>(const OutboxEvent&)> r;
      {
        std::lock_guard lk(mu);
        seen.push_back(e);
        // Copied under the lock but called after it is released, so a reply may block or use the
        // recorder without a deadlock.
        r = reply;
      }
      cv.notify_all();
      return r ? r(e) : Result<void>();
    };
  }
  // Counts events recorded before the call too: the predicate is checked under mu, so one that
  // arrives before the wait begins is not missed. Gives false once kBound has passed.
  bool waitFor(std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kBound, [&] { return seen.size() >= n; });
  }
  std::size_t count() {
    std::lock_guard lk(mu);
    return seen.size();
  }
  // A copy in order of publication, duplicates included, so a row published twice shows up as a
  // mismatch.
  std::vector<std::string> ids() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& e : seen) out.push_back(e.ID);
    return out;
  }
  // Lets the next comparison start from an empty list; reply stays as it is.
  void clear() {
    std::lock_guard lk(mu);
    seen.clear();
  }
};

// The columns in which a pass leaves its traces, read back for comparison. Times are Unix
// milliseconds; processed 0 means pending and leaseUntil 0 means no lease.
struct RowState {
  int64_t attempts, nextAttempt, leaseUntil, processed;
  std::string lastError, delivered;
};

class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  // Members are destroyed in reverse order, so without this reset the recorders would go before
  // the outbox whose thread may still be using them.
  void TearDown() override { outbox.reset(); }  // the task calls the recorders

  // Also serves as a restart: the same file is opened again, so earlier rows are still there,
  // while the outbox is new and its task not started.
  void open() {
    auto opened = store::openMigrated((dir / "nolt.db").string(), *clock);
    ASSERT_TRUE(opened) << opened.error().text();
    db = *opened;
    outbox = std::make_unique<MessageOutbox>(db, clock);
    outbox->setPublisher(EventFamily::message, messages.publisher());
    outbox->setPublisher(EventFamily::group, groups.publisher());
    outbox->setPublisher(EventFamily::social, social.publisher());
  }

  // Writes one event as a writer would; an empty id takes a fresh one.
  std::string append(const std::string& kind, std::string id = {}) {
    // The number rises with each event of a test, so the first payload is {"n":1}, the second
    // {"n":2}.
    auto e = events::New(kind, base::json::object{{"n", ++written}});
    EXPECT_TRUE(e);
    if (!id.empty()) e->ID = id;
    auto r = db->transaction([&](Tx& tx) { return events::Append(Context::background(), tx, *e, *clock); });
    EXPECT_TRUE(r) << r.error().text();
    return e->ID;
  }

  // Writes an event claimed by its writer, as a message send does.
  std::string appendClaimed(const std::string& kind, const std::string& id) {
    events::Event e{id, kind, base::json::object{{"n", ++written}}, 0};
    auto r = db->transaction([&](Tx& tx) { return events::AppendClaimed(Context::background(), tx, e, *clock); });
    EXPECT_TRUE(r) << r.error().text();
    return id;
  }

  // A missing row fails the test and reads as zeros and empty strings, so the caller can go on
  // without touching a failed result.
  RowState state(const std::string& id) {
    auto r = db->queryRow(
        "SELECT attempts, next_attempt, lease_until, processed, last_error, delivered FROM outbox_events WHERE id=?",
        id);
    EXPECT_TRUE(r) << id;
    if (!r) return {};
    return {r->i64(0), r->i64(1), r->i64(2), r->i64(3), r->text(4), r->text(5)};
  }

  // The pass runs on the calling thread and is over on return, so rows and recorders can be
  // checked right after it.
  void dispatch(EventFamily f, std::string_view id = {}) { outbox->dispatchEvents(Context::background(), f, id); }

  // Shows that a thread has filed its id although it is still blocked on the family mutex; that
  // works because the list has a lock of its own.
  std::size_t requested(EventFamily f) {
    auto& fam = outbox->family(f);
    std::lock_guard lock(fam.requestsMu);
    return fam.requested.size();
  }

  // Polls for state that has no condition variable to wait on. The check after the loop catches a
  // condition that came true during the last sleep.
  static bool waitUntil(const std::function<bool()>& done) {
    for (auto until = std::chrono::steady_clock::now() + kBound; std::chrono::steady_clock::now() < until;) {
      if (done()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return done();
  }

  int64_t now() const { return clock->unixMillis(); }

  // Declared before db and outbox, so it is destroyed after both have let go of the file in it.
  testing::TempDir dir;
  // Shared by the store, the writers and the outbox, so the times stamped on a row and the time a
  // pass compares them with come from one source.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<Db> db;
  std::unique_ptr<MessageOutbox> outbox;
  // Kept across open(), so a test can also tell that nothing was published before a restart.
  Recorder messages, groups, social;
  int written = 0;
};

TEST_F(OutboxTest, TaskPublishesWhatNoRouteDrained) {
  outbox->start();
  ASSERT_TRUE(outbox->loop().waitIdle(kBound));  // the first pass found nothing
  const auto m = append("MessageChanged.v1");
  const auto g = append("GroupChanged.v1");
  const auto s = append("SocialChanged.v1");

  // No wake: the tick alone brings each family's row out.
  ASSERT_TRUE(messages.waitFor(1));
  ASSERT_TRUE(groups.waitFor(1));
  ASSERT_TRUE(social.waitFor(1));
  EXPECT_EQ(messages.ids(), std::vector<std::string>{m});
  EXPECT_EQ(groups.ids(), std::vector<std::string>{g});
  EXPECT_EQ(social.ids(), std::vector<std::string>{s});
  // waitFor only shows that the publisher was entered; the outcome is written after it returns.
  // stop() waits for the thread, so the rows are final when they are read below.
  outbox->stop();
  for (const auto& id : {m, g, s}) EXPECT_EQ(state(id).processed, now()) << id;
  outbox->stop();  // idempotent
}

TEST_F(OutboxTest, TaskPublishesRowsWrittenBeforeARestart) {
  const auto m = append("MessageCreated.v1", "message-created:m1");
  const auto s = append("SocialChanged.v1");
  outbox.reset();  // never started: nothing was published
  // Closed explicitly, so that open() has to find the rows in the file and not in a connection
  // still open.
  db->close();
  db.reset();
  ASSERT_EQ(messages.count() + social.count(), 0u);

  open();
  outbox->start();
  ASSERT_TRUE(messages.waitFor(1));
  ASSERT_TRUE(social.waitFor(1));
  EXPECT_EQ(messages.ids(), std::vector<std::string>{m});
  EXPECT_EQ(social.ids(), std::vector<std::string>{s});
}

// Each round lets one attempt fail, then tries again 1 ms too early and expects no publication.
// The ninth attempt succeeds.
TEST_F(OutboxTest, FailingPublisherBacksOffAndNeverGivesUp) {
  messages.reply = [](const OutboxEvent&) { return base::failText("socket gone"); };
  const auto id = append("ConversationRead.v1");
  // Seconds after attempts 1 to 8: attempt 4 waits 2^(4-1) = 8, attempt 7 waits 2^6 = 64, and
  // attempt 8 stays at 64 because the exponent is capped at 6.
  const int64_t delays[] = {1, 2, 4, 8, 16, 32, 64, 64};
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i + 1);
    dispatch(EventFamily::message);
    ASSERT_EQ(messages.count(), std::size_t(i + 1));
    // The pass ran on this thread and no task is started, so seen can be read without its lock.
    EXPECT_EQ(messages.seen.back().Attempts, i + 1);
    const auto row = state(id);
    EXPECT_EQ(row.attempts, i + 1);
    EXPECT_EQ(row.processed, 0);
    EXPECT_EQ(row.nextAttempt, now() + delays[i] * 1000);
    EXPECT_EQ(row.lastError, "ConversationRead.v1:dispatch_failed");

    // This step and the 1 ms at the end of the round add up to the delay exactly, so the next
    // round runs at next_attempt itself and proves that the row is due at that very millisecond.
    clock->advance(std::chrono::seconds(delays[i]) - 1ms);
    dispatch(EventFamily::message);
    EXPECT_EQ(messages.count(), std::size_t(i + 1)) << "published before its delay";
    clock->advance(1ms);
  }

  messages.reply = nullptr;
  dispatch(EventFamily::message);
  const auto row = state(id);
  // Success clears the error and the next attempt but keeps the count: eight failures and this
  // one.
  EXPECT_EQ(row.attempts, 9);
  EXPECT_EQ(row.processed, now());
  EXPECT_EQ(row.nextAttempt, 0);
  EXPECT_EQ(row.lastError, "");
}

TEST_F(OutboxTest, PassTakesAtMost64OldestFirst) {
  // Descending creation times, two rows per millisecond: order is created, then insertion.
  const auto base = clock->now();
  std::vector<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    // Integer division pairs the rows: i = 0 and 1 get 49 ms, i = 2 and 3 get 48 ms, and i = 98
    // and 99 get 0 ms.
    clock->set(base + std::chrono::milliseconds((99 - i) / 2));
    // The kinds rotate, so the order has to hold across the whole family and not just within one
    // kind.
    ids.push_back(append(std::string(kMessageEventKinds[i % 3])));
  }
  std::vector<int> order(100);
  std::iota(order.begin(), order.end(), 0);
  // A stable sort keeps insertion order within a millisecond, so the expected order begins 98, 99,
  // 96, 97.
  std::stable_sort(order.begin(), order.end(), [](int a, int b) { return (99 - a) / 2 < (99 - b) / 2; });
  std::vector<std::string> expected;
  for (int i : order) expected.push_back(ids[i]);
  // Later than the newest creation time, base + 49 ms, so no row is held back for lying in the
  // future.
  clock->set(base + 1s);

  dispatch(EventFamily::message);
  EXPECT_EQ(messages.ids(), std::vector<std::string>(expected.begin(), expected.begin() + 64));
  messages.clear();
  // The first 64 are processed by now, so this pass gets the remaining 36 and the one after it
  // nothing.
  dispatch(EventFamily::message);
  EXPECT_EQ(messages.ids(), std::vector<std::string>(expected.begin() + 64, expected.end()));
  messages.clear();
  dispatch(EventFamily::message);
  EXPECT_EQ(messages.count(), 0u);
}

TEST_F(OutboxTest, PassSelectsOnlyDueRowsOfItsFamily) {
  const auto created = append("MessageCreated.v1");
  const auto changed = append("MessageChanged.v1");
  const auto read = append("ConversationRead.v1");
  const auto group = append("GroupChanged.v1");
  const auto push = append("Push.v1");
  const auto done = append("MessageCreated.v1");
  const auto later = append("MessageCreated.v1");
  ASSERT_TRUE(db->exec("UPDATE outbox_events SET processed=5 WHERE id=?", done));
  // One millisecond ahead is the nearest time that is not yet due.
  ASSERT_TRUE(db->exec("UPDATE outbox_events SET next_attempt=? WHERE id=?", now() + 1, later));

  // A drain by id publishes that row only, and only from its own family.
  dispatch(EventFamily::message, changed);
  EXPECT_EQ(messages.ids(), std::vector<std::string>{changed});
  // The id belongs to the group family, so asking two other families for it must publish nothing;
  // the count of 1 below is still the row drained just before.
  dispatch(EventFamily::message, group);
  dispatch(EventFamily::social, group);
  EXPECT_EQ(messages.count() + social.count(), 1u);

  dispatch(EventFamily::message);
  // The recorder was not cleared: the first id comes from the drain by id, the other two from this
  // pass in order of insertion.
  EXPECT_EQ(messages.ids(), (std::vector<std::string>{changed, created, read}));
  dispatch(EventFamily::group);
  EXPECT_EQ(groups.ids(), std::vector<std::string>{group});
  // Push.v1 is in none of the three families' kinds, so no pass may count an attempt on it.
  EXPECT_EQ(state(push).attempts, 0);
  EXPECT_EQ(state(done).attempts, 0);
  EXPECT_EQ(state(later).attempts, 0);
}

TEST_F(OutboxTest, QueriesUseTheirIndexes) {
  // Column 3 of EXPLAIN QUERY PLAN holds the description of a step. The arguments must match the
  // statement's parameters in number and order.
  auto plan = [&](const std::string& sql, auto... args) {
    std::string out;
    const auto rows = db->query("EXPLAIN QUERY PLAN " + sql, args...).value();
    for (const auto& r : rows) out += r.text(3) + "\n";
    return out;
  };
  const auto family = plan(dueEventsQuery(3, false), now(), "MessageCreated.v1", "MessageChanged.v1",
                           "ConversationRead.v1");
  // The terms in brackets matter as much as the index name: they show that kind, processed and
  // next_attempt all narrow the search instead of filtering rows afterwards.
  EXPECT_NE(family.find("USING INDEX outbox_due (kind=? AND processed=? AND next_attempt<?)"), std::string::npos)
      << family;
  // By ids the primary key finds each row, however many others are due.
  const auto byID = plan(dueEventsQuery(1, true), now(), R"(["event:x","event:y"])", "GroupChanged.v1");
  EXPECT_NE(byID.find("SEARCH e USING INDEX sqlite_autoindex_outbox_events_1 (id=?)"), std::string::npos) << byID;
  // Rules out a walk over the whole table; a scan of the id list itself would be no fault.
  EXPECT_EQ(byID.find("SCAN e"), std::string::npos) << byID;
  // The lower bound keeps pending rows, whose processed is 0, out of the index range as well as
  // out of the result.
  const auto prune = plan("DELETE FROM outbox_events WHERE processed>0 AND processed<?", now());
  EXPECT_NE(prune.find("USING INDEX outbox_expiry (processed>? AND processed<?)"), std::string::npos) << prune;
}

TEST_F(OutboxTest, CancelledContextStopsBeforeTheNextRowAndLosesNothing) {
  const auto first = append("MessageCreated.v1");
  // Separate creation times make it certain which row comes first.
  clock->advance(1ms);
  const auto second = append("MessageCreated.v1");
  std::stop_source request;
  // The reply reports success although the request ends during it, so the outcome has to be
  // recorded under a context that is already over.
  messages.reply = [&](const OutboxEvent&) {
    request.request_stop();  // the client went away while its route drained
    return Result<void>();
  };
  outbox->dispatchEvents(Context(request.get_token()), EventFamily::message);
  EXPECT_EQ(messages.ids(), std::vector<std::string>{first});
  EXPECT_EQ(state(first).processed, now());
  // Both rows were counted before the first was published; 0 here shows that the count of the row
  // never started was taken back.
  EXPECT_EQ(state(second).attempts, 0);
  EXPECT_EQ(state(second).processed, 0);

  messages.reply = nullptr;
  dispatch(EventFamily::message);
  EXPECT_EQ(messages.ids(), (std::vector<std::string>{first, second}));
}

TEST_F(OutboxTest, AClaimedRowIsPublishedByItsWriterWithoutASecondCount) {
  const auto mine = appendClaimed("MessageCreated.v1", "message-created:1");
  EXPECT_EQ(state(mine).attempts, 1);  // counted with the write
  // The task leaves it to its writer while the lease lasts.
  dispatch(EventFamily::message);
  EXPECT_EQ(messages.count(), 0u);

  // Read before the drain, to show that publishing a claimed row needs no commit of its own,
  // neither for the count nor for the outcome.
  const uint64_t commits = db->commits();
  dispatch(EventFamily::message, mine);
  ASSERT_EQ(messages.ids(), std::vector<std::string>{mine});
  EXPECT_EQ(messages.seen[0].Attempts, 1);
  EXPECT_EQ(state(mine).attempts, 1);
  EXPECT_EQ(state(mine).processed, now());
  EXPECT_EQ(state(mine).leaseUntil, 0);
  EXPECT_EQ(db->commits(), commits);  // the processed mark waits for company

  // A writer that never drains: the task takes the row once the lease has passed, counting anew.
  messages.clear();
  const auto lost = appendClaimed("MessageCreated.v1", "message-created:2");
  // One millisecond short of the end of the lease the row still belongs to its writer; at
  // kClaimMillis exactly the task may have it.
  clock->advance(std::chrono::milliseconds(events::kClaimMillis - 1));
  dispatch(EventFamily::message);
  EXPECT_EQ(messages.count(), 0u);
  clock->advance(1ms);
  dispatch(EventFamily::message);
  ASSERT_EQ(messages.ids(), std::vector<std::string>{lost});
  // The writer's claim counted 1 though it never published, and the task's own attempt makes it 2.
  EXPECT_EQ(state(lost).attempts, 2);

  // A drain that ends before a claimed row gives the claim back: the task takes it at once.
  messages.clear();
  const auto first = appendClaimed("MessageCreated.v1", "message-created:3");
  // Orders the two rows, so whichever thread runs the pass publishes first before second.
  clock->advance(1ms);
  const auto second = appendClaimed("MessageCreated.v1", "message-created:4");
  {
    // Both writers ask while a pass runs; the next pass serves them together.
    std::unique_lock hold(outbox->family(EventFamily::message).mu);
    std::jthread a([&] { dispatch(EventFamily::message, first); });
    // The second thread starts only after the first has filed its id, so the counts of 1 and 2 are
    // reached in turn.
    ASSERT_TRUE(waitUntil([&] { return requested(EventFamily::message) == 1; }));
    std::stop_source request;
    // Replaced while the mutex is held, so no pass can be reading it.
    messages.reply = [&](const OutboxEvent&) {
      request.request_stop();
      return Result<void>();
    };
    std::jthread b([&] { outbox->dispatchEvents(Context(request.get_token()), EventFamily::message, second); });
    ASSERT_TRUE(waitUntil([&] { return requested(EventFamily::message) == 2; }));
    // One of the threads now takes both ids. Both are joined at the closing brace, before reply
    // changes again and the last pass runs.
    hold.unlock();
  }
  // Whichever thread ran the pass, its context either ended after the first row or never did.
  messages.reply = nullptr;
  dispatch(EventFamily::message);
  EXPECT_EQ(messages.ids(), (std::vector<std::string>{first, second}));
  EXPECT_EQ(state(first).attempts, 1);
  // Still 1 on either path: published within the claim, or given back, which makes it 0, and
  // counted again by the last pass.
  EXPECT_EQ(state(second).attempts, 1);
}

TEST_F(OutboxTest, FamilyWithoutPublisherKeepsItsRows) {
  // Replaces the fixture's outbox, which has its publishers installed, with one that has none.
  outbox = std::make_unique<MessageOutbox>(db, clock);
  const auto id = append("GroupChanged.v1");
  dispatch(EventFamily::group);
  EXPECT_EQ(state(id).attempts, 0);
  outbox->setPublisher(EventFamily::group, groups.publisher());
  dispatch(EventFamily::group);
  EXPECT_EQ(groups.ids(), std::vector<std::string>{id});
}

TEST_F(OutboxTest, PublisherSeesTheCountedAttemptAndAFreeDatabase) {
  const auto id = append("SocialChanged.v1");
  ASSERT_TRUE(db->exec("UPDATE outbox_events SET delivered='{\"device:1\":true}' WHERE id=?", id));
  // Starts as a failure, so the test cannot pass if the publisher is never called.
  Result<base::sqlite::Row> during = base::failText("not called");
  social.reply = [&](const OutboxEvent& e) {
    // Reads through the same Db from inside the publisher and sees what is stored at that moment:
    // the attempt counted, the row not yet processed.
    during = db->queryRow("SELECT attempts, processed FROM outbox_events WHERE id=?", e.ID);
    return Result<void>();
  };
  dispatch(EventFamily::social);
  ASSERT_TRUE(during) << during.error().text();  // the database was not held across the call
  EXPECT_EQ(during->i64(0), 1);
  EXPECT_EQ(during->i64(1), 0);
  ASSERT_EQ(social.count(), 1u);
  EXPECT_EQ(social.seen[0].Attempts, 1);
  EXPECT_EQ(social.seen[0].Payload, R"({"n":1})");
  EXPECT_EQ(social.seen[0].Delivered, std::set<std::string>{"device:1"});
  // The pass changed nothing in the set, so finishing the row writes back what was read.
  EXPECT_EQ(state(id).delivered, R"({"device:1":true})");
}

TEST_F(OutboxTest, FinishRecordsEitherOutcome) {
  const auto id = append("Push.v1", "push:1");
  ASSERT_TRUE(db->exec("UPDATE outbox_events SET lease_until=99, attempts=3 WHERE id=?", id));
  // The keys are given out of order on purpose; std::set sorts them, so the stored text lists
  // device:a first.
  OutboxEvent e{id, "Push.v1", "{}", 0, 3, {"device:b", "device:a"}};

  // Closed for good with a reason: processed, not retried.
  ASSERT_TRUE(outbox->finishOutbox(Context::background(), false, "push:expired", e));
  auto row = state(id);
  EXPECT_EQ(row.processed, now());
  EXPECT_EQ(row.nextAttempt, 0);
  EXPECT_EQ(row.leaseUntil, 0);
  EXPECT_EQ(row.lastError, "push:expired");
  EXPECT_EQ(row.delivered, R"({"device:a":true,"device:b":true})");

  // The first outcome cleared the lease, so it is set again to show that a failed outcome clears
  // it too.
  ASSERT_TRUE(db->exec("UPDATE outbox_events SET lease_until=99 WHERE id=?", id));
  ASSERT_TRUE(outbox->finishOutbox(Context::background(), true, "push:retry", e));
  row = state(id);
  EXPECT_EQ(row.processed, 0);
  // Attempts is 3 in the record, so the delay is 2^(3-1) = 4 seconds.
  EXPECT_EQ(row.nextAttempt, now() + 4000);
  EXPECT_EQ(row.leaseUntil, 0);
  EXPECT_EQ(row.lastError, "push:retry");

  // 0 attempts count like 1, and 1000 shows that the cap holds far beyond the seventh attempt.
  struct Case {
    int64_t attempts, millis;
  } delays[] = {{0, 1000}, {1, 1000}, {2, 2000}, {7, 64000}, {1000, 64000}};
  for (const auto& c : delays) EXPECT_EQ(outboxRetryDelayMillis(c.attempts), c.millis) << c.attempts;

  // A member mapped to false is not a delivered key. Text that is no JSON and JSON of another
  // type, such as 7, both read as empty.
  struct Stored {
    const char* text;
    std::set<std::string> keys;
  } stored[] = {{"{}", {}},
                {R"({"a":true,"b":false})", {"a"}},
                {R"(["a","b"])", {"a", "b"}},
                {"not json", {}},
                {"7", {}}};
  for (const auto& s : stored) EXPECT_EQ(decodeDelivered(s.text), s.keys) << s.text;
  EXPECT_EQ(encodeDelivered({}), "{}");
}

TEST_F(OutboxTest, PruneDeletesOnlyOldProcessedRows) {
  constexpr int64_t day = 86'400'000;
  struct Case {
    const char* id;
    int64_t processed;  // relative to now; 0 = pending
    bool kept;
  } cases[] = {
      {"processed-8d", -8 * day, false},
      {"processed-7d-1ms", -7 * day - 1, false},
      {"processed-7d", -7 * day, true},
      {"processed-6d", -6 * day, true},
      {"pending-8d", 0, true},
  };
  const auto start = clock->now();
  // Going back in time makes the pending row as old as the others, so only its state can save it.
  clock->advance(-std::chrono::days(8));  // every row was written eight days ago
  for (const auto& c : cases) append("MessageCreated.v1", c.id);
  clock->set(start);
  for (const auto& c : cases) {
    // A 0 leaves the row as it was written, which is the pending case.
    if (c.processed) {
      ASSERT_TRUE(db->exec("UPDATE outbox_events SET processed=? WHERE id=?", now() + c.processed, c.id));
    }
  }

  auto deleted = outbox->prune(clock->now());
  ASSERT_TRUE(deleted) << deleted.error().text();
  // The cutoff is strict: a row processed exactly seven days ago stays, one a millisecond older
  // goes.
  EXPECT_EQ(*deleted, 2);
  for (const auto& c : cases) {
    auto r = db->query("SELECT 1 FROM outbox_events WHERE id=?", c.id);
    ASSERT_TRUE(r);
    EXPECT_EQ(!r->empty(), c.kept) << c.id;
  }
}

// The loop type under the outbox task and every other background task.
TEST(OutboxLoop, WakesBeforeAPassCoalesceIntoOne) {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool release = false;
  BackgroundLoop loop;
  loop.start(std::chrono::hours(1), [&](const Context&) {  // no ticks during the test
    std::unique_lock lk(mu);
    ++entered;
    cv.notify_all();
    // Only the first pass waits; later ones find entered above 1 and return at once.
    if (entered == 1) cv.wait(lk, [&] { return release; });
  });
  {
    std::unique_lock lk(mu);
    // The first pass must be inside its body before the wakes; otherwise they might be used up by
    // that same pass.
    ASSERT_TRUE(cv.wait_for(lk, kBound, [&] { return entered == 1; }));
  }
  loop.wake();
  loop.wake();
  {
    std::lock_guard lk(mu);
    // Set under the mutex, so the waiting pass cannot miss the change between checking its
    // predicate and going to sleep.
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(loop.waitIdle(kBound));
  // The first pass plus a single one for both wakes.
  EXPECT_EQ(loop.passes(), 2u);

  // A wake of an idle loop starts a pass again, so coalescing has not used up later wakes.
  loop.wake();
  ASSERT_TRUE(loop.waitIdle(kBound));
  EXPECT_EQ(loop.passes(), 3u);
  loop.stop();
}

TEST(OutboxLoop, TicksUntilStopped) {
  std::atomic<int> passes{0};
  BackgroundLoop loop;
  loop.start(1ms, [&](const Context&) { ++passes; });
  for (auto until = std::chrono::steady_clock::now() + kBound; passes < 5;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::yield();
  }
  // stop() waits for the thread, so the body's counter no longer moves and has to equal the loop's
  // own count.
  loop.stop();
  const int after = passes;
  EXPECT_EQ(loop.passes(), uint64_t(after));
}

TEST(OutboxLoop, StopEndsThePassContextAndJoins) {
  std::mutex mu;
  // The _any variant is needed because only its wait accepts a stop token.
  std::condition_variable_any cv;
  bool entered = false, sawEnd = false;
  BackgroundLoop loop;
  loop.start(std::chrono::hours(1), [&](const Context& ctx) {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, ctx.token(), [] { return false; });  // a long pass that only the stop ends
    sawEnd = ctx.done();
  });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, kBound, [&] { return entered; }));
  }
  loop.stop();
  // Read without the lock, since the loop's thread has ended by now.
  EXPECT_TRUE(sawEnd);
  EXPECT_EQ(loop.passes(), 1u);
  loop.stop();
  // Stopping is final: a later start runs no pass, a wake does nothing, and waitIdle still returns
  // instead of waiting for a pass that never comes.
  loop.start(1ms, [&](const Context&) { ADD_FAILURE() << "a stopped loop started again"; });
  loop.wake();
  EXPECT_TRUE(loop.waitIdle(kBound));
}

TEST(OutboxLoop, StopFromInsideAPassDoesNotWaitForItself) {
  BackgroundLoop loop;
  loop.start(1ms, [&](const Context& ctx) {
    // Runs on the loop's own thread, where joining would be a deadlock; the context must be over
    // as soon as the call returns.
    loop.stop();
    EXPECT_TRUE(ctx.done());
  });
  ASSERT_TRUE(loop.waitIdle(kBound));  // the thread ended after its one pass
  EXPECT_EQ(loop.passes(), 1u);
  // Now from outside the loop's thread, after a stop that came from within; it has to return just
  // the same.
  loop.stop();
}

}  // namespace
}  // namespace nolt::server
