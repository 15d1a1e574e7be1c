/*
 * Forwards each operation to a repository or service built for that one call over the shared
 * database handle and clock. Edits and reactions go through the service for its checks, while the
 * others call the repository directly. Errors come back as they are, except where a plain yes or
 * no is returned.
 */
#include "messaging/store_ops.h"

namespace nolt::messaging {

Result<Message> StoreOps::Message(int64_t messageId) const {
  // The repository is a temporary that lives until the end of the statement, which covers the
  // call.
  return repository()->Message(Context::background(), messageId);
}

bool StoreOps::CanReadMessage(std::string_view userId, int64_t messageId) const {
  auto r = repository()->CanRead(Context::background(), userId, messageId);
  return r && *r;
}

Result<Message> StoreOps::Edit(std::string_view userId, int64_t messageId, std::string_view text) const {
  // The service trims the text and checks its size; calling the repository directly would skip
  // both.
  return service().Edit(Context::background(), userId, messageId, text);
}

Result<Message> StoreOps::React(std::string_view userId, int64_t messageId, std::string_view emoji) const {
  // Only the service holds the reaction filter, so this must not go straight to the repository.
  return service().React(Context::background(), userId, messageId, emoji);
}

Result<Message> StoreOps::BeginDelete(std::string_view userId, int64_t messageId) const {
  return BeginDelete(userId, messageId, *clock_);
}

Result<Message> StoreOps::BeginDelete(std::string_view userId, int64_t messageId, const base::Clock& clock) const {
  // The time is read here and passed as a value, so the repository works with one fixed moment.
  return repository()->BeginDelete(Context::background(), userId, messageId, clock.now());
}

Result<Message> StoreOps::RestoreDelete(std::string_view userId, int64_t messageId) const {
  return RestoreDelete(userId, messageId, *clock_);
}

Result<Message> StoreOps::RestoreDelete(std::string_view userId, int64_t messageId, const base::Clock& clock) const {
  return repository()->RestoreDelete(Context::background(), userId, messageId, clock.now());
}

Result<std::vector<int64_t>> StoreOps::FinalizeDeletes(base::TimePoint now) const {
  return repository()->FinalizeDeletes(Context::background(), now);
}

Result<Message> StoreOps::PinMessage(std::string_view userId, int64_t messageId, bool pinned) const {
  return repository()->PinMessage(Context::background(), userId, messageId, pinned);
}

Result<std::vector<Message>> StoreOps::PinnedMessages(std::string_view userId, std::string_view peerId) const {
  return repository()->PinnedMessages(Context::background(), userId, peerId);
}

Result<void> StoreOps::MarkConversationRead(std::string_view userId, std::string_view peerId,
                                            int64_t throughId) const {
  // Repeats the service's check, because this call goes around the service.
  if (throughId <= 0) return base::fail(ErrMessageUnavailable);
  return repository()->MarkConversationRead(Context::background(), userId, peerId, throughId);
}

Result<UnreadMap> StoreOps::UnreadCounts(std::string_view userId) const {
  return repository()->UnreadCounts(Context::background(), userId);
}

Result<std::vector<ConversationSummary>> StoreOps::ConversationSummaries(std::string_view userId) const {
  return repository()->ConversationSummaries(Context::background(), userId);
}

}  // namespace nolt::messaging
