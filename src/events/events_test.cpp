/*
 * Tests event creation and Append against a real migrated database in a temporary directory. The
 * fixture opens a new database for each test, so row counts start at zero. Events are appended
 * inside db->transaction, and the tests then read outbox_events to see what was committed or
 * rolled back.
 */
#include "events/events.h"

#include <gtest/gtest.h>

#include <set>

#include "store/schema.h"
#include "testing/testing.h"

namespace nolt::events {
namespace {

using base::ManualClock;
using base::sqlite::Tx;

// jsonMembers lets this type go through the template overload of New. The order of the members is
// the order of the keys in the stored text.
struct Payload {
  std::string conversation;
  int64_t seq = 0;
  static constexpr auto jsonMembers() {
    return std::tuple{base::json::member("conversation", &Payload::conversation),
                      base::json::member("seq", &Payload::seq)};
  }
};

class EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::openMigrated((dir / "nolt.db").string(), clock);
    ASSERT_TRUE(opened) << opened.error().text();
    db = *opened;
  }
  int64_t count() { return db->queryRow("SELECT COUNT(*) FROM outbox_events").value().i64(0); }

  testing::TempDir dir;
  ManualClock clock;
  std::shared_ptr<base::sqlite::Db> db;
};

TEST_F(EventsTest, NewGivesFreshRandomIDs) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto e = New("SocialChanged.v1", Payload{"c", i});
    ASSERT_TRUE(e);
    ASSERT_EQ(e->ID.size(), 6u + 48u);
    EXPECT_TRUE(e->ID.starts_with("event:"));
    // The search starts at 6 to skip "event:", whose letters are not all hexadecimal digits.
    EXPECT_EQ(e->ID.find_first_not_of("0123456789abcdef", 6), std::string::npos) << e->ID;
    EXPECT_EQ(e->Expires, 0);
    EXPECT_EQ(e->Kind, "SocialChanged.v1");
    seen.insert(e->ID);
  }
  // The set drops duplicates, so 20 entries mean that no two ids were equal.
  EXPECT_EQ(seen.size(), 20u);
}

TEST_F(EventsTest, AppendWritesTheRowWithDefaults) {
  auto e = New("MessageCreated.v1", Payload{"conv:1", 7}).value();
  auto r = db->transaction([&](Tx& tx) { return Append(base::Context::background(), tx, e, clock); });
  ASSERT_TRUE(r) << r.error().text();

  auto row = db->queryRow(
                   "SELECT kind, payload, created, expires, attempts, next_attempt, lease_until, processed, "
                   "last_error, delivered FROM outbox_events WHERE id=?",
                   e.ID)
                 .value();
  EXPECT_EQ(row.text(0), "MessageCreated.v1");
  EXPECT_EQ(row.text(1), R"({"conversation":"conv:1","seq":7})");
  EXPECT_EQ(row.i64(2), clock.unixMillis());
  // Columns 3 to 7 run from expires to processed. Append passes zeros for expires, attempts and
  // lease_until; next_attempt and processed are not in its INSERT, so their zeros are the schema's
  // defaults, as are the last two columns.
  for (int col = 3; col <= 7; ++col) EXPECT_EQ(row.i64(col), 0) << col;
  EXPECT_EQ(row.text(8), "");
  EXPECT_EQ(row.text(9), "{}");
}

TEST_F(EventsTest, AppendBelongsToTheWritersTransaction) {
  const auto ctx = base::Context::background();
  auto first = New("GroupChanged.v1", base::json::object{{"group", "g"}}).value();
  auto other = New("GroupChanged.v1", base::json::object{}).value();

  // The writer's own failure after Append takes the event with it.
  auto rolledBack = db->transaction([&](Tx& tx) -> base::Result<void> {
    if (auto r = Append(ctx, tx, first, clock); !r) return r;
    return base::failText("writer failed");
  });
  EXPECT_FALSE(rolledBack);
  EXPECT_EQ(count(), 0);

  // The same event can be appended now because the rollback removed its row; otherwise its id
  // would clash.
  ASSERT_TRUE(db->transaction([&](Tx& tx) { return Append(ctx, tx, first, clock); }));

  // A repeated id fails Append, and the writer's other work goes with it.
  auto duplicate = db->transaction([&](Tx& tx) -> base::Result<void> {
    // The new event goes in first and the repeated one second, so a count that stays at 1 proves
    // that a successful insert was undone as well.
    if (auto r = Append(ctx, tx, other, clock); !r) return r;
    return Append(ctx, tx, first, clock);
  });
  ASSERT_FALSE(duplicate);
  EXPECT_TRUE(duplicate.error().is(base::sqlite::kConstraint)) << duplicate.error().text();
  EXPECT_EQ(count(), 1);

  // An ended context writes nothing.
  std::stop_source gone;
  gone.request_stop();
  // The rollback above left this event's id unused, so the failure comes from the stopped context
  // and not from a duplicate.
  EXPECT_FALSE(db->transaction([&](Tx& tx) { return Append(base::Context(gone.get_token()), tx, other, clock); }));
  EXPECT_EQ(count(), 1);
}

}  // namespace
}  // namespace nolt::events
