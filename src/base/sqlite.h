#pragma once
// The one SQLite connection of the server. Statements and transactions of the whole process run
// one after another on it. Parameters are always bound positionally; prepared statements are
// cached by their SQL text.
//
//   db->exec("UPDATE users SET name=? WHERE id=?", name, id);
//   db->transaction([&](Tx& tx) -> Result<void> { ... });   // kept when it returns a value
//
// Inside a transaction only `tx` may be used: the handle would wait for itself (that is caught and
// reported as an error instead of a hang).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace nolt::base::sqlite {

// Error codes of this layer.
inline constexpr std::string_view kNoRows = "sql.no_rows";
inline constexpr std::string_view kConstraint = "sql.constraint";
inline constexpr std::string_view kClosed = "sql.closed";
inline constexpr std::string_view kError = "sql.error";

using Value = std::variant<std::monostate, int64_t, double, std::string>;

// A parameter to bind; built implicitly from the usual types.
struct Param {
  Value v;
  Param(std::nullptr_t) {}
  Param(bool b) : v(int64_t(b ? 1 : 0)) {}
  Param(int i) : v(int64_t(i)) {}
  Param(long i) : v(int64_t(i)) {}
  Param(long long i) : v(int64_t(i)) {}
  Param(unsigned u) : v(int64_t(u)) {}
  Param(double d) : v(d) {}
  Param(const char* s) : v(std::string(s)) {}
  Param(std::string_view s) : v(std::string(s)) {}
  Param(const std::string& s) : v(s) {}
  Param(std::string&& s) : v(std::move(s)) {}
  template <class T>
  Param(const std::optional<T>& o) {
    if (o) v = Param(*o).v;
  }
};

class Row {
 public:
  explicit Row(std::vector<Value> values) : values_(std::move(values)) {}
  std::size_t size() const { return values_.size(); }
  bool isNull(std::size_t i) const { return std::holds_alternative<std::monostate>(values_.at(i)); }
  int64_t i64(std::size_t i) const;   // NULL reads as 0
  double real(std::size_t i) const;   // NULL reads as 0
  std::string text(std::size_t i) const;  // NULL reads as ""
  const Value& operator[](std::size_t i) const { return values_.at(i); }

 private:
  std::vector<Value> values_;
};

using Rows = std::vector<Row>;

struct ExecResult {
  int64_t changes = 0;
  int64_t lastInsertId = 0;
};

class Connection;

// Statement access while the connection is held (by the handle's mutex or an open transaction).
class Session {
 public:
  template <class... A>
  Result<ExecResult> exec(std::string_view sql, const A&... args) {
    Param ps[] = {Param(args)..., Param(nullptr)};
    return execv(sql, std::span<const Param>(ps, sizeof...(A)));
  }
  template <class... A>
  Result<Rows> query(std::string_view sql, const A&... args) {
    Param ps[] = {Param(args)..., Param(nullptr)};
    return queryv(sql, std::span<const Param>(ps, sizeof...(A)));
  }
  // The first row, or the error kNoRows.
  template <class... A>
  Result<Row> queryRow(std::string_view sql, const A&... args) {
    Param ps[] = {Param(args)..., Param(nullptr)};
    return queryRowv(sql, std::span<const Param>(ps, sizeof...(A)));
  }
  // Several statements separated by ";", no parameters.
  Result<void> script(std::string_view sql);

  Result<ExecResult> execv(std::string_view sql, std::span<const Param> params);
  Result<Rows> queryv(std::string_view sql, std::span<const Param> params);
  Result<Row> queryRowv(std::string_view sql, std::span<const Param> params);

 protected:
  explicit Session(Connection* c) : conn_(c) {}
  Connection* conn_;
};

// An open transaction; valid only inside the function given to `transaction`.
class Tx : public Session {
 public:
  explicit Tx(Connection* c) : Session(c) {}
};

// How many callers a shared transaction may hold, and how long it may stay open, before it is
// committed even though more are waiting: a steady stream never keeps one transaction open.
inline constexpr int kMaxBatch = 128;
inline constexpr std::chrono::microseconds kMaxBatchAge{2000};
// How long writes that nobody waits for (execLazy) wait for company before they are committed
// on their own.
inline constexpr std::chrono::microseconds kMaxLazyAge{20000};

