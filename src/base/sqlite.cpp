/*
 * Runs SQL over a single SQLite connection that threads use in turns, and lets several writers
 * share one COMMIT. Db::run takes the turn, joins or opens a batch, runs the caller's body, lets
 * settle decide whether to commit, passes the turn on and only then waits for the outcome.
 * Statements are prepared once and cached in Connection. conn_ and batch_ belong to whoever holds
 * the turn, while the queue, flushAt_ and a batch's outcome are guarded by mu_. A flusher thread
 * commits lazy writes that no later caller has carried along.
 */
#include "base/sqlite.h"

#include <sqlite3.h>

#include <fmt/format.h>

namespace nolt::base::sqlite {

class Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}
  ~Connection() {
    // Finalized first, because sqlite3_close_v2 keeps a connection alive while statements on it
    // remain.
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
  }

  Error error(int rc) const {
    std::string msg = sqlite3_errmsg(db_);
    // Extended codes carry the primary code in the low byte: a unique violation is 2067, or 8 *
    // 256 + 19, and 19 is SQLITE_CONSTRAINT.
    int primary = rc & 0xFF;
    if (primary == SQLITE_CONSTRAINT) return Error(std::string(kConstraint), msg);
    return Error(std::string(kError), msg);
  }

  Result<sqlite3_stmt*> prepare(std::string_view sql) {
    auto it = cache_.find(std::string(sql));
    if (it != cache_.end()) return it->second;
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                &stmt, nullptr);
    if (rc != SQLITE_OK) return fail(error(rc));
    if (!stmt) return failText("sql: empty statement");
    // Entries stay until the connection closes, so values belong in params rather than in the
    // text.
    cache_.emplace(std::string(sql), stmt);
    return stmt;
  }

  // Prepares, binds and hands the statement to `fn`, resetting it afterwards.
  template <class F>
  auto run(std::string_view sql, std::span<const Param> params, F&& fn) -> decltype(fn((sqlite3_stmt*)nullptr)) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    sqlite3_stmt* s = *stmt;
    struct Reset {
      sqlite3_stmt* s;
      ~Reset() {
        // The statement stays in the cache: left midway it would keep its read open, and old
        // bindings would remain for the next user. The code from sqlite3_reset only repeats an
        // error that fn has already met.
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
      }
    } reset{s};
    if (static_cast<std::size_t>(sqlite3_bind_parameter_count(s)) != params.size())
      return std::unexpected(Error(std::string(kError),
                                   fmt::format("sql: expected {} arguments, got {}",
                                               sqlite3_bind_parameter_count(s), params.size())));
    for (std::size_t i = 0; i < params.size(); ++i) {
      int idx = static_cast<int>(i + 1);
      int rc = std::visit(
          [&](const auto& v) -> int {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) return sqlite3_bind_null(s, idx);
            else if constexpr (std::is_same_v<T, int64_t>) return sqlite3_bind_int64(s, idx, v);
            else if constexpr (std::is_same_v<T, double>) return sqlite3_bind_double(s, idx, v);
            else return sqlite3_bind_text64(s, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          },
          params[i].v);
      if (rc != SQLITE_OK) return std::unexpected(error(rc));
    }
    return fn(s);
  }

  Row readRow(sqlite3_stmt* s) {
    int n = sqlite3_column_count(s);
    std::vector<Value> values;
    values.reserve(n);
    for (int i = 0; i < n; ++i) {
      switch (sqlite3_column_type(s, i)) {
        case SQLITE_NULL: values.emplace_back(std::monostate{}); break;
        case SQLITE_INTEGER: values.emplace_back(int64_t(sqlite3_column_int64(s, i))); break;
        case SQLITE_FLOAT: values.emplace_back(sqlite3_column_double(s, i)); break;
        default: {
          auto p = reinterpret_cast<const char*>(sqlite3_column_blob(s, i));
          values.emplace_back(std::string(p ? p : "", sqlite3_column_bytes(s, i)));
        }
      }
    }
    return Row(std::move(values));
  }

  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

