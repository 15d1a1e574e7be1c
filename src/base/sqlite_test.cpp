// Group commit over a real file: which transactions share a COMMIT, what each of them sees, and
// what becomes durable, checked through a second, independent connection.
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "base/sqlite.h"
#include "testing/testing.h"

namespace nolt::base {
namespace {

using namespace std::chrono_literals;
using sqlite::Db;
using sqlite::Tx;

constexpr auto kBound = 5s;

bool waitUntil(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + kBound; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

class GroupCommit : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Db::open(path(), "PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000;");
    ASSERT_TRUE(opened) << opened.error().text();
    db = *opened;
    ASSERT_TRUE(db->script("CREATE TABLE t(name TEXT PRIMARY KEY, data BLOB)"));
  }

  std::string path() const { return (dir / "t.db").string(); }

  // The names committed to the file, read by a connection of its own.
  std::vector<std::string> durable() {
    sqlite3* other = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path().c_str(), &other, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    std::vector<std::string> names;
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(other, "SELECT name FROM t ORDER BY name", -1, &s, nullptr), SQLITE_OK);
    while (sqlite3_step(s) == SQLITE_ROW) names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
    sqlite3_finalize(s);
    sqlite3_close(other);
    return names;
  }

  // Member i waits behind the first one, which holds the connection until all n wait (then lets go).
  bool queued(std::size_t i) { return started.load() > 0 && (db->waiting() == i || released.load()); }
  void holdFor(std::size_t n) {
    EXPECT_TRUE(waitUntil([&] { return db->waiting() == n - 1; }));
    released = true;
  }

  testing::TempDir dir;
  std::shared_ptr<Db> db;
  std::atomic<int> started{0};
  std::atomic<bool> released{false};
};

// What one transaction of a batch does after inserting its own row.
enum class End { keep, fail, raise };

TEST_F(GroupCommit, TransactionsQueuedBehindOneShareItsCommit) {
  struct Case {
    std::string name;
    std::vector<End> members;
    std::vector<std::string> kept;
  } cases[] = {
      {"two commit together", {End::keep, End::keep}, {"m0", "m1"}},
      {"a failure in the middle", {End::keep, End::fail, End::keep}, {"m0", "m2"}},
      {"an exception in the middle", {End::keep, End::raise, End::keep}, {"m0", "m2"}},
      {"a failure first", {End::fail, End::keep, End::keep}, {"m1", "m2"}},
  };
  db->setMaxAges(std::chrono::hours(1), std::chrono::hours(1));  // the first one holds the batch open for long
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db->exec("DELETE FROM t"));
    started = 0;
    released = false;
    const uint64_t commitsBefore = db->commits();
    const std::size_t n = c.members.size();
    std::vector<int64_t> seen(n, -1);
    std::vector<std::future<Result<void>>> results;
    for (std::size_t i = 0; i < n; ++i) {
      results.push_back(std::async(std::launch::async, [&, i] {
        return db->transaction([&](Tx& tx) -> Result<void> {
          ++started;
          seen[i] = tx.queryRow("SELECT COUNT(*) FROM t").value().i64(0);
          if (auto r = tx.exec("INSERT INTO t(name) VALUES(?)", "m" + std::to_string(i)); !r) return fail(r.error());
          // The first holds the connection until all the others wait for it.
          if (i == 0) holdFor(n);
          if (c.members[i] == End::raise) throw std::runtime_error("raised");
          if (c.members[i] == End::fail) return failText("refused");
          return {};
        });
      }));
      // In order: each one queues behind the ones before.
      ASSERT_TRUE(waitUntil([&] { return queued(i); }));
    }
    int64_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (c.members[i] == End::raise) {
        EXPECT_THROW(results[i].get(), std::runtime_error);
        continue;
      }
      auto r = results[i].get();
      EXPECT_EQ(r.has_value(), c.members[i] == End::keep) << i;
      // Each sees what the kept ones before it wrote, never what an undone one did.
      EXPECT_EQ(seen[i], kept) << i;
      if (c.members[i] == End::keep) ++kept;
    }
    EXPECT_EQ(durable(), c.kept);
    EXPECT_EQ(db->commits() - commitsBefore, 1u);
  }
}

TEST_F(GroupCommit, LoneTransactionCommitsWithoutWaitingForCompany) {
  db->setMaxAges(std::chrono::hours(1), std::chrono::hours(1));  // waiting for company would hang
  for (int i = 0; i < 3; ++i) {
    const uint64_t before = db->commits();
    auto r = db->transaction([&](Tx& tx) -> Result<void> {
      if (auto ins = tx.exec("INSERT INTO t(name) VALUES(?)", "lone" + std::to_string(i)); !ins) return fail(ins.error());
      return {};
    });
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(db->commits() - before, 1u);
    EXPECT_EQ(durable().size(), std::size_t(i + 1));
  }
  // A statement on the handle is one too, and a refused one commits nothing.
  ASSERT_TRUE(db->exec("INSERT INTO t(name) VALUES('exec')"));
  EXPECT_EQ(durable().size(), 4u);
  const uint64_t before = db->commits();
  EXPECT_TRUE(db->exec("INSERT INTO t(name) VALUES('exec')").error().is(sqlite::kConstraint));
  EXPECT_EQ(db->commits(), before);
}

