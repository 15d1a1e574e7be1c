#include "server/guards.h"

#include <arpa/inet.h>
#include <boost/url/authority_view.hpp>
#include <boost/url/parse.hpp>

#include <cctype>
#include <cstring>
#include <optional>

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

namespace {

// An origin reduced to what same-origin compares: lower-case scheme and host, and the port with
// the scheme's default filled in (0 when the scheme has none and none was given).
struct OriginParts {
  std::string scheme, host;
  uint32_t port = 0;
  bool operator==(const OriginParts&) const = default;
};

uint32_t defaultPort(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return 0;
}

template <class S>
std::string_view view(const S& s) {
  return {s.data(), s.size()};
}

template <class S>
std::string lower(const S& s) {
  std::string out(s.data(), s.size());
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// A host name or address without percent escapes, and a port of 1 to 65535 digits when present.
bool strictHostAndPort(const boost::urls::authority_view& a) {
  const std::string_view host = view(a.encoded_host());
  if (a.has_userinfo() || host.empty() || host.find('%') != std::string_view::npos) return false;
  if (a.host_type() == boost::urls::host_type::ipvfuture) return false;
  if (!a.has_port()) return true;
  // Parsed here: the parser's own port number wraps past 65535.
  uint32_t n = 0;
  for (char ch : view(a.port())) {
    n = n * 10 + static_cast<uint32_t>(ch - '0');  // the grammar admits digits only
    if (n > 65535) return false;
  }
  return !a.port().empty() && n != 0;
}

uint32_t portOf(const boost::urls::authority_view& a, std::string_view scheme) {
  if (!a.has_port()) return defaultPort(scheme);
  uint32_t n = 0;
  for (char ch : view(a.port())) n = n * 10 + static_cast<uint32_t>(ch - '0');
  return n;
}

// scheme "://" host [":" port] and nothing else.
std::optional<OriginParts> parseOrigin(std::string_view origin) {
  auto url = boost::urls::parse_uri(origin);
  if (!url || !url->has_authority() || !url->encoded_path().empty() || url->has_query() || url->has_fragment())
    return std::nullopt;
  if (!strictHostAndPort(url->authority())) return std::nullopt;
  OriginParts o{lower(url->scheme()), lower(url->encoded_host()), 0};
  o.port = portOf(url->authority(), o.scheme);
  return o;
}

// The request's own origin under `scheme`, from its Host header.
std::optional<OriginParts> hostOrigin(std::string_view host, std::string_view scheme) {
  auto a = boost::urls::parse_authority(host);
  if (!a || !strictHostAndPort(*a)) return std::nullopt;
  OriginParts o{std::string(scheme), lower(a->encoded_host()), 0};
  o.port = portOf(*a, scheme);
  return o;
}

}  // namespace

bool allowedOrigin(std::string_view origin, std::string_view host, const std::vector<std::string>& configured) {
  if (origin.empty()) return true;
  auto o = parseOrigin(origin);
  if (!o) return false;
  // Same origin: the Host header tells no scheme, so either web scheme is taken with its default port.
  if (o->scheme == "http" || o->scheme == "https")
    if (auto self = hostOrigin(host, o->scheme); self && *self == *o) return true;
  for (const auto& c : configured)
    if (auto listed = parseOrigin(c); listed && *listed == *o) return true;
  // The desktop web view's own origin comes with its http form.
  const std::string word(kWebViewWord);
  if (*o == OriginParts{word, word, 0}) {
    const OriginParts httpForm{"http", word + ".localhost", 80};
    for (const auto& c : configured)
      if (auto listed = parseOrigin(c); listed && *listed == httpForm) return true;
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

void AttemptTable::prune(base::TimePoint now) {
  std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.since > kWindow; });
}

int AttemptTable::countLogin(const std::string& key, base::TimePoint now) {
  prune(now);
  auto [it, fresh] = entries_.try_emplace(key, Attempt{0, now});
  it->second.count += 1;
  return it->second.count;
}

}  // namespace nolt::server
