#pragma once
// Message storage: the interface the service uses and its one SQL implementation.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/sqlite.h"
#include "messaging/messaging.h"

namespace nolt::messaging {

using base::Context;

class Repository {
 public:
  virtual ~Repository() = default;

  // Whether the user may read the message; an unknown message is no error.
  virtual Result<bool> CanRead(const Context& ctx, std::string_view userId, int64_t messageId) = 0;
  // CanRead for many users at once: those of `candidates` who may read the message, in order.
  virtual Result<std::vector<std::string>> Readers(const Context& ctx, int64_t messageId,
                                                   std::span<const std::string> candidates) = 0;
  // Stores the message (text already trimmed and checked), claims its attachments and writes
  // "MessageCreated.v1", all in one transaction. A repeated nonce returns the stored message.
  virtual Result<messaging::Message> CreateFor(const Context& ctx, std::string_view userId,
                                               const CreateMessage& in) = 0;
  virtual Result<messaging::Message> Edit(const Context& ctx, std::string_view userId, int64_t messageId,
                                          std::string_view text) = 0;
  // At most kHistoryPage messages below `before` (0: no bound), oldest first.
  virtual Result<std::vector<messaging::Message>> HistoryFor(const Context& ctx, std::string_view userId,
                                                             std::string_view peerId, int64_t before) = 0;
  // A missing message is the store's no-row error (sqlite::kNoRows).
  virtual Result<messaging::Message> Message(const Context& ctx, int64_t messageId) = 0;
  // Toggles the user's emoji on the message.
  virtual Result<messaging::Message> React(const Context& ctx, std::string_view userId, int64_t messageId,
                                           std::string_view emoji) = 0;
  // Stores a call record unless its nonce is stored already; no access rule applies.
  virtual Result<SystemResult> RecordSystem(const Context& ctx, const SystemRecord& rec) = 0;

  // Only the author deletes; the deletion can be undone until now + kUndoWindowMs. A message
  // deleted already is returned unchanged.
  virtual Result<messaging::Message> BeginDelete(const Context& ctx, std::string_view userId, int64_t messageId,
                                                 base::TimePoint now) = 0;
  // ErrUndoExpired unless the user's own deletion has a deadline after now.
  virtual Result<messaging::Message> RestoreDelete(const Context& ctx, std::string_view userId, int64_t messageId,
                                                   base::TimePoint now) = 0;
  // Makes at most kFinalizeBatch due deletions final in one transaction; their ids.
  virtual Result<std::vector<int64_t>> FinalizeDeletes(const Context& ctx, base::TimePoint now) = 0;
  // Any reader pins or unpins a live ordinary message.
  virtual Result<messaging::Message> PinMessage(const Context& ctx, std::string_view userId, int64_t messageId,
                                                bool pinned) = 0;
  // Newest first, no limit.
  virtual Result<std::vector<messaging::Message>> PinnedMessages(const Context& ctx, std::string_view userId,
                                                                 std::string_view peerId) = 0;
  // Raises the user's marker of the conversation to `throughId`; never lowers it.
  virtual Result<void> MarkConversationRead(const Context& ctx, std::string_view userId, std::string_view peerId,
                                            int64_t throughId) = 0;
  virtual Result<UnreadMap> UnreadCounts(const Context& ctx, std::string_view userId) = 0;
  // Every accepted friend and live group; by newest message first, then peer id.
  virtual Result<std::vector<ConversationSummary>> ConversationSummaries(const Context& ctx,
                                                                         std::string_view userId) = 0;
};

class SqlRepository final : public Repository {
 public:
  SqlRepository(std::shared_ptr<base::sqlite::Db> db, std::shared_ptr<const base::Clock> clock)
      : db_(std::move(db)), clock_(std::move(clock)) {}

  Result<bool> CanRead(const Context& ctx, std::string_view userId, int64_t messageId) override;
  Result<std::vector<std::string>> Readers(const Context& ctx, int64_t messageId,
                                           std::span<const std::string> candidates) override;
  Result<messaging::Message> CreateFor(const Context& ctx, std::string_view userId, const CreateMessage& in) override;
  Result<messaging::Message> Edit(const Context& ctx, std::string_view userId, int64_t messageId,
                                  std::string_view text) override;
  Result<std::vector<messaging::Message>> HistoryFor(const Context& ctx, std::string_view userId,
                                                     std::string_view peerId, int64_t before) override;
  Result<messaging::Message> Message(const Context& ctx, int64_t messageId) override;
  Result<messaging::Message> React(const Context& ctx, std::string_view userId, int64_t messageId,
                                   std::string_view emoji) override;
  Result<SystemResult> RecordSystem(const Context& ctx, const SystemRecord& rec) override;
  Result<messaging::Message> BeginDelete(const Context& ctx, std::string_view userId, int64_t messageId,
                                         base::TimePoint now) override;
  Result<messaging::Message> RestoreDelete(const Context& ctx, std::string_view userId, int64_t messageId,
                                           base::TimePoint now) override;
  Result<std::vector<int64_t>> FinalizeDeletes(const Context& ctx, base::TimePoint now) override;
  Result<messaging::Message> PinMessage(const Context& ctx, std::string_view userId, int64_t messageId,
                                        bool pinned) override;
  Result<std::vector<messaging::Message>> PinnedMessages(const Context& ctx, std::string_view userId,
                                                         std::string_view peerId) override;
  Result<void> MarkConversationRead(const Context& ctx, std::string_view userId, std::string_view peerId,
                                    int64_t throughId) override;
  Result<UnreadMap> UnreadCounts(const Context& ctx, std::string_view userId) override;
  Result<std::vector<ConversationSummary>> ConversationSummaries(const Context& ctx,
                                                                 std::string_view userId) override;

  // Runs between a send's checks on the handle and its transaction; lets tests change access
  // in exactly that gap.
  void setBeforeSendTransaction(std::function<void()> hook) { beforeSendTx_ = std::move(hook); }

 private:
  // The checks and loads made on the handle, each in one turn (Db::read), so that the rows they
  // read belong together.
  Result<bool> canUse(std::string_view userId, std::string_view peerId);
  Result<messaging::Message> load(int64_t messageId);
  Result<std::vector<messaging::Message>> load(std::span<const int64_t> ids);

  std::shared_ptr<base::sqlite::Db> db_;
  std::shared_ptr<const base::Clock> clock_;
  std::function<void()> beforeSendTx_;
};

// Indexes the message queries need beyond the versioned schema; the store runs this each time it
// opens the database (CREATE INDEX IF NOT EXISTS).
Result<void> ensureIndexes(base::sqlite::Db& db);

}  // namespace nolt::messaging
