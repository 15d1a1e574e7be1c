#include "server/respond.h"

namespace nolt::server {

void respond(http::Response& res, int status, const base::json::value& value) {
  res.status = status;
  res.headers.set("Content-Type", "application/json; charset=utf-8");
  res.body = base::json::encode(value);
  res.body += '\n';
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

}  // namespace nolt::server
