#include "messaging/repository.h"

#include <algorithm>

#include "messaging/rules.h"

namespace nolt::messaging {

using base::fail;
namespace sqlite = base::sqlite;

Result<void> ensureIndexes(Db& db) {
  // Loading a message reads its attachments by message; the versioned schema has no such index.
  // The conversation list and the unread counts start from the user's friendships on either side
  // and his group memberships; friendships_high is shared with social and defined alike there.
  // The unread counts read only live ordinary messages; these partial indexes cover those counts,
  // so a count never visits the table (about ten times faster on a cold cache, at the price of two
  // more index entries per message).
  // Pins are rare, so their partial indexes stay tiny and keep the pinned list off the history.
  return db.script(
      "CREATE INDEX IF NOT EXISTS attachments_message ON attachments(message_id);"
      "CREATE INDEX IF NOT EXISTS friendships_high ON friendships(high);"
      "CREATE INDEX IF NOT EXISTS chat_members_user ON chat_members(user_id,group_id);"
      "CREATE INDEX IF NOT EXISTS messages_live ON messages(user_id,peer_id,id) WHERE deleted=0 AND call_event='';"
      "CREATE INDEX IF NOT EXISTS group_messages_live ON messages(peer_id,id,user_id) WHERE deleted=0 AND "
      "call_event='';"
      "CREATE INDEX IF NOT EXISTS messages_pinned ON messages(user_id,peer_id,id) WHERE pinned=1;"
      "CREATE INDEX IF NOT EXISTS group_messages_pinned ON messages(peer_id,id) WHERE pinned=1;");
}

Result<bool> SqlRepository::canUse(std::string_view userId, std::string_view peerId) {
  return db_->read([&](Session& s) { return access(s, userId, peerId); });
}

Result<Message> SqlRepository::load(int64_t messageId) {
  return db_->read([&](Session& s) { return loadMessage(s, *clock_, messageId); });
}

Result<std::vector<Message>> SqlRepository::load(std::span<const int64_t> ids) {
  return db_->read([&](Session& s) { return loadMessages(s, *clock_, ids); });
}

Result<bool> SqlRepository::CanRead(const Context& ctx, std::string_view userId, int64_t messageId) {
  NOLT_RETURN_IF_ERROR(alive(ctx));
  return db_->read([&](Session& s) { return readable(s, userId, messageId); });
}

Result<std::vector<std::string>> SqlRepository::Readers(const Context& ctx, int64_t messageId,
                                                       std::span<const std::string> candidates) {
  NOLT_RETURN_IF_ERROR(alive(ctx));
  return db_->read([&](Session& s) { return readersOf(s, messageId, candidates); });
}

Result<Message> SqlRepository::Message(const Context& ctx, int64_t messageId) {
  NOLT_RETURN_IF_ERROR(alive(ctx));
  return load(messageId);
}

Result<Message> SqlRepository::CreateFor(const Context& ctx, std::string_view userId, const CreateMessage& in) {
  NOLT_RETURN_IF_ERROR(alive(ctx));
  if (auto ok = canUse(userId, in.peerId); !ok || !*ok) return fail(ErrNotFriends);

  const std::string key = std::string(userId) + ":" + in.nonce;
  // A repeated send answers with the first message, but only towards the same conversation.
  auto repeat = [&](int64_t id, std::string_view storedPeer) -> Result<messaging::Message> {
    if (storedPeer != in.peerId) return fail(ErrInvalidRetry);
    return load(id);
  };
  // Most repeats are found here, without taking the write lock.
  if (auto found = db_->queryRow(sql::kNonceLookup, key)) return repeat(found->i64(0), found->text(1));

  if (beforeSendTx_) beforeSendTx_();

  struct Outcome {
    int64_t id = 0;
    bool repeated = false;
    std::string storedPeer;
  };
  auto done = db_->transaction([&](Tx& tx) -> Result<Outcome> {
    if (auto again = tx.queryRow(sql::kNonceLookup, key)) return Outcome{again->i64(0), true, again->text(1)};
    else if (!again.error().is(sqlite::kNoRows)) return fail(again.error());

    NOLT_ASSIGN_OR_RETURN(auto ok, access(tx, userId, in.peerId));
    if (!ok) return fail(ErrChatUnavailable);

    if (in.replyTo != 0) {
      auto n = IsGroup(in.peerId)
                   ? tx.queryRow("SELECT COUNT(*) FROM messages WHERE id=? AND deleted=0 AND peer_id=?", in.replyTo,
                                 in.peerId)
                   : tx.queryRow("SELECT COUNT(*) FROM messages WHERE id=? AND deleted=0 AND "
                                 "((user_id=? AND peer_id=?) OR (user_id=? AND peer_id=?))",
                                 in.replyTo, userId, in.peerId, in.peerId, userId);
      if (!n || n->i64(0) != 1) return fail(ErrReplyUnavailable);
    }

    NOLT_ASSIGN_OR_RETURN(
        auto ins, tx.exec("INSERT INTO messages(user_id,peer_id,text,reply_to,created,nonce) VALUES(?,?,?,?,?,?)",
                          userId, in.peerId, in.text, in.replyTo, messageTime(clock_->now()), key));
    const int64_t id = ins.lastInsertId;

    for (const auto& att : in.attachments) {
      NOLT_ASSIGN_OR_RETURN(
          auto c, tx.exec("UPDATE attachments SET message_id=? WHERE id=? AND user_id=? AND message_id IS NULL "
                          "AND NOT EXISTS(SELECT 1 FROM attachment_cleanup c WHERE c.id=attachments.id)",
                          id, att, userId));
      if (c.changes != 1) return fail(ErrAttachmentUnavailable);
    }

    // The send route publishes its own creation at once.
    NOLT_RETURN_IF_ERROR(appendCreated(ctx, tx, *clock_, id, userId, in.peerId, true));
    return Outcome{id, false, {}};
  });
  if (!done) return fail(done.error());
  if (done->repeated) return repeat(done->id, done->storedPeer);
  return load(done->id);
}

Result<std::vector<Message>> SqlRepository::HistoryFor(const Context& ctx, std::string_view userId,
                                                       std::string_view peerId, int64_t before) {
  NOLT_RETURN_IF_ERROR(alive(ctx));
  if (auto ok = canUse(userId, peerId); !ok || !*ok) return fail(ErrNotFriends);
  if (before == 0) before = kNoBefore;

  NOLT_ASSIGN_OR_RETURN(
      auto rows, IsGroup(peerId) ? db_->query(sql::kGroupHistory, peerId, before)
                                 : db_->query(sql::kDirectHistory, userId, peerId, before, peerId, userId, before));
  std::vector<int64_t> ids;
  ids.reserve(rows.size());
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) ids.push_back(it->i64(0));
  return load(ids);
}

