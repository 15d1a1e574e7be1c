#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace nolt::base {

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped, and "Z".
std::string formatRFC3339(TimePoint t);

// Parses RFC 3339 text with an optional fraction (up to nine digits) and a "Z" or ±hh:mm zone.
std::optional<TimePoint> parseRFC3339(std::string_view text);

}  // namespace nolt::base
