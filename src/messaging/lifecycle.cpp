// What happens to a message after it was sent: deletion with its undo window and finalisation,
// pins, and the readers' markers.
#include <algorithm>

#include "base/clock.h"
#include "events/events.h"
#include "messaging/repository.h"
#include "messaging/rules.h"

namespace nolt::messaging {

using base::fail;
namespace sqlite = base::sqlite;

namespace {

// Turns only the no-rows error into ErrMessageUnavailable; a real database failure keeps its own
// code, so callers can still tell the two apart.
Error unavailableUnlessFailed(const Error& e) { return e.is(sqlite::kNoRows) ? ErrMessageUnavailable : e; }

}  // namespace

// Hides the message at once but keeps its content: the transaction adds a deadline row, sets the
// deleted flag and appends the change event together, or does none of it. The message returned is
// loaded after the commit.
Result<Message> SqlRepository::BeginDelete(const Context& ctx, std::string_view userId, int64_t messageId,
                                           base::TimePoint now) {
  NOLT_RETURN_IF_ERROR(alive(ctx));
  // With now at 1,000,000 ms the deadline is 1,010,000 ms.
  const int64_t deadline = base::Clock::toUnixMillis(now) + kUndoWindowMs;
  auto done = db_->transaction([&](Tx& tx) -> Result<void> {
    // Comes before the already-deleted shortcut below, so someone who lost access is refused even
    // for a message whose deletion is pending.
    if (auto r = requireReadable(tx, userId, messageId); !r) return r;

    // Only the author deletes; for a call record that is its From.
    auto row = tx.queryRow("SELECT user_id,deleted FROM messages WHERE id=?", messageId);
    if (!row) return fail(ErrMessageUnavailable);
    if (row->text(0) != userId) return fail(ErrMessageUnavailable);
    if (row->i64(1) != 0) return {};  // pending or final already: the first deadline stands

    // This row is what makes the deletion undoable: RestoreDelete needs it and FinalizeDeletes
    // removes it.
    if (auto ins = tx.exec("INSERT INTO message_deletions(message_id,user_id,deadline) VALUES(?,?,?)", messageId,
                           userId, deadline);
        !ins)
      return fail(ins.error());
    NOLT_RETURN_IF_ERROR(tx.exec("UPDATE messages SET deleted=1 WHERE id=?", messageId));
    return appendChanged(ctx, tx, *clock_, messageId);
  });
  if (!done) return fail(done.error());
  return load(messageId);
}

// The reverse of BeginDelete: it removes the deadline row and clears the flag. Text, pin and
// reactions need no repair, because BeginDelete left them in place.
Result<Message> SqlRepository::RestoreDelete(const Context& ctx, std::string_view userId, int64_t messageId,
                                             base::TimePoint now) {
  NOLT_RETURN_IF_ERROR(alive(ctx));
  const int64_t nowMs = base::Clock::toUnixMillis(now);
  auto done = db_->transaction([&](Tx& tx) -> Result<void> {
    auto row = tx.queryRow("SELECT user_id,peer_id FROM messages WHERE id=?", messageId);
    if (!row) return fail(ErrMessageUnavailable);
    if (row->text(0) != userId) return fail(ErrMessageUnavailable);
    // An author who has left the conversation cannot bring the message back into it.
    auto ok = access(tx, userId, row->text(1));
    if (!ok || !*ok) return fail(ErrMessageUnavailable);

    // One statement both checks the window and uses it up. For a deadline of 10,000 an undo at
    // 9,999 removes the row, while one at 10,000 removes nothing.
    NOLT_ASSIGN_OR_RETURN(
        auto del, tx.exec("DELETE FROM message_deletions WHERE message_id=? AND user_id=? AND deadline>?", messageId,
                          userId, nowMs));
    // No row removed covers three cases alike: never deleted, window over, or already final.
    if (del.changes != 1) return fail(ErrUndoExpired);
    NOLT_RETURN_IF_ERROR(tx.exec("UPDATE messages SET deleted=0 WHERE id=?", messageId));
    return appendChanged(ctx, tx, *clock_, messageId);
  });
  if (!done) return fail(done.error());
  return load(messageId);
}

// Makes one batch of due deletions permanent and returns their ids; an empty list means nothing
// was due. A caller with a longer backlog has to run it again.
Result<std::vector<int64_t>> SqlRepository::FinalizeDeletes(const Context& ctx, base::TimePoint now) {
  NOLT_RETURN_IF_ERROR(alive(ctx));
  const int64_t nowMs = base::Clock::toUnixMillis(now);
  // The whole batch or none of it: a failure leaves every deletion due for the next run.
  return db_->transaction([&](Tx& tx) -> Result<std::vector<int64_t>> {
    NOLT_ASSIGN_OR_RETURN(auto due, tx.query(sql::kDueDeletions, nowMs));
    std::vector<int64_t> ids;
    ids.reserve(due.size());
    for (const auto& r : due) ids.push_back(r.i64(0));

    for (int64_t id : ids) {
      // The files go only once the message is final; an attachment queued already stays as it is.
      if (auto q = tx.exec("INSERT INTO attachment_cleanup(id) SELECT id FROM attachments WHERE message_id=? "
                           "ON CONFLICT(id) DO NOTHING",
                           id);
          !q)
        return fail(q.error());
      // The row itself stays, still flagged deleted and with its author, peer and nonce; only the
      // content is emptied.
      if (auto b = tx.exec("UPDATE messages SET text='',pinned=0,call_event='',call_duration=0,call_started='' "
                           "WHERE id=?",
                           id);
          !b)
        return fail(b.error());
      NOLT_RETURN_IF_ERROR(tx.exec("DELETE FROM reactions WHERE message_id=?", id));
      // Takes the message out of later batches and ends undo, since RestoreDelete finds no row to
      // remove.
      NOLT_RETURN_IF_ERROR(tx.exec("DELETE FROM message_deletions WHERE message_id=?", id));
      NOLT_RETURN_IF_ERROR(appendChanged(ctx, tx, *clock_, id));
    }
    return ids;
  });
}

// Sets or clears the pin for any reader, not just the author. Asking for the state the message
// already has succeeds without an event.
Result<Message> SqlRepository::PinMessage(const Context& ctx, std::string_view userId, int64_t messageId,
                                          bool pinned) {
  NOLT_RETURN_IF_ERROR(alive(ctx));
  // An unchanged flag rolls back: nothing to store and nothing to tell anyone.
  const Error unchanged{"messaging.pin_unchanged", "unchanged"};
  auto done = db_->transaction([&](Tx& tx) -> Result<void> {
    if (auto r = requireReadable(tx, userId, messageId); !r) return r;

    // Deleted messages and call records are filtered out here, so they give no row and are
    // reported like an unknown id.
    auto row = tx.queryRow("SELECT pinned FROM messages WHERE id=? AND deleted=0 AND call_event=''", messageId);
    if (!row) return fail(unavailableUnlessFailed(row.error()));
    if ((row->i64(0) != 0) == pinned) return fail(unchanged);

    NOLT_ASSIGN_OR_RETURN(
        auto u, tx.exec("UPDATE messages SET pinned=? WHERE id=? AND deleted=0 AND call_event=''", pinned, messageId));
    if (u.changes != 1) return fail(ErrMessageUnavailable);
    return appendChanged(ctx, tx, *clock_, messageId);
  });
  // The private error has done its work by ending the transaction; to the caller an unchanged pin
  // is a success.
  if (!done && !done.error().is(unchanged)) return fail(done.error());
  return load(messageId);
}

Result<std::vector<Message>> SqlRepository::PinnedMessages(const Context& ctx, std::string_view userId,
                                                           std::string_view peerId) {
  NOLT_RETURN_IF_ERROR(alive(ctx));
  if (auto ok = canUse(userId, peerId); !ok || !*ok) return fail(ErrConversationUnavailable);

  // Either person may be the author of a direct message, so the pair is bound in both orders. A
  // group needs only its own id.
  NOLT_ASSIGN_OR_RETURN(auto rows, IsGroup(peerId) ? db_->query(sql::kPinnedGroup, peerId)
                                                   : db_->query(sql::kPinnedDirect, userId, peerId, peerId, userId));
  std::vector<int64_t> ids;
  ids.reserve(rows.size());
  for (const auto& r : rows) ids.push_back(r.i64(0));
  NOLT_ASSIGN_OR_RETURN(auto loaded, load(ids));
  // A deletion or an unpin may have come between the two reads.
  std::erase_if(loaded, [](const messaging::Message& m) { return !m.pinned || m.deleted; });
  return loaded;
}

// Moves the user's marker in one conversation up to throughId, which may be any message there, the
// user's own included.
Result<void> SqlRepository::MarkConversationRead(const Context& ctx, std::string_view userId,
                                                 std::string_view peerId, int64_t throughId) {
  NOLT_RETURN_IF_ERROR(alive(ctx));
  return db_->transaction([&](Tx& tx) -> Result<void> {
    // An unknown id returns the no-rows error unchanged, unlike the other methods here.
    NOLT_ASSIGN_OR_RETURN(auto row, tx.queryRow("SELECT user_id,peer_id FROM messages WHERE id=?", throughId));
    const std::string author = row.text(0), target = row.text(1);
    // A message's peer_id is the group or the recipient, so a direct message belongs to the
    // conversation when author and recipient are this pair, either way round.
    const bool inConversation = IsGroup(peerId) ? target == peerId
                                                : (author == userId && target == peerId) ||
                                                      (author == peerId && target == userId);
    if (!inConversation) return fail(ErrInvalidChat);

    NOLT_ASSIGN_OR_RETURN(auto ok, access(tx, userId, peerId));
    if (!ok) return fail(ErrMessageUnavailable);

    // A conversation never marked counts as 0. With last at 20, a throughId of 20 or 12 ends early
    // without an event, and 21 goes on.
    int64_t last = 0;
    if (auto mark = tx.queryRow("SELECT last_id FROM conversation_reads WHERE user_id=? AND peer_id=?", userId,
                                peerId))
      last = mark->i64(0);
    else if (!mark.error().is(sqlite::kNoRows))
      return fail(mark.error());
    if (last >= throughId) return {};  // a marker never moves back

    // Creates the row on first use; MAX keeps the forward-only rule in the statement itself as
    // well.
    if (auto u = tx.exec("INSERT INTO conversation_reads(user_id,peer_id,last_id) VALUES(?,?,?) "
                         "ON CONFLICT(user_id,peer_id) DO UPDATE SET last_id=MAX(last_id,excluded.last_id)",
                         userId, peerId, throughId);
        !u)
      return fail(u.error());
    // Reached only when the marker advanced, and stored in the same transaction as the marker.
    NOLT_ASSIGN_OR_RETURN(
        auto e, events::New(std::string(kConversationRead), Read{std::string(userId), std::string(peerId), throughId}));
    return events::Append(ctx, tx, e, *clock_);
  });
}

}  // namespace nolt::messaging
