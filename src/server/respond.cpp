/*
 * Builds JSON answers and reads small values from requests: fail wraps its message in an object
 * and sends it through respond, while bearer and parseMessageID turn text into plain values and
 * report no error of their own.
 */
#include "server/respond.h"

#include <charconv>
#include <limits>

namespace nolt::server {

void respond(http::Response& res, int status, const base::json::value& value) {
  res.status = status;
  res.headers.set("Content-Type", "application/json; charset=utf-8");
  res.body = base::json::encode(value);
  res.body += '\n';
  // Pieces left on the response by earlier code must not go with the new body.
  res.pieces.clear();
}

void fail(http::Response& res, int status, std::string_view message) {
  base::json::object o;
  o["error"] = message;
  respond(res, status, o);
}

std::string bearer(const http::Request& req) {
  std::string_view value = req.header("Authorization");
  if (value.size() >= 7 && value.starts_with("Bearer ")) return std::string(value.substr(7));
  return std::string(value);
}

// A path or query id: text that is no decimal number names no message (0); a number beyond the
// 64-bit range is taken as the nearest bound.
int64_t parseMessageID(std::string_view text) {
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  int64_t n = 0;
  // from_chars takes a leading minus but no plus, so "-7" is parsed whole and "+5" as "5". Keeping
  // the minus also lets the lowest 64-bit value parse without overflow.
  std::string_view parsed = negative ? text : digits;
  auto [end, ec] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), n);
  if (ec == std::errc::result_out_of_range)
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  if (ec != std::errc() || end != parsed.data() + parsed.size()) return 0;
  return n;
}

}  // namespace nolt::server
