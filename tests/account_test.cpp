// E-mail registration, address changes and what a client may ask of them.
#include <gtest/gtest.h>

#include "emaildelivery/smtp_peer.h"
#include "fixture.h"

namespace nolt::testing {
namespace {

class Account : public ServerFixture {
 protected:
  // Asks without a token. A request that fails is reported here and gives an empty value, so the
  // caller's comparison fails as well instead of reading a missing answer.
  base::json::value capabilities() {
    base::http::TestClient client(address());
    auto res = client.request("GET", "/api/auth/capabilities");
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->headers.get("Cache-Control"), "no-store");
    return jsonOf(res->body);
  }
};

// config_ is read by the server at its start, so each test here fills it before startServing.
// Without an smtp entry the two flags that depend on mail are false and the other two stay true.
TEST_F(Account, CapabilitiesWithoutASender) {
  config_.accounts.clear();
  startServing();
  EXPECT_EQ(capabilities(), jsonOf(R"({"emailRegistration":true,"profilePasswordChange":true,)"
                                   R"("emailDeliveryAvailable":false,"passwordReset":false})"));
}

// No SMTP peer runs in this test: the flags follow from the configuration being there, not from a
// delivery that worked.
TEST_F(Account, CapabilitiesWithASender) {
  config_.accounts.clear();
  config_.smtp =
      emaildelivery::Config{.host = "127.0.0.1", .port = 1, .from = "Тамрел <noreply@example.com>", .mode = "starttls"};
  startServing();
  EXPECT_EQ(capabilities(), jsonOf(R"({"emailRegistration":true,"profilePasswordChange":true,)"
                                   R"("emailDeliveryAvailable":true,"passwordReset":true})"));
}

using emaildelivery::testing::SmtpPeer;
using namespace std::chrono_literals;

// The six digits of a decoded verification mail.
std::string codeOf(const boost::json::object& mail) {
  const std::string body(mail.at("body").as_string());
  // Must match the mail's text byte for byte. find and size() both count bytes, so the offset is
  // right although the Cyrillic letters take two bytes each.
  const std::string lead = "Код подтверждения Тамрела: ";
  const auto at = body.find(lead);
  // A mail without the lead gives "", which the confirm route then refuses, so the test fails on a
  // status and not on an exception.
  return at == std::string::npos ? "" : body.substr(at + lead.size(), 6);
}

class Registration : public Account {
 protected:
  // Each call uses a client of its own, and an empty token sends no Authorization header. A failed
  // request gives a default response, so the caller's status check fails too.
  base::http::ClientResponse post(const std::string& path, const std::string& body, const std::string& token = "") {
    base::http::TestClient client(address());
    auto res = client.request("POST", path, token.empty() ? base::http::Headers{} : bearer(token), body);
    EXPECT_TRUE(res) << path;
    return res ? *std::move(res) : base::http::ClientResponse{};
  }
  // A missing field throws, so callers assert the status first.
  std::string member(const base::http::ClientResponse& res, const char* name) {
    return std::string(jsonOf(res.body).at(name).as_string());
  }
};

TEST_F(Registration, ByMailedCodeThenAnAddressChange) {
  SmtpPeer peer(SmtpPeer::Mode::starttls);
  ASSERT_TRUE(peer.up());
  config_.accounts.clear();
  config_.smtp = peer.config("starttls");
  config_.caFile = peer.caFile();
  startServing();

  // Differs from the accepted request below in its extra name field, and that is enough for a 400.
  EXPECT_EQ(post("/api/register", R"({"email":"a@example.com","password":"long-enough","name":"x"})").status, 400);
  auto started = post("/api/register", R"({"email":" New@Example.com ","password":"long-enough"})");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(member(started, "email"), "new@example.com");
  // Mails are asked for by their number at this peer: the registration's is 1, the address
  // change's below is 2.
  auto mail = peer.waitMail(1, 5s);
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->at("to"), "new@example.com");

