/*
 * Reads and writes a user's notification settings in SQLite and gathers the facts that
 * StoredDecision judges. Each public method first checks that the context is live, then runs its
 * queries inside one read or one transaction. The helpers answer who may reach whom: State uses
 * them to see whether a push still makes sense, Update to refuse mutes of conversations the user
 * is not part of. A missing row is an ordinary answer, while other database errors are passed on.
 */
#include "notifications/repository.h"

#include <algorithm>

namespace nolt::notifications {

using base::fail;
using base::sqlite::Session;

namespace {

// Tested once, before the database is entered; a context that ends during the queries is not
// noticed here.
Result<void> alive(const base::Context& ctx) {
  if (ctx.done()) return fail(Error::plain("notifications: context ended"));
  return {};
}

bool groupPeer(std::string_view peer) { return peer.starts_with("g_"); }

// Lets callers wrap queryRow directly: a failed query passes through as its error, not as a zero.
Result<int64_t> count(Result<base::sqlite::Row> row) {
  if (!row) return fail(row.error());
  return row->i64(0);
}

// The join drops deleted groups, so their remaining member rows do not count.
Result<bool> member(Session& q, std::string_view uid, std::string_view group) {
  NOLT_ASSIGN_OR_RETURN(auto n, count(q.queryRow("SELECT COUNT(*) FROM chat_members m JOIN chat_groups g ON "
                                                 "g.id=m.group_id WHERE m.group_id=? AND m.user_id=? AND g.deleted=0",
                                                 group, uid)));
  return n == 1;
}

// A live group's member, or an accepted friend; never oneself.
Result<bool> reachable(Session& q, std::string_view uid, std::string_view peer) {
  if (groupPeer(peer)) return member(q, uid, peer);
  if (peer == uid) return false;
  // A friendship is one row with its ids in text order, so "10" comes before "9". Writers of the
  // table must order them the same way, or the pair is not found.
  auto [low, high] = std::minmax(uid, peer);
  NOLT_ASSIGN_OR_RETURN(
      auto n,
      count(q.queryRow("SELECT COUNT(*) FROM friendships WHERE low=? AND high=? AND status='accepted'", low, high)));
  return n == 1;
}

// A message whose deletion can still be undone counts as gone.
Result<bool> readable(Session& q, std::string_view uid, int64_t messageId) {
  auto row = q.queryRow("SELECT user_id,peer_id,deleted FROM messages WHERE id=?", messageId);
  if (!row) {
    // An absent message is unreadable, not an error.
    if (row.error().is(base::sqlite::kNoRows)) return false;
    return fail(row.error());
  }
  const std::string author = row->text(0), peer = row->text(1);
  if (row->i64(2) != 0) return false;
  if (groupPeer(peer)) return member(q, uid, peer);
  if (uid != author && uid != peer) return false;
  // In a direct chat the other person is whichever side uid is not. The friendship is checked as
  // it stands now, so old messages become unreadable once it ends.
  return reachable(q, uid, uid == author ? peer : author);
}

}  // namespace

Result<Settings> SqlRepository::Settings(const base::Context& ctx, std::string_view uid) {
  NOLT_RETURN_IF_ERROR(alive(ctx));
  return db_->read([&](Session& q) -> Result<notifications::Settings> {
    // With no row the default for Enabled stands, and Configured tells that apart from a choice
    // the user made.
    notifications::Settings s;
    auto row = q.queryRow("SELECT enabled FROM notification_preferences WHERE user_id=?", uid);
    if (row) {
      s.Enabled = row->i64(0) != 0;
      s.Configured = true;
    } else if (!row.error().is(base::sqlite::kNoRows)) {
      return fail(row.error());
    }
    NOLT_ASSIGN_OR_RETURN(auto rows,
                          q.query("SELECT peer_id FROM muted_conversations WHERE user_id=? ORDER BY peer_id", uid));
    for (const auto& r : rows) s.MutedPeers.push_back(r.text(0));
    return s;
  });
}

Result<StoredState> SqlRepository::State(const base::Context& ctx, std::string_view uid, const Payload& p) {
  NOLT_RETURN_IF_ERROR(alive(ctx));
  StoredState state;
  auto read = db_->read([&](Session& q) -> Result<void> {
    auto row = q.queryRow("SELECT enabled FROM notification_preferences WHERE user_id=?", uid);
    if (row)
      state.Enabled = row->i64(0) != 0;
    else if (!row.error().is(base::sqlite::kNoRows))
      return fail(row.error());
    // Calls skip the mute and message queries, because StoredDecision ignores both facts for them.
    if (p.Type != "call") {
      NOLT_ASSIGN_OR_RETURN(
          auto muted,
          count(q.queryRow("SELECT COUNT(*) FROM muted_conversations WHERE user_id=? AND peer_id=?", uid, p.Peer)));
      state.Muted = muted > 0;
      // Without a message id Readable keeps its default, which the policy does not look at then.
      if (p.MessageID > 0) {
        NOLT_ASSIGN_OR_RETURN(state.Readable, readable(q, uid, p.MessageID));
      }
    }
    if (p.Type == "group-created") {
      NOLT_ASSIGN_OR_RETURN(state.GroupMember, member(q, uid, p.Peer));
    } else if (p.Type == "group-invitation") {
      // ?3 is bound once and used twice. With InvitationCreated 0 any pending invitation matches;
      // otherwise the creation time must be equal, so a push for an earlier invitation is not kept
      // alive by a newer one.
      NOLT_ASSIGN_OR_RETURN(
          auto pending,
          count(q.queryRow("SELECT COUNT(*) FROM group_invitations i JOIN chat_groups g ON g.id=i.group_id "
                           "WHERE i.group_id=? AND i.user_id=? AND i.state='pending' AND g.deleted=0 "
                           "AND (?3=0 OR i.created=?3)",
                           p.Peer, uid, p.InvitationCreated)));
      state.PendingInvitation = pending == 1;
    }
    return {};
  });
  if (!read) return fail(read.error());
  return state;
}

// Applies one kind of change per call: when muteChange() holds, Enabled is not looked at.
Result<void> SqlRepository::Update(const base::Context& ctx, std::string_view uid, const Change& c) {
  NOLT_RETURN_IF_ERROR(alive(ctx));
  return db_->transaction([&](base::sqlite::Tx& tx) -> Result<void> {
    if (c.muteChange()) {
      // Checked in the same transaction as the write, and for unmuting as well as muting.
      NOLT_ASSIGN_OR_RETURN(auto ok, reachable(tx, uid, c.PeerID));
      if (!ok) return fail(ErrConversationUnavailable);
      if (*c.Muted) {
        // Muting twice succeeds without a second row, and unmuting what is not muted deletes
        // nothing and succeeds too.
        NOLT_RETURN_IF_ERROR(
            tx.exec("INSERT OR IGNORE INTO muted_conversations(user_id,peer_id) VALUES(?,?)", uid, c.PeerID));
      } else {
        NOLT_RETURN_IF_ERROR(tx.exec("DELETE FROM muted_conversations WHERE user_id=? AND peer_id=?", uid, c.PeerID));
      }
      return {};
    }
    if (!c.Enabled) return fail(ErrSettingRequired);
    // Creates the row on the first choice and overwrites it later; from then on Settings reports
    // Configured, even if the choice was off.
    NOLT_RETURN_IF_ERROR(
        tx.exec("INSERT INTO notification_preferences(user_id,enabled) VALUES(?,?) "
                "ON CONFLICT(user_id) DO UPDATE SET enabled=excluded.enabled",
                uid, *c.Enabled));
    return {};
  });
}

}  // namespace nolt::notifications
