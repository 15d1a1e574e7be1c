#pragma once
// Method-and-path routing. Patterns are "[METHOD ]/path": segments are literals, {name} (one
// segment), {name...} (the rest of the path, last only) or {$} (only the trailing slash); a
// pattern ending in "/" matches everything under it. The most specific pattern wins, segment by
// segment from the left (literal, then {name}, then the rest), then a pattern naming the exact
// method, then GET (which also serves HEAD), then one without a method.
//
// Before matching, a path that is not clean ("//", "." or "..") is redirected to its clean form,
// and "/dir" is redirected to "/dir/" when only "/dir/" would match it exactly. No match gives a
// plain-text 404; a path that only other methods serve gives a 405 with Allow.
#include <memory>
#include <optional>
#include <string_view>

#include "base/http/http.h"

namespace nolt::base::http {

class Router {
 public:
  Router();

  // Throws std::invalid_argument for a malformed pattern or one registered already (names of
  // wildcards do not count: "/a/{x}" and "/a/{y}" are the same pattern).
  void handle(std::string_view pattern, Handler handler);
  // A route whose bodies follow `rule` (the engine asks bodyRule before reading a body).
  void handle(std::string_view pattern, Handler handler, BodyRule rule);

  // The body rule of the route that would serve this request (method and path only), if it has one.
  std::optional<BodyRule> bodyRule(const Request& head) const;

  // Copies share their routes, so a Router converted to a Handler still sees later routes.
  // Routes must all be registered before serving starts.
  void operator()(Request& req, Response& res) const;

 private:
  void addRoute(std::string_view pattern, Handler handler, std::optional<BodyRule> rule);
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace nolt::base::http
