/*
 * Copies a header parsed by Beast into the Request a handler reads, and sets the parser's size
 * limits. toRequest runs toRequestHead, which copies the fields and ends in parseTarget, where the
 * target is split into host, path and query; the body moves over only after that succeeds. A false
 * result can leave the Request partly filled.
 */
#include "base/http/framing.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace nolt::base::http {
namespace {

bool parseTarget(Request& r) {
  std::string_view t = r.target;
  if (t == "*") {
    r.rawPath = r.path = "*";
    return true;
  }
  if (t.empty()) return false;
  if (t.front() != '/') {
    // Absolute form, as sent to proxies: scheme://authority/path?query
    std::size_t sep = t.find("://");
    if (sep == std::string_view::npos || sep == 0) return false;
    std::string_view rest = t.substr(sep + 3);
    std::size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    if (!authority.empty()) r.host = std::string(authority);
    t = end == std::string_view::npos ? std::string_view("/") : rest.substr(end);
    if (t.front() == '?') {
      r.rawPath = "/";
      t.remove_prefix(1);
      r.rawQuery = std::string(t);
      r.path = "/";
      return true;
    }
  }
  std::size_t q = t.find('?');
  r.rawPath = std::string(t.substr(0, q));
  if (q != std::string_view::npos) r.rawQuery = std::string(t.substr(q + 1));
  if (auto hash = r.rawQuery.find('#'); hash != std::string::npos) r.rawQuery.resize(hash);
  auto decoded = pathUnescape(r.rawPath);
  if (!decoded) return false;
  r.path = std::move(*decoded);
  return true;
}

}  // namespace

void limitParser(RequestParser& parser, std::size_t maxHeaderBytes, uint64_t maxBodyBytes) {
  // Clamped because Beast's header limit is 32 bits wide; a bare cast would turn 4 GiB into 0.
  parser.header_limit(std::uint32_t(std::min<std::size_t>(maxHeaderBytes, UINT32_MAX)));
  parser.body_limit(maxBodyBytes);
}

bool toRequestHead(const bhttp::request_header<>& message, Request& r) {
  r.method = std::string(message.method_string());
  r.target = std::string(message.target());
  r.proto = message.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& f : message) r.headers.add(std::string_view(f.name_string()), std::string_view(f.value()));
  // Set before parseTarget, which replaces it with the authority of an absolute-form target.
  r.host = std::string(message[bhttp::field::host]);
  return parseTarget(r);
}

bool toRequest(bhttp::request<bhttp::string_body>& message, Request& r) {
  if (!toRequestHead(message, r)) return false;
  r.body = std::move(message.body());
  message.body().clear();
  return true;
}

}  // namespace nolt::base::http
