// The read rule over a fixture database, the reservation, and the sweep with a manual clock and a
// Blobs that records what it is asked to remove.
#include "media/service.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "media/repository.h"
#include "store/schema.h"
#include "testing/testing.h"

namespace nolt::media {
namespace {

using base::Context;

// Ids of the form the server hands out, distinct per number.
std::string idOf(int n) { return fmt::format("{:048x}", n); }

// The g_ prefix makes the read check look for group membership; without it the peer is taken for a
// user and friendship decides.
const std::string kGroup = "g_" + std::string(48, 'a');
const std::string kDeadGroup = "g_" + std::string(48, 'b');

// Counts the calls that reach storage, so a test can show that a check never touched it.
class CountingRepository final : public Repository {
 public:
  explicit CountingRepository(std::shared_ptr<Repository> inner) : inner_(std::move(inner)) {}
  // The comma operator counts the call before making it, so a call that fails is counted too.
  Result<void> Complete(const Context& ctx, std::string_view id) override { return ++calls, inner_->Complete(ctx, id); }
  Result<std::vector<Cleanup>> Pending(const Context& ctx, int64_t now) override {
    return ++calls, inner_->Pending(ctx, now);
  }
  Result<Metadata> Readable(const Context& ctx, std::string_view u, std::string_view id) override {
    return ++calls, inner_->Readable(ctx, u, id);
  }
  Result<void> Reserve(const Context& ctx, std::string_view u, const Attachment& a, int64_t c, int64_t e) override {
    return ++calls, inner_->Reserve(ctx, u, a, c, e);
  }
  Result<void> Retry(const Context& ctx, std::string_view id, int64_t next) override {
    return ++calls, inner_->Retry(ctx, id, next);
  }
  int calls = 0;

 private:
  std::shared_ptr<Repository> inner_;
};

// Records every removal asked for; ids in `failing` fail.
class RecordingBlobs final : public Blobs {
 public:
  // The request is noted before the outcome is chosen, so failed removals appear in `asked` as
  // well.
  Result<void> Delete(const Context&, const Cleanup& c) override {
    asked.push_back(c);
    if (failing.contains(c.id)) return base::failText("disk says no");
    return {};
  }
  std::vector<Cleanup> asked;
  std::set<std::string> failing;
};

// Gives each test its own migrated database with four users, and a service whose storage calls
// pass through the counter. Helpers that write through db directly are not counted. No test moves
// the clock: those that need a later time pass it to Sweep, so now() can be compared exactly with
// stored times.
class MediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so tests may use db without
    // checking it.
    auto opened = store::openMigrated((dir / "nolt.db").string(), *clock);
    ASSERT_TRUE(opened) << opened.error().text();
    db = *opened;
    for (const auto* u : {"alice", "bob", "carol", "dave"})
      ASSERT_TRUE(db->exec("INSERT INTO users(id,username,name,salt,hash) VALUES(?,?,?,'','')", u, u, u));
    repo = std::make_shared<CountingRepository>(std::make_shared<SqlRepository>(db));
    service = std::make_unique<Service>(repo, clock);
  }

  int64_t now() const { return clock->unixSeconds(); }
  // A failed ASSERT returns from this helper only; the test is marked failed but goes on.
  void exec(const std::string& sql) { ASSERT_TRUE(db->script(sql)) << sql; }
  int64_t scalar(const std::string& sql) { return db->queryRow(sql).value().i64(0); }