// Group commit. Callers' transactions run one after another on the one connection, each inside
// its own SAVEPOINT, and several of them share one BEGIN IMMEDIATE ... COMMIT: a transaction that
// finds others waiting for the connection hands it on and waits for the COMMIT that holds it.
// Nobody is answered before that COMMIT returns; when it fails, every transaction of the batch
// gets its error. A caller that finds nobody waiting commits at once, so a lone request never
// waits for company.
//
// Statements on the handle join the batch too: writes wait for its COMMIT like transactions, reads
// return at once and see the changes of the batch so far (they are this process's own; should
// that COMMIT fail, their writers are told).
class Db : public std::enable_shared_from_this<Db> {
 public:
  // Opens the file (the path is the whole connection string) and runs `pragmas` on the connection.
  static Result<std::shared_ptr<Db>> open(const std::string& path, std::string_view pragmas);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  template <class... A>
  Result<ExecResult> exec(std::string_view sql, const A&... args) {
    return member(Kind::write, [&](Session& s) { return s.exec(sql, args...); });
  }
  // Like exec, but returns once the statement has run, without waiting for the COMMIT that makes
  // it durable (at most kMaxLazyAge later): a crash may lose it. Only for bookkeeping whose loss makes
  // work be done again and nothing else.
  template <class... A>
  Result<ExecResult> execLazy(std::string_view sql, const A&... args) {
    return member(Kind::lazyWrite, [&](Session& s) { return s.exec(sql, args...); });
  }
  // A query that changes rows (RETURNING) waits for the COMMIT like a write.
  template <class... A>
  Result<Rows> query(std::string_view sql, const A&... args) {
    return member(Kind::read, [&](Session& s) { return s.query(sql, args...); });
  }
  template <class... A>
  Result<Row> queryRow(std::string_view sql, const A&... args) {
    return member(Kind::read, [&](Session& s) { return s.queryRow(sql, args...); });
  }
  // Runs on its own, outside any batch (so pragmas such as journal_mode take effect).
  Result<void> script(std::string_view sql) {
    return member(Kind::script, [&](Session& s) { return s.script(sql); });
  }
  // Runs fn's statements in one turn on the connection, as reads that see the open batch (a statement
  // that changes rows makes the caller wait for the COMMIT, as a write does).
  template <class F>
  auto read(F&& fn) -> decltype(fn(std::declval<Session&>())) { return member(Kind::read, std::forward<F>(fn)); }

  // Runs fn as one transaction: an error value (or an exception) undoes fn's statements only;
  // a value is returned once the COMMIT that holds them has returned.
  template <class F>
  auto transaction(F&& fn) -> decltype(fn(std::declval<Tx&>())) {
    return member(Kind::transaction, [&](Session& s) { return fn(static_cast<Tx&>(s)); });
  }

  // Durable commits made on this connection so far (a COMMIT that wrote nothing does not count).
  uint64_t commits() const { return commits_.count.load(std::memory_order_relaxed); }
  // Callers waiting for the connection now; for tests that build batches.
  std::size_t waiting();
  // Replaces kMaxBatchAge and kMaxLazyAge; for tests.
  void setMaxAges(std::chrono::microseconds batch, std::chrono::microseconds lazy) {
    maxAge_ = batch;
    maxLazyAge_ = lazy;
  }

  // Commits what is open; later calls fail with kClosed.
  void close();
  bool closed();

  struct CommitCounter {
    std::atomic<uint64_t> count{0};
    bool quiet = false;  // set by the holder of the connection around a COMMIT that wrote nothing
  };

 private:
  enum class Kind { read, write, lazyWrite, transaction, script };
  struct Batch;
  struct Waiter;

  // A call that runs the caller's statements; gives whether they are to be kept.
  class Body {
   public:
    template <class F>
    explicit Body(F& f) : obj_(&f), call_([](void* o, Session& s) { return (*static_cast<F*>(o))(s); }) {}
    bool operator()(Session& s) const { return call_(obj_, s); }

   private:
    void* obj_;
    bool (*call_)(void*, Session&);
  };

  Db();

  template <class F>
  auto member(Kind kind, F&& fn) -> decltype(fn(std::declval<Session&>())) {
    using R = decltype(fn(std::declval<Session&>()));
    R result(std::unexpect);
    std::exception_ptr thrown;
    auto body = [&](Session& s) -> bool {
      try {
        result = fn(s);
        return result.has_value();
      } catch (...) {
        thrown = std::current_exception();
        return false;
      }
    };
    Result<void> outcome = run(kind, Body(body));
    if (thrown) std::rethrow_exception(thrown);
    if (!outcome) return R(std::unexpected(outcome.error()));
    return result;
  }

  // Takes the connection in turn, runs body as a member of the open batch (opening one when
  // needed), hands the connection on or commits, and waits for the COMMIT when body wrote.
  // Fails with the storage error that kept body from running or its work from becoming durable.
  Result<void> run(Kind kind, const Body& body);
  Result<void> takeTurn();
  void passTurn();
  Result<void> openBatch();
  void endBatch(Result<void> outcome);  // commits when outcome is a value, else rolls back
  void settle();                         // commits or leaves the batch open as the rules say
  void flushLoop(std::stop_token stop);

  std::mutex mu_;                   // guards the turn, the queue and the batches' outcomes
  std::condition_variable_any cv_;  // the flusher's deadline and batches' outcomes
  bool busy_ = false;               // someone holds the connection
  std::deque<Waiter*> queue_;       // waiting for the connection, woken first come first served
  std::atomic<std::thread::id> owner_{};  // the thread holding the connection, to report re-entry

  // Held by whoever has the turn.
  std::unique_ptr<Connection> conn_;
  std::shared_ptr<Batch> batch_;  // the open shared transaction

  std::optional<std::chrono::steady_clock::time_point> flushAt_;  // guarded by mu_
  std::atomic<std::chrono::microseconds> maxAge_{kMaxBatchAge};
  std::atomic<std::chrono::microseconds> maxLazyAge_{kMaxLazyAge};
  CommitCounter commits_;
  std::jthread flusher_;
};

}  // namespace nolt::base::sqlite
