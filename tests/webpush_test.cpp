// Delivery attempts to browsers against a Web Push service of our own on loopback
// (tests/webpush_peer.js), which decrypts each message with http_ece and checks its VAPID token
// with Node's crypto; the encryption against http_ece byte for byte; the VAPID key file.
#include "server/webpush.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/crypto.h"
#include "base/ec.h"
#include "base/random.h"
#include "fixture.h"
#include "notifications/registrations.h"

namespace nolt {
namespace {

namespace json = base::json;
using namespace std::chrono_literals;
using notifications::Payload;

// Runs `command` and gives its first line of output.
std::string lineOf(const std::string& command) {
  std::string out;
  // A longer line arrives in pieces that are joined again. If the command can't be started the
  // result is an empty string, which then fails the caller's comparison.
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[16384];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  // Output without a newline is returned whole.
  if (auto nl = out.find('\n'); nl != std::string::npos) out.resize(nl);
  return out;
}

std::string node(const std::string& script) { return std::string("node ") + NOLT_TESTS_DIR + "/" + script; }

// A browser's subscription keys.
struct Browser {
  std::string path;  // of the endpoint at the peer
  base::P256KeyPair key;
  // Kept as raw bytes, like the key, and encoded only where it is written to JSON.
  std::string auth;
  // There is no port, so the URL means 443; the fixture's connectTo setting leads that to the
  // peer's real port.
  std::string endpoint() const { return "https://localhost" + path; }
  std::string subscription() const {
    return json::encode(json::object{
        {"endpoint", endpoint()},
        {"keys", {{"auth", base::base64URLEncode(auth)}, {"p256dh", base::base64URLEncode(key.publicPoint)}}},
        {"expirationTime", nullptr}});
  }
};

// Each call makes new keys, so two browsers differ in more than their path.
Browser browser(std::string path) {
  return {std::move(path), base::generateP256().value(), base::randomBytes(16).value()};
}

// The push service of the tests, stopped by its process id.
class WebPushPeer {
 public:
  // Starts the peer and waits for it to report its port. On a failure to start port_ stays 0,
  // which the fixture's SetUp checks.
  explicit WebPushPeer(std::string subject) {
    // The name has to be localhost, the host in the browsers' endpoints. The same certificate is
    // later given to the server as its CA file.
    EXPECT_TRUE(base::http::writeSelfSignedCert(dir_ / "cert.pem", dir_ / "key.pem", "localhost"));
    // Written before the fork, so the file exists when the child starts.
    writeScript();
    // The child's standard output goes into this pipe, and its first line brings the port back.
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(ready[1], STDOUT_FILENO);
      ::close(ready[0]);
      const std::string script = std::string(NOLT_TESTS_DIR) + "/webpush_peer.js";
      ::execlp("node", "node", script.c_str(), (dir_ / "cert.pem").c_str(), (dir_ / "key.pem").c_str(),
               scriptFile().c_str(), logFile().c_str(), subject.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(ready[1]);
    pollfd p{ready[0], POLLIN, 0};
    char buf[64] = {};
    // Waits at most 20 seconds. The parent has closed its copy of the write end, so a child that
    // dies early gives end of file: read returns 0 and port_ is left alone.
    if (pid_ > 0 && ::poll(&p, 1, 20'000) == 1 && ::read(ready[0], buf, sizeof buf - 1) > 0) {
      std::string_view line(buf);
      // "ready " is 6 characters, so "ready 40123" gives port 40123.
      if (line.starts_with("ready ")) port_ = std::atoi(buf + 6);
    }
    ::close(ready[0]);
  }
  ~WebPushPeer() {
    // Waiting after the kill leaves no zombie process. This body runs before the members are
    // destroyed, so the directory outlives the child that uses it.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  int port() const { return port_; }
  std::string caFile() const { return (dir_ / "cert.pem").string(); }

  // Sets how the peer answers at this browser's path; a second call for the same path replaces the
  // entry. The private key and auth secret let the peer decrypt what it receives. With `hold`, the
  // answer waits for release().
  void script(const Browser& b, std::vector<int> statuses, bool hold = false) {
    entries_[b.path] = {{"privateKey", base::base64URLEncode(b.key.privateScalar)},
                        {"auth", base::base64URLEncode(b.auth)},
                        {"statuses", json::toValue(statuses)},
                        {"hold", hold}};
    // The whole map is written again, so browsers scripted earlier keep their entries.
    writeScript();
  }
  void release() { testing::writeFile(scriptFile() + ".release", ""); }

  // The requests so far, in the order they came.
  std::vector<json::object> log() const {
    // The file holds one JSON object per line and is read afresh on each call. If it does not
    // exist yet the result is empty, so a test can poll this until a request arrives.
    std::vector<json::object> out;
    std::ifstream in(logFile());
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line).value().as_object());
    return out;
  }
  std::vector<json::object> logOf(const Browser& b) const {
    std::vector<json::object> out;
    for (auto& e : log())
      if (e.at("path").as_string() == b.path) out.push_back(e);
    return out;
  }

 private:
  std::string scriptFile() const { return (dir_ / "script.json").string(); }
  std::string logFile() const { return (dir_ / "log.jsonl").string(); }
  void writeScript() { testing::writeFile(scriptFile(), json::encode(entries_)); }

  testing::TempDir dir_;
  json::object entries_;
  // Stays negative when no child was started, and the destructor then has nothing to kill.
  pid_t pid_ = -1;
  int port_ = 0;
};

// Users 1, 2 and 3, each with one session; the browsers a test adds belong to user 2. The
// workers stay off: each test hands rows on with work(), under the manual clock.
class WebPush : public testing::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    // A failed ASSERT in SetUp also skips the test body, so no test runs without a peer.
    ASSERT_GT(peer_.port(), 0) << "the Node peer did not start (npm ci in tests/?)";
    // This and the settings below have to be in place before startServing().
    pushWorkers_ = false;
    config_.caFile = peer_.caFile();
    // Endpoints may only name localhost, and connections to localhost:443 go to the peer's port on
    // loopback.
    config_.pushEndpoints =
        server::PushEndpointsConfig{.webPushHosts = std::vector<std::string>{"localhost"},
                                    .connectTo = {"localhost:443:127.0.0.1:" + std::to_string(peer_.port())}};
    // The tokens are in user order: user n's is at index n - 1, which subscribe() relies on.
    tokens_ = fillUsers({{"first", "Вы"}, {"second", "Друг"}, {"third", "Третий"}});
    startServing();
  }