  // The pair is stored sorted, so both argument orders name the same row and unfriend finds it:
  // befriend("bob", "alice") stores low alice, high bob, requested by bob.
  void befriend(const std::string& a, const std::string& b) {
    auto [low, high] = std::minmax(a, b);
    exec(fmt::format("INSERT INTO friendships(low,high,requested_by,status) VALUES('{}','{}','{}','accepted')", low,
                     high, a));
  }
  void unfriend(const std::string& a, const std::string& b) {
    auto [low, high] = std::minmax(a, b);
    exec(fmt::format("DELETE FROM friendships WHERE low='{}' AND high='{}'", low, high));
  }
  // A message carrying the attachment `id`, uploaded by the author; the message id.
  int64_t message(const std::string& author, const std::string& peer, const std::string& id, int deleted = 0) {
    // The message comes first because the claim needs its id. The attachment is then reserved like
    // a real upload and claimed by setting message_id. With deleted=1 and no message_deletions
    // row, the message counts as deleted for good.
    auto m = db->exec("INSERT INTO messages(user_id,peer_id,text,created,deleted) VALUES(?,?,'',?,?)", author, peer,
                      "2027-01-01T00:00:00Z", deleted);
    EXPECT_TRUE(m);
    reserve(author, id);
    EXPECT_TRUE(db->exec("UPDATE attachments SET message_id=? WHERE id=?", m->lastInsertId, id));
    return m->lastInsertId;
  }
  // The name ends in the last four of the id's 48 digits, so idOf(2) gives f-0002. The fixed size
  // of 1000 makes a sweep's byte count 1000 per file.
  void reserve(const std::string& uid, const std::string& id, const std::string& remote = "") {
    auto r =
        service->Reserve(Context::background(), uid, {id, "f-" + id.substr(44), "image/png", 1000, "", "", remote});
    ASSERT_TRUE(r) << r.error().text();
  }
  // A queue row for the attachment, due at `next`.
  void queue(const std::string& id, int64_t next = 0) {
    // With the default of 0 the row is due at once.
    exec(fmt::format("INSERT INTO attachment_cleanup(id,next_attempt) VALUES('{}',{})", id, next));
  }
  // 2 means that the record and its queue row both exist, 0 that both are gone.
  int64_t rowsOf(const std::string& id) {
    return scalar(
        fmt::format("SELECT (SELECT COUNT(*) FROM attachments WHERE id='{0}')+(SELECT COUNT(*) FROM "
                    "attachment_cleanup WHERE id='{0}')",
                    id));
  }

  std::string codeOf(const std::string& reader, const std::string& id) {
    auto m = service->Readable(Context::background(), reader, id);
    return m ? "ok" : m.error().code;
  }

  // Members are destroyed in reverse order, so the service, repository and database handle are
  // released before the directory that holds the database file.
  testing::TempDir dir;
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::shared_ptr<base::sqlite::Db> db;
  std::shared_ptr<CountingRepository> repo;
  std::unique_ptr<Service> service;
};

TEST_F(MediaTest, ReaderTable) {
  befriend("alice", "bob");
  reserve("alice", idOf(1));
  message("alice", "bob", idOf(2));
  exec(fmt::format("INSERT INTO chat_groups(id,updated) VALUES('{}',''),('{}','')", kGroup, kDeadGroup));
  exec(fmt::format("INSERT INTO chat_members(group_id,user_id) VALUES('{0}','alice'),('{0}','bob'),('{1}','alice')",
                   kGroup, kDeadGroup));
  message("alice", kGroup, idOf(3));
  // Membership is looked up at the time of the read, so joining after the message was sent is
  // enough.
  exec(fmt::format("INSERT INTO chat_members(group_id,user_id) VALUES('{}','dave')", kGroup));  // joined later
  message("alice", kDeadGroup, idOf(4));
  exec(fmt::format("UPDATE chat_groups SET deleted=1 WHERE id='{}'", kDeadGroup));
  message("alice", "bob", idOf(5), /*deleted=*/1);
  message("bob", kGroup, idOf(6), /*deleted=*/1);

  const std::string ok = "ok", unavailable = ErrMediaUnavailable.code, notFound = ErrMediaNotFound.code;
  // The deleted messages appear twice, once for a reader who has the right and once for a
  // stranger. The first gets not found, the second unavailable, the same answer a stranger gets
  // for a live message. Swapping the two checks in the repository would break the stranger's rows.
  struct Case {
    const char* what;
    std::string reader, id, want;
  } cases[] = {
      {"uploader of an unclaimed record", "alice", idOf(1), ok},
      {"stranger to an unclaimed record", "bob", idOf(1), unavailable},
      {"author of a direct message", "alice", idOf(2), ok},
      {"peer of a direct message", "bob", idOf(2), ok},
      {"third user on a direct message", "carol", idOf(2), unavailable},
      {"group member", "bob", idOf(3), ok},
      {"member who joined after the message", "dave", idOf(3), ok},
      {"non-member of the group", "carol", idOf(3), unavailable},
      {"member of a deleted group", "alice", idOf(4), unavailable},
      {"peer of a deleted direct message", "bob", idOf(5), notFound},
      {"stranger to a deleted direct message", "carol", idOf(5), unavailable},
      {"member on a deleted group message", "alice", idOf(6), notFound},
      {"non-member on a deleted group message", "carol", idOf(6), unavailable},
      {"no such attachment", "alice", idOf(99), notFound},
  };
  for (const auto& c : cases) EXPECT_EQ(codeOf(c.reader, c.id), c.want) << c.what;

  auto meta = service->Readable(Context::background(), "bob", idOf(2));
  ASSERT_TRUE(meta);
  EXPECT_EQ(*meta, (Metadata{"f-0002", "image/png", "", 1000}));
}

