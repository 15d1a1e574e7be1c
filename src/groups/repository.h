#pragma once
// Storage of the group aggregate: the unit of work the service changes groups in, and its SQL
// implementation over chat_groups, chat_members and group_invitations.
#include <functional>
#include <memory>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/sqlite.h"
#include "events/events.h"
#include "groups/groups.h"

namespace nolt::groups {

// The open unit of work.
class Transaction {
 public:
  virtual ~Transaction() = default;
  // Exactly one accepted friendship between the two users.
  virtual Result<bool> Friends(std::string_view a, std::string_view b) = 0;
  // A new group with its members and invitations; an id in use fails with sqlite::kConstraint.
  virtual Result<void> Insert(const Group& g) = 0;
  // No such group is ErrGroupNotFound.
  virtual Result<Group> Load(std::string_view groupID) = 0;
  // Appends the event to the outbox in this transaction.
  virtual Result<void> Record(const events::Event& e) = 0;
  // Rewrites the group row, its members in aggregate order and its invitations; a group row
  // that is not there is ErrGroupNotFound.
  virtual Result<void> Save(const Group& g) = 0;
};

using Work = std::function<Result<void>(Transaction&)>;

class Repository {
 public:
  virtual ~Repository() = default;
  // Runs the work in one SQL transaction, committed only when the work returns no error; the
  // work's error, or the commit's, is the result. A context that has already ended fails.
  virtual Result<void> Within(const base::Context& ctx, const Work& work) = 0;
};

class SqlRepository final : public Repository {
 public:
  // The clock stamps the outbox rows.
  SqlRepository(std::shared_ptr<base::sqlite::Db> db, std::shared_ptr<const base::Clock> clock)
      : db_(std::move(db)), clock_(std::move(clock)) {}

  Result<void> Within(const base::Context& ctx, const Work& work) override;

 private:
  std::shared_ptr<base::sqlite::Db> db_;
  std::shared_ptr<const base::Clock> clock_;
};

}  // namespace nolt::groups
