/*
 * Turns patterns into lists of typed segments and picks one route for a request by testing its
 * decoded path segments against every route. Registration parses the pattern, rejects a shape
 * already known and appends the route to the shared state. Serving first redirects unclean paths,
 * then looks up the best route, tries the path with a slash added when the match is missing or
 * inexact, and last runs the handler or answers with an error. bodyRule makes the same lookup from
 * the request head alone. Lookups take no lock, so they must not overlap with registration.
 */
#include "base/http/router.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace nolt::base::http {

namespace {

// The numbers are ranks that compareSpecificity subtracts, so a higher one wins; changing them
// changes which route is chosen.
enum class Kind { Literal = 2, Wild = 1, Rest = 0 };

struct Segment {
  Kind kind;
  std::string text;  // the literal, or the wildcard's name (empty for a trailing slash)
};

struct Route {
  std::string pattern;
  std::string method;  // empty: any method
  std::vector<Segment> segments;
  Handler handler;
  std::optional<BodyRule> body;
  std::string key;  // identity for duplicate checks: method and shape, wildcard names left out
};

// `route` points into State::routes, so a match must not be kept while routes are being added.
struct Match {
  const Route* route = nullptr;
  std::vector<std::pair<std::string, std::string>> params;
  bool exact = false;  // the rest wildcard, if any, took only the final empty segment
};

bool isTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

[[noreturn]] void bad(std::string_view pattern, std::string_view why) {
  throw std::invalid_argument("http pattern \"" + std::string(pattern) + "\": " + std::string(why));
}

// "GET /files/{rest...}" gives method GET, a literal "files", a named Rest and the key "GET
// /files/{...}". The pattern "/" gives a single unnamed Rest, which matches any path that starts
// with a slash.
Route parsePattern(std::string_view pattern) {
  Route r;
  r.pattern = std::string(pattern);
  std::string_view rest = pattern;
  if (std::size_t sp = rest.find(' '); sp != std::string_view::npos) {
    r.method = std::string(rest.substr(0, sp));
    rest = rest.substr(sp + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (r.method.empty() || !std::all_of(r.method.begin(), r.method.end(), isTokenChar)) bad(pattern, "bad method");
  }
  if (rest.empty() || rest.front() != '/') bad(pattern, "path must begin with /");
  rest.remove_prefix(1);

  std::set<std::string> names;
  for (;;) {
    std::size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (seg.empty() && last) {
      // A trailing slash: everything under it (or only itself when "{$}" follows, handled below).
      r.segments.push_back({Kind::Rest, ""});
      break;
    }
    if (!seg.empty() && seg.front() == '{') {
      // A lone "{" fails here, so the segment has at least two characters and size() - 2 below
      // cannot wrap.
      if (seg.back() != '}') bad(pattern, "bad wildcard");
      std::string_view name = seg.substr(1, seg.size() - 2);
      if (name == "$") {
        if (!last) bad(pattern, "{$} must end the pattern");
        // Only the trailing slash itself: an empty last segment.
        r.segments.push_back({Kind::Literal, ""});
        break;
      }
      // "{...}" has a name of just three characters, so it is not taken as multi and fails the
      // name check on its dots.
      bool multi = name.size() > 3 && name.substr(name.size() - 3) == "...";
      if (multi) name.remove_suffix(3);
      if (name.empty() || name.find_first_of("{}/.") != std::string_view::npos) bad(pattern, "bad wildcard name");
      if (!names.insert(std::string(name)).second) bad(pattern, "duplicate wildcard name");
      if (multi && !last) bad(pattern, "{name...} must end the pattern");
      r.segments.push_back({multi ? Kind::Rest : Kind::Wild, std::string(name)});
      if (last) break;
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos) bad(pattern, "wildcards must be whole segments");
      // Request segments are compared in decoded form, so the literal is decoded too.
      auto lit = pathUnescape(seg);
      if (!lit) bad(pattern, "bad escape");
      r.segments.push_back({Kind::Literal, std::move(*lit)});
      if (last) break;
    }
    rest = rest.substr(slash + 1);
  }

  // Without a method the key starts with a space: "/a/{x}" gives " /a/{}". A trailing slash and
  // {name...} give the same key, so "GET /t/" and "GET /t/{rest...}" count as duplicates.
  r.key = r.method + " ";
  for (const auto& s : r.segments) {
    r.key += '/';
    if (s.kind == Kind::Literal) r.key += pathEscape(s.text);
    else r.key += s.kind == Kind::Wild ? "{}" : "{...}";
  }
  return r;
}

// The escaped path split at "/" (the first, leading one dropped), each segment decoded, so an
// encoded slash stays inside its segment.
std::optional<std::vector<std::string>> splitPath(std::string_view rawPath) {
  // "/files/" gives "files" and "", while "/" gives one empty segment. An empty list matches no
  // route, as each pattern has at least one segment that needs a partner; a bad escape gives
  // nullopt.
  std::vector<std::string> out;
  if (rawPath.empty() || rawPath.front() != '/') return out;
  rawPath.remove_prefix(1);
  for (;;) {
    std::size_t slash = rawPath.find('/');
    auto seg = pathUnescape(rawPath.substr(0, slash));
    if (!seg) return std::nullopt;
    out.push_back(std::move(*seg));
    if (slash == std::string_view::npos) break;
    rawPath = rawPath.substr(slash + 1);
  }
  return out;
}

// On false, `m` may hold parameters of a partial match, so it may be read only after true.
bool matchPath(const Route& r, const std::vector<std::string>& segs, Match& m) {
  m.params.clear();
  m.exact = true;
  std::size_t i = 0;
  for (const auto& s : r.segments) {
    if (s.kind == Kind::Rest) {
      // A Rest needs at least an empty segment, so "/static/" does not match "/static"; operator()
      // handles that case with a redirect.
      if (i >= segs.size()) return false;
      m.exact = segs.size() == i + 1 && segs[i].empty();
      if (!s.text.empty()) {
        std::string value;
        // The segments are already decoded, so in this value an encoded slash looks the same as a
        // separator.
        for (std::size_t j = i; j < segs.size(); ++j) {
          if (j > i) value += '/';
          value += segs[j];
        }
        m.params.emplace_back(s.text, std::move(value));
      }
      return true;
    }
    if (i >= segs.size()) return false;
    if (s.kind == Kind::Literal) {
      if (segs[i] != s.text) return false;
    } else {
      if (segs[i].empty()) return false;
      m.params.emplace_back(s.text, segs[i]);
    }
    ++i;
  }
  return i == segs.size();
}

int methodScore(const Route& r, std::string_view method) {
  if (r.method.empty()) return 1;
  if (r.method == method) return 3;
  if (r.method == "GET" && method == "HEAD") return 2;
  return 0;
}

// Negative when a is the more specific of two patterns matching the same path.
int compareSpecificity(const Route& a, const Route& b) {
  // Both patterns match the same path, so literals in the same place are equal and only kinds need
  // comparing. For "/a/b/c", "/a/b/{y}" against "/a/{x}/c" differs first at the second segment: 1
  // - 2 is negative and the first pattern wins.
  std::size_t n = std::min(a.segments.size(), b.segments.size());
  for (std::size_t i = 0; i < n; ++i) {
    int ka = int(a.segments[i].kind), kb = int(b.segments[i].kind);
    if (ka != kb) return kb - ka;
  }
  return 0;
}

}  // namespace

