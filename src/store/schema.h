#pragma once
// The database file and its versioned schema. The schema moves only forward, one version per
// committed transaction; a failed migration leaves no trace and is retried at the next start.
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/sqlite.h"

namespace nolt::store {

using base::Result;
using base::sqlite::Db;
using base::sqlite::Tx;

inline constexpr std::string_view kPragmas =
    "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA busy_timeout=5000;";
inline constexpr int kSchemaVersion = 6;

struct Migration {
  int version;
  std::string_view name;
  Result<void> (*step)(Tx&);
};

// The migrations of this program, in order.
std::span<const Migration> migrations();

// Opens the file with the store's pragmas (one connection for the whole process).
Result<std::shared_ptr<Db>> openDatabase(const std::string& path);

// Brings the schema to the newest version of `list`.
Result<void> migrateSchema(Db& db, const base::Clock& clock, std::span<const Migration> list = migrations(),
                           int newest = kSchemaVersion);

// Adds the column when the table lacks one of exactly that name. The names are constants of the
// code, never outside input.
Result<void> ensureColumn(Tx& tx, std::string_view table, std::string_view column, std::string_view definition);

// Opens and migrates: what every package's tests need for a real database.
Result<std::shared_ptr<Db>> openMigrated(const std::string& path, const base::Clock& clock);

}  // namespace nolt::store
