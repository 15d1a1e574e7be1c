#pragma once
// Storage of friendships: the interfaces the service uses and their SQL implementation.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/sqlite.h"
#include "social/social.h"

namespace nolt::social {

// The open unit of work. Save and Delete record "SocialChanged.v1" in the same transaction only
// when they really change a row.
class Transaction {
 public:
  virtual ~Transaction() = default;
  // No row is no error and no event.
  virtual Result<void> Delete(std::string_view low, std::string_view high) = 0;
  // The id of the user with exactly this user name; nullopt when there is none.
  virtual Result<std::optional<std::string>> FindUser(std::string_view userName) = 0;
  virtual Result<std::optional<Friendship>> Load(std::string_view low, std::string_view high) = 0;
  // Inserts, or updates requestedBy and status; storing what is already there is no event.
  virtual Result<void> Save(const Friendship& f) = 0;
};

using Work = std::function<Result<void>(Transaction&)>;

// Reads run outside any transaction. A context that has already ended fails every call.
class Repository {
 public:
  virtual ~Repository() = default;
  // The avatar value of the user with that user name; no such user is sqlite::kNoRows.
  virtual Result<std::string> Avatar(const base::Context& ctx, std::string_view userName) = 0;
  // Every row of the user, pending ones of both directions too, ordered by the other user's name.
  virtual Result<std::vector<Contact>> Contacts(const base::Context& ctx, std::string_view userID) = 0;
  virtual Result<bool> Friends(const base::Context& ctx, std::string_view a, std::string_view b) = 0;
  virtual Result<FriendGraph> Graph(const base::Context& ctx) = 0;
  // The user with exactly that (already normalised) user name, at most one, as the viewer sees them.
  virtual Result<std::vector<Contact>> Search(const base::Context& ctx, std::string_view viewerID,
                                              std::string_view userName) = 0;
  // A missing user is sqlite::kNoRows.
  virtual Result<identity::User> User(const base::Context& ctx, std::string_view id) = 0;
  // Runs the work in one SQL transaction, committed only when the work returns no error; the
  // work's error, or the commit's, is the result.
  virtual Result<void> Within(const base::Context& ctx, const Work& work) = 0;
};

class SqlRepository final : public Repository {
 public:
  SqlRepository(std::shared_ptr<base::sqlite::Db> db, std::shared_ptr<const base::Clock> clock)
      : db_(std::move(db)), clock_(std::move(clock)) {}

  // Indexes the versioned schema lacks, created when the store opens: friendships_high, so that
  // a user's rows are two range scans (as low, as high).
  static Result<void> EnsureIndexes(base::sqlite::Db& db);

  // The contacts read, one bound parameter: the user id. Public so that tests can check its plan.
  static const std::string_view kContactsSql;
  // The search read: ?1 the user name, ?2 the viewer id.
  static const std::string_view kSearchSql;

  Result<std::string> Avatar(const base::Context& ctx, std::string_view userName) override;
  Result<std::vector<Contact>> Contacts(const base::Context& ctx, std::string_view userID) override;
  Result<bool> Friends(const base::Context& ctx, std::string_view a, std::string_view b) override;
  Result<FriendGraph> Graph(const base::Context& ctx) override;
  Result<std::vector<Contact>> Search(const base::Context& ctx, std::string_view viewerID,
                                      std::string_view userName) override;
  Result<identity::User> User(const base::Context& ctx, std::string_view id) override;
  Result<void> Within(const base::Context& ctx, const Work& work) override;

 private:
  std::shared_ptr<base::sqlite::Db> db_;
  std::shared_ptr<const base::Clock> clock_;
};

}  // namespace nolt::social
