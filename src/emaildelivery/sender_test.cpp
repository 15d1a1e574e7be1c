/*
 * Tests how a configuration becomes a sender and what the Resend sender puts on the wire. A table
 * runs NewProvider over SMTP and Resend sections and compares the refusal texts; a sender that
 * gets built there is only asked whether it is available. The ResendAPI tests start an HTTPS
 * server on loopback, send to it through NewResend and read back the requests it recorded. The
 * server answers with whatever is scripted when a request arrives, so a test has to call answer
 * before the send it is meant for.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <mutex>

#include "base/http/server.h"
#include "base/http/testclient.h"
#include "emaildelivery/emaildelivery.h"
#include "testing/testing.h"

namespace nolt::emaildelivery {
namespace {

using nolt::testing::TempDir;
using nolt::testing::writeFile;

// The Idempotency-Key expected in SendsTheExactRequest was computed with this key, so the two have
// to change together.
const std::string kKey = "re_test_0123456789";

// A section that is accepted as it stands. Most cases change one thing in it, so a refusal can be
// put down to that change.
Config smtpSection() {
  return {.host = "mail.example.com", .port = 587, .from = "Тамрел <noreply@example.com>", .mode = "starttls"};
}

ResendConfig resendSection() { return {.apiKey = kKey, .from = "Тамрел <noreply@example.com>"}; }

TEST(NewProvider, StartUpTextsAndAcceptedEdges) {
  TempDir dir;
  writeFile(dir / "key-lf", kKey + "\n");
  // 18 bytes of key and 4078 line feeds make exactly the 4096 allowed, and trimming leaves just
  // the key. The next file is one byte longer and is refused for its size, before its content is
  // read.
  writeFile(dir / "key-4096", kKey + std::string(4096 - kKey.size(), '\n'));
  writeFile(dir / "key-4097", kKey + std::string(4097 - kKey.size(), '\n'));
  writeFile(dir / "key-empty", " \n");
  // A folder and a pipe can both be opened for reading here, so it is the check for a regular file
  // that has to catch them.
  std::filesystem::create_directory(dir / "folder");
  ::mkfifo((dir / "fifo").c_str(), 0600);

  struct Case {
    std::string name;
    std::optional<Config> smtp;
    std::optional<ResendConfig> resend;
    std::string error;  // empty: the sender is built
  };
  auto smtp = [](auto change) {
    Config c = smtpSection();
    change(c);
    return std::optional(c);
  };
  auto resend = [](auto change) {
    ResendConfig c = resendSection();
    change(c);
    return std::optional(c);
  };
  // The key has to be cleared, because a section with both a key and a key file is refused before
  // the file is opened.
  auto keyFile = [&](std::string name) {
    return resend([&](ResendConfig& c) {
      c.apiKey.clear();
      c.apiKeyFile = (dir / name).string();
    });
  };
  const std::string where = "SMTP: укажите host, port и mode tls/starttls";
  const std::string badFrom = "SMTP: некорректный from";
  const std::string badKey = "Resend: укажите API-ключ";
  // Limits are tested from both sides: port 65535 and 65536, keys of 1024 and 1025 bytes (3 for
  // the prefix and 1021 or 1022 more), the prefix alone and the prefix with one character. The
  // host is accepted with blanks around it, the mode is not, though the mode may be in capitals.
  const Case cases[] = {
      {"both", smtpSection(), resendSection(), "почта: настройте один способ отправки — Resend или SMTP"},
      {"smtp", smtpSection(), {}, ""},
      {"empty smtp section", Config{}, {}, where},
      {"STARTTLS in capitals", smtp([](Config& c) { c.mode = "STARTTLS"; }), {}, ""},
      {"tls", smtp([](Config& c) { c.mode = "tls"; }), {}, ""},
      {"mode with a space", smtp([](Config& c) { c.mode = " tls"; }), {}, where},
      {"mode ssl", smtp([](Config& c) { c.mode = "ssl"; }), {}, where},
      {"host trimmed", smtp([](Config& c) { c.host = "  mail.example.com\t"; }), {}, ""},
      {"IPv6 host", smtp([](Config& c) { c.host = "::1"; }), {}, ""},
      {"host with a space", smtp([](Config& c) { c.host = "mail example"; }), {}, where},
      {"host with a slash", smtp([](Config& c) { c.host = "mail/x"; }), {}, where},
      {"host with an at sign", smtp([](Config& c) { c.host = "u@mail"; }), {}, where},
      {"port 0", smtp([](Config& c) { c.port = 0; }), {}, where},
      {"port 65535", smtp([](Config& c) { c.port = 65535; }), {}, ""},
      {"port 65536", smtp([](Config& c) { c.port = 65536; }), {}, where},
      {"from with a line break", smtp([](Config& c) { c.from = "a@example.com\r\nBcc: b@example.com"; }), {}, badFrom},
      {"from not a mailbox", smtp([](Config& c) { c.from = "nobody"; }), {}, badFrom},
      {"two mailboxes", smtp([](Config& c) { c.from = "a@example.com, b@example.com"; }), {}, badFrom},
      {"username alone", smtp([](Config& c) { c.username = "u"; }), {}, "SMTP: username и password указываются вместе"},
      {"both credentials", smtp([](Config& c) { c.username = "u", c.password = "p"; }), {}, ""},
      {"resend", {}, resendSection(), ""},
      {"resend bare address", {}, resend([](ResendConfig& c) { c.from = "noreply@example.com"; }), ""},
      {"resend bad address",
       {},
       resend([](ResendConfig& c) { c.from = "noreply@"; }),
       "Resend: некорректный адрес отправителя"},
      {"key and key file",
       {},
       resend([&](ResendConfig& c) { c.apiKeyFile = (dir / "key-lf").string(); }),
       "Resend: укажите apiKey или apiKeyFile"},
      {"key file ending in a line feed", {}, keyFile("key-lf"), ""},
      {"key file of 4096 bytes", {}, keyFile("key-4096"), ""},
      {"key file of 4097 bytes", {}, keyFile("key-4097"), "Resend: некорректный файл ключа"},
      {"key file missing", {}, keyFile("absent"), "Resend: не удалось прочитать файл ключа"},
      {"key file a folder", {}, keyFile("folder"), "Resend: некорректный файл ключа"},
      {"key file a pipe", {}, keyFile("fifo"), "Resend: некорректный файл ключа"},
      {"key file blank", {}, keyFile("key-empty"), badKey},
      {"no key", {}, resend([](ResendConfig& c) { c.apiKey = " "; }), badKey},
      {"prefix only", {}, resend([](ResendConfig& c) { c.apiKey = "re_"; }), badKey},
      {"four bytes", {}, resend([](ResendConfig& c) { c.apiKey = "re_x"; }), ""},
      {"other prefix", {}, resend([](ResendConfig& c) { c.apiKey = "rx_0123456789"; }), badKey},
      {"1024 bytes", {}, resend([](ResendConfig& c) { c.apiKey = "re_" + std::string(1021, 'k'); }), ""},
      {"1025 bytes", {}, resend([](ResendConfig& c) { c.apiKey = "re_" + std::string(1022, 'k'); }), badKey},
      {"tab inside", {}, resend([](ResendConfig& c) { c.apiKey = "re_ab\tcd"; }), badKey},
  };
  for (const auto& c : cases) {
    auto sender = NewProvider(c.smtp, c.resend);
    if (c.error.empty()) {
      ASSERT_TRUE(sender) << c.name << ": " << sender.error().text();
      EXPECT_TRUE((*sender)->Available()) << c.name;
    } else {
      ASSERT_FALSE(sender) << c.name;
      // The whole message is compared, so a case cannot pass on a refusal of another kind.
      EXPECT_EQ(sender.error().message, c.error) << c.name;
    }
  }
}

// Having no mail settings is not an error when the sender is built; the failure shows only when
// something is sent.
TEST(NewProvider, NoSectionGivesTheInertSender) {
  auto sender = NewProvider(std::nullopt, std::nullopt);
  ASSERT_TRUE(sender);
  EXPECT_FALSE((*sender)->Available());
  // Nothing is wrong with this mail, so the refusal can only come from the sender itself.
  auto sent = (*sender)->SendVerification(
      {},
      {.email = "a@example.com", .code = "012345", .purpose = "registration", .verificationID = std::string(48, 'a')});
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().is(identity::ErrEmailUnavailable));
  auto notice = (*sender)->SendPasswordChanged({}, "a@example.com", std::string(48, 'b'));
  ASSERT_FALSE(notice);
  EXPECT_TRUE(notice.error().is(identity::ErrEmailUnavailable));
}

// The e-mail API over HTTPS on loopback: records every request and answers as scripted.
class ResendAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    // Serves both ends: the server presents this certificate, and sender() names the same file to
    // the client as its CA file.
    ASSERT_TRUE(base::http::writeSelfSignedCert(dir_ / "cert.pem", dir_ / "key.pem"));
    base::http::ServerOptions opt;
    opt.tlsCertFile = (dir_ / "cert.pem").string();
    opt.tlsKeyFile = (dir_ / "key.pem").string();
    server_ = std::make_unique<base::http::HttpServer>(
        [this](base::http::Request& req, base::http::Response& res) {
          std::lock_guard lock(mu_);
          // Recorded before the answer is filled in, so a test finds the request in the list once
          // its send has returned.
          requests_.push_back(req);
          res.status = status_;
          if (!location_.empty()) res.headers.set("Location", location_);
          res.body = answer_;
        },
        opt);
    // Port 0 lets the system pick a free one; sender() asks the server for it, which works only
    // after this call.
    ASSERT_TRUE(server_->listen("127.0.0.1:0"));
  }

  std::shared_ptr<const Sender> sender(bool trusted = true) {
    ResendConfig c = resendSection();
    // The final slash is a test in itself: if NewResend did not strip it, the request target would
    // be "//emails".
    c.baseURL = "https://localhost:" + std::to_string(server_->port()) + "/";
    // With trusted false the server's certificate is not named to the client, so a send has to
    // fail.
    auto s = NewResend(c, {.caFile = trusted ? (dir_ / "cert.pem").string() : ""});
    EXPECT_TRUE(s);
    return *s;
  }

  // Sets the answer for all requests from here on, until the next call. Leaving out location also
  // clears one set earlier.
  void answer(int status, std::string body, std::string location = "") {
    std::lock_guard lock(mu_);
    status_ = status;
    answer_ = std::move(body);
    location_ = std::move(location);
  }
  // Returns a copy made under the lock, so a test has to ask again to see requests sent later.
  std::vector<base::http::Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // Passes each check in SendVerification: a code of six digits, an ID of 48 characters and an
  // attempt that is not negative. The capitals in the address are there to show that it gets
  // normalized.
  const identity::VerificationMail mail_{.email = "User@Example.com",
                                         .code = "012345",
                                         .purpose = "registration",
                                         .verificationID = std::string(48, 'a'),
                                         .attempt = 0};
  TempDir dir_;
  std::unique_ptr<base::http::HttpServer> server_;
  // Guards the recorded requests and the scripted answer, which the handler and the test body
  // share.
  std::mutex mu_;
  std::vector<base::http::Request> requests_;
  int status_ = 200;
  std::string answer_ = R"({"id":"49a3999c-0ce1-4ea6-ab68-afcd6dc2e794"})";
  std::string location_;
};

TEST_F(ResendAPI, SendsTheExactRequest) {
  auto s = sender();
  ASSERT_TRUE(s->SendVerification({}, mail_));
  auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  const auto& r = sent[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/emails");
  EXPECT_EQ(r.header("Authorization"), "Bearer " + kKey);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // Pins the hash input of SendVerification: which fields go in, their order and the NULs between
  // them. Changing any of that gives a repeated mail a different key than before.
  EXPECT_EQ(r.header("Idempotency-Key"),
            "tamrel-verification/873309225a990c43a8ee60cd8d85354bd0f66ba6cf9f9c9ed6ce808ac2bf8438");
  const auto body = boost::json::parse(r.body).as_object();
  // Exactly from, to, subject and text; another member in SendEmail would fail here.
  EXPECT_EQ(body.size(), 4u);
  EXPECT_EQ(body.at("from"), "Тамрел <noreply@example.com>");
  EXPECT_EQ(body.at("to"), boost::json::array({"user@example.com"}));
  EXPECT_EQ(body.at("subject"), "Тамрел — подтверждение почты");
  EXPECT_TRUE(std::string(body.at("text").as_string()).starts_with("Код подтверждения Тамрела: 012345\n\n"));

  // The same attempt repeats its key; a resend gets a new one.
  ASSERT_TRUE(s->SendVerification({}, mail_));
  auto resent = mail_;
  resent.attempt = 1;
  ASSERT_TRUE(s->SendVerification({}, resent));
  sent = requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].header("Idempotency-Key"), sent[0].header("Idempotency-Key"));
  EXPECT_NE(sent[2].header("Idempotency-Key"), sent[0].header("Idempotency-Key"));

  ASSERT_TRUE(s->SendPasswordChanged({}, "user@example.com", std::string(48, 'n')));
  sent = requests();
  ASSERT_EQ(sent.size(), 4u);
  // Only the form is checked here: the 32 bytes of HMAC-SHA-256 as 64 hex digits.
  EXPECT_THAT(std::string(sent[3].header("Idempotency-Key")),
              ::testing::MatchesRegex("tamrel-password-changed/[0-9a-f]{64}"));
  EXPECT_EQ(boost::json::parse(sent[3].body).at("subject"), "Тамрел — пароль изменён");
}

TEST_F(ResendAPI, EveryOtherOutcomeFails) {
  struct Case {
    std::string name;
    int status;
    std::string body, location;
  };
  // The redirect and the server error carry a good id, so only their status can make them fail.
  // The last three have status 200 and fail on the body.
  const Case cases[] = {
      {"redirect", 307, R"({"id":"x"})", "https://localhost:1/emails"},
      {"server error", 503, R"({"id":"x"})", ""},
      {"client error", 422, R"({"message":"bad"})", ""},
      {"empty id", 200, R"({"id":""})", ""},
      {"no id", 200, R"({})", ""},
      {"not JSON", 200, "ok", ""},
  };
  auto s = sender();
  for (const auto& c : cases) {
    answer(c.status, c.body, c.location);
    auto sent = s->SendVerification({}, mail_);
    ASSERT_FALSE(sent) << c.name;
    EXPECT_TRUE(sent.error().is(identity::ErrEmailUnavailable)) << c.name;
    // The key went out in the Authorization header, so the error text is searched to show that
    // none of it comes back.
    EXPECT_EQ(sent.error().text().find(kKey), std::string::npos) << c.name;
  }
  // One request for each case also shows that the sender does not retry by itself.
  EXPECT_EQ(requests().size(), std::size(cases));  // the redirect was not followed

  // A good answer again, so the certificate is the only thing left that can make the next send
  // fail.
  answer(200, R"({"id":"x"})");
  EXPECT_FALSE(sender(false)->SendVerification({}, mail_)) << "a certificate outside the roots";
}

TEST_F(ResendAPI, BadMailsNeverReachTheService) {
  auto s = sender();
  // Each entry spoils one field of a good mail, so each condition in SendVerification has to catch
  // its case alone.
  auto with = [&](auto change) {
    auto m = mail_;
    change(m);
    return m;
  };
  const identity::VerificationMail bad[] = {
      with([](auto& m) { m.email = "not an address"; }),
      with([](auto& m) { m.code = "01234"; }),
      with([](auto& m) { m.code = "01234x"; }),
      with([](auto& m) { m.verificationID = std::string(47, 'a'); }),
      with([](auto& m) { m.attempt = -1; }),
  };
  for (const auto& m : bad) {
    auto sent = s->SendVerification({}, m);
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().is(identity::ErrEmailUnavailable));
  }
  // Five characters where the notice ID needs 48.
  EXPECT_FALSE(s->SendPasswordChanged({}, "user@example.com", "short"));
  // The checks come before any request is made, so the server must have seen nothing at all.
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace nolt::emaildelivery
