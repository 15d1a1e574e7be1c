#pragma once
// The checks of the message operations in front of the repository. It keeps no state: the server
// builds one wherever it needs one.
#include <cstdint>
#include <memory>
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
  Result<Message> CreateFor(const Context& ctx, std::string_view userId, CreateMessage in) const;
  // ErrInvalidEdit when the trimmed text is empty or the received one is over 8,000 bytes.
  Result<Message> Edit(const Context& ctx, std::string_view userId, int64_t messageId, std::string_view text) const;
  // ErrUnknownReaction unless the filter accepts the emoji.
  Result<Message> React(const Context& ctx, std::string_view userId, int64_t messageId,
                        std::string_view emoji) const;
  // ErrMessageUnavailable for a bad kind, nonce or pair; fills duration and creation time.
  Result<SystemResult> RecordSystem(const Context& ctx, SystemRecord rec) const;

  Result<std::vector<Message>> HistoryFor(const Context& ctx, std::string_view userId, std::string_view peerId,
                                          int64_t before) const {
    return repo_->HistoryFor(ctx, userId, peerId, before);
  }

  Repository& repository() const { return *repo_; }

 private:
  std::shared_ptr<Repository> repo_;
  std::shared_ptr<const base::Clock> clock_;
  ReactionFilter filter_;
};

}  // namespace nolt::messaging
