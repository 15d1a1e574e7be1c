#pragma once
// Host names to their ASCII form under UTS #46 (lookup: non-transitional, STD3 rules, hyphen,
// ContextJ and bidi checks), without its DNS length checks.
#include <string>
#include <string_view>

#include "base/error.h"

namespace nolt::base {

Result<std::string> hostToASCII(std::string_view name);

}  // namespace nolt::base
