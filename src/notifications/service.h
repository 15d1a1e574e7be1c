#pragma once
// The notification policy and the settings over a repository; it keeps no state of its own.
#include <memory>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "notifications/policy.h"
#include "notifications/repository.h"

namespace nolt::notifications {

class Service {
 public:
  explicit Service(std::shared_ptr<Repository> repo) : repo_(std::move(repo)) {}

  // The in-memory rules, then, only when they allow, the stored ones. A storage error is a refusal
  // and the error.
  Result<bool> Decide(const base::Context& ctx, std::string_view uid, const Payload& payload, const Activity& activity,
                      base::TimePoint now) const;
  Result<notifications::Settings> Settings(const base::Context& ctx, std::string_view uid) const {
    return repo_->Settings(ctx, uid);
  }
  // A change must carry the switch or a peer with its mute: ErrSettingRequired;
  // ErrConversationUnavailable for a peer the user cannot reach.
  Result<void> Update(const base::Context& ctx, std::string_view uid, const Change& change) const;

 private:
  std::shared_ptr<Repository> repo_;
};

}  // namespace nolt::notifications
