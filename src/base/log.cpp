/*
 * Writes a line to stderr with the time in whole seconds, under one mutex so that lines from
 * several threads do not mix.
 */
#include "base/log.h"

#include <fmt/chrono.h>

#include <chrono>
#include <cstdio>
#include <mutex>

namespace nolt::base {

void logLine(std::string_view line) {
  static std::mutex mu;
  auto now = std::chrono::system_clock::now();
  auto text = fmt::format("{:%Y/%m/%d %H:%M:%S} {}\n",
                          std::chrono::floor<std::chrono::seconds>(now), line);
  std::lock_guard lock(mu);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace nolt::base