TEST_F(GroupCommit, LazyWritesRideWithTheNextCommitOrAreFlushed) {
  db->setMaxAges(std::chrono::hours(1), std::chrono::hours(1));
  const uint64_t before = db->commits();
  ASSERT_TRUE(db->execLazy("INSERT INTO t(name) VALUES('lazy')"));
  EXPECT_EQ(db->queryRow("SELECT COUNT(*) FROM t").value().i64(0), 1);  // this connection sees it at once
  EXPECT_TRUE(durable().empty());
  ASSERT_TRUE(db->exec("INSERT INTO t(name) VALUES('next')"));
  EXPECT_EQ(durable(), (std::vector<std::string>{"lazy", "next"}));
  EXPECT_EQ(db->commits() - before, 1u);

  // With nobody coming, the batch is committed once it is old enough.
  db->setMaxAges(20ms, 20ms);
  ASSERT_TRUE(db->execLazy("INSERT INTO t(name) VALUES('alone')"));
  EXPECT_TRUE(waitUntil([&] { return durable().size() == 3; }));
  EXPECT_EQ(db->commits() - before, 2u);

  // Closing commits what is still open.
  db->setMaxAges(std::chrono::hours(1), std::chrono::hours(1));
  ASSERT_TRUE(db->execLazy("INSERT INTO t(name) VALUES('closing')"));
  db->close();
  EXPECT_EQ(durable().size(), 4u);
}

TEST_F(GroupCommit, FailingCommitFailsTheWholeBatch) {
  ASSERT_TRUE(db->exec("INSERT INTO t(name) VALUES('before')"));
  // The files may not grow past their present size: the COMMIT cannot append to the journal.
  namespace fs = std::filesystem;
  const auto size = [&](const std::string& suffix) {
    std::error_code ec;
    auto s = fs::file_size(path() + suffix, ec);
    return ec ? uintmax_t(0) : s;
  };
  signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = std::max(size(""), size("-wal")) + 8192;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto restore = std::shared_ptr<void>(nullptr, [&](void*) { setrlimit(RLIMIT_FSIZE, &saved); });

  db->setMaxAges(std::chrono::hours(1), std::chrono::hours(1));
  const std::string big(256 * 1024, 'x');
  const std::size_t n = 3;
  std::vector<std::future<Result<void>>> results;
  for (std::size_t i = 0; i < n; ++i) {
    results.push_back(std::async(std::launch::async, [&, i] {
      return db->transaction([&](Tx& tx) -> Result<void> {
        ++started;
        if (auto r = tx.exec("INSERT INTO t(name, data) VALUES(?, ?)", "m" + std::to_string(i), i == 1 ? big : "");
            !r)
          return fail(r.error());
        if (i == 0) holdFor(n);
        return {};
      });
    }));
    ASSERT_TRUE(waitUntil([&] { return queued(i); }));
  }
  for (auto& r : results) EXPECT_FALSE(r.get());  // none is acknowledged
  restore.reset();

  EXPECT_EQ(durable(), std::vector<std::string>{"before"});
  // The connection goes on working.
  ASSERT_TRUE(db->exec("INSERT INTO t(name) VALUES('after')"));
  EXPECT_EQ(durable(), (std::vector<std::string>{"after", "before"}));
}

TEST_F(GroupCommit, ScriptsRunOutsideAnyBatchAndReentryIsRefused) {
  db->setMaxAges(std::chrono::hours(1), std::chrono::hours(1));
  ASSERT_TRUE(db->execLazy("INSERT INTO t(name) VALUES('lazy')"));
  // A pragma that cannot run inside a transaction: the open batch is committed first.
  ASSERT_TRUE(db->script("PRAGMA journal_mode=DELETE"));
  EXPECT_EQ(db->queryRow("PRAGMA journal_mode").value().text(0), "delete");
  EXPECT_EQ(durable(), std::vector<std::string>{"lazy"});

  auto inner = db->transaction([&](Tx&) -> Result<void> {
    auto r = db->exec("INSERT INTO t(name) VALUES('inner')");
    if (r) return failText("the handle ran inside its own transaction");
    return {};
  });
  EXPECT_TRUE(inner) << inner.error().text();
  EXPECT_EQ(durable(), std::vector<std::string>{"lazy"});
}

}  // namespace
}  // namespace nolt::base