int64_t Row::i64(std::size_t i) const {
  const Value& v = values_.at(i);
  if (auto p = std::get_if<int64_t>(&v)) return *p;
  if (auto p = std::get_if<double>(&v)) return static_cast<int64_t>(*p);
  // Text is read up to the first character that does not fit, so "12ab" gives 12 and "ab" gives 0.
  if (auto p = std::get_if<std::string>(&v)) return std::strtoll(p->c_str(), nullptr, 10);
  return 0;
}

double Row::real(std::size_t i) const {
  const Value& v = values_.at(i);
  if (auto p = std::get_if<double>(&v)) return *p;
  if (auto p = std::get_if<int64_t>(&v)) return static_cast<double>(*p);
  if (auto p = std::get_if<std::string>(&v)) return std::strtod(p->c_str(), nullptr);
  return 0;
}

std::string Row::text(std::size_t i) const {
  const Value& v = values_.at(i);
  if (auto p = std::get_if<std::string>(&v)) return *p;
  if (auto p = std::get_if<int64_t>(&v)) return std::to_string(*p);
  if (auto p = std::get_if<double>(&v)) return fmt::format("{}", *p);
  return {};
}

Result<ExecResult> Session::execv(std::string_view sql, std::span<const Param> params) {
  return conn_->run(sql, params, [&](sqlite3_stmt* s) -> Result<ExecResult> {
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return fail(conn_->error(rc));
    // Both numbers belong to the connection and keep their values from an earlier statement when
    // this one was no INSERT, UPDATE or DELETE.
    return ExecResult{sqlite3_changes64(conn_->db_), sqlite3_last_insert_rowid(conn_->db_)};
  });
}

Result<Rows> Session::queryv(std::string_view sql, std::span<const Param> params) {
  return conn_->run(sql, params, [&](sqlite3_stmt* s) -> Result<Rows> {
    Rows rows;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) rows.push_back(conn_->readRow(s));
    if (rc != SQLITE_DONE) return fail(conn_->error(rc));
    return rows;
  });
}

Result<Row> Session::queryRowv(std::string_view sql, std::span<const Param> params) {
  return conn_->run(sql, params, [&](sqlite3_stmt* s) -> Result<Row> {
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) return conn_->readRow(s);
    if (rc == SQLITE_DONE) return fail(Error(std::string(kNoRows), "sql: no rows in result set"));
    return fail(conn_->error(rc));
  });
}

Result<void> Session::script(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(conn_->db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    Error e = conn_->error(rc);
    if (err) {
      e.message = err;
      sqlite3_free(err);
    }
    return fail(e);
  }
  return {};
}

// One condition per queued thread, so that passTurn wakes only the front. It lives on the stack of
// takeTurn and leaves the queue before that returns.
struct Db::Waiter {
  std::condition_variable cv;
};

// A transaction shared by several callers. It is held by shared_ptr because members still wait on
// it after endBatch has cleared batch_. The fields not marked as guarded by mu_ are touched only
// while holding the turn.
struct Db::Batch {
  std::chrono::steady_clock::time_point opened;
  std::chrono::steady_clock::time_point firstWaiter;  // when the first member that waits joined
  int members = 0;       // callers that ran inside it
  int waiters = 0;       // members that wait for its COMMIT
  bool dirty = false;    // holds kept writes
  bool done = false;     // guarded by mu_
  Result<void> outcome;  // guarded by mu_; valid once done
};

namespace {

Error closedError() { return Error(std::string(kClosed), "sql: database is closed"); }

int countCommit(void* counter) {
  auto* c = static_cast<Db::CommitCounter*>(counter);
  if (!c->quiet) c->count.fetch_add(1, std::memory_order_relaxed);
  // A non-zero result would turn the commit into a rollback.
  return 0;
}

}  // namespace

Db::Db() = default;

