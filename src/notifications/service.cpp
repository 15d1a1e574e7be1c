/*
 * Puts the cheap checks ahead of the repository: a memory veto or an empty change returns before
 * any storage is touched.
 */
#include "notifications/service.h"

namespace nolt::notifications {

Result<bool> Service::Decide(const base::Context& ctx, std::string_view uid, const Payload& payload,
                             const Activity& activity, base::TimePoint now) const {
  if (!MemoryDecision(payload, activity, now)) return false;
  // An error leaves here as an error, so callers can tell it from a plain false.
  NOLT_ASSIGN_OR_RETURN(auto state, repo_->State(ctx, uid, payload));
  return StoredDecision(payload, state);
}

Result<void> Service::Update(const base::Context& ctx, std::string_view uid, const Change& change) const {
  if (!change.muteChange() && !change.Enabled) return base::fail(ErrSettingRequired);
  return repo_->Update(ctx, uid, change);
}

}  // namespace nolt::notifications
