#pragma once
// The JSON conventions of every API answer and request body.
#include <string>
#include <string_view>

#include "base/http/http.h"
#include "base/json.h"

namespace nolt::server {

namespace http = base::http;

inline constexpr std::size_t kMaxJSONBody = 65'536;
inline constexpr std::string_view kBadRequest = "неверный запрос";

// Writes the value as JSON with one newline at the end.
void respond(http::Response& res, int status, const base::json::value& value);

template <class T>
  requires base::json::Record<T>
void respond(http::Response& res, int status, const T& record) {
  respond(res, status, base::json::toValue(record));
}

// An error answer: {"error": message}.
void fail(http::Response& res, int status, std::string_view message);

// Reads the body strictly into `out`; on any failure answers 400 "неверный запрос" and gives false.
template <class T>
bool decode(http::Response& res, const http::Request& req, T& out) {
  if (req.body.size() <= kMaxJSONBody) {
    auto decoded = base::json::decode<T>(req.body, base::json::Unknown::refuse);
    if (decoded) {
      out = std::move(*decoded);
      return true;
    }
  }
  fail(res, 400, kBadRequest);
  return false;
}

// A path or query id as a signed 64-bit decimal: other text is 0, which names nothing; a number
// beyond the range is the nearest bound.
int64_t parseMessageID(std::string_view text);

// The token of the Authorization header: after "Bearer " (this case exactly), else the whole value.
std::string bearer(const http::Request& req);

}  // namespace nolt::server
