#pragma once
// Storage of attachment records and of their removal queue.
#include <memory>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/sqlite.h"
#include "media/media.h"

namespace nolt::media {

// Times are Unix seconds. A context that has already ended fails every call with ErrContextEnded.
class Repository {
 public:
  virtual ~Repository() = default;
  // Deletes the queue row, then the record, in one transaction.
  virtual Result<void> Complete(const base::Context& ctx, std::string_view id) = 0;
  // Queues expired unclaimed records, then gives the due removals in order of next attempt and id.
  virtual Result<std::vector<Cleanup>> Pending(const base::Context& ctx, int64_t now) = 0;
  // The read check over one transaction: ErrMediaNotFound, ErrMediaUnavailable or a database error.
  virtual Result<Metadata> Readable(const base::Context& ctx, std::string_view userID, std::string_view id) = 0;
  // Inserts the unclaimed record; a duplicate id is the insert's error.
  virtual Result<void> Reserve(const base::Context& ctx, std::string_view userID, const Attachment& a, int64_t created,
                               int64_t expires) = 0;
  // Counts one more failed attempt and sets the next one.
  virtual Result<void> Retry(const base::Context& ctx, std::string_view id, int64_t next) = 0;
};

class SqlRepository final : public Repository {
 public:
  explicit SqlRepository(std::shared_ptr<base::sqlite::Db> db) : db_(std::move(db)) {}

  // The two reads of Pending, public so that tests can check their plans: ?1 is now, ?2 the limit.
  static const std::string_view kQueueExpiredSql;
  static const std::string_view kDueSql;

  Result<void> Complete(const base::Context& ctx, std::string_view id) override;
  Result<std::vector<Cleanup>> Pending(const base::Context& ctx, int64_t now) override;
  Result<Metadata> Readable(const base::Context& ctx, std::string_view userID, std::string_view id) override;
  Result<void> Reserve(const base::Context& ctx, std::string_view userID, const Attachment& a, int64_t created,
                       int64_t expires) override;
  Result<void> Retry(const base::Context& ctx, std::string_view id, int64_t next) override;

 private:
  std::shared_ptr<base::sqlite::Db> db_;
};

}  // namespace nolt::media
