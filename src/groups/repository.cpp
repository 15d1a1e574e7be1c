/*
 * Maps the group aggregate to its three tables inside one SQL transaction. Within() opens the
 * transaction, wraps it in a SqlTransaction and hands that to the caller's work, whose result
 * decides between commit and rollback. The work typically loads a group, changes it in memory,
 * then saves it whole and records an event. Insert and Save differ only in how they write the
 * group row; both finish in saveMembers().
 */
#include "groups/repository.h"

#include "social/social.h"

namespace nolt::groups {

using base::fail;
using base::sqlite::Tx;

namespace {

// Borrows the transaction, context and clock by reference, so it must not be kept beyond the work
// it is passed to.
class SqlTransaction final : public Transaction {
 public:
  SqlTransaction(Tx& tx, const base::Context& ctx, const base::Clock& clock) : tx_(tx), ctx_(ctx), clock_(clock) {}

  Result<bool> Friends(std::string_view a, std::string_view b) override {
    // The pair is matched in both column orders, so callers need not sort the ids. A pair stored
    // both ways would count 2 and give false.
    NOLT_ASSIGN_OR_RETURN(auto row, tx_.queryRow("SELECT COUNT(*) FROM friendships WHERE status=?1 AND "
                                                 "((low=?2 AND high=?3) OR (low=?3 AND high=?2))",
                                                 social::kAccepted, a, b));
    return row.i64(0) == 1;
  }

  Result<void> Insert(const Group& g) override {
    NOLT_RETURN_IF_ERROR(
        tx_.exec("INSERT INTO chat_groups(id,name,owner_id,avatar,updated,deleted) VALUES(?,?,?,?,?,?)", g.ID, g.Name,
                 g.OwnerID, g.Avatar, g.Updated, g.Deleted));
    return saveMembers(g);
  }

  Result<Group> Load(std::string_view groupID) override {
    // Deleted groups are loaded as well, so the caller has to look at Deleted itself.
    auto row = tx_.queryRow("SELECT name,owner_id,avatar,updated,deleted FROM chat_groups WHERE id=?", groupID);
    if (!row) {
      // Only the absence of the row becomes ErrGroupNotFound; other database errors keep their
      // identity.
      if (row.error().is(base::sqlite::kNoRows)) return fail(ErrGroupNotFound);
      return fail(row.error());
    }
    Group g{.ID = std::string(groupID),
            .Name = row->text(0),
            .OwnerID = row->text(1),
            .Avatar = row->text(2),
            .Updated = row->text(3),
            .Deleted = row->i64(4) != 0};
    NOLT_ASSIGN_OR_RETURN(auto members,
                          tx_.query("SELECT user_id,role FROM chat_members WHERE group_id=? ORDER BY rowid", groupID));
    for (const auto& m : members) g.Members.push_back({m.text(0), m.text(1)});
    NOLT_ASSIGN_OR_RETURN(
        auto invitations,
        tx_.query("SELECT user_id,inviter_id,state,created,responded FROM group_invitations WHERE group_id=?",
                  groupID));
    // No ORDER BY is needed, since the map orders the invitations by invitee id.
    for (const auto& r : invitations) g.Invitations[r.text(0)] = {r.text(0), r.text(1), r.text(2), r.i64(3), r.i64(4)};
    return g;
  }

  // Sharing tx_ ties the event to the group change: if the append fails and the work returns that
  // error, both are rolled back.
  Result<void> Record(const events::Event& e) override { return events::Append(ctx_, tx_, e, clock_); }

  Result<void> Save(const Group& g) override {
    NOLT_ASSIGN_OR_RETURN(
        auto r, tx_.exec("UPDATE chat_groups SET name=?,owner_id=?,avatar=?,updated=?,deleted=? WHERE id=?", g.Name,
                         g.OwnerID, g.Avatar, g.Updated, g.Deleted, g.ID));
    // Must come before saveMembers(), which would otherwise write member and invitation rows for a
    // group that has no row.
    if (r.changes != 1) return fail(ErrGroupNotFound);
    return saveMembers(g);
  }

 private:
  // Member order is the rowid order, so the rows are written anew in aggregate order.
  Result<void> saveMembers(const Group& g) {
    // Updating rows in place would keep old positions: with u3, u1 stored and u3, u4, u1 to save,
    // u4 would land after u1.
    NOLT_RETURN_IF_ERROR(tx_.exec("DELETE FROM chat_members WHERE group_id=?", g.ID));
    for (const auto& m : g.Members)
      NOLT_RETURN_IF_ERROR(
          tx_.exec("INSERT INTO chat_members(group_id,user_id,role) VALUES(?,?,?)", g.ID, m.ID, m.Role));
    // Invitations are upserted, not rewritten, so one missing from the map keeps its stored row.
    // The key written is the map's, not inv.UserID.
    for (const auto& [id, inv] : g.Invitations)
      NOLT_RETURN_IF_ERROR(tx_.exec(
          "INSERT INTO group_invitations(group_id,user_id,inviter_id,state,created,responded) VALUES(?,?,?,?,?,?) "
          "ON CONFLICT(group_id,user_id) DO UPDATE SET inviter_id=excluded.inviter_id,state=excluded.state,"
          "created=excluded.created,responded=excluded.responded",
          g.ID, id, inv.InviterID, inv.State, inv.Created, inv.Responded));
    return {};
  }

  Tx& tx_;
  const base::Context& ctx_;
  const base::Clock& clock_;
};

}  // namespace

Result<void> SqlRepository::Within(const base::Context& ctx, const Work& work) {
  // Checked before the transaction opens, so work is not started for a context that has already
  // ended.
  if (ctx.done()) return fail(Error::plain("groups: context ended"));
  return db_->transaction([&](Tx& tx) -> Result<void> {
    SqlTransaction t(tx, ctx, *clock_);
    return work(t);
  });
}

}  // namespace nolt::groups
