#pragma once
// What the senders share inside the package.
#include <memory>
#include <string_view>

#include "emaildelivery/emaildelivery.h"

namespace nolt::emaildelivery {

inline constexpr std::size_t kVerificationIDLength = 48;

// The sender that stands in when none is configured: unavailable, every send fails.
std::shared_ptr<const Sender> inertSender();

// No CR or LF anywhere, and one mailbox.
std::optional<Mailbox> configuredMailbox(std::string_view from);

}  // namespace nolt::emaildelivery