Result<std::shared_ptr<Db>> Db::open(const std::string& path, std::string_view pragmas) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close_v2(raw);
    return fail(Error(std::string(kError), "sql: open " + path + ": " + msg));
  }
  sqlite3_extended_result_codes(raw, 1);
  std::shared_ptr<Db> db(new Db());
  db->conn_ = std::make_unique<Connection>(raw);
  if (!pragmas.empty()) {
    NOLT_RETURN_IF_ERROR(db->script(pragmas));
  }
  // Counted after the pragmas: only the commits of the database's own work.
  sqlite3_commit_hook(raw, countCommit, &db->commits_);
  // Captures a plain pointer: a shared_ptr here would keep the Db alive, and its destructor, which
  // stops this thread, would not run.
  db->flusher_ = std::jthread([raw = db.get()](std::stop_token stop) { raw->flushLoop(stop); });
  return db;
}

Db::~Db() { close(); }

Result<void> Db::takeTurn() {
  // Queueing here would mean waiting for itself. The check needs no lock, as no other thread
  // stores this thread's id.
  if (owner_.load() == std::this_thread::get_id())
    return fail(Error(std::string(kError), "sql: statement on the handle inside its own transaction"));
  std::unique_lock lock(mu_);
  if (busy_) {
    // The first in the queue is woken when the connection is let go. A running thread may take it
    // first: handing it to a sleeping one every time would make every statement wait for a wake-up.
    Waiter me;
    queue_.push_back(&me);
    me.cv.wait(lock, [&] { return !busy_ && queue_.front() == &me; });
    queue_.pop_front();
  }
  busy_ = true;
  owner_ = std::this_thread::get_id();
  if (conn_) return {};
  // The turn was won on a closed database; it is passed on so that the rest of the queue wakes and
  // fails too.
  lock.unlock();
  passTurn();
  return fail(closedError());
}

void Db::passTurn() {
  std::lock_guard lock(mu_);
  owner_ = std::thread::id();
  busy_ = false;
  if (!queue_.empty()) queue_.front()->cv.notify_one();
}

Result<void> Db::openBatch() {
  // IMMEDIATE takes the write lock at the start, so that no member finds it taken at its first
  // write.
  NOLT_RETURN_IF_ERROR(Tx(conn_.get()).exec("BEGIN IMMEDIATE"));
  batch_ = std::make_shared<Batch>();
  batch_->opened = std::chrono::steady_clock::now();
  return {};
}

// Needs the turn and an open batch. Clearing batch_ first lets the next writer open a new one, and
// run() can tell from it that its own batch has ended.
void Db::endBatch(Result<void> outcome) {
  std::shared_ptr<Batch> batch = std::move(batch_);
  Tx tx(conn_.get());
  if (outcome) {
    commits_.quiet = !batch->dirty;  // ends the write lock, makes nothing durable
    if (auto c = tx.exec("COMMIT"); !c) outcome = fail(c.error());
    commits_.quiet = false;
  }
  // A failed COMMIT can leave the transaction open, and a failed outcome skips COMMIT altogether;
  // both are undone here.
  if (sqlite3_get_autocommit(conn_->db_) == 0) (void)tx.exec("ROLLBACK");
  {
    std::lock_guard lock(mu_);
    batch->done = true;
    batch->outcome = std::move(outcome);
    flushAt_.reset();
  }
  cv_.notify_all();
}

// Decides after a member has run whether the batch ends. Say A writes while B and C queue: A and B
// leave it open because the queue is not empty, C finds it empty and commits, and one COMMIT
// serves all three, unless kMaxBatch or maxAge_ ends it sooner.
void Db::settle() {
  if (!batch_) return;
  bool queued;
  {
    std::lock_guard lock(mu_);
    queued = !queue_.empty();
  }
  if (!batch_->dirty) {
    if (!queued) endBatch({});  // nothing to make durable; just let go of the write lock
    return;
  }
  if (batch_->members >= kMaxBatch) {
    endBatch({});
  } else if (batch_->waiters > 0) {
    // Somebody waits: commit when nobody else is about to join, or when the first has waited long.
    if (!queued || std::chrono::steady_clock::now() - batch_->firstWaiter >= maxAge_.load()) endBatch({});
  } else if (!queued) {
    // Only writes that nobody waits for: they ride with the next caller, or the flusher commits them.
    std::lock_guard lock(mu_);
    // Counted from the opening and set once, so that further lazy writes do not push it back.
    if (!flushAt_) flushAt_ = batch_->opened + maxLazyAge_.load();
    cv_.notify_all();
  }
}

