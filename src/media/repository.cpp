#include "media/repository.h"

namespace nolt::media {

using base::fail;
using base::sqlite::Tx;

// Records already queued are left out before the limit, so that more than a pass's worth of
// failing removals cannot keep newly expired records from being queued.
const std::string_view SqlRepository::kQueueExpiredSql =
    "INSERT OR IGNORE INTO attachment_cleanup(id) SELECT a.id FROM attachments a "
    "WHERE a.message_id IS NULL AND a.expires>0 AND a.expires<=?1 "
    "AND NOT EXISTS(SELECT 1 FROM attachment_cleanup c WHERE c.id=a.id) ORDER BY a.expires LIMIT ?2";

// A claimed record goes only once its message is deleted for good: flagged and past its undo window.
const std::string_view SqlRepository::kDueSql =
    "SELECT c.id,a.remote_url,a.size,c.attempts FROM attachment_cleanup c JOIN attachments a ON a.id=c.id "
    "WHERE c.next_attempt<=?1 AND (a.message_id IS NULL OR (EXISTS(SELECT 1 FROM messages m "
    "WHERE m.id=a.message_id AND m.deleted=1) AND NOT EXISTS(SELECT 1 FROM message_deletions d "
    "WHERE d.message_id=a.message_id))) ORDER BY c.next_attempt,c.id LIMIT ?2";

namespace {

Result<void> alive(const base::Context& ctx) {
  if (ctx.done()) return fail(ErrContextEnded);
  return {};
}

// The rows that let the reader see a claimed attachment: membership of a live group, or the
// accepted friendship of a direct chat's two sides.
Result<int64_t> rightsOf(Tx& tx, std::string_view reader, std::string_view author, std::string_view peer) {
  if (peer.starts_with("g_")) {
    NOLT_ASSIGN_OR_RETURN(auto r, tx.queryRow("SELECT COUNT(*) FROM chat_members m JOIN chat_groups g ON "
                                              "g.id=m.group_id WHERE m.group_id=? AND m.user_id=? AND g.deleted=0",
                                              peer, reader));
    return r.i64(0);
  }
  if (reader != author && reader != peer) return 0;
  NOLT_ASSIGN_OR_RETURN(auto r, tx.queryRow("SELECT COUNT(*) FROM friendships WHERE status='accepted' AND "
                                            "((low=?1 AND high=?2) OR (low=?2 AND high=?1))",
                                            author, peer));
  return r.i64(0);
}

}  // namespace

Result<void> SqlRepository::Complete(const base::Context& ctx, std::string_view id) {
  NOLT_RETURN_IF_ERROR(alive(ctx));
  return db_->transaction([&](Tx& tx) -> Result<void> {
    // The queue row references the record, so it goes first.
    NOLT_RETURN_IF_ERROR(tx.exec("DELETE FROM attachment_cleanup WHERE id=?", id));
    NOLT_RETURN_IF_ERROR(tx.exec("DELETE FROM attachments WHERE id=?", id));
    return {};
  });
}

Result<std::vector<Cleanup>> SqlRepository::Pending(const base::Context& ctx, int64_t now) {
  NOLT_RETURN_IF_ERROR(alive(ctx));
  NOLT_RETURN_IF_ERROR(db_->exec(kQueueExpiredSql, now, kExpiredPerPass));
  NOLT_ASSIGN_OR_RETURN(auto rows, db_->query(kDueSql, now, kRemovalsPerPass));
  std::vector<Cleanup> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back({r.text(0), r.text(1), r.i64(2), int(r.i64(3))});
  return out;
}

Result<Metadata> SqlRepository::Readable(const base::Context& ctx, std::string_view userID, std::string_view id) {
  NOLT_RETURN_IF_ERROR(alive(ctx));
  return db_->transaction([&](Tx& tx) -> Result<Metadata> {
    auto att = tx.queryRow("SELECT name,mime,user_id,message_id,size,remote_url FROM attachments WHERE id=?", id);
    if (!att) return fail(att.error().is(base::sqlite::kNoRows) ? ErrMediaNotFound : att.error());
    Metadata meta{att->text(0), att->text(1), att->text(5), att->i64(4)};
    if (att->isNull(3)) {
      if (att->text(2) != userID) return fail(ErrMediaUnavailable);
      return meta;
    }
    auto msg = tx.queryRow("SELECT user_id,peer_id,deleted FROM messages WHERE id=?", att->i64(3));
    if (!msg) return fail(msg.error().is(base::sqlite::kNoRows) ? ErrMediaNotFound : msg.error());
    // The right is judged before the deletion, so a stranger learns nothing of a deleted message.
    NOLT_ASSIGN_OR_RETURN(auto count, rightsOf(tx, userID, msg->text(0), msg->text(1)));
    if (count != 1) return fail(ErrMediaUnavailable);
    if (msg->i64(2) != 0) return fail(ErrMediaNotFound);
    return meta;
  });
}

Result<void> SqlRepository::Reserve(const base::Context& ctx, std::string_view userID, const Attachment& a,
                                    int64_t created, int64_t expires) {
  NOLT_RETURN_IF_ERROR(alive(ctx));
  NOLT_RETURN_IF_ERROR(
      db_->exec("INSERT INTO attachments(id,user_id,name,mime,size,created,source_url,attribution,"
                "remote_url,expires) VALUES(?,?,?,?,?,?,?,?,?,?)",
                a.id, userID, a.name, a.mime, a.size, created, a.sourceURL, a.attribution, a.remoteURL, expires));
  return {};
}

Result<void> SqlRepository::Retry(const base::Context& ctx, std::string_view id, int64_t next) {
  NOLT_RETURN_IF_ERROR(alive(ctx));
  NOLT_RETURN_IF_ERROR(
      db_->exec("UPDATE attachment_cleanup SET attempts=attempts+1,next_attempt=? WHERE id=?", next, id));
  return {};
}

}  // namespace nolt::media
