#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "messaging/rules.h"
#include "messaging/test_fixture.h"

namespace nolt::messaging {
namespace {

std::vector<int64_t> idsOf(const std::vector<Message>& page) {
  std::vector<int64_t> out;
  for (const auto& m : page) out.push_back(m.id);
  return out;
}

class HistoryTest : public MessagingTest {
 protected:
  void SetUp() override {
    MessagingTest::SetUp();
    befriend(kAlice, kBob);
    befriend(kAlice, kCarol);
    befriend(kAlice, kDave);
    makeGroup(kGroup, {kAlice, kCarol});
  }
  Result<std::vector<Message>> history(const std::string& user, const std::string& peer, int64_t before) {
    return repo->HistoryFor(Context::background(), user, peer, before);
  }
};

TEST_F(HistoryTest, PagesOfSixtyOldestFirstOverBothDirections) {
  // 150 messages of alice and bob, interleaved with other conversations' traffic.
  std::vector<int64_t> conversation;
  for (int i = 0; i < 150; ++i) {
    conversation.push_back(i % 3 == 0 ? sent(kBob, kAlice) : sent(kAlice, kBob));
    if (i % 7 == 0) sent(kAlice, kCarol);
    if (i % 11 == 0) sent(kCarol, kGroup);
  }
  std::vector<std::vector<int64_t>> want = {
      {conversation.begin() + 90, conversation.end()},
      {conversation.begin() + 30, conversation.begin() + 90},
      {conversation.begin(), conversation.begin() + 30},
      {},
  };
  int64_t before = 0;
  for (std::size_t p = 0; p < want.size(); ++p) {
    SCOPED_TRACE("page " + std::to_string(p));
    auto page = history(kAlice, kBob, before);
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(idsOf(*page), want[p]);
    auto seenByBob = history(kBob, kAlice, before);
    ASSERT_TRUE(seenByBob);
    EXPECT_EQ(idsOf(*seenByBob), want[p]);
    if (!page->empty()) before = page->front().id;
  }
}

TEST_F(HistoryTest, GroupHistoryAndBounds) {
  std::vector<int64_t> group;
  for (int i = 0; i < 70; ++i) group.push_back(sent(i % 2 ? kAlice : kCarol, kGroup));
  sent(kAlice, kBob);
  join(kGroup, kBob);  // a late member reads the earlier messages too

  auto page = history(kBob, kGroup, 0);
  ASSERT_TRUE(page) << page.error().text();
  EXPECT_EQ(idsOf(*page), std::vector<int64_t>(group.begin() + 10, group.end()));

  auto negative = history(kAlice, kGroup, -5);
  ASSERT_TRUE(negative);
  EXPECT_TRUE(negative->empty());
  auto empty = history(kAlice, kDave, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  using Pair = std::pair<std::string, std::string>;
  for (const auto& [user, peer] : {Pair{kBob, kCarol}, Pair{kDave, kGroup}, Pair{kAlice, kAlice}}) {
    auto refused = history(user, peer, 0);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(ErrNotFriends)) << user << " " << peer;
  }
}

TEST_F(HistoryTest, DeletedMessagesAndCallRecordsAppearAsLoaded) {
  const int64_t live = sent(kAlice, kBob, "live");
  const int64_t gone = sent(kBob, kAlice, "secret");
  ASSERT_TRUE(db->exec("INSERT INTO reactions(message_id,user_id,emoji) VALUES(?,?,'👍')", gone, kAlice));
  ASSERT_TRUE(db->exec("UPDATE messages SET deleted=1, pinned=1 WHERE id=?", gone));
  ASSERT_TRUE(db->exec("INSERT INTO message_deletions(message_id,user_id,deadline) VALUES(?,?,?)", gone, kBob,
                       clock->unixMillis() + 10'000));
  auto call = service->RecordSystem(Context::background(), {"ended", "system:ended:x", kAlice, kBob, "s", "c", 61});
  ASSERT_TRUE(call);

  auto page = history(kAlice, kBob, 0);
  ASSERT_TRUE(page) << page.error().text();
  ASSERT_EQ(idsOf(*page), (std::vector<int64_t>{live, gone, call->message.id}));
  const Message& d = (*page)[1];
  EXPECT_TRUE(d.deleted);
  EXPECT_EQ(d.text, "");
  EXPECT_FALSE(d.pinned);
  EXPECT_TRUE(d.reactions.empty());
  EXPECT_EQ(d.pendingDeleteUntil, clock->unixMillis() + 10'000);
  EXPECT_EQ(d.serverTime, clock->unixMillis());
  EXPECT_EQ((*page)[2].callEvent, "ended");
  EXPECT_EQ((*page)[0].serverTime, 0);
}

TEST_F(HistoryTest, ReadabilityFollowsFriendshipAndMembership) {
  const int64_t direct = sent(kAlice, kBob);
  const int64_t inGroup = sent(kCarol, kGroup);
  // Readers, which answers for many users at once, must agree with CanRead at every step.
  const std::vector<std::string> everybody = {kDave, kCarol, kBob, kAlice, kBob};
  auto canRead = [&](const std::string& user, int64_t id) {
    auto r = repo->CanRead(Context::background(), user, id);
    EXPECT_TRUE(r) << r.error().text();
    std::vector<std::string> want;
    for (const auto& u : everybody) {
      auto each = repo->CanRead(Context::background(), u, id);
      if (each && *each) want.push_back(u);
    }
    auto all = repo->Readers(Context::background(), id, everybody);
    EXPECT_TRUE(all) << all.error().text();
    if (all) {
      EXPECT_EQ(*all, want) << "message " << id;
    }
    return r && *r;
  };
  EXPECT_TRUE(canRead(kAlice, direct));
  EXPECT_TRUE(canRead(kBob, direct));
  EXPECT_FALSE(canRead(kCarol, direct));  // a friend of the author, but no party
  EXPECT_FALSE(canRead(kAlice, 9999));

  unfriend(kAlice, kBob);
  EXPECT_FALSE(canRead(kAlice, direct));
  EXPECT_FALSE(canRead(kBob, direct));
  befriend(kAlice, kBob);
  EXPECT_TRUE(canRead(kBob, direct));

  EXPECT_FALSE(canRead(kDave, inGroup));
  join(kGroup, kDave);
  EXPECT_TRUE(canRead(kDave, inGroup));
  ASSERT_TRUE(db->exec("UPDATE chat_groups SET deleted=1"));
  EXPECT_FALSE(canRead(kCarol, inGroup));
  EXPECT_FALSE(canRead(kDave, inGroup));
}

// The plans that keep a page cheap however large the table grows: index range scans only, and
// no sort over a conversation.
TEST_F(HistoryTest, HotQueriesUseIndexRangeScans) {
  for (int i = 0; i < 50; ++i) sent(kAlice, i % 2 ? kBob : kGroup);
  auto plan = [&](std::string_view sql, auto... args) { return queryPlan(*db, sql, args...); };
  const int64_t before = kNoBefore;
  struct Case {
    std::string name, plan, mustUse;
    std::size_t uses;
  } cases[] = {
      {"direct history", plan(sql::kDirectHistory, kAlice, kBob, before, kBob, kAlice, before),
       "SEARCH messages USING COVERING INDEX messages_conversation (user_id=? AND peer_id=? AND id<?)", 2},
      {"group history", plan(sql::kGroupHistory, kGroup, before),
       "SEARCH messages USING COVERING INDEX group_messages (peer_id=? AND id<?)", 1},
      {"message rows", plan(sql::kLoadRows, "[1,2,3]"), "SEARCH messages USING INTEGER PRIMARY KEY", 1},
      {"attachments", plan(sql::kLoadAttachments, "[1,2,3]"), "USING INDEX attachments_message (message_id=?)", 1},
      {"reactions", plan(sql::kLoadReactions, "[1,2,3]"), "sqlite_autoindex_reactions_1 (message_id=?)", 1},
      {"deadlines", plan(sql::kLoadDeadlines, "[1,2,3]"), "SEARCH message_deletions USING", 1},
      {"nonce", plan(sql::kNonceLookup, "alice:x"), "sqlite_autoindex_messages_1 (nonce=?)", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ":\n" + c.plan);
    EXPECT_EQ(countOf(c.plan, c.mustUse), c.uses);
    EXPECT_EQ(countOf(c.plan, "SCAN messages"), 0u);
    EXPECT_EQ(countOf(c.plan, "TEMP B-TREE"), 0u);
  }
  EXPECT_EQ(countOf(cases[0].plan, "MERGE (UNION ALL)"), 1u);
}

}  // namespace
}  // namespace nolt::messaging
