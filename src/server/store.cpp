/*
 * Opens the database, builds the topic services over it and answers the questions that need direct
 * SQL or a plain yes or no. The services share one database handle and one clock. Opening goes
 * from schema to indexes to accounts to avatars, and a Store is handed out only when all of these
 * succeed. The yes-or-no checks turn a storage error into no, while the other queries pass the
 * error on to their caller.
 */
#include "server/store.h"

#include "avatarpresets/presets.h"
#include "messaging/repository.h"
#include "server/emoji.h"
#include "server/push.h"
#include "store/schema.h"

namespace nolt::server {

using base::fail;
using base::Result;
using base::sqlite::Tx;

// Members are initialised in the order the class declares them. The handle and the clock come
// first because the parameters are moved from and the services read the members; devices_ must
// precede notifications_, which is built from it.
Store::Store(std::shared_ptr<base::sqlite::Db> db, std::shared_ptr<base::Clock> clock)
    : db_(std::move(db)),
      clock_(std::move(clock)),
      identity_(std::make_shared<identity::SqlRepository>(db_), clock_),
      social_(std::make_shared<social::SqlRepository>(db_, clock_)),
      messages_(std::make_shared<messaging::SqlRepository>(db_, clock_), clock_, reactionAllowed),
      devices_(std::make_shared<notifications::SqlRepository>(db_, clock_)),
      notifications_(devices_),
      media_(std::make_shared<media::SqlRepository>(db_), clock_),
      groups_(std::make_shared<groups::SqlRepository>(db_, clock_), clock_),
      projections_(db_) {}

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, std::span<const identity::Account> accounts,
                                           std::shared_ptr<base::Clock> clock) {
  // Uses the clock before it is moved into the Store below.
  NOLT_ASSIGN_OR_RETURN(auto db, store::openMigrated(path, *clock));
  // Indexes the hot queries need beyond the versioned schema.
  auto indexes = [&]() -> Result<void> {
    if (auto r = social::SqlRepository::EnsureIndexes(*db); !r) return r;
    if (auto r = messaging::ensureIndexes(*db); !r) return r;
    return ensurePushIndexes(*db);
  };
  // No Store owns the handle yet, so it is closed directly; the later failures go through the
  // Store's close.
  if (auto r = indexes(); !r) {
    db->close();
    return fail(r.error());
  }
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Store> s(new Store(std::move(db), std::move(clock)));
  if (auto r = s->identity_.Provision(accounts); !r) {
    s->close();
    return fail(r.error());
  }
  // Runs after Provision, so accounts added there with no avatar are covered by the same pass.
  if (auto r = s->AssignMissingAvatars(); !r) {
    s->close();
    return fail(r.error());
  }
  return s;
}

Result<int64_t> Store::AssignMissingAvatars() const {
  return db_->transaction([&](Tx& tx) -> Result<int64_t> {
    NOLT_ASSIGN_OR_RETURN(auto rows, tx.query("SELECT id FROM users WHERE avatar='' ORDER BY id"));
    int64_t changed = 0;
    for (const auto& row : rows) {
      NOLT_ASSIGN_OR_RETURN(auto avatar, avatarpresets::RandomAvatar(""));
      // A preset is drawn for each user separately. The repeated avatar='' condition means only a
      // still empty avatar is replaced and counted.
      NOLT_ASSIGN_OR_RETURN(auto r, tx.exec("UPDATE users SET avatar=? WHERE id=? AND avatar=''", avatar, row.text(0)));
      changed += r.changes;
    }
    return changed;
  });
}

// The self-join yields ordered pairs: a group of A, B and C gives six rows, and A maps to B and C.
// DISTINCT folds pairs that share several groups. A user with no peers has no entry at all.
Result<social::FriendGraph> Store::StatusPeers() const {
  NOLT_ASSIGN_OR_RETURN(
      auto rows,
      db_->query(
          "SELECT DISTINCT a.user_id,b.user_id FROM chat_members a JOIN chat_members b ON b.group_id=a.group_id AND "
          "b.user_id<>a.user_id JOIN chat_groups g ON g.id=a.group_id WHERE g.deleted=0"));
  social::FriendGraph peers;
  for (const auto& r : rows) peers[r.text(0)].insert(r.text(1));
  return peers;
}

bool Store::Friends(std::string_view a, std::string_view b) const {
  auto r = social_.Friends(base::Context::background(), a, b);
  return r && *r;
}

// Nothing here excludes equal ids, unlike StatusPeers: a member of a live group shares it with
// himself.
bool Store::ShareGroup(std::string_view a, std::string_view b) const {
  auto row = db_->queryRow(
      "SELECT 1 FROM chat_members a JOIN chat_members b ON b.group_id=a.group_id JOIN chat_groups g ON "
      "g.id=a.group_id WHERE a.user_id=? AND b.user_id=? AND g.deleted=0 LIMIT 1",
      a, b);
  return bool(row);
}

bool Store::GroupMember(std::string_view groupId, std::string_view uid) const {
  // An id without the group form is answered without a query.
  if (!isGroup(groupId)) return false;
  auto r = projections_.Member(groupId, uid, false);
  return r && *r;
}

bool Store::GroupAdmin(std::string_view groupId, std::string_view uid) const {
  if (!isGroup(groupId)) return false;
  auto r = projections_.Member(groupId, uid, true);
  return r && *r;
}

Result<Store::AvatarChange> Store::changeUserAvatar(std::string_view uid, const AvatarChoice& choose) const {
  return db_->transaction([&](Tx& tx) -> Result<AvatarChange> {
    NOLT_ASSIGN_OR_RETURN(auto row, tx.queryRow("SELECT id,name,username,avatar FROM users WHERE id=?", uid));
    AvatarChange change{{row.text(0), row.text(1), row.text(2), row.text(3)}, row.text(3)};
    // The choice runs inside the open transaction and sees the value just read. Only user.avatar
    // is overwritten, so previous keeps the old value for the caller.
    NOLT_ASSIGN_OR_RETURN(change.user.avatar, choose(change.previous));
    NOLT_RETURN_IF_ERROR(tx.exec("UPDATE users SET avatar=? WHERE id=?", change.user.avatar, uid));
    return change;
  });
}

Result<Store::AvatarChange> Store::setUserAvatar(std::string_view uid, std::string value) const {
  return changeUserAvatar(uid, [&](std::string_view) -> Result<std::string> { return value; });
}

// Does not look at the deleted flag, so a deleted group whose row remains still gives its name.
Result<std::string> Store::GroupName(std::string_view groupId) const {
  NOLT_ASSIGN_OR_RETURN(auto row, db_->queryRow("SELECT name FROM chat_groups WHERE id=?", groupId));
  return row.text(0);
}

}  // namespace nolt::server
