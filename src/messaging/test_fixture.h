/*
 * Gives each test its own database in a temporary directory, a clock that moves only by hand, and
 * a service over both. The helpers write friendships, groups and attachments straight into the
 * tables, while messages go through the service and its checks. Two free functions help to examine
 * query plans.
 */
#pragma once
// A migrated database with four users and the helpers the message tests share.
#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "messaging/repository.h"
#include "messaging/service.h"
#include "store/schema.h"
#include "testing/testing.h"

namespace nolt::messaging {

inline const std::string kAlice = "alice", kBob = "bob", kCarol = "carol", kDave = "dave";
// The "g_" prefix marks a group id, as the literal unread query in the rules expects.
inline const std::string kGroup = "g_" + std::string(48, 'a');

class MessagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the database is opened, since opening takes the clock. The value is
    // 2027-01-15T08:00:00.12Z.
    clock->set(base::TimePoint(std::chrono::seconds(1'800'000'000) + std::chrono::milliseconds(120)));
    auto opened = store::openMigrated((dir / "nolt.db").string(), *clock);
    ASSERT_TRUE(opened) << opened.error().text();
    db = *opened;
    ASSERT_TRUE(ensureIndexes(*db));
    for (const auto& u : {kAlice, kBob, kCarol, kDave})
      ASSERT_TRUE(db->exec("INSERT INTO users(id,username,name,salt,hash) VALUES(?,?,?,'','')", u, u, u));
    repo = std::make_shared<SqlRepository>(db, clock);
    // Accepts exactly two emoji, compared byte for byte.
    service = std::make_unique<Service>(repo, clock, [](std::string_view e) { return e == "👍" || e == "❤️"; });
  }

  // The pair is stored in sorted order, so ("bob", "alice") and ("alice", "bob") give the same
  // row; only requested_by keeps who came first. A repeated call replaces the status.
  void befriend(const std::string& a, const std::string& b, const std::string& status = "accepted") {
    auto [low, high] = std::minmax(a, b);
    ASSERT_TRUE(db->exec("INSERT OR REPLACE INTO friendships(low,high,requested_by,status) VALUES(?,?,?,?)", low,
                         high, a, status));
  }
  void unfriend(const std::string& a, const std::string& b) {
    auto [low, high] = std::minmax(a, b);
    ASSERT_TRUE(db->exec("DELETE FROM friendships WHERE low=? AND high=?", low, high));
  }
  // Members join one by one in list order, which fixes the joining order that events follow.
  void makeGroup(const std::string& id, std::initializer_list<std::string> members) {
    ASSERT_TRUE(db->exec("INSERT INTO chat_groups(id,updated) VALUES(?,'')", id));
    for (const auto& m : members) join(id, m);
  }
  void join(const std::string& group, const std::string& user) {
    ASSERT_TRUE(db->exec("INSERT INTO chat_members(group_id,user_id) VALUES(?,?)", group, user));
  }
  void addAttachment(const std::string& id, const std::string& owner, const std::string& sourceURL = "") {
    ASSERT_TRUE(db->exec(
        "INSERT INTO attachments(id,user_id,name,mime,size,created,source_url) VALUES(?,?,?,'image/png',42,0,?)", id,
        owner, id + ".png", sourceURL));
  }

  // Gives "nonce-000001" and so on: 12 bytes, within the allowed 8 to 80, and new for each call in
  // a test.
  std::string nextNonce() { return fmt::format("nonce-{:06d}", ++nonces_); }

  Result<Message> send(const std::string& from, const std::string& peer, const std::string& text,
                       std::vector<std::string> attachments = {}, int64_t replyTo = 0) {
    return service->CreateFor(Context::background(), from,
                              CreateMessage{peer, text, replyTo, std::move(attachments), nextNonce()});
  }
  // A message that must be stored; its id.
  int64_t sent(const std::string& from, const std::string& peer, const std::string& text = "hi") {
    // A failure marks the test as failed but lets it run on, with 0 as the id.
    auto m = send(from, peer, text);
    EXPECT_TRUE(m) << m.error().text();
    return m ? m->id : 0;
  }

  int64_t scalar(const std::string& sql) { return db->queryRow(sql).value().i64(0); }
  int64_t messages() { return scalar("SELECT COUNT(*) FROM messages"); }
  int64_t events(std::string_view kind) {
    return db->queryRow("SELECT COUNT(*) FROM outbox_events WHERE kind=?", kind).value().i64(0);
  }

  // Declared first and so destroyed last, after the members that hold the database open.
  testing::TempDir dir;
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::shared_ptr<base::sqlite::Db> db;
  std::shared_ptr<SqlRepository> repo;
  std::unique_ptr<Service> service;

 private:
  int nonces_ = 0;
};

// The EXPLAIN QUERY PLAN lines of a statement, one per line.
template <class... A>
std::string queryPlan(base::sqlite::Db& db, std::string_view sql, const A&... args) {
  // The bound values follow the statement's own parameters. Column 3 of the plan rows is the
  // readable detail.
  auto rows = db.query("EXPLAIN QUERY PLAN " + std::string(sql), args...);
  EXPECT_TRUE(rows) << rows.error().text();
  std::string out;
  if (rows)
    for (const auto& r : *rows) out += r.text(3) + "\n";
  return out;
}

inline std::size_t countOf(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace nolt::messaging