struct Router::State {
  std::vector<Route> routes;
  std::set<std::string> keys;

  // The best route for this method and path; `allowed` collects the methods of routes that match
  // the path under other methods.
  Match find(std::string_view method, const std::vector<std::string>& segs, std::set<std::string>* allowed) const {
    Match best, m;
    int bestScore = 0;
    for (const auto& r : routes) {
      if (!matchPath(r, segs, m)) continue;
      int score = methodScore(r, method);
      if (score == 0) {
        // A route without a method scores at least 1, so no empty name gets into the set.
        if (allowed) allowed->insert(r.method);
        continue;
      }
      if (best.route) {
        // The path shape decides before the method: for HEAD, "GET /api/messages" beats "HEAD
        // /api/" despite its lower score. On a full tie the earlier route stays.
        int c = compareSpecificity(r, *best.route);
        if (c > 0 || (c == 0 && score <= bestScore)) continue;
      }
      best.route = &r;
      best.params = m.params;
      best.exact = m.exact;
      bestScore = score;
    }
    return best;
  }
};

Router::Router() : state_(std::make_shared<State>()) {}

void Router::handle(std::string_view pattern, Handler handler) { addRoute(pattern, std::move(handler), std::nullopt); }

void Router::handle(std::string_view pattern, Handler handler, BodyRule rule) {
  addRoute(pattern, std::move(handler), rule);
}

