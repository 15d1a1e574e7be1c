/*
 * Checks the repository against a real database: which writes leave an event, what a rollback
 * undoes, what reads inside a transaction see, and how SQLite plans the two larger queries. Writes
 * go through Within, and the fixture's direct reads then show what was committed.
 */
#include "social/repository.h"

#include <gtest/gtest.h>

#include <stop_token>

#include "social/fixture_test.h"

namespace nolt::social {
namespace {

// Inside this unnamed namespace it hides the status constant of the same name, so statuses are
// written as text below. The tests store it without adding users a and b.
const Friendship kPending{"a", "b", "a", "pending"};

TEST_F(SocialTest, SaveAndDeleteRecordAnEventOnlyForARealChange) {
  // Five calls leave three events: the insert, the change to accepted and the first delete.
  auto r = repo->Within(ctx, [&](Transaction& tx) -> Result<void> {
    if (auto s = tx.Save(kPending); !s) return s;
    if (auto s = tx.Save(kPending); !s) return s;  // identical: no event
    Friendship accepted = kPending;
    accepted.status = "accepted";
    if (auto s = tx.Save(accepted); !s) return s;
    if (auto s = tx.Delete("a", "b"); !s) return s;
    return tx.Delete("a", "b");  // gone already: no event
  });
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(rows().empty());
  auto written = events();
  ASSERT_EQ(written.size(), 3u);
  for (const auto& e : written) EXPECT_EQ(e.payload, R"({"low":"a","high":"b"})");
}

TEST_F(SocialTest, SaveUpdatesTheRequesterToo) {
  seed(kPending);
  Friendship other = kPending;
  // Only the requester differs and the status stays pending, so this covers the first half of the
  // OR in the update's WHERE.
  other.requestedBy = "b";
  ASSERT_TRUE(repo->Within(ctx, [&](Transaction& tx) { return tx.Save(other); }));
  EXPECT_EQ(rows(), std::vector<Friendship>{other});
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(SocialTest, WithinCommitsOnlyWhenTheWorkSucceeds) {
  auto r = repo->Within(ctx, [&](Transaction& tx) -> Result<void> {
    if (auto s = tx.Save(kPending); !s) return s;
    // By now the save has written both row and event, so the empty tables below prove a rollback.
    return base::failText("later step failed");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "later step failed");
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(events().empty());

  // The row and its event go together: an event that cannot be written takes the row with it.
  std::stop_source stop;
  // The context is still live when Within checks it and ends only inside the work. The failure
  // therefore comes from appending the event, after the row was written.
  base::Context ending(stop.get_token());
  auto cut = repo->Within(ending, [&](Transaction& tx) {
    stop.request_stop();
    return tx.Save(kPending);
  });
  EXPECT_FALSE(cut);
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(events().empty());
}

TEST_F(SocialTest, TransactionReadsSeeTheOpenTransaction) {
  addUser("u1", "bob", "Bob");
  auto r = repo->Within(ctx, [&](Transaction& tx) -> Result<void> {
    // EXPECT is used because ASSERT returns void, which does not compile in a lambda that returns
    // a Result.
    auto found = tx.FindUser("bob");
    EXPECT_TRUE(found && *found == std::optional<std::string>("u1"));
    auto missing = tx.FindUser("BOB");  // exact match only; callers normalise
    EXPECT_TRUE(missing && !*missing);
    if (auto s = tx.Save(kPending); !s) return s;
    auto loaded = tx.Load("a", "b");
    EXPECT_TRUE(loaded && *loaded == kPending);
    auto reversed = tx.Load("b", "a");
    EXPECT_TRUE(reversed && !*reversed);
    return {};
  });
  ASSERT_TRUE(r) << r.error().text();
}

TEST_F(SocialTest, ContactsAndSearchAreIndexSearches) {
  const std::pair<std::string_view, int> reads[] = {{SqlRepository::kContactsSql, 1},
                                                    {SqlRepository::kSearchSql, 2}};
  for (const auto& [sql, params] : reads) {
    // The number of bound values must suit the query: ?1 occurs twice in the contacts query but is
    // bound once.
    auto plan = params == 1 ? db->query("EXPLAIN QUERY PLAN " + std::string(sql), "u1")
                            : db->query("EXPLAIN QUERY PLAN " + std::string(sql), "bob", "u1");
    ASSERT_TRUE(plan) << plan.error().text();
    std::string all;
    // Column 3 of EXPLAIN QUERY PLAN is the description of a step. SCAN there means a walk through
    // a whole table or index, SEARCH a lookup by key.
    for (const auto& row : *plan) all += row.text(3) + "\n";
    EXPECT_EQ(all.find("SCAN"), std::string::npos) << all;
    EXPECT_NE(all.find("SEARCH"), std::string::npos) << all;
  }
}

TEST_F(SocialTest, ReadsRefuseAnEndedContext) {
  std::stop_source stop;
  // Stopped before the first call, so each call is refused on entry, even work that would succeed.
  stop.request_stop();
  base::Context ended(stop.get_token());
  EXPECT_FALSE(repo->Contacts(ended, "u1"));
  EXPECT_FALSE(repo->Graph(ended));
  EXPECT_FALSE(repo->Within(ended, [](Transaction&) -> Result<void> { return {}; }));
}

}  // namespace
}  // namespace nolt::social
