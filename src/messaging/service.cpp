/*
 * Checks and completes input without touching the database, then hands the call to the repository
 * and returns its answer unchanged. A refused call never reaches the repository.
 */
#include "messaging/service.h"

#include "base/text.h"
#include "messaging/rules.h"

namespace nolt::messaging {

using base::fail;

Result<Message> Service::CreateFor(const Context& ctx, std::string_view userId, CreateMessage in) const {
  // Trimming comes first, so outer white space uses up none of the limit. The limits count bytes:
  // a Cyrillic letter takes two, so 8,000 bytes hold 4,000 of them.
  in.text = std::string(base::trimSpace(in.text));
  if (in.text.size() > kMaxTextBytes || in.attachments.size() > kMaxAttachments ||
      (in.text.empty() && in.attachments.empty()) || in.nonce.size() < kMinNonceBytes ||
      in.nonce.size() > kMaxNonceBytes)
    return fail(ErrInvalidMessage);
  return repo_->CreateFor(ctx, userId, in);
}

Result<Message> Service::Edit(const Context& ctx, std::string_view userId, int64_t messageId,
                              std::string_view text) const {
  // Unlike a send, an edit counts the text as received.
  auto trimmed = base::trimSpace(text);
  // For example, 7,999 letters and two spaces make 8,001 bytes: refused here, though a send would
  // accept them.
  if (trimmed.empty() || text.size() > kMaxTextBytes) return fail(ErrInvalidEdit);
  return repo_->Edit(ctx, userId, messageId, trimmed);
}

Result<Message> Service::React(const Context& ctx, std::string_view userId, int64_t messageId,
                               std::string_view emoji) const {
  // The filter is tested before it is called, as it may be empty.
  if (!filter_ || !filter_(emoji)) return fail(ErrUnknownReaction);
  return repo_->React(ctx, userId, messageId, emoji);
}

Result<SystemResult> Service::RecordSystem(const Context& ctx, SystemRecord rec) const {
  // The nonce must repeat the kind: "system:missed:c1" fits a missed call but not an ended one.
  if ((rec.kind != kCallMissed && rec.kind != kCallEnded) || rec.from.empty() || rec.peer.empty() ||
      rec.from == rec.peer || !rec.nonce.starts_with("system:" + rec.kind + ":"))
    return fail(ErrMessageUnavailable);
  if (rec.duration < 0) rec.duration = 0;
  if (rec.createdAt.empty()) rec.createdAt = messageTime(clock_->now());
  return repo_->RecordSystem(ctx, rec);
}

Result<void> Service::MarkConversationRead(const Context& ctx, std::string_view userId, std::string_view peerId,
                                           int64_t throughId) const {
  if (throughId <= 0) return fail(ErrMessageUnavailable);
  return repo_->MarkConversationRead(ctx, userId, peerId, throughId);
}

}  // namespace nolt::messaging
