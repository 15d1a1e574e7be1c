#pragma once
// Request guards that do not depend on the HTTP engine: the origin rule, the client address and
// the shared fixed-window attempt table.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"

namespace nolt::server {

// The desktop web view's private scheme and host word.
inline constexpr std::string_view kWebViewWord = "nolt";

// The content security policy; `dashboard` for pages under /dashboard/, which their own origin may frame.
std::string contentSecurityPolicy(bool dashboard);

// Whether a request with this Origin header (empty when absent) may be served.
bool allowedOrigin(std::string_view origin, std::string_view host, const std::vector<std::string>& configured);

// The host part of the peer address; for a loopback peer, a valid X-Real-IP in canonical form.
std::string clientIP(std::string_view remoteAddr, std::string_view realIP);

// Canonical text of an IP address, or empty when the text is not one.
std::string canonicalIP(std::string_view text);

// Fixed 60-second windows keyed by text, shared by the login, request and upload limiters.
// The caller holds the server mutex.
class AttemptTable {
 public:
  static constexpr auto kWindow = std::chrono::seconds(60);

  // Counts a call under key (a new window starts when the old one is over) and tells whether the
  // count is within limit. A refused call is counted too.
  bool allow(const std::string& key, int limit, base::TimePoint now);

  // The login limiter: drops every entry whose window began more than 60 s ago, then counts the
  // call under key without restarting its window; returns the new count.
  int countLogin(const std::string& key, base::TimePoint now);

  // Drops every entry whose window is over; the cleanup pass calls it, so that keys seen once do
  // not stay for ever.
  void prune(base::TimePoint now);

  std::size_t size() const { return entries_.size(); }

 private:
  struct Attempt {
    int count = 0;
    base::TimePoint since;
  };
  std::unordered_map<std::string, Attempt> entries_;
};

}  // namespace nolt::server
