#pragma once
// The steps shared by the operations of the package: who may use a conversation and read a
// message, who an event is for, the outbox writers and the loading of messages. Each reading step
// runs on the session it is given, a writer's transaction or one turn on the handle (Db::read),
// so that its answer holds for what follows.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/sqlite.h"
#include "messaging/messaging.h"

namespace nolt::messaging {

using base::sqlite::Db;
using base::sqlite::Session;
using base::sqlite::Tx;

// Group: a member of a group that is not deleted. Direct: an accepted friendship of the two.
Result<bool> access(Session& q, std::string_view userId, std::string_view peerId);

// An unknown message is not readable, and no error.
Result<bool> readable(Session& q, std::string_view userId, int64_t messageId);
// `readable` for the writers: a message the user may not read is ErrMessageUnavailable.
Result<void> requireReadable(Session& q, std::string_view userId, int64_t messageId);
// The candidates who may read the message, in their order: the same answers as `readable` for
// each, in at most three queries however many candidates there are.
Result<std::vector<std::string>> readersOf(Session& q, int64_t messageId, std::span<const std::string> candidates);

// Group: every member in the order of joining. Direct: author, then peer.
Result<std::vector<std::string>> audience(Tx& tx, std::string_view authorId, std::string_view peerId);

// "MessageCreated.v1" with the id "message-created:" + message id; claimed (events::AppendClaimed)
// when the writer drains it itself right after the commit.
Result<void> appendCreated(const base::Context& ctx, Tx& tx, const base::Clock& clock, int64_t messageId,
                           std::string_view authorId, std::string_view peerId, bool claimed);
// "MessageChanged.v1" for the stored message; a missing message is an error.
Result<void> appendChanged(const base::Context& ctx, Tx& tx, const base::Clock& clock, int64_t messageId);

// Messages in the order of `ids`; any missing one fails with sqlite::kNoRows. Deleted messages
// come blanked, with serverTime from the clock.
Result<std::vector<Message>> loadMessages(Session& q, const base::Clock& clock, std::span<const int64_t> ids);
Result<Message> loadMessage(Session& q, const base::Clock& clock, int64_t id);

// The stored time of a message: UTC, nanoseconds, trailing zeros dropped, "Z".
std::string messageTime(base::TimePoint t);

// Statement texts of the hot paths, shared with the plan tests.
namespace sql {

// Direct history: two range scans of (user_id, peer_id, id), one per direction, merged by id.
// Parameters: user, peer, before, peer, user, before.
inline constexpr std::string_view kDirectHistory =
    "SELECT id FROM messages WHERE user_id=? AND peer_id=? AND id<? "
    "UNION ALL SELECT id FROM messages WHERE user_id=? AND peer_id=? AND id<? "
    "ORDER BY id DESC LIMIT 60";
// Parameters: group, before.
inline constexpr std::string_view kGroupHistory =
    "SELECT id FROM messages WHERE peer_id=? AND id<? ORDER BY id DESC LIMIT 60";

// Loading: a JSON array of message ids as the one parameter.
inline constexpr std::string_view kLoadRows =
    "SELECT id,user_id,peer_id,text,reply_to,created,edited,deleted,call_event,call_duration,call_started,"
    "pinned,nonce FROM messages WHERE id IN (SELECT value FROM json_each(?))";
inline constexpr std::string_view kLoadDeadlines =
    "SELECT message_id,deadline FROM message_deletions WHERE message_id IN (SELECT value FROM json_each(?))";
inline constexpr std::string_view kLoadAttachments =
    "SELECT message_id,id,name,mime,size,source_url,attribution,remote_url FROM attachments "
    "WHERE message_id IN (SELECT value FROM json_each(?))";
inline constexpr std::string_view kLoadReactions =
    "SELECT message_id,emoji,user_id FROM reactions WHERE message_id IN (SELECT value FROM json_each(?))";

// Parameters: nonce key.
inline constexpr std::string_view kNonceLookup = "SELECT id,peer_id FROM messages WHERE nonce=?";

// Due deletions, earliest deadline first. Parameters: now in Unix ms.
inline constexpr std::string_view kDueDeletions =
    "SELECT message_id FROM message_deletions WHERE deadline<=? ORDER BY deadline LIMIT 100";
// Pinned messages, newest first, through the partial indexes of pinned rows.
// Parameters: user, peer, peer, user.
inline constexpr std::string_view kPinnedDirect =
    "SELECT id FROM messages INDEXED BY messages_pinned WHERE user_id=? AND peer_id=? AND pinned=1 AND deleted=0 "
    "UNION ALL SELECT id FROM messages INDEXED BY messages_pinned WHERE user_id=? AND peer_id=? AND pinned=1 "
    "AND deleted=0 ORDER BY id DESC";
// Parameters: group.
inline constexpr std::string_view kPinnedGroup =
    "SELECT id FROM messages INDEXED BY group_messages_pinned WHERE peer_id=? AND pinned=1 AND deleted=0 "
    "ORDER BY id DESC";

// The user's conversations: the other side of each accepted friendship and each live group the
// user belongs to, found through the user's own rows. Parameter ?1: the user.
#define NOLT_MESSAGING_CONVERSATIONS                                                       \
  "conv(peer,grp) AS ("                                                                    \
  "SELECT high,0 FROM friendships WHERE low=?1 AND status='accepted' "                     \
  "UNION SELECT low,0 FROM friendships WHERE high=?1 AND status='accepted' "               \
  "UNION SELECT m.group_id,1 FROM chat_members m JOIN chat_groups g ON g.id=m.group_id "   \
  "WHERE m.user_id=?1 AND g.deleted=0)"

// Unread messages per conversation: one range scan above the user's marker in each of them. Rows
// with no unread message come back as 0 (filtering them here would count every range twice).
inline constexpr std::string_view kUnreadCounts =
    "WITH " NOLT_MESSAGING_CONVERSATIONS
    ", marked(peer,grp,last) AS (SELECT peer,grp,COALESCE((SELECT last_id FROM conversation_reads "
    "WHERE user_id=?1 AND peer_id=conv.peer),0) FROM conv) "
    "SELECT peer,CASE WHEN grp THEN "
    "(SELECT COUNT(*) FROM messages WHERE peer_id=marked.peer AND id>marked.last AND user_id<>?1 "
    "AND deleted=0 AND call_event='') "
    "ELSE (SELECT COUNT(*) FROM messages WHERE user_id=marked.peer AND peer_id=?1 AND id>marked.last "
    "AND deleted=0 AND call_event='') END FROM marked";

// Each conversation with the id of its newest message (0 for none): one index seek per direction,
// and for a group one over everything addressed to it.
inline constexpr std::string_view kConversationLast =
    "WITH " NOLT_MESSAGING_CONVERSATIONS
    " SELECT peer,MAX("
    "COALESCE((SELECT id FROM messages WHERE user_id=?1 AND peer_id=conv.peer ORDER BY id DESC LIMIT 1),0),"
    "COALESCE((SELECT id FROM messages WHERE user_id=conv.peer AND peer_id=?1 ORDER BY id DESC LIMIT 1),0),"
    "CASE WHEN grp THEN COALESCE((SELECT id FROM messages WHERE peer_id=conv.peer ORDER BY id DESC LIMIT 1),0) "
    "ELSE 0 END) FROM conv";

#undef NOLT_MESSAGING_CONVERSATIONS

// The unread rule read literally, over every message addressed to the user: a scan of the whole
// table. Tests and benchmarks compare the indexed query with it. Parameter: the user.
inline constexpr std::string_view kUnreadByDefinition =
    "SELECT k,COUNT(*) FROM (SELECT CASE WHEN substr(m.peer_id,1,2)='g_' THEN m.peer_id ELSE m.user_id END AS k,"
    "m.id AS id FROM messages m WHERE m.user_id<>?1 AND m.deleted=0 AND m.call_event='' AND "
    "((m.peer_id=?1 AND EXISTS(SELECT 1 FROM friendships f WHERE f.low=min(m.user_id,?1) AND "
    "f.high=max(m.user_id,?1) AND f.status='accepted')) OR EXISTS(SELECT 1 FROM chat_members c JOIN chat_groups g "
    "ON g.id=c.group_id WHERE c.group_id=m.peer_id AND c.user_id=?1 AND g.deleted=0))) x "
    "WHERE x.id>COALESCE((SELECT last_id FROM conversation_reads r WHERE r.user_id=?1 AND r.peer_id=x.k),0) "
    "GROUP BY k";

}  // namespace sql

// Fails once the caller's context has ended, before any work starts.
inline Result<void> alive(const base::Context& ctx) {
  if (ctx.done()) return base::failText("messaging: context ended");
  return {};
}

}  // namespace nolt::messaging
