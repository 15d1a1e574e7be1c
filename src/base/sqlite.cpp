#include "base/sqlite.h"

#include <sqlite3.h>

#include <fmt/format.h>

namespace nolt::base::sqlite {

class Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}
  ~Connection() {
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
  }

  Error error(int rc) const {
    std::string msg = sqlite3_errmsg(db_);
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
    if (auto r = db->script(pragmas); !r) return fail(r.error());
  }
  return db;
}

Db::~Db() { close(); }

Db::Held::~Held() { db->owner_.store(std::thread::id()); }

Result<std::unique_ptr<Db::Held>> Db::acquire() {
  if (owner_ == std::this_thread::get_id())
    return fail(Error(std::string(kError), "sql: statement on the handle inside its own transaction"));
  std::unique_lock lock(mu_);
  if (!conn_) return fail(Error(std::string(kClosed), "sql: database is closed"));
  owner_ = std::this_thread::get_id();
  return std::unique_ptr<Held>(new Held{this, std::move(lock)});
}

Result<void> Db::begin() { return Tx(conn_.get()).script("BEGIN IMMEDIATE"); }
Result<void> Db::commit() { return Tx(conn_.get()).script("COMMIT"); }
void Db::rollback() {
  if (sqlite3_get_autocommit(conn_->db_) == 0) (void)Tx(conn_.get()).script("ROLLBACK");
}

void Db::close() {
  std::lock_guard lock(mu_);
  conn_.reset();
}

bool Db::closed() {
  std::lock_guard lock(mu_);
  return !conn_;
}

}  // namespace nolt::base::sqlite