  server::PushService& push() { return *server_->push(); }
  base::sqlite::Db& db() { return *server_->store().db(); }

  // Scripts the peer first, then inserts the subscription straight into the table instead of going
  // through a route. The row is tied to the user's session by the hash of its token.
  void subscribe(int user, const Browser& b, bool preview = true, std::vector<int> statuses = {201},
                 bool hold = false) {
    peer_.script(b, std::move(statuses), hold);
    ASSERT_TRUE(
        db().exec("INSERT INTO push_subscriptions(endpoint_hash,user_id,session_hash,subscription,preview,updated) "
                  "VALUES(?,?,?,?,?,1)",
                  notifications::EndpointHash(b.endpoint()), std::to_string(user),
                  identity::TokenHash(tokens_[user - 1]), b.subscription(), preview ? 1 : 0));
  }
  bool subscribed(const Browser& b) {
    auto r = db().queryRow("SELECT count(*) FROM push_subscriptions WHERE endpoint_hash=?",
                           notifications::EndpointHash(b.endpoint()));
    // A failed query counts as not subscribed.
    return r && r->i64(0) == 1;
  }
  struct Row {
    int64_t processed = 0;
    std::string lastError, delivered;
  };
  // An unknown id fails the test but still returns an empty row, so the caller's other checks can
  // run.
  Row row(const std::string& id) {
    auto r = db().queryRow("SELECT processed,last_error,delivered FROM outbox_events WHERE id=?", id);
    EXPECT_TRUE(r) << id;
    return r ? Row{r->i64(0), r->text(1), r->text(2)} : Row{};
  }

  // Expires is left unset; tests that depend on the time to live fill it in.
  Payload message(std::string id, std::string body = "привет") {
    return {.EventID = std::move(id),
            .SenderID = "1",
            .Type = "message",
            .Title = "Вы",
            .Body = std::move(body),
            .Peer = "1",
            .Tag = "chat-1"};
  }

