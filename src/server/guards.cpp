#include "server/guards.h"

#include <arpa/inet.h>
#include <boost/url/parse.hpp>

#include "base/http/http.h"

#include <cstring>

namespace nolt::server {
namespace {

// External sources of the policy: the video player and the GIF service.
constexpr std::string_view kYouTubePlayer = "https://www.youtube.com";
constexpr std::string_view kYouTubeStatic = "https://s.ytimg.com";
constexpr std::string_view kYouTubeNoCookie = "https://www.youtube-nocookie.com";
constexpr std::string_view kKlipyAPI = "https://api.klipy.com";
constexpr std::string_view kKlipyMedia = "https://static.klipy.com https://static1.klipy.com https://static2.klipy.com";

}  // namespace

std::string contentSecurityPolicy(bool dashboard) {
  std::string p;
  p += "default-src 'self'; ";
  p += "script-src 'self' " + std::string(kYouTubePlayer) + " " + std::string(kYouTubeStatic) + "; ";
  p += "frame-src 'self' " + std::string(kYouTubePlayer) + " " + std::string(kYouTubeNoCookie) + "; ";
  p += "style-src 'self' 'unsafe-inline'; ";
  p += "img-src 'self' blob: data: " + std::string(kKlipyMedia) + "; ";
  p += "media-src 'self' blob:; ";
  p += "connect-src 'self' ws: wss: " + std::string(kKlipyAPI) + " " + std::string(kKlipyMedia) + "; ";
  p += "object-src 'none'; ";
  p += dashboard ? "frame-ancestors 'self'" : "frame-ancestors 'none'";
  return p;
}

bool allowedOrigin(std::string_view origin, std::string_view host, const std::vector<std::string>& configured) {
  if (origin.empty()) return true;
  auto url = boost::urls::parse_uri_reference(origin);
  if (!url) return false;
  std::string_view scheme = url->scheme();
  if ((base::http::equalFold(scheme, "http") || base::http::equalFold(scheme, "https")) && url->has_authority() &&
      url->encoded_host_and_port() == host)
    return true;
  for (const auto& o : configured)
    if (o == origin) return true;
  // The desktop web view's own origin comes with its http form.
  const std::string word(kWebViewWord);
  if (origin == word + "://" + word) {
    for (const auto& o : configured)
      if (o == "http://" + word + ".localhost") return true;
  }
  return false;
}

std::string canonicalIP(std::string_view text) {
  std::string s(text);
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), buf) != 1) return {};
    inet_ntop(AF_INET, buf, out, sizeof out);
    return out;
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) != 1) return {};
  static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(buf, mapped, 12) == 0) {
    inet_ntop(AF_INET, buf + 12, out, sizeof out);
    return out;
  }
  inet_ntop(AF_INET6, buf, out, sizeof out);
  return out;
}

namespace {

bool isLoopback(std::string_view host) {
  std::string ip = canonicalIP(host);
  if (ip.empty()) return false;
  if (ip.find(':') != std::string::npos) return ip == "::1";
  return ip.starts_with("127.");
}

}  // namespace

std::string clientIP(std::string_view remoteAddr, std::string_view realIP) {
  std::string_view host = remoteAddr;
  if (!remoteAddr.empty() && remoteAddr.front() == '[') {
    auto close = remoteAddr.find(']');
    if (close != std::string_view::npos && close + 1 < remoteAddr.size() && remoteAddr[close + 1] == ':')
      host = remoteAddr.substr(1, close - 1);
  } else if (auto colon = remoteAddr.rfind(':');
             colon != std::string_view::npos && remoteAddr.find(':') == colon) {
    host = remoteAddr.substr(0, colon);
  }
  if (isLoopback(host) && !realIP.empty()) {
    std::string real = canonicalIP(realIP);
    if (!real.empty()) return real;
  }
  return std::string(host);
}

bool AttemptTable::allow(const std::string& key, int limit, base::TimePoint now) {
  auto& a = entries_[key];
  if (a.count == 0 || now - a.since > kWindow) a = {0, now};
  a.count += 1;
  return a.count <= limit;
}

int AttemptTable::countLogin(const std::string& key, base::TimePoint now) {
  std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.since > kWindow; });
  auto [it, fresh] = entries_.try_emplace(key, Attempt{0, now});
  it->second.count += 1;
  return it->second.count;
}

}  // namespace nolt::server
