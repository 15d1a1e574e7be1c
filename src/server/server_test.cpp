// The server's routes and guards, driven through its handler.
#include "server/server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "identity/identity.h"
#include "server/respond.h"
#include "testing/testing.h"

namespace nolt::server {
namespace {

using base::http::Request;
using base::http::Response;
namespace json = base::json;

// The fixture gives each test its own data folder and web tree and passes requests straight to the
// server's handler, so no listener is involved. A test calls start() before call() or login(),
// because SetUp leaves server_ empty. Server time moves when a test advances clock_, which makes
// limiter windows and ticket lifetimes exact.
class ServerTest : public ::testing::Test {
 protected:
  // Only files and configuration are prepared here, so a test can still change config_ before
  // start(). The first account becomes user "1", an id that later checks rely on.
  void SetUp() override {
    std::filesystem::create_directories(web_ / "assets");
    testing::writeFile(web_ / "index.html", "<!doctype html><title>t</title>");
    testing::writeFile(web_ / "assets" / "app.js", "console.log(1)");
    testing::writeFile(web_ / "app-sw.js", "self");
    testing::writeFile(web_ / "manifest.webmanifest", "{}");
    config_.accounts = {{"first", "Вы", "password-one"}, {"second", "Друг", "password-two"}};
    config_.origins = {"http://localhost:5173"};
    config_.listen = "127.0.0.1:0";
  }
  void TearDown() override {
    // server_ is null when a test never called start(). A test that closed the server itself gets
    // a second Close here.
    if (server_) server_->Close();
  }

  Server& start() {
    auto s = Server::New(data_.str(), std::make_shared<base::http::DirectoryTree>(web_), config_, {clock_});
    // EXPECT is used because ASSERT needs a function returning void.
    EXPECT_TRUE(s) << s.error().text();
    server_ = *s;
    return *server_;
  }

  // Builds the request by hand, as a parser would have left it: "/a?b=1" gives path "/a", rawQuery
  // "b=1" and the whole string as target. Without a '?', substr(0, npos) keeps the full path and
  // rawQuery stays empty.
  Response call(std::string method, std::string path, std::string body = "",
                std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request req;
    req.method = std::move(method);
    auto q = path.find('?');
    req.path = path.substr(0, q);
    req.rawPath = req.path;
    if (q != std::string::npos) req.rawQuery = path.substr(q + 1);
    req.target = path;
    // The same-origin check in SecurityHeadersOriginsAndPreflight repeats this host and port in
    // its Origin header, so the two must change together.
    req.host = "127.0.0.1:7321";
    req.remoteAddr = "127.0.0.1:40000";
    req.body = std::move(body);
    for (auto& [k, v] : headers) req.headers.add(k, v);
    Response res;
    server_->handler()(req, res);
    return res;
  }

  static json::value body(const Response& res) { return json::parse(res.body).value(); }
  // The text is copied out because the parsed value is a temporary that dies with this statement.
  static std::string error(const Response& res) { return std::string(body(res).at("error").as_string()); }

  // The arguments go into the JSON unescaped, so they must hold no quotes or backslashes. Each
  // call also uses up one login attempt of the calling address.
  std::string login(const std::string& user = "first", const std::string& password = "password-one") {
    auto res = call("POST", "/api/login", R"({"username":")" + user + R"(","password":")" + password + R"("})");
    EXPECT_EQ(res.status, 200) << res.body;
    return std::string(body(res).at("token").as_string());
  }

