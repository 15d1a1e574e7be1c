#pragma once
// The one SQLite connection of the server. Every statement runs under one mutex, so statements and
// transactions of the whole process run one after another. Parameters are always bound
// positionally; prepared statements are cached by their SQL text.
//
//   db->exec("UPDATE users SET name=? WHERE id=?", name, id);
//   db->transaction([&](Tx& tx) -> Result<void> { ... });   // commits when it returns a value
//
// Inside a transaction only `tx` may be used: the handle would wait for itself (that is caught and
// reported as an error instead of a hang).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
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

class Db : public std::enable_shared_from_this<Db> {
 public:
  // Opens the file (the path is the whole connection string) and runs `pragmas` on the connection.
  static Result<std::shared_ptr<Db>> open(const std::string& path, std::string_view pragmas);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  template <class... A>
  Result<ExecResult> exec(std::string_view sql, const A&... args) {
    return withSession([&](Session& s) { return s.exec(sql, args...); });
  }
  template <class... A>
  Result<Rows> query(std::string_view sql, const A&... args) {
    return withSession([&](Session& s) { return s.query(sql, args...); });
  }
  template <class... A>
  Result<Row> queryRow(std::string_view sql, const A&... args) {
    return withSession([&](Session& s) { return s.queryRow(sql, args...); });
  }
  Result<void> script(std::string_view sql) {
    return withSession([&](Session& s) { return s.script(sql); });
  }

  // Runs fn inside BEGIN IMMEDIATE ... COMMIT; an error value (or an exception) rolls back.
  template <class F>
  auto transaction(F&& fn) -> decltype(fn(std::declval<Tx&>())) {
    using R = decltype(fn(std::declval<Tx&>()));
    auto lock = acquire();
    if (!lock) return R(std::unexpected(lock.error()));
    if (auto r = begin(); !r) return R(std::unexpected(r.error()));
    Tx tx(conn_.get());
    R result = [&]() -> R {
      try {
        return fn(tx);
      } catch (...) {
        rollback();
        throw;
      }
    }();
    if (!result) {
      rollback();
      return result;
    }
    if (auto c = commit(); !c) {
      rollback();
      return R(std::unexpected(c.error()));
    }
    return result;
  }

  // Later calls fail with kClosed.
  void close();
  bool closed();

 private:
  Db() = default;

  struct Held {
    Db* db;
    std::unique_lock<std::mutex> lock;
    ~Held();
  };
  Result<std::unique_ptr<Held>> acquire();
  Result<void> begin();
  Result<void> commit();
  void rollback();

  template <class F>
  auto withSession(F&& fn) -> decltype(fn(std::declval<Session&>())) {
    using R = decltype(fn(std::declval<Session&>()));
    auto lock = acquire();
    if (!lock) return R(std::unexpected(lock.error()));
    Tx s(conn_.get());
    return fn(s);
  }

  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};  // the thread holding mu_, to report re-entry instead of deadlocking
  std::unique_ptr<Connection> conn_;
};

}  // namespace nolt::base::sqlite
