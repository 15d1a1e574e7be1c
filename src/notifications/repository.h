#pragma once
// Storage of the notification settings and the stored stage of the policy.
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/sqlite.h"
#include "notifications/notifications.h"
#include "notifications/payload.h"

namespace nolt::notifications {

class Repository {
 public:
  virtual ~Repository() = default;
  virtual Result<notifications::Settings> Settings(const base::Context& ctx, std::string_view uid) = 0;
  // The state for one push to `uid`, read in one turn on the connection.
  virtual Result<StoredState> State(const base::Context& ctx, std::string_view uid, const Payload& payload) = 0;
  // One transaction; a mute change leaves the switch alone.
  virtual Result<void> Update(const base::Context& ctx, std::string_view uid, const Change& change) = 0;
};

class SqlRepository final : public Repository {
 public:
  explicit SqlRepository(std::shared_ptr<base::sqlite::Db> db) : db_(std::move(db)) {}

  Result<notifications::Settings> Settings(const base::Context& ctx, std::string_view uid) override;
  Result<StoredState> State(const base::Context& ctx, std::string_view uid, const Payload& payload) override;
  Result<void> Update(const base::Context& ctx, std::string_view uid, const Change& change) override;

 private:
  std::shared_ptr<base::sqlite::Db> db_;
};

}  // namespace nolt::notifications