  // Members are built in this order and destroyed in reverse: web_ reads webDir_, so it must
  // follow it, and server_ stands last so that this reference is dropped before the folders go.
  testing::TempDir data_, webDir_;
  std::filesystem::path web_ = webDir_.path();
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  Config config_;
  std::shared_ptr<Server> server_;
};

TEST_F(ServerTest, SecurityHeadersOriginsAndPreflight) {
  start();
  auto res = call("GET", "/api/health");
  EXPECT_EQ(res.status, 200);
  // The comparison is byte for byte, with key order and the final newline, and the version must
  // follow kVersion.
  EXPECT_EQ(res.body, "{\"app\":\"nolt\",\"storage\":\"local\",\"version\":\"1.16.3\"}\n");
  EXPECT_EQ(res.headers.get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res.headers.get("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(res.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(res.headers.get("X-Frame-Options"), "DENY");
  EXPECT_EQ(res.headers.get("Content-Security-Policy"), contentSecurityPolicy(false));
  EXPECT_FALSE(res.headers.has("Access-Control-Allow-Origin"));

  // The status is left unchecked: what matters is that the path alone relaxes framing from DENY to
  // the same origin.
  auto dash = call("GET", "/dashboard/x");
  EXPECT_EQ(dash.headers.get("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_TRUE(dash.headers.get("Content-Security-Policy").ends_with("frame-ancestors 'self'"));

  // No API route has this path, yet the preflight gets 204, so the answer does not depend on a
  // matching route.
  auto pre = call("OPTIONS", "/anything/at/all", "", {{"Origin", "http://localhost:5173"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_TRUE(pre.body.empty());
  EXPECT_EQ(pre.headers.get("Access-Control-Allow-Origin"), "http://localhost:5173");
  // The allowed origin is echoed from the request, so a cache has to keep answers apart by Origin.
  EXPECT_EQ(pre.headers.get("Vary"), "Origin");
  EXPECT_EQ(pre.headers.get("Access-Control-Allow-Headers"), "Authorization, Content-Type");
  EXPECT_EQ(pre.headers.get("Access-Control-Allow-Methods"), "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  EXPECT_EQ(pre.headers.get("X-Content-Type-Options"), "nosniff");

  auto refused = call("OPTIONS", "/api/health", "", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(error(refused), "источник запроса не разрешён");
  EXPECT_FALSE(refused.headers.has("Access-Control-Allow-Origin"));
  EXPECT_EQ(refused.headers.get("X-Frame-Options"), "DENY");

  // This origin is not in config_.origins; it passes because it equals the request's own host.
  auto same = call("GET", "/api/health", "", {{"Origin", "http://127.0.0.1:7321"}});
  EXPECT_EQ(same.status, 200);
}

TEST_F(ServerTest, ApiCatchAllAndWebClient) {
  start();
  // Two of these paths exist under another method. Under /api/ a wrong method still gets 404,
  // while the web client's tree below answers 405.
  for (auto [method, path] : {std::pair{"PUT", "/api/login"}, {"GET", "/api/nothing/here"}, {"DELETE", "/api/health"}}) {
    auto res = call(method, path);
    EXPECT_EQ(res.status, 404) << path;
    EXPECT_EQ(error(res), "метод не найден");
  }
  auto root = call("GET", "/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.headers.get("Cache-Control"), "no-cache, max-age=0, must-revalidate");
  auto index = call("GET", "/index.html");
  EXPECT_EQ(index.status, 301);
  EXPECT_EQ(index.headers.get("Location"), "/");
  EXPECT_EQ(index.headers.get("Cache-Control"), "no-cache, max-age=0, must-revalidate");
  // Only the page itself is marked for revalidation; a script keeps the no-store that API answers
  // carry.
  auto js = call("GET", "/assets/app.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.headers.get("Cache-Control"), "no-store");
  auto sw = call("GET", "/app-sw.js");
  EXPECT_EQ(sw.headers.get("Content-Type"), "application/javascript");
  // The header sets the widest scope a worker may claim, so it must be /app/ under both addresses
  // of the script.
  EXPECT_EQ(sw.headers.get("Service-Worker-Allowed"), "/app/");
  EXPECT_EQ(call("GET", "/manifest.webmanifest").headers.get("Content-Type"), "application/manifest+json");
  EXPECT_EQ(call("GET", "/missing.js").status, 404);
  // The /app/ prefix is dropped before the lookup: the file on disk is assets/app.js.
  EXPECT_EQ(call("GET", "/app/assets/app.js").status, 200);
  EXPECT_EQ(call("GET", "/app/index.html").headers.get("Location"), "/app/");
  EXPECT_EQ(call("GET", "/app/app-sw.js").headers.get("Service-Worker-Allowed"), "/app/");
  auto post = call("POST", "/");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(error(post), "метод не поддерживается");
}

TEST_F(ServerTest, DecodeLimitsAndStrictness) {
  start();
  std::string token = login();
  auto patch = [&](const std::string& b) {
    return call("PATCH", "/api/profile", b, {{"Authorization", "Bearer " + token}});
  };
  // A body of exactly 65,536 bytes is read; one more byte is refused.
  std::string prefix = R"({"name":"Аня")", suffix = "}";
  // The padding sits between the value and the closing brace, where JSON allows spaces. Sizes are
  // in bytes: the prefix takes 16, as each Cyrillic letter needs two, and the suffix 1, which
  // leaves 65,519 spaces.
  std::string exact = prefix + std::string(65'536 - prefix.size() - suffix.size(), ' ') + suffix;
  ASSERT_EQ(exact.size(), 65'536u);
  EXPECT_EQ(patch(exact).status, 200);
  // A trailing space is valid JSON, as the fifth request shows, so only the size can cause this
  // refusal.
  EXPECT_EQ(error(patch(exact + " ")), "неверный запрос");
  // A second value after the first and a member the body type does not list are both refused, not
  // ignored.
  EXPECT_EQ(patch(R"({"name":"a"} {"name":"b"})").status, 400);
  EXPECT_EQ(patch(R"({"name":"a","extra":1})").status, 400);
  EXPECT_EQ(patch(R"({"name":"a"}  )" "\n").status, 200);
  EXPECT_EQ(patch("").status, 400);
}

TEST_F(ServerTest, BearerRules) {
  start();
  std::string token = login();
  EXPECT_EQ(call("GET", "/api/me", "", {{"Authorization", "Bearer " + token}}).status, 200);
  EXPECT_EQ(call("GET", "/api/me", "", {{"Authorization", token}}).status, 200);  // a bare token works
  // The scheme is matched by case: "bearer" is not accepted in place of "Bearer".
  auto lower = call("GET", "/api/me", "", {{"Authorization", "bearer " + token}});
  EXPECT_EQ(lower.status, 401);
  EXPECT_EQ(error(lower), "войдите в аккаунт");
  EXPECT_EQ(call("GET", "/api/me").status, 401);
}

TEST_F(ServerTest, MediaRequestBucketsUseFixedWindows) {
  auto& s = start();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(s.allowMediaRequest("u1", "avatar", 3));
  EXPECT_FALSE(s.allowMediaRequest("u1", "avatar", 3));
  EXPECT_TRUE(s.allowMediaRequest("u1", "gif-search", 3));  // buckets never collide
  clock_->advance(std::chrono::seconds(61));
  EXPECT_TRUE(s.allowMediaRequest("u1", "avatar", 3));
}

TEST_F(ServerTest, AdminTablesExistAtStart) {
  auto& s = start();
  auto rows = s.store().db()->query(
      "SELECT name FROM sqlite_master WHERE name IN ('admin_metrics','admin_seen','admin_messages_created') ORDER BY name");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 3u);
}

TEST_F(ServerTest, RequestsAfterCloseGetErrors) {
  start();
  std::string token = login();
  server_->Close();
  // The token was good before Close. With the store closed the session can't be confirmed, so the
  // caller gets 401, while the health route still answers.
  auto res = call("GET", "/api/me", "", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(call("GET", "/api/health").status, 200);
}

TEST_F(ServerTest, LoginLimiterCountsEveryAttemptPerAddress) {
  start();
  auto attempt = [&](const std::string& realIP, const std::string& password) {
    return call("POST", "/api/login", R"({"username":" First ","password":")" + password + R"("})",
                {{"X-Real-IP", realIP}});
  };
  EXPECT_EQ(attempt("203.0.113.1", "password-one").status, 200);  // trimmed and lower-cased
  // The success above was attempt 1, so these nine bring the address to the limit of 10. The next
  // one is refused despite its correct password, because a success does not reset the count.
  for (int i = 2; i <= 10; ++i) EXPECT_EQ(attempt("203.0.113.1", "wrong-password").status, 401) << i;
  auto refused = attempt("203.0.113.1", "password-one");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.headers.get("Retry-After"), "60");
  EXPECT_EQ(error(refused), "слишком много попыток, подождите минуту");
  EXPECT_EQ(attempt("203.0.113.2", "password-one").status, 200);  // another address is not affected
  clock_->advance(std::chrono::seconds(61));
  EXPECT_EQ(attempt("203.0.113.1", "password-one").status, 200);

  auto wrong = attempt("203.0.113.3", "nope");
  EXPECT_EQ(error(wrong), "неверный логин или пароль");
  // One byte over the password limit of 512. The length is checked before the password, hence the
  // different message.
  auto tooLong = attempt("203.0.113.3", std::string(513, 'x'));
  EXPECT_EQ(error(tooLong), "слишком длинные данные");
}

TEST_F(ServerTest, MeProfileAndLogout) {
  start();
  std::string token = login();
  auto auth = std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer " + token}};
  auto me = call("GET", "/api/me", "", auth);
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(body(me).at("userId").as_string(), "1");
  EXPECT_EQ(body(me).at("users").as_array().at(0).at("name").as_string(), "Вы");

  // 32 letters of two bytes each make 64 bytes, so accepting them proves that the limit counts
  // characters.
  const std::string cyr32 = [] {
    std::string s;
    for (int i = 0; i < 32; ++i) s += "ж";
    return s;
  }();
  struct Case {
    std::string name;
    // The order matters: the last case must be the accepted one with spaces around it, since the
    // check after the loop expects its trimmed name to be stored.
    int status;
  } cases[] = {{cyr32, 200}, {cyr32 + "ж", 400}, {"   ", 400}, {"  Аня  ", 200}};
  for (const auto& c : cases) {
    auto res = call("PATCH", "/api/profile", json::encode(json::object{{"name", c.name}}), auth);
    EXPECT_EQ(res.status, c.status) << c.name;
    if (c.status == 400) {
      EXPECT_EQ(error(res), "Имя: от 1 до 32 символов");
    }
  }
  auto after = call("GET", "/api/me", "", auth);
  EXPECT_EQ(body(after).at("users").as_array().at(0).at("name").as_string(), "Аня");

  EXPECT_EQ(call("POST", "/api/logout", "", auth).body, "{\"ok\":true}\n");
  EXPECT_EQ(call("GET", "/api/me", "", auth).status, 401);
}

TEST_F(ServerTest, TicketsAreCappedAndExpire) {
  auto& s = start();
  std::string token = login();
  auto ticket = [&] { return call("POST", "/api/ws-ticket", "", {{"Authorization", "Bearer " + token}}); };
  // The global cap: 257 outstanding tickets of other users leave none for anyone.
  {
    // The tickets go straight into the table, under the mutex that guards it, because the per-user
    // cap would otherwise call for many signed-in users.
    std::lock_guard lock(s.mu);
    const auto expires = clock_->now() + std::chrono::seconds(30);
    for (int i = 1; i <= 257; ++i)
      s.tickets["other-" + std::to_string(i)] = Ticket{"u" + std::to_string(i), "h", expires};
  }
  auto refused = ticket();
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(error(refused), "слишком много соединений");
  // Exactly the lifetime: a ticket whose expiry equals the current time already counts as expired.
  clock_->advance(std::chrono::seconds(30));

  // The cap of one user: 16 outstanding.
  for (int i = 1; i <= 16; ++i) ASSERT_EQ(ticket().status, 200) << i;
  refused = ticket();
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(error(refused), "слишком много соединений");
  {
    std::lock_guard lock(s.mu);
    // The 257 earlier tickets are gone, erased by the first request after they expired. All those
    // left belong to one user, so whichever begin() yields will do.
    EXPECT_EQ(s.tickets.size(), 16u);
    const auto& t = s.tickets.begin()->second;
    EXPECT_EQ(t.uid, "1");
    EXPECT_EQ(t.session, identity::TokenHash(token));
  }
  clock_->advance(std::chrono::seconds(30));
  auto fresh = ticket();
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(body(fresh).at("ticket").as_string().size(), 48u);
}

TEST_F(ServerTest, CleanupLoopFinalisesDueDeletionsAndPrunesTheOutbox) {
  auto& s = start();
  auto& db = *s.store().db();
  ASSERT_TRUE(db.script(
      "INSERT INTO friendships(low,high,requested_by,status) VALUES('1','2','1','accepted');"
      "INSERT INTO messages(user_id,peer_id,text,created) VALUES('1','2','bye','2027-01-15T08:00:00Z');"
      "INSERT INTO outbox_events(id,kind,payload,created,processed) VALUES('old','MessageChanged.v1','{}',0,1);"));
  int64_t id = db.queryRow("SELECT id FROM messages").value().i64(0);
  // This only schedules the deletion; the row is finalised by the cleanup task once the clock has
  // passed the due time.
  ASSERT_TRUE(s.store().messages().BeginDelete(base::Context::background(), "1", id, clock_->now()));
  clock_->advance(std::chrono::seconds(11));
  bool done = false;
  // The task works on its own thread, so the test polls in real time, sleeping at most 100 times
  // 100 ms, about ten seconds.
  for (int i = 0; i < 100 && !done; ++i) {
    auto row = db.queryRow("SELECT deleted, (SELECT COUNT(*) FROM message_deletions), "
                           "(SELECT COUNT(*) FROM outbox_events WHERE id='old') FROM messages");
    // All three effects must show in one row: the message marked deleted, no deletion left
    // waiting, the old event pruned. A failed query counts as not done yet and is retried.
    done = row && row->i64(0) == 1 && row->i64(1) == 0 && row->i64(2) == 0;
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace nolt::server
