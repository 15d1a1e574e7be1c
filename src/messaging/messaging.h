#pragma once
// Messages as every client sees them, the inputs of sending and of call records, the event
// payloads, and the errors of the messaging package.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "media/media.h"

namespace nolt::messaging {

using base::Error;
using base::Result;

inline constexpr std::size_t kMaxTextBytes = 8000;
inline constexpr std::size_t kMaxAttachments = 8;
inline constexpr std::size_t kMinNonceBytes = 8;
inline constexpr std::size_t kMaxNonceBytes = 80;
inline constexpr int kHistoryPage = 60;
// How long the author can undo a deletion.
inline constexpr int64_t kUndoWindowMs = 10'000;
// Deletions finalised per transaction, so that one run holds the connection only briefly.
inline constexpr int kFinalizeBatch = 100;
// Stands for "no upper bound" in history; far above any id the table will hand out.
inline constexpr int64_t kNoBefore = int64_t(1) << 62;

inline constexpr std::string_view kMessageCreated = "MessageCreated.v1";
inline constexpr std::string_view kMessageChanged = "MessageChanged.v1";
inline constexpr std::string_view kConversationRead = "ConversationRead.v1";
inline constexpr std::string_view kCallMissed = "missed";
inline constexpr std::string_view kCallEnded = "ended";

// A peer id names a group exactly when it is "g_" and 48 lowercase hexadecimal digits.
bool IsGroup(std::string_view peerId);

// The attachment as a message carries it: the one record of the media package.
using Attachment = media::Attachment;

// One emoji on a message and who put it there, in byte order of the user ids.
struct Reaction {
  std::string emoji;
  std::vector<std::string> users;

  bool operator==(const Reaction&) const = default;
  static constexpr auto jsonMembers() {
    namespace json = base::json;
    return std::tuple{json::member("emoji", &Reaction::emoji), json::member("users", &Reaction::users)};
  }
};

struct Message {
  std::string clientNonce;        // the nonce the author sent; empty for call records
  int64_t pendingDeleteUntil = 0;  // Unix ms, while a deletion can still be undone
  int64_t serverTime = 0;          // Unix ms at loading, for deleted messages only
  int64_t callDuration = 0;        // whole seconds
  std::string callStartedAt;
  int64_t id = 0;
  std::string userId, peerId, text, callEvent;
  int64_t replyTo = 0;
  std::string createdAt;
  bool edited = false, deleted = false, pinned = false;
  std::vector<Attachment> attachments;  // never null in JSON
  std::vector<Reaction> reactions;      // one entry per emoji, in byte order of the emoji

  bool operator==(const Message&) const = default;
  static constexpr auto jsonMembers() {
    namespace json = base::json;
    return std::tuple{json::optionalMember("clientNonce", &Message::clientNonce),
                      json::optionalMember("pendingDeleteUntil", &Message::pendingDeleteUntil),
                      json::optionalMember("serverTime", &Message::serverTime),
                      json::optionalMember("callDuration", &Message::callDuration),
                      json::optionalMember("callStartedAt", &Message::callStartedAt),
                      json::member("id", &Message::id),
                      json::member("userId", &Message::userId),
                      json::member("peerId", &Message::peerId),
                      json::member("text", &Message::text),
                      json::optionalMember("callEvent", &Message::callEvent),
                      json::optionalMember("replyTo", &Message::replyTo),
                      json::member("createdAt", &Message::createdAt),
                      json::member("edited", &Message::edited),
                      json::member("deleted", &Message::deleted),
                      json::member("pinned", &Message::pinned),
                      json::member("attachments", &Message::attachments),
                      json::member("reactions", &Message::reactions)};
  }
};

// The body of a send.
struct CreateMessage {
  std::string peerId, text;
  int64_t replyTo = 0;
  std::vector<std::string> attachments;  // attachment ids
  std::string nonce;

  static constexpr auto jsonMembers() {
    namespace json = base::json;
    return std::tuple{json::member("peerId", &CreateMessage::peerId), json::member("text", &CreateMessage::text),
                      json::member("replyTo", &CreateMessage::replyTo),
                      json::member("attachments", &CreateMessage::attachments),
                      json::member("nonce", &CreateMessage::nonce)};
  }
};

// A call-history message as the call code asks for it; no JSON form.
struct SystemRecord {
  std::string kind;   // "missed" or "ended"
  std::string nonce;  // "system:" + kind + ":" + the call code's key
  std::string from;   // author
  std::string peer;   // conversation
  std::string startedAt, createdAt;
  int64_t duration = 0;  // whole seconds
};

struct SystemResult {
  Message message;       // empty when nothing was stored
  bool created = false;  // false when the nonce was stored already
};

// Payload of "MessageCreated.v1" and "MessageChanged.v1": the message and who could read it
// when the event was written.
struct Created {
  int64_t messageId = 0;
  std::vector<std::string> readers;

  static constexpr auto jsonMembers() {
    namespace json = base::json;
    return std::tuple{json::member("messageId", &Created::messageId), json::member("readers", &Created::readers)};
  }
};

// Payload of "ConversationRead.v1".
struct Read {
  std::string userId, peerId;
  int64_t throughId = 0;

  static constexpr auto jsonMembers() {
    namespace json = base::json;
    return std::tuple{json::member("userId", &Read::userId), json::member("peerId", &Read::peerId),
                      json::member("throughId", &Read::throughId)};
  }
};

struct ConversationSummary {
  std::string peerId;
  std::optional<Message> lastMessage;  // null when the conversation has no message
  int64_t unread = 0;

  static constexpr auto jsonMembers() {
    namespace json = base::json;
    return std::tuple{json::member("peerId", &ConversationSummary::peerId),
                      json::member("lastMessage", &ConversationSummary::lastMessage),
                      json::member("unread", &ConversationSummary::unread)};
  }
};

// Unread messages per conversation: the peer's id for a direct conversation, the group's id for a
// group. Conversations with nothing unread are absent.
using UnreadMap = std::map<std::string, int64_t>;

// Whether an emoji may be used as a reaction; the server passes its allow-list test.
using ReactionFilter = std::function<bool(std::string_view emoji)>;

// Errors, compared with Error::is; their texts are shown to users.
inline const Error ErrInvalidMessage{"messaging.invalid_message", "Пустое сообщение или превышен лимит"};
inline const Error ErrNotFriends{"messaging.not_friends", "Сначала добавьте пользователя в друзья"};
inline const Error ErrInvalidRetry{"messaging.invalid_retry", "Неверный повтор запроса"};
inline const Error ErrChatUnavailable{"messaging.chat_unavailable", "Чат недоступен"};
inline const Error ErrReplyUnavailable{"messaging.reply_unavailable", "Сообщение для ответа недоступно"};
inline const Error ErrAttachmentUnavailable{"messaging.attachment_unavailable", "Вложение недоступно"};
inline const Error ErrInvalidEdit{"messaging.invalid_edit", "введите текст до 8000 байт"};
inline const Error ErrMessageUnavailable{"messaging.message_unavailable", "сообщение недоступно"};
inline const Error ErrUnknownReaction{"messaging.unknown_reaction", "неизвестная реакция"};
inline const Error ErrUndoExpired{"messaging.undo_expired", "срок отмены истёк или сообщение недоступно"};
inline const Error ErrConversationUnavailable{"messaging.conversation_unavailable", "Переписка недоступна"};
inline const Error ErrInvalidChat{"messaging.invalid_chat", "неверный чат"};

}  // namespace nolt::messaging
