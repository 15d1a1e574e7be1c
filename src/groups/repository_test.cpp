#include "groups/repository.h"

#include <gtest/gtest.h>

#include "groups/fixture_test.h"

namespace nolt::groups {
namespace {

class RepositoryTest : public GroupsTest {
 protected:
  void SetUp() override {
    GroupsTest::SetUp();
    addUsers({"u1", "u2", "u3", "u4"});
  }

  // Members deliberately out of id order, so that order by id and order by join differ.
  Group sample() const {
    return Group{.ID = kGroupID,
                 .Name = "Клуб",
                 .OwnerID = "u3",
                 .Avatar = "pic",
                 .Updated = "2027-01-15T08:00:00.5Z",
                 .Members = {{"u3", "member"}, {"u1", "admin"}},
                 .Invitations = {{"u2", {"u2", "u3", "pending", 100, 0}}, {"u4", {"u4", "u1", "declined", 90, 95}}}};
  }
  Result<void> save(const Group& g) {
    return repo->Within(ctx, [&](Transaction& tx) { return tx.Save(g); });
  }
};

TEST_F(RepositoryTest, StoresTheAggregateAndKeepsMemberOrderAcrossSaves) {
  seed(sample());
  EXPECT_EQ(load(), sample());

  // u1 leaves and comes back, u4 joins: join order, not id order, and not the first insertion.
  Group g = sample();
  g.Members = {{"u3", "member"}, {"u4", "member"}, {"u1", "member"}};
  g.Invitations["u4"] = {"u4", "u3", "accepted", 200, 210};
  g.Invitations["u2"].State = "cancelled";
  g.Invitations["u2"].Responded = 220;
  g.OwnerID = "u4";
  g.Name = "";
  g.Avatar = "";
  g.Updated = "2027-01-15T08:01:00Z";
  g.Deleted = true;
  ASSERT_TRUE(save(g));
  EXPECT_EQ(load(), g);
  EXPECT_TRUE(events().empty());
}

TEST_F(RepositoryTest, MissingGroupsAreGroupNotFoundAndChangeNothing) {
  auto loaded = repo->Within(ctx, [&](Transaction& tx) -> Result<void> {
    NOLT_RETURN_IF_ERROR(tx.Load(kGroupID));
    return {};
  });
  expectError(loaded, ErrGroupNotFound);

  const std::string before = snapshot();
  // Save finds no row: the member and invitation rows must not be written either.
  expectError(save(sample()), ErrGroupNotFound);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(RepositoryTest, InsertOfAnIdInUseFails) {
  seed(sample());
  auto again = repo->Within(ctx, [&](Transaction& tx) { return tx.Insert(sample()); });
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(base::sqlite::kConstraint)) << again.error().text();
}

TEST_F(RepositoryTest, FriendsNeedsOneAcceptedRowInEitherColumnOrder) {
  befriend("u1", "u2");
  befriend("u1", "u3", social::kPending);
  // A row written high-low, which the friendship package never does, still counts.
  ASSERT_TRUE(db->exec("INSERT INTO friendships(low,high,requested_by,status) VALUES('u4','u2','u4','accepted')"));
  const struct {
    const char *a, *b;
    bool want;
  } cases[] = {
      {"u1", "u2", true}, {"u2", "u1", true}, {"u1", "u3", false}, {"u3", "u1", false},
      {"u2", "u4", true}, {"u4", "u2", true}, {"u1", "u4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + "-" + c.b);
    auto r = repo->Within(ctx, [&](Transaction& tx) -> Result<void> {
      auto f = tx.Friends(c.a, c.b);
      if (!f) return base::fail(f.error());
      EXPECT_EQ(*f, c.want);
      return {};
    });
    EXPECT_TRUE(r) << r.error().text();
  }
}

TEST_F(RepositoryTest, WithinCommitsOnlyWhenTheWorkSucceeds) {
  auto r = repo->Within(ctx, [&](Transaction& tx) -> Result<void> {
    NOLT_RETURN_IF_ERROR(tx.Insert(sample()));
    NOLT_RETURN_IF_ERROR(tx.Record(events::New(std::string(kChangedKind), Changed{.id = kGroupID}).value()));
    return base::failText("later step failed");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "later step failed");
  const std::string empty = snapshot();
  EXPECT_EQ(empty, "--\n--\n--\n--\n");

  // An event that can no longer be written takes the group with it.
  std::stop_source stop;
  const base::Context ending(stop.get_token());
  auto cut = repo->Within(ending, [&](Transaction& tx) -> Result<void> {
    NOLT_RETURN_IF_ERROR(tx.Insert(sample()));
    stop.request_stop();
    return tx.Record(events::New(std::string(kChangedKind), Changed{.id = kGroupID}).value());
  });
  EXPECT_FALSE(cut);
  EXPECT_EQ(snapshot(), empty);
  EXPECT_FALSE(repo->Within(ending, [](Transaction&) -> Result<void> { return {}; }));
}

}  // namespace
}  // namespace nolt::groups