// The right is worked out on each read from the current friendship row, so ending the friendship
// shuts out even the author, and restoring it opens the same attachment again.
TEST_F(MediaTest, DirectMessageFollowsTheFriendship) {
  befriend("alice", "bob");
  message("alice", "bob", idOf(1));
  unfriend("alice", "bob");
  EXPECT_EQ(codeOf("alice", idOf(1)), ErrMediaUnavailable.code);
  EXPECT_EQ(codeOf("bob", idOf(1)), ErrMediaUnavailable.code);
  befriend("bob", "alice");
  EXPECT_EQ(codeOf("alice", idOf(1)), "ok");
  EXPECT_EQ(codeOf("bob", idOf(1)), "ok");
  exec("UPDATE friendships SET status='pending'");
  EXPECT_EQ(codeOf("bob", idOf(1)), ErrMediaUnavailable.code);
}

TEST_F(MediaTest, MalformedIdsAreRefusedWithoutStorage) {
  reserve("alice", idOf(1));
  // Taken after the reservation above, which itself counts as a call.
  const int before = repo->calls;
  // Wrong lengths of 0, 47 and 49 come first. The next two have the right length of 48 but wrong
  // characters, capitals and a path, so a length check alone would let them through.
  for (std::string bad : {std::string(""), idOf(1).substr(1), idOf(1) + "0", std::string(48, 'A'),
                          "../" + idOf(1).substr(3), std::string("x' OR '1'='1")}) {
    EXPECT_EQ(codeOf("alice", bad), ErrMediaNotFound.code) << bad;
    auto r = service->Reserve(Context::background(), "alice", {bad, "n", "text/plain", 1});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrInvalidCleanupID)) << bad;
  }
  EXPECT_EQ(repo->calls, before);
}

TEST_F(MediaTest, ReserveStoresAnUnclaimedRecordForADay) {
  ASSERT_TRUE(
      service->Reserve(Context::background(), "alice",
                       {idOf(7), "gif", "image/gif", 12, "https://src.test/p", "by someone", "https://r.test/g"}));
  auto row = db->queryRow(
      "SELECT user_id,message_id IS NULL,name,mime,size,created,expires,source_url,attribution,"
      "remote_url FROM attachments WHERE id=?",
      idOf(7));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->text(0), "alice");
  EXPECT_EQ(row->i64(1), 1);
  EXPECT_EQ(row->text(2) + "|" + row->text(3) + "|" + row->text(7) + "|" + row->text(8) + "|" + row->text(9),
            "gif|image/gif|https://src.test/p|by someone|https://r.test/g");
  EXPECT_EQ(row->i64(4), 12);
  EXPECT_EQ(row->i64(5), now());
  EXPECT_EQ(row->i64(6), now() + 86'400);
  // An id is unique across users, so a second uploader cannot take over a record.
  EXPECT_FALSE(service->Reserve(Context::background(), "bob", {idOf(7), "again", "text/plain", 1}));
}