Result<Message> SqlRepository::Edit(const Context& ctx, std::string_view userId, int64_t messageId,
                                    std::string_view text) {
  auto done = db_->transaction([&](Tx& tx) -> Result<void> {
    if (auto r = requireReadable(tx, userId, messageId); !r) return r;

    // Only the author edits, and call records never change.
    auto row = tx.queryRow("SELECT text,edited,deleted FROM messages WHERE id=? AND user_id=? AND call_event=''",
                           messageId, userId);
    if (!row) return fail(row.error().is(sqlite::kNoRows) ? ErrMessageUnavailable : row.error());
    if (row->i64(2) != 0) return fail(ErrMessageUnavailable);
    if (row->text(0) == text && row->i64(1) != 0) return {};  // nothing to tell anyone

    NOLT_ASSIGN_OR_RETURN(
        auto u, tx.exec("UPDATE messages SET text=?, edited=1 WHERE id=? AND user_id=? AND deleted=0 AND call_event=''",
                        text, messageId, userId));
    if (u.changes != 1) return fail(ErrMessageUnavailable);
    return appendChanged(ctx, tx, *clock_, messageId);
  });
  if (!done) return fail(done.error());
  return load(messageId);
}

Result<Message> SqlRepository::React(const Context& ctx, std::string_view userId, int64_t messageId,
                                     std::string_view emoji) {
  auto done = db_->transaction([&](Tx& tx) -> Result<void> {
    if (auto r = requireReadable(tx, userId, messageId); !r) return r;

    NOLT_ASSIGN_OR_RETURN(auto live, tx.queryRow("SELECT COUNT(*) FROM messages WHERE id=? AND deleted=0", messageId));
    if (live.i64(0) != 1) return fail(ErrMessageUnavailable);

    NOLT_ASSIGN_OR_RETURN(auto del, tx.exec("DELETE FROM reactions WHERE message_id=? AND user_id=? AND emoji=?",
                                            messageId, userId, emoji));
    if (del.changes == 0) {
      NOLT_RETURN_IF_ERROR(
          tx.exec("INSERT INTO reactions(message_id,user_id,emoji) VALUES(?,?,?)", messageId, userId, emoji));
    }
    return appendChanged(ctx, tx, *clock_, messageId);
  });
  if (!done) return fail(done.error());
  return load(messageId);
}

Result<SystemResult> SqlRepository::RecordSystem(const Context& ctx, const SystemRecord& rec) {
  auto id = db_->transaction([&](Tx& tx) -> Result<int64_t> {
    std::string_view text = rec.kind == kCallEnded ? "Звонок завершён" : "Пропущенный звонок";
    // The call code may report the same call twice; its nonce keeps one record.
    NOLT_ASSIGN_OR_RETURN(
        auto ins,
        tx.exec("INSERT INTO messages(user_id,peer_id,text,created,nonce,call_event,call_duration,call_started) "
                "VALUES(?,?,?,?,?,?,?,?) ON CONFLICT(nonce) DO NOTHING",
                rec.from, rec.peer, text, rec.createdAt, rec.nonce, rec.kind, rec.duration, rec.startedAt));
    if (ins.changes == 0) return int64_t(0);
    // Published by the outbox task, which the call code wakes.
    NOLT_RETURN_IF_ERROR(appendCreated(ctx, tx, *clock_, ins.lastInsertId, rec.from, rec.peer, false));
    return ins.lastInsertId;
  });
  if (!id) return fail(id.error());
  if (*id == 0) return SystemResult{};
  NOLT_ASSIGN_OR_RETURN(auto m, load(*id));
  return SystemResult{std::move(m), true};
}

}  // namespace nolt::messaging
