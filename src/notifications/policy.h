#pragma once
// The two stages of the notification policy, as pure rules: what the hub knows, then what the
// database says. The first rule that applies vetoes the push.
#include <chrono>

#include "base/clock.h"
#include "notifications/notifications.h"
#include "notifications/payload.h"

namespace nolt::notifications {

// A context report older than this no longer means the user is reading.
inline constexpr std::chrono::seconds kReadingWindow{90};

bool MemoryDecision(const Payload& payload, const Activity& activity, base::TimePoint now);
bool StoredDecision(const Payload& payload, const StoredState& state);

}  // namespace nolt::notifications