  auto made = post("/api/register/confirm", R"({"verificationId":")" + member(started, "verificationId") +
                                                R"(","code":")" + codeOf(*mail) + R"("})");
  ASSERT_EQ(made.status, 201) << made.body;
  // Registration takes no name, so the account starts with the default one.
  EXPECT_EQ(jsonOf(made.body).at("user").at("name"), "Пользователь");
  // Signing in ignores the letter case of the address as well.
  const std::string token = login("NEW@EXAMPLE.COM", "long-enough");
  ASSERT_FALSE(token.empty());

  // Changing it: pending until the code comes back.
  auto change = post("/api/profile/email", R"({"email":"other@example.com","password":"long-enough"})", token);
  ASSERT_EQ(change.status, 200) << change.body;
  base::http::TestClient client(address());
  auto info = client.request("GET", "/api/profile/email", bearer(token));
  ASSERT_TRUE(info);
  // Until the code is confirmed the old address stays in force and verified; the new one is shown
  // only as pending.
  EXPECT_EQ(jsonOf(info->body),
            jsonOf(R"({"email":"new@example.com","verified":true,"pendingEmail":"other@example.com"})"));
  auto second = peer.waitMail(2, 5s);
  ASSERT_TRUE(second);
  // Sent while the first change is still pending. It is refused for its password, and the
  // confirmation below shows that it did not disturb the pending change.
  auto wrong = post("/api/profile/email", R"({"email":"x@example.com","password":"not-the-password"})", token);
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(errorOf(wrong), "Неверный текущий пароль");

  auto confirmed = post(
      "/api/profile/email/confirm",
      R"({"verificationId":")" + member(change, "verificationId") + R"(","code":")" + codeOf(*second) + R"("})", token);
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  EXPECT_EQ(jsonOf(confirmed.body), jsonOf(R"({"email":"other@example.com","verified":true})"));
  // The new address must work for signing in, not just show up in the profile.
  EXPECT_FALSE(login("other@example.com", "long-enough").empty());
}

// A sender that cannot deliver: 503, and the challenge it made is spent.
TEST_F(Registration, UndeliverableMailAnswers503) {
  SmtpPeer plain(SmtpPeer::Mode::plain);
  ASSERT_TRUE(plain.up());
  // Two ways to fail: nothing listens on the port, or the peer answers but does not offer the
  // STARTTLS that the mode demands. Each round serves anew with its own port.
  for (const auto& [name, port] : {std::pair{"a closed port", emaildelivery::testing::freePort()},
                                   std::pair{"a peer without STARTTLS", plain.port()}}) {
    SCOPED_TRACE(name);
    config_.accounts.clear();
    config_.smtp =
        emaildelivery::Config{.host = "127.0.0.1", .port = port, .from = "noreply@example.com", .mode = "starttls"};
    startServing();
    auto res = post("/api/register", R"({"email":"a@example.com","password":"long-enough"})");
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(errorOf(res), "Отправка писем временно недоступна. Попробуйте позже");
    // The 503 carries no verification id that the test could use, so the id is taken from the
    // table. That makes it possible to show that even a known id is refused once consumed is 1.
    auto row = server_->store().db()->queryRow("SELECT id,consumed FROM identity_email_challenges");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->i64(1), 1);
    auto confirm = post("/api/register/confirm", R"({"verificationId":")" + row->text(0) + R"(","code":"123456"})");
    EXPECT_EQ(confirm.status, 400);
    EXPECT_EQ(errorOf(confirm), "Код недействителен или истёк. Запросите новый код");
    stopServing();
    stop_ = {};  // serve again on the same data: every start spends the last one's consumed rows
  }
  // The peer was there to be reached in the second round, yet got no mail: without STARTTLS the
  // message is not handed over in clear text.
  EXPECT_TRUE(plain.mails().empty());
}

// The lead line's six digits of a decoded reset mail.
std::string resetCodeOf(const boost::json::object& mail) {
  const std::string body(mail.at("body").as_string());
  // The lead differs from that of a verification mail, so a mail of the wrong kind gives "" here
  // and not a code that happens to fit.
  const std::string lead = "Код для восстановления пароля Тамрела: ";
  const auto at = body.find(lead);
  return at == std::string::npos ? "" : body.substr(at + lead.size(), 6);
}

