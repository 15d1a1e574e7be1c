#pragma once
// Storage of the notification settings and the stored stage of the policy.
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/sqlite.h"
#include "notifications/notifications.h"
#include "notifications/payload.h"
#include "notifications/registrations.h"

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

// Also the registration storage and the delivery side of the registrations; `now` for the
// session checks of the delivery side comes from the clock.
class SqlRepository final : public Repository, public RegistrationRepository {
 public:
  SqlRepository(std::shared_ptr<base::sqlite::Db> db, std::shared_ptr<const base::Clock> clock)
      : db_(std::move(db)), clock_(std::move(clock)) {}

  Result<notifications::Settings> Settings(const base::Context& ctx, std::string_view uid) override;
  Result<StoredState> State(const base::Context& ctx, std::string_view uid, const Payload& payload) override;
  Result<void> Update(const base::Context& ctx, std::string_view uid, const Change& change) override;

  // One transaction: the session, the clean-up of rows of ended sessions, ownership, a token's
  // move, the quantity and the upsert; any refusal undoes all of it.
  Result<void> RemoveRegistration(const base::Context& ctx, std::string_view uid, std::string_view session,
                                  const RegistrationRemoval& removal) override;
  Result<void> SaveRegistration(const base::Context& ctx, std::string_view uid, std::string_view session,
                                const Registration& reg, base::TimePoint now) override;

  // The user's registrations on the platform whose session is live, of that session when one is
  // given; `tokenType` selects iOS rows and is copied into every target.
  Result<std::vector<Target>> Targets(const base::Context& ctx, std::string_view platform, std::string_view uid,
                                      std::string_view session, std::string_view tokenType);
  // Exactly one row still equal to the snapshot, with a live session.
  Result<bool> TargetActive(const base::Context& ctx, const Target& target);
  // Deletes the rows still equal to the snapshot; a renewed registration stays.
  Result<void> RetireTarget(const base::Context& ctx, const Target& target);
  // A live registration that takes call pushes: browsers, then Android and iOS ("voip") when asked.
  Result<bool> HasCallTarget(const base::Context& ctx, std::string_view uid, bool withAndroid, bool withIOS);
  // Every registration of the user under the session, whatever its switches.
  Result<SessionRegistrations> SessionCounts(const base::Context& ctx, std::string_view uid, std::string_view session);

 private:
  std::shared_ptr<base::sqlite::Db> db_;
  std::shared_ptr<const base::Clock> clock_;
};

}  // namespace nolt::notifications
