#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace nolt::base {

// Bytes from the secure random source, or its error.
Result<std::string> randomBytes(std::size_t n);

// 24 random bytes as 48 lowercase hexadecimal digits; a failing random source stops the process.
std::string randomID();

// A uniform number in [0, n) from the secure random source.
Result<uint64_t> randomBelow(uint64_t n);

}  // namespace nolt::base