TEST_F(MediaTest, UnclaimedRecordIsSweptOnceItsDayIsOver) {
  reserve("alice", idOf(1));
  const int64_t start = now();
  RecordingBlobs blobs;
  // The record expires at start + 86,400 and is queued when expires<=now, so one second earlier it
  // must not even enter the queue.
  auto early = service->Sweep(Context::background(), start + 86'399, blobs);
  ASSERT_TRUE(early.outcome);
  EXPECT_EQ(early.files, 0);
  EXPECT_TRUE(blobs.asked.empty());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM attachment_cleanup"), 0);

  // At the exact second, Pending queues the record and then reads it back as due, so a single pass
  // both queues and removes it.
  auto due = service->Sweep(Context::background(), start + 86'400, blobs);
  ASSERT_TRUE(due.outcome);
  EXPECT_EQ(due.files, 1);
  EXPECT_EQ(due.bytes, 1000);
  ASSERT_EQ(blobs.asked.size(), 1u);
  EXPECT_EQ(blobs.asked[0], (Cleanup{idOf(1), "", 1000, 0}));
  EXPECT_EQ(rowsOf(idOf(1)), 0);
}

TEST_F(MediaTest, OnePassRemovesAtMost32InDueOrder) {
  for (int i = 1; i <= 40; ++i) {
    reserve("alice", idOf(i));
    // Order is next attempt, then id. Ids 21 to 40 are due at 3 and fill places 0 to 19; ids 1 to
    // 12, due at 5, fill the remaining 12 of 32, which leaves 8 for the second pass. Zero-padded
    // ids sort as text in the order of their numbers.
    queue(idOf(i), i <= 20 ? 5 : 3);  // the later half is due earlier
  }
  RecordingBlobs blobs;
  auto first = service->Sweep(Context::background(), now(), blobs);
  ASSERT_TRUE(first.outcome);
  EXPECT_EQ(first.files, 32);
  EXPECT_EQ(first.bytes, 32'000);
  ASSERT_EQ(blobs.asked.size(), 32u);
  EXPECT_EQ(blobs.asked.front().id, idOf(21));
  EXPECT_EQ(blobs.asked[19].id, idOf(40));
  EXPECT_EQ(blobs.asked[20].id, idOf(1));
  auto second = service->Sweep(Context::background(), now(), blobs);
  EXPECT_EQ(second.files, 8);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM attachments"), 0);
}

TEST_F(MediaTest, FailedRemovalBacksOffUpTo1024Seconds) {
  reserve("alice", idOf(1));
  queue(idOf(1));
  RecordingBlobs blobs;
  blobs.failing = {idOf(1)};
  int64_t t = now();
  // Each failure adds one to attempts, and the wait is 2 to the power of attempts + 1: attempts 0,
  // 1, 2 and 3 give 2, 4, 8 and 16 seconds.
  for (int64_t wait : {2, 4, 8, 16}) {
    auto pass = service->Sweep(Context::background(), t, blobs);
    ASSERT_TRUE(pass.outcome);  // the removal's own error is not the pass's
    EXPECT_EQ(pass.files, 0);
    EXPECT_EQ(scalar("SELECT next_attempt FROM attachment_cleanup") - t, wait);
    const auto asked = blobs.asked.size();
    // One second before the row is due a sweep must leave it alone, or the attempt count would run
    // ahead of the expected waits.
    service->Sweep(Context::background(), t + wait - 1, blobs);
    EXPECT_EQ(blobs.asked.size(), asked) << "retried before its time";
    t += wait;
  }
  EXPECT_EQ(scalar("SELECT attempts FROM attachment_cleanup"), 4);

  // 9 attempts reach 2^10 = 1024 unaided, while 10 and 30 would pass it and are capped. Setting
  // next_attempt to 0 makes the row due again for each value.
  for (int attempts : {9, 10, 30}) {
    exec(fmt::format("UPDATE attachment_cleanup SET attempts={},next_attempt=0", attempts));
    service->Sweep(Context::background(), t, blobs);
    EXPECT_EQ(scalar("SELECT next_attempt FROM attachment_cleanup") - t, 1024) << attempts;
  }
  blobs.failing.clear();
  EXPECT_EQ(service->Sweep(Context::background(), t + 1024, blobs).files, 1);
}

TEST_F(MediaTest, ClaimedAttachmentGoesOnlyWhenItsMessageIsFinallyDeleted) {
  befriend("alice", "bob");
  message("alice", "bob", idOf(1));
  const int64_t undoable = message("alice", "bob", idOf(2), /*deleted=*/1);
  // The deadline's value plays no part in the due query: while this row exists, the attachment is
  // held back.
  exec(fmt::format("INSERT INTO message_deletions(message_id,user_id,deadline) VALUES({},'alice',1)", undoable));
  message("alice", "bob", idOf(3), /*deleted=*/1);
  for (int i = 1; i <= 3; ++i) queue(idOf(i));
  // A claimed record past its expiry is not the expiry's to remove.
  exec("UPDATE attachments SET expires=1");

  RecordingBlobs blobs;
  auto pass = service->Sweep(Context::background(), now(), blobs);
  ASSERT_TRUE(pass.outcome);
  ASSERT_EQ(blobs.asked.size(), 1u);
  EXPECT_EQ(blobs.asked[0].id, idOf(3));
  EXPECT_EQ(rowsOf(idOf(1)), 2);
  EXPECT_EQ(rowsOf(idOf(2)), 2);
  // Waiting out the undo window is not a failed attempt, so the backoff has not started.
  EXPECT_EQ(scalar("SELECT attempts FROM attachment_cleanup WHERE id='" + idOf(2) + "'"), 0);

  // Once the undo window is closed the second one goes too; the live one never.
  exec(fmt::format("DELETE FROM message_deletions WHERE message_id={}", undoable));
  EXPECT_EQ(service->Sweep(Context::background(), now(), blobs).files, 1);
  EXPECT_EQ(rowsOf(idOf(2)), 0);
  EXPECT_EQ(rowsOf(idOf(1)), 2);
}

TEST_F(MediaTest, MalformedQueueRowWaitsAndTheRestGoOn) {
  // An older table may hold a row whose id no file could have.
  exec(
      "INSERT INTO attachments(id,user_id,name,mime,size,created) VALUES('../../etc','alice','x','x',5,0);"
      "INSERT INTO attachment_cleanup(id,next_attempt) VALUES('../../etc',0)");
  reserve("alice", idOf(1));
  // Due after the malformed row, so the sweep meets that one first and must get past it to reach
  // this.
  queue(idOf(1), 1);
  RecordingBlobs blobs;
  auto pass = service->Sweep(Context::background(), now(), blobs);
  ASSERT_TRUE(pass.outcome) << pass.outcome.error().text();
  EXPECT_EQ(pass.files, 1);
  ASSERT_EQ(blobs.asked.size(), 1u);
  EXPECT_EQ(blobs.asked[0].id, idOf(1));
  auto row = db->queryRow("SELECT attempts,next_attempt FROM attachment_cleanup WHERE id='../../etc'");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->i64(0), 1);
  // The first backoff step, as for a failed delete, though Blobs was not asked.
  EXPECT_EQ(row->i64(1), now() + 2);
}

TEST_F(MediaTest, EndedContextEndsThePass) {
  reserve("alice", idOf(1));
  queue(idOf(1));
  // The context has ended before the pass begins, so Pending refuses it with ErrContextEnded and
  // the loop is not reached. Both rows stay for a later pass.
  std::stop_source stop;
  stop.request_stop();
  RecordingBlobs blobs;
  auto pass = service->Sweep(Context(stop.get_token()), now(), blobs);
  ASSERT_FALSE(pass.outcome);
  EXPECT_TRUE(pass.outcome.error().is(ErrContextEnded));
  EXPECT_TRUE(blobs.asked.empty());
  EXPECT_EQ(rowsOf(idOf(1)), 2);
}

TEST_F(MediaTest, DueReadsUseTheirIndexes) {
  // Column 3 of EXPLAIN QUERY PLAN holds the readable detail of a step. The two bound values fill
  // ?1 and ?2; the statement is explained, not run, so nothing is queued.
  auto plan = [&](std::string_view sql) {
    auto rows = db->query("EXPLAIN QUERY PLAN " + std::string(sql), now(), 10);
    EXPECT_TRUE(rows) << rows.error().text();
    std::string out;
    if (rows)
      for (const auto& r : *rows) out += r.text(3) + "\n";
    return out;
  };
  // The bounds are part of the match, since an index can also be used for order alone while its
  // whole length is read. SQLite prints <= as < in a plan, so expires<=?1 appears as expires<?.
  EXPECT_NE(plan(SqlRepository::kQueueExpiredSql).find("USING INDEX attachment_expiry (expires>? AND expires<?)"),
            std::string::npos)
      << plan(SqlRepository::kQueueExpiredSql);
  EXPECT_NE(plan(SqlRepository::kDueSql).find("USING INDEX cleanup_due (next_attempt<?)"), std::string::npos)
      << plan(SqlRepository::kDueSql);
}

}  // namespace
}  // namespace nolt::media
