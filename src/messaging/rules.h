#pragma once
// The steps shared by the operations of the package: who may use a conversation and read a
// message, who an event is for, the outbox writers and the loading of messages. Each reading step
// runs on the handle or inside a writer's transaction, so that its answer holds for what follows.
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
using base::sqlite::Tx;

// Group: a member of a group that is not deleted. Direct: an accepted friendship of the two.
Result<bool> access(Db& q, std::string_view userId, std::string_view peerId);
Result<bool> access(Tx& q, std::string_view userId, std::string_view peerId);

// An unknown message is not readable, and no error.
Result<bool> readable(Db& q, std::string_view userId, int64_t messageId);
Result<bool> readable(Tx& q, std::string_view userId, int64_t messageId);

// Group: every member in the order of joining. Direct: author, then peer.
Result<std::vector<std::string>> audience(Tx& tx, std::string_view authorId, std::string_view peerId);

// "MessageCreated.v1" with the id "message-created:" + message id.
Result<void> appendCreated(const base::Context& ctx, Tx& tx, const base::Clock& clock, int64_t messageId,
                           std::string_view authorId, std::string_view peerId);
// "MessageChanged.v1" for the stored message; a missing message is an error.
Result<void> appendChanged(const base::Context& ctx, Tx& tx, const base::Clock& clock, int64_t messageId);

// Messages in the order of `ids`; any missing one fails with sqlite::kNoRows. Deleted messages
// come blanked, with serverTime from the clock.
Result<std::vector<Message>> loadMessages(Db& q, const base::Clock& clock, std::span<const int64_t> ids);
Result<std::vector<Message>> loadMessages(Tx& q, const base::Clock& clock, std::span<const int64_t> ids);
Result<Message> loadMessage(Db& q, const base::Clock& clock, int64_t id);
Result<Message> loadMessage(Tx& q, const base::Clock& clock, int64_t id);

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

}  // namespace sql

}  // namespace nolt::messaging
