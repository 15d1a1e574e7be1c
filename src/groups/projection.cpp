/*
 * Builds the views of groups that users are shown, straight from SQL and without loading the
 * aggregate. Groups() first finds and orders the ids of a user's groups, then calls Group() for
 * each, so both give a group in the same form. Invitations() and Member() are single queries. A
 * failed read is passed to the caller as the result.
 */
#include "groups/projection.h"

#include <algorithm>

#include "base/timefmt.h"
#include "groups/groups.h"

namespace nolt::groups {

using base::Result;
using base::sqlite::Tx;

Result<GroupChat> Projections::Group(std::string_view groupID) const {
  // One transaction covers both reads, so the header and the member list come from the same state
  // of the database.
  return db_->transaction([&](Tx& tx) -> Result<GroupChat> {
    GroupChat p{.ID = std::string(groupID)};
    NOLT_ASSIGN_OR_RETURN(
        auto row,
        tx.queryRow("SELECT updated,name,owner_id,avatar FROM chat_groups WHERE id=? AND deleted=0", groupID));
    p.Updated = row.text(0);
    p.Name = row.text(1);
    p.OwnerID = row.text(2);
    p.Avatar = row.text(3);
    NOLT_ASSIGN_OR_RETURN(auto members,
                          tx.query("SELECT u.id,u.name,u.username,u.avatar,m.role FROM chat_members m JOIN users u ON "
                                   "u.id=m.user_id WHERE m.group_id=? ORDER BY m.rowid",
                                   groupID));
    std::string names;
    for (const auto& m : members) {
      identity::User u{m.text(0), m.text(1), m.text(2), m.text(3)};
      // The owner is recognised by id because the role column may say plain "member" for them; the
      // || keeps an owner who is also "admin" from being listed twice.
      if (m.text(4) == kAdmin || u.id == p.OwnerID) p.AdminIDs.push_back(u.id);
      // Members is still empty for the first row, so separators fall only between names: "Ann",
      // then "Ann, Bob".
      if (!p.Members.empty()) names += ", ";
      names += u.name;
      p.Members.push_back(std::move(u));
    }
    if (p.Name.empty()) p.Name = std::move(names);
    return p;
  });
}

Result<std::vector<GroupChat>> Projections::Groups(std::string_view userID) const {
  NOLT_ASSIGN_OR_RETURN(auto rows, db_->query("SELECT g.id,g.updated FROM chat_groups g JOIN chat_members m ON "
                                              "m.group_id=g.id WHERE m.user_id=? AND g.deleted=0",
                                              userID));
  // The stamps carry fractions of any length, so their text order is not their time order.
  struct Entry {
    base::TimePoint at;
    std::string id;
  };
  std::vector<Entry> order;
  for (const auto& r : rows)
    order.push_back({base::parseRFC3339(r.text(1)).value_or(base::TimePoint::min()), r.text(0)});
  // As text "08:00:00.5Z" sorts before "08:00:00Z", since '.' is below 'Z', though it is half a
  // second later. Comparing parsed instants puts it first here, and the id makes the order of
  // equal stamps fixed.
  std::sort(order.begin(), order.end(),
            [](const Entry& a, const Entry& b) { return a.at != b.at ? a.at > b.at : a.id < b.id; });
  std::vector<GroupChat> out;
  for (const auto& e : order) {
    // The first error ends the loop, so the caller gets the whole list or none of it.
    NOLT_ASSIGN_OR_RETURN(auto p, Group(e.id));
    out.push_back(std::move(p));
  }
  return out;
}

Result<std::vector<GroupInvitation>> Projections::Invitations(std::string_view userID) const {
  // The inner joins also drop an invitation whose inviter has no row in users.
  NOLT_ASSIGN_OR_RETURN(
      auto rows,
      db_->query("SELECT i.group_id,g.name,u.id,u.name,u.username,u.avatar,i.created FROM group_invitations i JOIN "
                 "chat_groups g ON g.id=i.group_id AND g.deleted=0 JOIN users u ON u.id=i.inviter_id WHERE "
                 "i.user_id=? AND i.state=? ORDER BY i.created DESC,i.group_id ASC",
                 userID, kPending));
  std::vector<GroupInvitation> out;
  for (const auto& r : rows)
    out.push_back({r.text(0), r.text(1), {r.text(2), r.text(3), r.text(4), r.text(5)}, r.i64(6)});
  return out;
}

Result<bool> Projections::Member(std::string_view groupID, std::string_view userID, bool adminOnly) const {
  // COUNT yields a row even when nothing matches, so a stranger or a deleted group reads as false
  // and not as kNoRows. With ?3 = 0 the role condition is true for every member.
  NOLT_ASSIGN_OR_RETURN(auto row, db_->queryRow("SELECT COUNT(*) FROM chat_members m JOIN chat_groups g ON "
                                                "g.id=m.group_id WHERE m.group_id=?1 AND m.user_id=?2 AND g.deleted=0 "
                                                "AND (?3=0 OR g.owner_id=m.user_id OR m.role=?4)",
                                                groupID, userID, adminOnly, kAdmin));
  return row.i64(0) == 1;
}

}  // namespace nolt::groups