  // As a member it is built before SetUp runs, so its port is known when the settings are filled
  // in.
  WebPushPeer peer_{std::string(server::PushOptions::kDefaultVapidSubject)};
};

TEST_F(WebPush, EachAnswerHasItsOutcome) {
  const Browser ok = browser("/ok"), gone404 = browser("/gone-404"), gone410 = browser("/gone-410"),
                busy = browser("/busy-429"), broken = browser("/broken-500"), moved = browser("/moved-301");
  subscribe(2, ok, true, {201});
  subscribe(2, gone404, true, {404});
  subscribe(2, gone410, true, {410});
  // The two statuses are for two attempts: refused at first, accepted on the retry.
  subscribe(2, busy, true, {429, 201});
  subscribe(2, broken, true, {500, 201});
  subscribe(2, moved, true, {301});
  auto m = message("m/1");
  // Ten minutes ahead on the manual clock, which is why the peer must see a TTL of exactly 600.
  m.Expires = clock_->unixSeconds() + 600;
  ASSERT_TRUE(push().persistPush("2", m));

  ASSERT_TRUE(push().work(0));
  // Of six attempts one succeeds. The five failures are 404, 410, 429, 500 and 301; the first two
  // also count as expired and lose their subscriptions. `retried` counts the row once, not once
  // for each browser.
  EXPECT_EQ(push().sent, 1u);
  EXPECT_EQ(push().failed, 5u);
  EXPECT_EQ(push().expired, 2u);
  EXPECT_EQ(push().retried, 1u);
  EXPECT_FALSE(subscribed(gone404));
  EXPECT_FALSE(subscribed(gone410));
  EXPECT_TRUE(subscribed(busy) && subscribed(broken) && subscribed(moved) && subscribed(ok));
  auto first = row("m/1");
  // Zero means the row is still waiting for another attempt.
  EXPECT_EQ(first.processed, 0);
  EXPECT_EQ(first.lastError, "provider_or_storage_failure");
  // Only the browser that accepted is recorded, and this record is what keeps the retry from
  // sending to it again.
  EXPECT_EQ(first.delivered, R"({")" + notifications::EndpointHash(ok.endpoint()) + R"(":true})");

  // What the service received: every check passed, the body decrypts to the push.
  const auto log = peer_.log();
  ASSERT_EQ(log.size(), 6u);
  for (const auto& e : log) {
    EXPECT_TRUE(e.at("problems").as_array().empty()) << json::encode(e);
    EXPECT_EQ(e.at("payload").as_string(),
              R"({"eventId":"m/1","type":"message","title":"Вы","body":"привет","peer":"1","tag":"chat-1","expires":)" +
                  std::to_string(m.Expires) + "}");
    // The token's expiry is 12 hours ahead, counted on the same manual clock.
    EXPECT_EQ(e.at("claims").at("exp").as_int64(), clock_->unixSeconds() + 43'200);
    EXPECT_EQ(e.at("ttl").as_string(), "600");
    EXPECT_EQ(e.at("urgency").as_string(), "normal");
  }

  // The retry reaches only the browsers that asked for it; the redirect is tried again only
  // because the row is, and the 201 browser is not sent to twice.
  clock_->advance(1s);
  ASSERT_TRUE(push().work(0));
  EXPECT_GT(row("m/1").processed, 0);
  EXPECT_EQ(row("m/1").lastError, "");
  // The busy and broken browsers now accept, which makes 1 + 2 = 3. The second 301 adds nothing,
  // and it does not send the row back again, so `retried` stays at 1.
  EXPECT_EQ(push().sent, 3u);
  EXPECT_EQ(push().retried, 1u);
  for (const auto& [b, hits] : std::vector<std::pair<Browser, std::size_t>>{
           {ok, 1}, {gone404, 1}, {gone410, 1}, {busy, 2}, {broken, 2}, {moved, 2}})
    EXPECT_EQ(peer_.logOf(b).size(), hits) << b.path;

  // A redirect alone is no reason to try again.
  const Browser movedOnly = browser("/moved-only");
  // User 3 has no other browser, so the redirect is the only outcome of this push.
  subscribe(3, movedOnly, true, {301});
  ASSERT_TRUE(push().persistPush("3", message("m/2")));
  ASSERT_TRUE(push().work(0));
  EXPECT_GT(row("m/2").processed, 0);
  // Unlike a 404 or 410, a redirect leaves the subscription in place.
  EXPECT_TRUE(subscribed(movedOnly));
}

TEST_F(WebPush, TheBodyAndTimeToLiveFollowTheKindOfPush) {
  const Browser hidden = browser("/no-preview");
  // With previews off, a message's own text must not reach the browser; a general text replaces
  // it. The test push keeps its body.
  subscribe(2, hidden, false);
  const int64_t now = clock_->unixSeconds();
  struct Case {
    std::string name;
    Payload push;
    std::string body, ttl;
  } cases[] = {
      {"message, 30 min left", message("c/1"), "Новое сообщение", "1800"},
      {"message, 3 h left", message("c/2"), "Новое сообщение", "3600"},
      {"test push", {.Type = "test", .Title = "Тамрел", .Body = "проверка", .Peer = "2"}, "проверка", "60"},
  };
  // The indexes follow the order of the cases above. The second has 10,800 seconds left and is cut
  // to 3,600; the others are under an hour and keep their exact time.
  cases[0].push.Expires = now + 1800;
  cases[1].push.Expires = now + 3 * 3600;
  cases[2].push.Expires = now + 60;
  for (auto& c : cases) {
    // The peer's log grows over all the cases, so each one checks for exactly one new entry and
    // then looks at the last.
    const std::size_t before = peer_.log().size();
    ASSERT_TRUE(push().persistPush("2", c.push)) << c.name;
    ASSERT_TRUE(push().work(0)) << c.name;
    const auto log = peer_.log();
    ASSERT_EQ(log.size(), before + 1) << c.name;
    const auto& e = log.back();
    EXPECT_TRUE(e.at("problems").as_array().empty()) << c.name << json::encode(e);
    // The payload is JSON text inside the log's JSON, so it is parsed a second time.
    EXPECT_EQ(json::parse(e.at("payload").as_string()).value().at("body").as_string(), c.body) << c.name;
    EXPECT_EQ(e.at("ttl").as_string(), c.ttl) << c.name;
    EXPECT_EQ(e.at("urgency").as_string(), "normal") << c.name;
  }
}

TEST(WebPushTiming, MessagesAreCappedAtAnHourAndRingsAreUrgentToTheEnd) {
  const int64_t now = 1'800'000'000;
  struct Case {
    std::string type;
    int64_t left;  // seconds until Expires; nullopt-worthy when 0 or less
    std::optional<int64_t> ttl;
    std::string urgency;
  } cases[] = {
      {"message", 1800, 1800, "normal"}, {"message", 3 * 3600, 3600, "normal"},
      {"message", 0, std::nullopt, ""},  {"test", 1, 1, "normal"},
      {"call", 35, 35, "high"},          {"call", 7200, 7200, "high"},
      {"call", 0, std::nullopt, ""},     {"call", -5, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // Expires is an absolute time. With 0 left it equals `now` and there is nothing to send, which
    // differs from an Expires that was never set, checked at the end. A call with 7,200 seconds
    // left keeps them all, while a message with 10,800 gets 3,600.
    const auto t = server::webTiming({.Type = c.type, .CallID = "c", .Expires = now + c.left}, now);
    ASSERT_EQ(t.has_value(), c.ttl.has_value()) << c.type << " " << c.left;
    // The ASSERT above has shown that both sides are empty here, so there are no values to
    // compare.
    if (!t) continue;
    EXPECT_EQ(t->ttl, *c.ttl) << c.type << " " << c.left;
    EXPECT_EQ(t->urgency, c.urgency) << c.type << " " << c.left;
  }
  // No expiry of its own: an hour.
  EXPECT_EQ(server::webTiming({.Type = "message"}, now)->ttl, 3600);
}

TEST_F(WebPush, APolicyChangeDuringTheAttemptStopsIt) {
  const Browser a = browser("/a"), b = browser("/b");
  // Both browsers are held, so the test works whichever of them is sent to first.
  subscribe(2, a, true, {201}, true);
  subscribe(2, b, true, {201}, true);
  ASSERT_TRUE(push().persistPush("2", message("m/1")));
  // While the first browser's request waits, user 2 turns notifications off.
  std::jthread user([&] {
    // Waits up to 10 seconds (1000 times 10 ms) for the first request to be logged. Only then does
    // the setting change, and only after that is the answer released, so the second browser's turn
    // comes after the change.
    for (int i = 0; i < 1000 && peer_.log().empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(call(2, "PUT", "/api/notification-settings", R"({"enabled":false})").status, 200);
    peer_.release();
  });
  // This call blocks until the held answer is released, which is why the change is made from
  // another thread.
  ASSERT_TRUE(push().work(0));
  user.join();
  EXPECT_EQ(peer_.log().size(), 1u);
  // The request already under way counts as sent and the other browser as suppressed. Suppression
  // is no reason to retry, so the row is finished.
  EXPECT_EQ(push().sent, 1u);
  EXPECT_EQ(push().suppressed, 1u);
  EXPECT_GT(row("m/1").processed, 0);
}

TEST_F(WebPush, EncryptionMatchesHttpEce) {
  const Browser to = browser("/x");
  // A new salt and key would give different bytes each time; sharing one pair with the tool makes
  // the two outputs comparable.
  const auto ephemeral = base::generateP256().value();
  const std::string salt = base::randomBytes(16).value();
  // Two bytes are just the braces, the smallest text this loop can build; the last size is the
  // largest that encrypt() accepts.
  for (std::size_t size : {std::size_t(2), std::size_t(200), server::webpush::kMaxPlaintext}) {
    const std::string plaintext = "{" + std::string(size - 2, 'a') + "}";
    auto ours = server::webpush::encrypt(plaintext, {to.key.publicPoint, to.auth}, salt, ephemeral);
    ASSERT_TRUE(ours) << ours.error().text();
    // The result is 4096 bytes for every size because the text is padded. The tool is told the
    // same padding, kMaxPlaintext - size, which is 0 for the largest.
    EXPECT_EQ(ours->size(), 4096u);
    const std::string theirs = lineOf(
        node("webpush_tool.js") + " encrypt " + base::base64URLEncode(plaintext) + " " + base::base64URLEncode(salt) +
        " " + base::base64URLEncode(ephemeral.privateScalar) + " " + base::base64URLEncode(to.key.publicPoint) + " " +
        base::base64URLEncode(to.auth) + " " + std::to_string(server::webpush::kMaxPlaintext - size));
    EXPECT_EQ(base::base64URLEncode(*ours), theirs) << size;
  }
  // One byte too many is refused, not cut off.
  EXPECT_FALSE(server::webpush::encrypt(std::string(server::webpush::kMaxPlaintext + 1, 'a'),
                                        {to.key.publicPoint, to.auth}, salt, ephemeral));
}

TEST_F(WebPush, TheKeyFileIsMadeOnceAndChecked) {
  // The file already exists, because SetUp has started the server.
  const auto path = data_.path() / "push-vapid.json";
  const std::string text = testing::readFile(path);
  const auto keys = json::parse(text).value();
  const std::string pub(keys.at("public").as_string()), priv(keys.at("private").as_string());
  // Unpadded base64url: the 65-byte public point takes 87 characters and the 32-byte private key
  // takes 43.
  EXPECT_EQ(pub.size(), 87u);
  EXPECT_EQ(priv.size(), 43u);
  EXPECT_NE(text.back(), '\n');
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner may read or write the file, since it holds the private key.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  for (const auto& entry : std::filesystem::directory_iterator(data_.path()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  // The lengths alone don't show that the two halves belong together; the tool checks the pair.
  EXPECT_EQ(lineOf(node("webpush_tool.js") + " keys " + std::string(server::PushOptions::kDefaultVapidSubject) + " " +
                   pub + " " + priv),
            "ok");

  stopServing();
  // A stop_source that has been stopped can't be reset, so the second run needs a new one.
  stop_ = std::stop_source();
  startServing();
  // The restart must read the existing keys: browsers subscribe with the public key, and a new
  // pair would not match their subscriptions.
  EXPECT_EQ(testing::readFile(path), text);
  EXPECT_EQ(push().keys().publicKey, pub);
  stopServing();

  // A key file cut short stops the start and is left as it was.
  auto shortened = json::object{{"public", pub.substr(0, 86)}, {"private", priv}};
  testing::writeFile(path, json::encode(shortened));
  // The server is built directly here, so the test can look at the error.
  auto s = server::Server::New(data_.str(), nullptr, config_, {clock_, false});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "invalid Web Push key file");
  EXPECT_EQ(testing::readFile(path), json::encode(shortened));
}

}  // namespace
}  // namespace nolt
