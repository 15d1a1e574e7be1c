/*
 * Checks the router by building requests from a method and a target, passing them straight to it
 * without a server, and reading back the response and the changed request. Most tests share a
 * table of overlapping patterns whose handlers put their own pattern in a response header, which
 * shows the route that ran. The tests for errors, bad patterns and copies build their own small
 * routers.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "base/http/router.h"

namespace nolt::base::http {
namespace {

// Splits the target at the first "?" and fills both the raw and the decoded path, as the router
// matches on one and cleans the other. Escapes must be well formed, since value() is taken without
// a check.
Request makeRequest(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = target;
  std::size_t q = target.find('?');
  r.rawPath = target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  r.path = pathUnescape(r.rawPath).value();
  return r;
}

// The request is kept as well because the router writes the path parameters and the chosen pattern
// into it.
struct Served {
  Response res;
  std::string pattern;  // which route answered ("" for the router's own answers)
  Request req;
};

Served serve(const Router& router, std::string method, std::string target) {
  Served s;
  s.req = makeRequest(std::move(method), std::move(target));
  router(s.req, s.res);
  s.pattern = s.res.headers.get("X-Route");
  return s;
}

// Every route answers with its own pattern so the tests see which one won.
Router appRouter() {
  Router r;
  for (const char* p : {"GET /api/messages/{id}", "DELETE /api/messages/{id}", "POST /api/messages/{id}/reactions",
                        "GET /api/messages", "POST /api/messages", "/api/", "GET /files/{rest...}", "/static/",
                        "/static/img/", "GET /exact/{$}", "HEAD /h", "GET /h", "GET /a/{x}/c", "GET /a/b/{y}",
                        "/"}) {
    std::string pattern = p;
    // The handler owns a copy of its pattern, as it runs after the loop variable is gone.
    r.handle(pattern, [pattern](Request&, Response& res) { res.headers.set("X-Route", pattern); });
  }
  return r;
}

TEST(Router, MostSpecificPatternWins) {
  Router router = appRouter();
  struct Case {
    const char* method;
    const char* target;
    const char* pattern;
  };
  // "/exact/more" falls to "/" because {$} accepts only an empty last segment. "HEAD
  // /api/messages" reaches the GET route, whose literal second segment outranks the Rest of
  // "/api/".
  const Case cases[] = {
      {"GET", "/api/messages/5", "GET /api/messages/{id}"},
      {"DELETE", "/api/messages/5", "DELETE /api/messages/{id}"},
      // Another method on a known path falls to the any-method catch-all, not to a 405.
      {"PUT", "/api/messages/5", "/api/"},
      {"POST", "/api/messages/5/reactions", "POST /api/messages/{id}/reactions"},
      {"GET", "/api/messages", "GET /api/messages"},
      {"HEAD", "/api/messages", "GET /api/messages"},
      {"POST", "/api/messages", "POST /api/messages"},
      {"GET", "/api/", "/api/"},
      {"GET", "/api/unknown/deep", "/api/"},
      {"GET", "/files/a/b", "GET /files/{rest...}"},
      {"GET", "/static/app.js", "/static/"},
      {"GET", "/static/img/logo.png", "/static/img/"},
      {"GET", "/exact/", "GET /exact/{$}"},
      {"GET", "/exact/more", "/"},
      {"HEAD", "/h", "HEAD /h"},
      {"GET", "/h", "GET /h"},
      // Segments are compared from the left: a literal beats a wildcard in the same place.
      {"GET", "/a/b/c", "GET /a/b/{y}"},
      {"GET", "/a/z/c", "GET /a/{x}/c"},
      {"GET", "/", "/"},
      {"POST", "/anything/else", "/"},
  };
  for (const auto& c : cases) {
    auto s = serve(router, c.method, c.target);
    // The header shows which handler ran; the request's pattern shows what the router recorded
    // before calling it.
    EXPECT_EQ(s.pattern, c.pattern) << c.method << " " << c.target;
    EXPECT_EQ(s.req.pattern, c.pattern) << c.method << " " << c.target;
  }
}

TEST(Router, WildcardValues) {
  Router router = appRouter();
  auto id = serve(router, "GET", "/api/messages/a%20b");
  EXPECT_EQ(id.req.pathParam("id"), "a b");
  EXPECT_EQ(id.req.pathParam("nope"), "");
  // An encoded slash stays inside its segment for matching.
  auto enc = serve(router, "GET", "/api/messages/x%2Fy");
  // The raw path splits into three segments, the last decoded to "x/y". Splitting the decoded path
  // would give four, and "/api/" would win.
  EXPECT_EQ(enc.pattern, "GET /api/messages/{id}");
  EXPECT_EQ(enc.req.pathParam("id"), "x/y");
  auto rest = serve(router, "GET", "/files/dir/sub/name.txt");
  EXPECT_EQ(rest.req.pathParam("rest"), "dir/sub/name.txt");
  // "/files/" ends in an empty segment, which is enough for {rest...} but would not be for a
  // {name} wildcard.
  auto emptyRest = serve(router, "GET", "/files/");
  EXPECT_EQ(emptyRest.pattern, "GET /files/{rest...}");
  EXPECT_EQ(emptyRest.req.pathParam("rest"), "");
}

TEST(Router, RedirectsToCleanPathsAndToTheSubtreeRoot) {
  Router router = appRouter();
  struct Case {
    const char* target;
    const char* location;
  };
  // The first two cases come from the lookup with a slash added, the others from cleaning the
  // path. "%2e%2e" is decoded before cleaning, so it removes "messages"; the result "/api" would
  // be redirected once more if requested.
  const Case cases[] = {
      {"/api", "/api/"},  // only "/api/" matches "/api/" exactly
      {"/static?v=2", "/static/?v=2"},
      {"/a//b/c", "/a/b/c"},
      {"/x/../api/messages", "/api/messages"},
      {"/api/messages/%2e%2e", "/api"},
      {"/files/./a", "/files/a"},
  };
  for (const auto& c : cases) {
    auto s = serve(router, "GET", c.target);
    EXPECT_EQ(s.res.status, 301) << c.target;
    EXPECT_EQ(s.res.headers.get("Location"), c.location) << c.target;
    EXPECT_EQ(s.pattern, "") << c.target;
  }
}

TEST(Router, NotFoundAndMethodNotAllowed) {
  // The shared table will not do here: its "/" route takes any method and path, so neither 404 nor
  // 405 would come up.
  Router router;
  auto ok = [](Request&, Response& res) { res.body = "ok"; };
  router.handle("GET /only", ok);
  router.handle("POST /only", ok);
  router.handle("GET /p/{id}", ok);

  auto missing = serve(router, "GET", "/nothing");
  EXPECT_EQ(missing.res.status, 404);
  EXPECT_EQ(missing.res.body, "404 page not found\n");
  EXPECT_EQ(missing.res.headers.get("Content-Type"), "text/plain; charset=utf-8");
  // A {name} wildcard needs a non-empty segment.
  EXPECT_EQ(serve(router, "GET", "/p/").res.status, 404);

  auto wrong = serve(router, "DELETE", "/only");
  EXPECT_EQ(wrong.res.status, 405);
  EXPECT_EQ(wrong.res.headers.get("Allow"), "GET, HEAD, POST");
  EXPECT_EQ(wrong.res.headers.get("Content-Type"), "text/plain; charset=utf-8");

  // The router leaves the GET handler's body in a HEAD answer; holding it back is done when the
  // server writes the response.
  EXPECT_EQ(serve(router, "HEAD", "/p/1").res.body, "ok");
}

TEST(Router, BadOrRepeatedPatternsThrow) {
  Router router;
  auto h = [](Request&, Response&) {};
  router.handle("GET /x", h);
  router.handle("/a/{x}", h);
  router.handle("GET /t/", h);
  // The first three repeat the shape of a route registered above, with "GET /t/{rest...}" equal to
  // "GET /t/". The others are malformed: "GET" has no space and is read as a path, and "BAD METHOD
  // /x" leaves a path that starts with "M".
  for (const char* p : {"GET /x", "/a/{y}", "GET /t/{rest...}", "api", "GET", "/a/{x}y", "/{a}/{a}", "/{x...}/b",
                        "/{$}/b", "/{}", "BAD METHOD /x"}) {
    EXPECT_THROW(router.handle(p, h), std::invalid_argument) << p;
  }
  // Same path, other method or none: distinct patterns.
  EXPECT_NO_THROW(router.handle("POST /x", h));
  EXPECT_NO_THROW(router.handle("/x", h));
}

TEST(Router, HandlerCopySeesLaterRoutes) {
  Router router;
  // The copy is made before the route exists, so the test passes only if both objects share one
  // state.
  Handler asHandler = router;
  router.handle("GET /late", [](Request&, Response& res) { res.body = "late"; });
  Request req = makeRequest("GET", "/late");
  Response res;
  asHandler(req, res);
  EXPECT_EQ(res.body, "late");
}

}  // namespace
}  // namespace nolt::base::http
