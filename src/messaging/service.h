#pragma once
// The checks of the message operations in front of the repository. Stateless apart from its
// repository, clock and reaction filter, so one service may be shared by every request thread.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "messaging/messaging.h"
#include "messaging/repository.h"

namespace nolt::messaging {

class Service {
 public:
  // Without a filter every reaction is refused.
  Service(std::shared_ptr<Repository> repo, std::shared_ptr<const base::Clock> clock, ReactionFilter filter = {})
      : repo_(std::move(repo)), clock_(std::move(clock)), filter_(std::move(filter)) {}

  // Trims the text; ErrInvalidMessage for over 8,000 bytes, over 8 attachments, nothing to send,
  // or a nonce outside 8..80 bytes.
  Result<messaging::Message> CreateFor(const Context& ctx, std::string_view userId, CreateMessage in) const;
  // ErrInvalidEdit when the trimmed text is empty or the received one is over 8,000 bytes.
  Result<messaging::Message> Edit(const Context& ctx, std::string_view userId, int64_t messageId,
                                  std::string_view text) const;
  // ErrUnknownReaction unless the filter accepts the emoji.
  Result<messaging::Message> React(const Context& ctx, std::string_view userId, int64_t messageId,
                                   std::string_view emoji) const;
  // ErrMessageUnavailable for a bad kind, nonce or pair; fills duration and creation time.
  Result<SystemResult> RecordSystem(const Context& ctx, SystemRecord rec) const;

  Result<std::vector<messaging::Message>> HistoryFor(const Context& ctx, std::string_view userId,
                                                     std::string_view peerId, int64_t before) const {
    return repo_->HistoryFor(ctx, userId, peerId, before);
  }
  // A missing message is sqlite::kNoRows.
  Result<messaging::Message> Message(const Context& ctx, int64_t messageId) const {
    return repo_->Message(ctx, messageId);
  }
  // Any error counts as no.
  bool CanReadMessage(const Context& ctx, std::string_view userId, int64_t messageId) const {
    auto r = repo_->CanRead(ctx, userId, messageId);
    return r && *r;
  }
  // Those of `candidates` who may read the message still, in their order.
  Result<std::vector<std::string>> Readers(const Context& ctx, int64_t messageId,
                                           std::span<const std::string> candidates) const {
    return repo_->Readers(ctx, messageId, candidates);
  }

  // The caller reads its clock once and passes that time.
  Result<messaging::Message> BeginDelete(const Context& ctx, std::string_view userId, int64_t messageId,
                                         base::TimePoint now) const {
    return repo_->BeginDelete(ctx, userId, messageId, now);
  }
  Result<messaging::Message> RestoreDelete(const Context& ctx, std::string_view userId, int64_t messageId,
                                           base::TimePoint now) const {
    return repo_->RestoreDelete(ctx, userId, messageId, now);
  }
  // For the cleanup loop, once a second; it wakes the outbox after a run without error.
  Result<std::vector<int64_t>> FinalizeDeletes(const Context& ctx, base::TimePoint now) const {
    return repo_->FinalizeDeletes(ctx, now);
  }
  Result<messaging::Message> PinMessage(const Context& ctx, std::string_view userId, int64_t messageId,
                                        bool pinned) const {
    return repo_->PinMessage(ctx, userId, messageId, pinned);
  }
  Result<std::vector<messaging::Message>> PinnedMessages(const Context& ctx, std::string_view userId,
                                                         std::string_view peerId) const {
    return repo_->PinnedMessages(ctx, userId, peerId);
  }
  // ErrMessageUnavailable for a through id of 0 or less, without touching the database.
  Result<void> MarkConversationRead(const Context& ctx, std::string_view userId, std::string_view peerId,
                                    int64_t throughId) const;
  Result<UnreadMap> UnreadCounts(const Context& ctx, std::string_view userId) const {
    return repo_->UnreadCounts(ctx, userId);
  }
  Result<std::vector<ConversationSummary>> ConversationSummaries(const Context& ctx, std::string_view userId) const {
    return repo_->ConversationSummaries(ctx, userId);
  }


 private:
  std::shared_ptr<Repository> repo_;
  std::shared_ptr<const base::Clock> clock_;
  ReactionFilter filter_;
};

}  // namespace nolt::messaging
