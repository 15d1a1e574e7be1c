#pragma once
// The message operations that server::Store offers to the routes and the publisher. Each runs with
// a background context, so that a request that goes away does not cancel it half way.
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/sqlite.h"
#include "messaging/messaging.h"
#include "messaging/repository.h"
#include "messaging/service.h"

namespace nolt::messaging {

class StoreOps {
 public:
  StoreOps(std::shared_ptr<base::sqlite::Db> db, std::shared_ptr<const base::Clock> clock, ReactionFilter filter)
      : db_(std::move(db)), clock_(std::move(clock)), filter_(std::move(filter)) {}

  // A missing message is sqlite::kNoRows.
  Result<messaging::Message> Message(int64_t messageId) const;
  // Any error counts as no.
  bool CanReadMessage(std::string_view userId, int64_t messageId) const;
  // The edit half of the store's Update (the delete half starts a deletion instead).
  Result<messaging::Message> Edit(std::string_view userId, int64_t messageId, std::string_view text) const;
  Result<messaging::Message> React(std::string_view userId, int64_t messageId, std::string_view emoji) const;

  // The delete half of Update and the undo route: the clock is read once, and the store's own
  // clock when none is given.
  Result<messaging::Message> BeginDelete(std::string_view userId, int64_t messageId) const;
  Result<messaging::Message> BeginDelete(std::string_view userId, int64_t messageId, const base::Clock& clock) const;
  Result<messaging::Message> RestoreDelete(std::string_view userId, int64_t messageId) const;
  Result<messaging::Message> RestoreDelete(std::string_view userId, int64_t messageId,
                                           const base::Clock& clock) const;
  // For the attachment cleanup loop, once a second; it wakes the outbox after a run without error.
  Result<std::vector<int64_t>> FinalizeDeletes(base::TimePoint now) const;
  Result<messaging::Message> PinMessage(std::string_view userId, int64_t messageId, bool pinned) const;
  Result<std::vector<messaging::Message>> PinnedMessages(std::string_view userId, std::string_view peerId) const;
  // ErrMessageUnavailable for a through id of 0 or less, without touching the database.
  Result<void> MarkConversationRead(std::string_view userId, std::string_view peerId, int64_t throughId) const;
  Result<UnreadMap> UnreadCounts(std::string_view userId) const;
  Result<std::vector<ConversationSummary>> ConversationSummaries(std::string_view userId) const;

  // For the routes that run under the request's context (send, history) and the call code.
  std::shared_ptr<SqlRepository> repository() const { return std::make_shared<SqlRepository>(db_, clock_); }
  Service service() const { return Service(repository(), clock_, filter_); }

 private:
  std::shared_ptr<base::sqlite::Db> db_;
  std::shared_ptr<const base::Clock> clock_;
  ReactionFilter filter_;
};

}  // namespace nolt::messaging
