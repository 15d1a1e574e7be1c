#pragma once
// The standard log: a few lines for background failures and housekeeping.
#include <fmt/format.h>

#include <string_view>

namespace nolt::base {

void logLine(std::string_view line);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace nolt::base
