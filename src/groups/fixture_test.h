#pragma once
// A migrated database with users and friendships, shared by the tests of this package.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "groups/repository.h"
#include "groups/service.h"
#include "social/social.h"
#include "store/schema.h"
#include "testing/testing.h"

namespace nolt::groups {

inline const std::string kGroupID = "g_" + std::string(48, 'a');

struct StoredEvent {
  std::string id, kind, payload;
  int64_t expires = 0;
};

class GroupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::openMigrated((dir / "nolt.db").string(), *clock);
    ASSERT_TRUE(opened) << opened.error().text();
    db = *opened;
    repo = std::make_shared<SqlRepository>(db, clock);
    service = std::make_unique<Service>(repo, clock);
  }

  void addUsers(std::initializer_list<const char*> ids) {
    for (const char* id : ids) {
      auto r = db->exec("INSERT INTO users(id,username,name,salt,hash,avatar) VALUES(?,?,?,'s','h','')", id,
                        std::string("user-") + id, std::string("User ") + id);
      ASSERT_TRUE(r) << r.error().text();
    }
  }
  void befriend(const std::string& a, const std::string& b, std::string_view status = social::kAccepted) {
    auto [low, high] = social::Pair(a, b);
    auto r = db->exec("INSERT INTO friendships(low,high,requested_by,status) VALUES(?,?,?,?)", low, high, a, status);
    ASSERT_TRUE(r) << r.error().text();
  }
  // Stored as it is, without an event.
  void seed(const Group& g) {
    auto r = repo->Within(ctx, [&](Transaction& tx) { return tx.Insert(g); });
    ASSERT_TRUE(r) << r.error().text();
  }
  Group load(const std::string& id = kGroupID) {
    Group g;
    auto r = repo->Within(ctx, [&](Transaction& tx) -> Result<void> {
      NOLT_ASSIGN_OR_RETURN(g, tx.Load(id));
      return {};
    });
    EXPECT_TRUE(r) << r.error().text();
    return g;
  }
  std::vector<StoredEvent> events() {
    auto rs = db->query("SELECT id,kind,payload,expires FROM outbox_events ORDER BY rowid").value();
    std::vector<StoredEvent> out;
    for (const auto& r : rs) out.push_back({r.text(0), r.text(1), r.text(2), r.i64(3)});
    return out;
  }
  std::vector<std::string> payloads() {
    std::vector<std::string> out;
    for (auto& e : events()) out.push_back(std::move(e.payload));
    return out;
  }
  // Every group row, member row (in rowid order), invitation row and outbox row, as text: what a
  // refusal must leave as it was.
  std::string snapshot() {
    std::string out;
    const char* reads[] = {
        "SELECT id,name,owner_id,avatar,updated,deleted FROM chat_groups ORDER BY id",
        "SELECT group_id,user_id,role FROM chat_members ORDER BY rowid",
        "SELECT group_id,user_id,inviter_id,state,created,responded FROM group_invitations ORDER BY group_id,user_id",
        "SELECT id,kind,payload FROM outbox_events ORDER BY rowid",
    };
    for (const char* sql : reads) {
      const auto rows = db->query(sql).value();
      for (const auto& row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i) out += row.text(i) + "|";
        out += "\n";
      }
      out += "--\n";
    }
    return out;
  }
  // Checks a command's result against the expected error. A refusal, or a success that changes
  // nothing, must leave every table as `before`; true when the caller is to check a change.
  template <class T>
  bool settled(const Result<T>& r, const std::optional<Error>& err, bool changes, const std::string& before);

  void clearEvents() { ASSERT_TRUE(db->exec("DELETE FROM outbox_events")); }
  // Empties the group tables and the outbox, for the next case of a table.
  void reset() {
    for (const char* sql : {"DELETE FROM group_invitations", "DELETE FROM chat_members", "DELETE FROM chat_groups",
                            "DELETE FROM outbox_events"})
      ASSERT_TRUE(db->exec(sql));
  }

  const base::Context ctx = base::Context::background();
  testing::TempDir dir;
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::shared_ptr<base::sqlite::Db> db;
  std::shared_ptr<SqlRepository> repo;
  std::unique_ptr<Service> service;
};

// The error is the one expected: by identity for the package's errors, by text for plain refusals.
template <class T>
void expectError(const Result<T>& r, const Error& want) {
  ASSERT_FALSE(r) << "succeeded, wanted " << want.message;
  if (!want.code.empty()) {
    EXPECT_TRUE(r.error().is(want)) << r.error().text();
  }
  EXPECT_EQ(r.error().message, want.message);
}

inline constexpr int64_t kT = 1'800'000'000;  // the manual clock's start
inline constexpr const char* kTStamp = "2027-01-15T08:00:00Z";
inline constexpr const char* kSeededStamp = "2000-01-01T00:00:00Z";

// The owner u5 with the admin u2 and the member u4; u3 is everybody's friend, u6 nobody's, u1 is
// a member who is not the owner's friend.
class RulesTest : public GroupsTest {
 protected:
  void SetUp() override {
    GroupsTest::SetUp();
    addUsers({"u1", "u2", "u3", "u4", "u5", "u6"});
    befriend("u5", "u2");
    befriend("u5", "u4");
    befriend("u5", "u3");
    befriend("u2", "u3");
    befriend("u4", "u3");
  }
  static Group live() {
    return Group{.ID = kGroupID,
                 .Name = "Клуб",
                 .OwnerID = "u5",
                 .Avatar = "old",
                 .Updated = kSeededStamp,
                 .Members = {{"u5", "member"}, {"u2", "admin"}, {"u4", "member"}, {"u1", "member"}}};
  }
  // An event's payload: the group's id, then `rest`.
  static std::string payload(std::string_view rest) {
    return R"({"id":")" + kGroupID + R"(",)" + std::string(rest) + "}";
  }
};

// The lists of an event that names nobody.
inline const std::string kAllNull = R"("removed":null,"invitations":null,"changedInvitees":null)";

template <class T>
bool GroupsTest::settled(const Result<T>& r, const std::optional<Error>& err, bool changes, const std::string& before) {
  if (err) {
    expectError(r, *err);
  } else {
    EXPECT_TRUE(r) << r.error().text();
  }
  if (err || !changes || !r) {
    EXPECT_EQ(snapshot(), before);
    return false;
  }
  return true;
}

}  // namespace nolt::groups
