// E-mail registration, address changes and what a client may ask of them.
#include <gtest/gtest.h>

#include "emaildelivery/smtp_peer.h"
#include "fixture.h"

namespace nolt::testing {
namespace {

class Account : public ServerFixture {
 protected:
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

TEST_F(Account, CapabilitiesWithoutASender) {
  config_.accounts.clear();
  startServing();
  EXPECT_EQ(capabilities(), jsonOf(R"({"emailRegistration":true,"profilePasswordChange":true,)"
                                   R"("emailDeliveryAvailable":false,"passwordReset":false})"));
}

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
  const std::string lead = "Код подтверждения Тамрела: ";
  const auto at = body.find(lead);
  return at == std::string::npos ? "" : body.substr(at + lead.size(), 6);
}

class Registration : public Account {
 protected:
  base::http::ClientResponse post(const std::string& path, const std::string& body, const std::string& token = "") {
    base::http::TestClient client(address());
    auto res = client.request("POST", path, token.empty() ? base::http::Headers{} : bearer(token), body);
    EXPECT_TRUE(res) << path;
    return res ? *std::move(res) : base::http::ClientResponse{};
  }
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

  EXPECT_EQ(post("/api/register", R"({"email":"a@example.com","password":"long-enough","name":"x"})").status, 400);
  auto started = post("/api/register", R"({"email":" New@Example.com ","password":"long-enough"})");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(member(started, "email"), "new@example.com");
  auto mail = peer.waitMail(1, 5s);
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->at("to"), "new@example.com");

  auto made = post("/api/register/confirm", R"({"verificationId":")" + member(started, "verificationId") +
                                                R"(","code":")" + codeOf(*mail) + R"("})");
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(jsonOf(made.body).at("user").at("name"), "Пользователь");
  const std::string token = login("NEW@EXAMPLE.COM", "long-enough");
  ASSERT_FALSE(token.empty());

  // Changing it: pending until the code comes back.
  auto change = post("/api/profile/email", R"({"email":"other@example.com","password":"long-enough"})", token);
  ASSERT_EQ(change.status, 200) << change.body;
  base::http::TestClient client(address());
  auto info = client.request("GET", "/api/profile/email", bearer(token));
  ASSERT_TRUE(info);
  EXPECT_EQ(jsonOf(info->body),
            jsonOf(R"({"email":"new@example.com","verified":true,"pendingEmail":"other@example.com"})"));
  auto second = peer.waitMail(2, 5s);
  ASSERT_TRUE(second);
  auto wrong = post("/api/profile/email", R"({"email":"x@example.com","password":"not-the-password"})", token);
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(errorOf(wrong), "Неверный текущий пароль");

  auto confirmed = post(
      "/api/profile/email/confirm",
      R"({"verificationId":")" + member(change, "verificationId") + R"(","code":")" + codeOf(*second) + R"("})", token);
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  EXPECT_EQ(jsonOf(confirmed.body), jsonOf(R"({"email":"other@example.com","verified":true})"));
  EXPECT_FALSE(login("other@example.com", "long-enough").empty());
}

// A sender that cannot deliver: 503, and the challenge it made is spent.
TEST_F(Registration, UndeliverableMailAnswers503) {
  SmtpPeer plain(SmtpPeer::Mode::plain);
  ASSERT_TRUE(plain.up());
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
    auto row = server_->store().db()->queryRow("SELECT id,consumed FROM identity_email_challenges");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->i64(1), 1);
    auto confirm = post("/api/register/confirm", R"({"verificationId":")" + row->text(0) + R"(","code":"123456"})");
    EXPECT_EQ(confirm.status, 400);
    EXPECT_EQ(errorOf(confirm), "Код недействителен или истёк. Запросите новый код");
    stopServing();
    stop_ = {};  // serve again on the same data: every start spends the last one's consumed rows
  }
  EXPECT_TRUE(plain.mails().empty());
}

}  // namespace
}  // namespace nolt::testing