Result<void> Db::run(Kind kind, const Body& body) {
  if (auto t = takeTurn(); !t) return t;
  sqlite3* raw = conn_->db_;
  const bool writes = kind == Kind::write || kind == Kind::lazyWrite || kind == Kind::transaction;
  if (kind == Kind::script && batch_) endBatch({});  // a script runs alone
  if (writes && !batch_) {
    if (auto b = openBatch(); !b) {
      passTurn();
      return b;
    }
  }
  const std::shared_ptr<Batch> batch = batch_;
  Tx session(conn_.get());
  const int64_t changesBefore = sqlite3_total_changes64(raw);
  bool keep = false;
  Result<void> own;
  if (kind == Kind::transaction) {
    // The savepoint lets one member be undone without touching the writes of the others.
    if (auto sp = session.exec("SAVEPOINT member"); !sp) {
      own = fail(sp.error());
    } else {
      keep = body(session);
      // SQLite ends the whole transaction itself after some errors (a full disk, I/O): then the
      // savepoint is gone with the batch.
      if (sqlite3_get_autocommit(raw) == 0) {
        Result<ExecResult> undo = keep ? Result<ExecResult>() : session.exec("ROLLBACK TO member");
        // ROLLBACK TO undoes the work but keeps the savepoint, so RELEASE follows in both cases.
        // If either fails, the whole batch is ended with that error.
        Result<ExecResult> release = session.exec("RELEASE member");
        if (!undo) own = fail(undo.error());
        else if (!release) own = fail(release.error());
      }
    }
  } else {
    keep = body(session);
  }

  bool wait = false;
  if (batch) {
    if (!own) {
      endBatch(own);
    } else if (sqlite3_get_autocommit(raw) != 0) {
      // Autocommit is back on, so SQLite has dropped the transaction along with the writes of
      // earlier members, and those still waiting have to be told.
      endBatch(fail(Error(std::string(kError), "sql: the shared transaction was rolled back")));
    } else {
      ++batch->members;
      const bool wrote = kind == Kind::transaction || kind == Kind::write || kind == Kind::lazyWrite ||
                         sqlite3_total_changes64(raw) != changesBefore;
      if (keep && wrote) {
        batch->dirty = true;
        if (kind != Kind::lazyWrite) {
          if (batch->waiters++ == 0) batch->firstWaiter = std::chrono::steady_clock::now();
          wait = true;
        }
      }
    }
    // A member whose work went down with the batch learns it here.
    if (batch != batch_ && keep && kind != Kind::lazyWrite) wait = true;
  }
  settle();
  // Passed on before the wait, so that others can join the batch and share its COMMIT.
  passTurn();

  if (!own) return own;
  if (!wait) return {};
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return batch->done; });
  return batch->outcome;
}

void Db::flushLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!flushAt_) {
      cv_.wait(lock, stop, [&] { return flushAt_.has_value(); });
      continue;
    }
    const auto at = *flushAt_;
    if (cv_.wait_until(lock, stop, at, [&] { return flushAt_ != at; })) continue;  // committed or moved
    if (stop.stop_requested()) return;
    flushAt_.reset();
    // takeTurn locks mu_ itself, so it must be free here. By the time the turn comes another
    // caller may have committed, hence the check of batch_ below.
    lock.unlock();
    if (takeTurn()) {
      if (batch_) endBatch({});
      passTurn();
    }
    lock.lock();
  }
}

std::size_t Db::waiting() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void Db::close() {
  flusher_.request_stop();
  // The flusher takes turns too, so it is ended before the connection goes. It is not joinable
  // when open failed before starting it.
  if (flusher_.joinable() && flusher_.get_id() != std::this_thread::get_id()) flusher_.join();
  if (!takeTurn()) return;
  // Commits lazy writes whose deadline has not come yet.
  if (batch_) endBatch({});
  conn_.reset();
  passTurn();
}

bool Db::closed() {
  if (!takeTurn()) return true;
  passTurn();
  return false;
}

}  // namespace nolt::base::sqlite