void Router::addRoute(std::string_view pattern, Handler handler, std::optional<BodyRule> rule) {
  if (!handler) bad(pattern, "no handler");
  Route r = parsePattern(pattern);
  // The key is stored only after parsing succeeded, so a malformed pattern leaves no trace in the
  // state.
  if (!state_->keys.insert(r.key).second) bad(pattern, "registered twice");
  r.handler = std::move(handler);
  r.body = rule;
  state_->routes.push_back(std::move(r));
}

std::optional<BodyRule> Router::bodyRule(const Request& head) const {
  // A path the router would redirect gets no body rule: the redirect reads no body.
  if (head.path != cleanPath(head.path)) return std::nullopt;
  auto segs = splitPath(head.rawPath.empty() ? head.path : head.rawPath);
  if (!segs) return std::nullopt;
  Match m = state_->find(head.method, *segs, nullptr);
  if (!m.route || !m.exact) return std::nullopt;
  return m.route->body;
}

void Router::operator()(Request& req, Response& res) const {
  std::string withQuery = req.rawQuery.empty() ? "" : "?" + req.rawQuery;
  if (req.method != "CONNECT" && req.path != "*") {
    std::string clean = cleanPath(req.path);
    if (clean != req.path) {
      // The clean path is in decoded form and must be escaped again for the Location header.
      redirect(res, pathEscape(clean) + withQuery, 301);
      return;
    }
  }
  auto segs = splitPath(req.rawPath.empty() ? req.path : req.rawPath);
  if (!segs) {
    textError(res, 400, "400 Bad Request");
    return;
  }
  std::set<std::string> allowed;
  Match m = state_->find(req.method, *segs, &allowed);
  if ((!m.route || !m.exact) && (req.path.empty() || req.path.back() != '/')) {
    auto withSlash = *segs;
    withSlash.emplace_back();
    Match s = state_->find(req.method, withSlash, nullptr);
    // Without the test for `exact`, a catch-all "/" would match any path with a slash added and
    // turn each inexact match into a redirect.
    if (s.route && s.exact) {
      redirect(res, (req.rawPath.empty() ? pathEscape(req.path) : req.rawPath) + "/" + withQuery, 301);
      return;
    }
  }
  if (!m.route) {
    if (allowed.empty()) {
      textError(res, 404, "404 page not found");
      return;
    }
    // A GET route also serves HEAD. The set is sorted, so GET and POST routes give "GET, HEAD,
    // POST".
    if (allowed.count("GET")) allowed.insert("HEAD");
    std::string allow;
    for (const auto& a : allowed) allow += (allow.empty() ? "" : ", ") + a;
    res.headers.set("Allow", allow);
    textError(res, 405, "Method Not Allowed");
    return;
  }
  for (auto& [k, v] : m.params) req.setPathParam(k, v);
  req.pattern = m.route->pattern;
  m.route->handler(req, res);
}

}  // namespace nolt::base::http
