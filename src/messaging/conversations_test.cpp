#include <gtest/gtest.h>

#include "base/json.h"
#include "messaging/rules.h"
#include "messaging/test_fixture.h"

namespace nolt::messaging {
namespace {

const std::string kGroup2 = "g_" + std::string(48, 'b'), kGroup3 = "g_" + std::string(48, 'c');
const std::string kErin = "erin";

class ConversationsTest : public MessagingTest {
 protected:
  void SetUp() override {
    MessagingTest::SetUp();
    ASSERT_TRUE(db->exec("INSERT INTO users(id,username,name,salt,hash) VALUES(?,?,?,'','')", kErin, kErin, kErin));
    befriend(kBob, kAlice);
    befriend(kBob, kCarol);
    befriend(kBob, kDave);
    befriend(kAlice, kCarol);
    makeGroup(kGroup, {kAlice, kBob, kCarol});
    makeGroup(kGroup2, {kAlice, kBob});
    makeGroup(kGroup3, {kAlice, kBob});
  }
  const Context ctx = Context::background();
  UnreadMap unread(const std::string& user) {
    auto r = repo->UnreadCounts(ctx, user);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : UnreadMap{};
  }
  UnreadMap byDefinition(const std::string& user) {
    UnreadMap out;
    const auto rows = db->query(sql::kUnreadByDefinition, user).value();
    for (const auto& r : rows) out.emplace(r.text(0), r.i64(1));
    return out;
  }
  void markRead(const std::string& user, const std::string& peer, int64_t through) {
    auto r = repo->MarkConversationRead(ctx, user, peer, through);
    ASSERT_TRUE(r) << r.error().text();
  }
  int64_t callRecord(const std::string& from, const std::string& peer, const std::string& key) {
    auto r = service->RecordSystem(ctx, {"missed", "system:missed:" + key, from, peer, "", "", 0});
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->message.id : 0;
  }
};

TEST_F(ConversationsTest, UnreadCountsExcludeWhatIsNotUnread) {
  // bob reads. Each conversation holds what should and what should not count.
  for (int i = 0; i < 3; ++i) sent(kAlice, kBob);
  sent(kBob, kAlice);                                // own message
  const int64_t gone = sent(kAlice, kBob);           // deleted
  ASSERT_TRUE(repo->BeginDelete(ctx, kAlice, gone, clock->now()));
  callRecord(kAlice, kBob, "k1");                    // call record
  const int64_t read = sent(kCarol, kBob);
  sent(kCarol, kBob);                                // one above the marker
  markRead(kBob, kCarol, read);
  sent(kDave, kBob);                                 // dave is no friend any more
  unfriend(kBob, kDave);
  befriend(kErin, kBob, "pending");                  // a request is no friendship
  ASSERT_TRUE(db->exec("INSERT INTO messages(user_id,peer_id,text,created) VALUES(?,?,'x','')", kErin, kBob));
  sent(kAlice, kGroup);
  sent(kCarol, kGroup);
  sent(kBob, kGroup);                                // own group message
  sent(kAlice, kGroup2);                             // bob leaves this group
  ASSERT_TRUE(db->exec("DELETE FROM chat_members WHERE group_id=? AND user_id=?", kGroup2, kBob));
  sent(kAlice, kGroup3);                             // this group is deleted
  ASSERT_TRUE(db->exec("UPDATE chat_groups SET deleted=1 WHERE id=?", kGroup3));
  sent(kAlice, kCarol);                              // someone else's conversation

  const auto counts = unread(kBob);
  struct Case {
    std::string name, key;
    int64_t want;  // 0: absent
  } cases[] = {
      {"a friend, less own, deleted and call messages", kAlice, 3},
      {"above the read marker only", kCarol, 1},
      {"a former friend", kDave, 0},
      {"a pending request", kErin, 0},
      {"a group, less own messages", kGroup, 2},
      {"a group left", kGroup2, 0},
      {"a deleted group", kGroup3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto it = counts.find(c.key);
    if (c.want == 0) EXPECT_EQ(it, counts.end());
    else if (it == counts.end()) ADD_FAILURE() << "missing";
    else EXPECT_EQ(it->second, c.want);
  }
  EXPECT_EQ(counts.size(), 3u);
  for (const auto& user : {kAlice, kBob, kCarol, kDave, kErin}) {
    SCOPED_TRACE(user);
    EXPECT_EQ(unread(user), byDefinition(user));
  }

  // Reading everything empties the map.
  markRead(kBob, kAlice, sent(kAlice, kBob));
  markRead(kBob, kCarol, sent(kCarol, kBob));
  auto groupLast = db->queryRow("SELECT MAX(id) FROM messages WHERE peer_id=?", kGroup).value().i64(0);
  markRead(kBob, kGroup, groupLast);
  EXPECT_TRUE(unread(kBob).empty());
}

TEST_F(ConversationsTest, SummariesByLastMessageThenPeer) {
  const int64_t fromAlice = sent(kAlice, kBob);
  sent(kBob, kCarol);
  const int64_t toCarol = sent(kBob, kCarol);  // the newest of carol's is bob's own
  const int64_t inGroup = sent(kCarol, kGroup);
  const int64_t call = callRecord(kAlice, kBob, "k2");  // call records count as last messages
  const int64_t gone = sent(kCarol, kGroup);            // and so do deleted ones
  ASSERT_TRUE(repo->BeginDelete(ctx, kCarol, gone, clock->now()));
  sent(kAlice, kGroup3);  // bob's deleted group is no conversation
  ASSERT_TRUE(db->exec("UPDATE chat_groups SET deleted=1 WHERE id=?", kGroup3));
  (void)fromAlice;
  (void)inGroup;

  auto list = repo->ConversationSummaries(ctx, kBob);
  ASSERT_TRUE(list) << list.error().text();
  struct Want {
    std::string peer;
    int64_t last, unread;  // last 0: no message
  } want[] = {{kGroup, gone, 1}, {kAlice, call, 1}, {kCarol, toCarol, 0}, {kDave, 0, 0}, {kGroup2, 0, 0}};
  ASSERT_EQ(list->size(), std::size(want));
  for (std::size_t i = 0; i < list->size(); ++i) {
    SCOPED_TRACE(want[i].peer);
    const auto& s = (*list)[i];
    EXPECT_EQ(s.peerId, want[i].peer);
    EXPECT_EQ(s.lastMessage ? s.lastMessage->id : 0, want[i].last);
    EXPECT_EQ(s.unread, want[i].unread);
  }
  EXPECT_TRUE((*list)[0].lastMessage->deleted);
  EXPECT_EQ((*list)[1].lastMessage->callEvent, "missed");
  EXPECT_EQ(base::json::encode(base::json::toValue((*list)[3])), R"({"peerId":"dave","lastMessage":null,"unread":0})");

  auto nobody = repo->ConversationSummaries(ctx, kErin);
  ASSERT_TRUE(nobody);
  EXPECT_TRUE(nobody->empty());
  EXPECT_EQ(base::json::encode(base::json::toValue(*nobody)), "[]");
}

// The plans that keep both views proportional to the user's own conversations.
TEST_F(ConversationsTest, ViewsAndMaintenanceUseIndexRangeScans) {
  for (int i = 0; i < 40; ++i) sent(i % 2 ? kAlice : kBob, i % 3 ? kGroup : (i % 2 ? kBob : kAlice));
  auto plan = [&](std::string_view sql, auto... args) { return queryPlan(*db, sql, args...); };
  const std::string conversations[] = {
      "SEARCH friendships USING INDEX sqlite_autoindex_friendships_1 (low=?)",
      "SEARCH friendships USING INDEX friendships_high (high=?)",
      "SEARCH m USING COVERING INDEX chat_members_user (user_id=?)",
  };
  struct Case {
    std::string name, plan;
    std::vector<std::string> mustUse;
    bool fromConversations;
  } cases[] = {
      {"unread counts",
       plan(sql::kUnreadCounts, kBob),
       {"SEARCH messages USING INDEX messages_live (user_id=? AND peer_id=? AND id>?)",
        "SEARCH messages USING INDEX group_messages_live (peer_id=? AND id>?)",
        "SEARCH conversation_reads USING INDEX sqlite_autoindex_conversation_reads_1 (user_id=? AND peer_id=?)"},
       true},
      {"last messages",
       plan(sql::kConversationLast, kBob),
       {"SEARCH messages USING COVERING INDEX messages_conversation (user_id=? AND peer_id=?)",
        "SEARCH messages USING COVERING INDEX group_messages (peer_id=?)"},
       true},
      {"due deletions", plan(sql::kDueDeletions, 0), {"SEARCH message_deletions USING COVERING INDEX deletion_deadline (deadline<?)"}, false},
      {"pinned direct", plan(sql::kPinnedDirect, kAlice, kBob, kBob, kAlice),
       {"SEARCH messages USING INDEX messages_pinned (user_id=? AND peer_id=?)"}, false},
      {"pinned group", plan(sql::kPinnedGroup, kGroup), {"SEARCH messages USING INDEX group_messages_pinned (peer_id=?)"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ":\n" + c.plan);
    for (const auto& use : c.mustUse) EXPECT_GE(countOf(c.plan, use), 1u) << use;
    if (c.fromConversations) {
      for (const auto& use : conversations) EXPECT_EQ(countOf(c.plan, use), 1u) << use;
    }
    for (std::string_view table : {"messages", "friendships", "chat_members", "chat_groups", "conversation_reads",
                                   "message_deletions"})
      EXPECT_EQ(countOf(c.plan, "SCAN " + std::string(table)), 0u) << table;
  }
}

}  // namespace
}  // namespace nolt::messaging