class Passwords : public Registration {
 protected:
  // Every earlier session of the account has ended: tokens refused, its socket closed, the
  // ticket it took before refused.
  void expectEnded(const std::vector<std::string>& tokens, WsClient& socket, const std::string& ticketBefore) {
    // An ASSERT in this helper leaves only the helper; the calling test goes on.
    for (const auto& token : tokens) {
      base::http::TestClient client(address());
      auto me = client.request("GET", "/api/me", bearer(token));
      ASSERT_TRUE(me);
      EXPECT_EQ(me->status, 401);
      EXPECT_EQ(errorOf(*me), "войдите в аккаунт");
    }
    EXPECT_TRUE(socket.closesSoon());
    // Either outcome counts as refused: no connection at all, or an answer other than 101, the
    // status that completes a WebSocket handshake.
    WsClient late(address(), "ticket=" + ticketBefore);
    EXPECT_FALSE(late.ok() && late.status() == 101);
  }
};

TEST_F(Passwords, ChangeAndResetEndEverySessionAndMailTheNotice) {
  SmtpPeer peer(SmtpPeer::Mode::starttls);
  ASSERT_TRUE(peer.up());
  config_.accounts = {{"first", "Вы", "password-one"}};
  config_.smtp = peer.config("starttls");
  config_.caFile = peer.caFile();
  // Gives the configured account a verified address before the start; the notices and the reset
  // code are mailed there.
  fill("INSERT INTO identity_emails(user_id,email,verified_at) VALUES('1','first@example.com',1)");
  startServing();

  // A change through the profile.
  const std::string first = login("first", "password-one"), second = login("first", "password-one");
  tokens_ = {second};
  auto socket = open(1);
  // Taken before the change and left unused, to show that an outstanding ticket ends along with
  // the sessions.
  const std::string ticketBefore = ticket(first);
  // A wrong current password must not end the session, as the next request uses the same token.
  auto wrong = post("/api/profile/password", R"({"currentPassword":"not-it","password":"changed-one"})", first);
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(errorOf(wrong), "Неверный текущий пароль");
  auto changed = post("/api/profile/password", R"({"currentPassword":"password-one","password":"changed-one"})", first);
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(jsonOf(changed.body), jsonOf(R"({"ok":true})"));
  expectEnded({first, second}, *socket, ticketBefore);
  // The peer's mails are counted through the whole test: 1 is this notice, 2 the reset code, 3 the
  // second notice. An extra mail anywhere would shift the later ones.
  auto notice = peer.waitMail(1, 10s);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->at("subject"), "Тамрел — пароль изменён");
  EXPECT_EQ(notice->at("to"), "first@example.com");

  // A reset by mailed code.
  const std::string third = login("first", "changed-one");
  tokens_ = {third};
  auto socket3 = open(1);
  const std::string ticket3 = ticket(third);
  auto started = post("/api/password-reset", R"({"email":"FIRST@example.com"})");
  ASSERT_EQ(started.status, 200) << started.body;
  auto reset = peer.waitMail(2, 10s);
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->at("subject"), "Тамрел — восстановление пароля");
  // Built once and posted twice: the first post succeeds, and the same body is then refused
  // because the code works one time only.
  const std::string confirm = R"({"verificationId":")" + member(started, "verificationId") + R"(","code":")" +
                              resetCodeOf(*reset) + R"(","password":"changed-two"})";
  auto done = post("/api/password-reset/confirm", confirm);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(jsonOf(done.body), jsonOf(R"({"ok":true})"));
  expectEnded({third}, *socket3, ticket3);
  auto again = post("/api/password-reset/confirm", confirm);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(errorOf(again), "Код недействителен или истёк. Запросите новый код");
  auto secondNotice = peer.waitMail(3, 10s);
  ASSERT_TRUE(secondNotice);
  EXPECT_EQ(secondNotice->at("subject"), "Тамрел — пароль изменён");
  EXPECT_FALSE(login("first", "changed-two").empty());
}

}  // namespace
}  // namespace nolt::testing
