/*
 * Gives each test a migrated database file in its own directory, with a repository and a service
 * built over the same handle. SetUp opens the store, adds the index and then builds the two, so
 * whatever a test writes through them is visible to the direct SQL here. The insert helpers bypass
 * the repository and so leave no events, while the readers return whole tables for comparison.
 */
#pragma once
// A migrated database with a few users, shared by the tests of this package.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "social/repository.h"
#include "social/service.h"
#include "store/schema.h"
#include "testing/testing.h"

namespace nolt::social {

struct StoredEvent {
  std::string id, kind, payload;
  int64_t expires = 0;
};

class SocialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion in SetUp makes GoogleTest skip the test body, so tests use db, repo and
    // service without null checks.
    auto opened = store::openMigrated((dir / "nolt.db").string(), *clock);
    ASSERT_TRUE(opened) << opened.error().text();
    db = *opened;
    auto indexed = SqlRepository::EnsureIndexes(*db);
    ASSERT_TRUE(indexed) << indexed.error().text();
    repo = std::make_shared<SqlRepository>(db, clock);
    service = std::make_unique<Service>(repo);
  }

  void addUser(const std::string& id, const std::string& username, const std::string& name,
               const std::string& avatar = "") {
    // The salt and hash are fillers, as the social queries read neither. Username precedes name
    // here, the reverse of those queries.
    auto r = db->exec("INSERT INTO users(id,username,name,salt,hash,avatar) VALUES(?,?,?,'s','h',?)", id, username,
                      name, avatar);
    ASSERT_TRUE(r) << r.error().text();
  }
  // Stored directly, without an event.
  void seed(const Friendship& f) {
    // Nothing orders the pair here: the caller must pass low before high, or lookups will miss the
    // row.
    auto r = db->exec("INSERT INTO friendships(low,high,requested_by,status) VALUES(?,?,?,?)", f.low, f.high,
                      f.requestedBy, f.status);
    ASSERT_TRUE(r) << r.error().text();
  }
  std::vector<Friendship> rows() {
    auto rs = db->query("SELECT low,high,requested_by,status FROM friendships ORDER BY low,high").value();
    std::vector<Friendship> out;
    for (const auto& r : rs) out.push_back({r.text(0), r.text(1), r.text(2), r.text(3)});
    return out;
  }
  std::vector<StoredEvent> events() {
    auto rs = db->query("SELECT id,kind,payload,expires FROM outbox_events ORDER BY rowid").value();
    std::vector<StoredEvent> out;
    for (const auto& r : rs) out.push_back({r.text(0), r.text(1), r.text(2), r.i64(3)});
    return out;
  }
  void clear() {
    ASSERT_TRUE(db->exec("DELETE FROM friendships"));
    ASSERT_TRUE(db->exec("DELETE FROM outbox_events"));
  }

  const base::Context ctx = base::Context::background();
  // Members are destroyed in reverse order, so the database handles go before the directory.
  testing::TempDir dir;
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::shared_ptr<base::sqlite::Db> db;
  std::shared_ptr<SqlRepository> repo;
  std::unique_ptr<Service> service;
};

}  // namespace nolt::social
