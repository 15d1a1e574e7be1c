/*
 * Exercises the sender returned by New over real sockets, against the Python peer and a listener
 * that stays silent. Delivery tests send a mail, wait for the peer's JSON record of it and compare
 * the fields. Refusal tests look at the error and, where a peer runs, at its mail directory being
 * empty. A peer belongs to one test or block, so its mails count from 1.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "emaildelivery/emaildelivery.h"
#include "emaildelivery/smtp_peer.h"

namespace nolt::emaildelivery {
namespace {

using namespace std::chrono_literals;
using testing::SmtpPeer;

const identity::VerificationMail kMail{.email = "  User@Example.COM ",
                                       .code = "012345",
                                       .purpose = "registration",
                                       .verificationID = std::string(48, 'a')};

// Uses EXPECT because ASSERT macros can return only from void functions; a failure is recorded and
// the caller gets null.
std::shared_ptr<const Sender> smtpSender(const Config& c, std::string caFile) {
  auto s = New(c, {.caFile = std::move(caFile)});
  EXPECT_TRUE(s) << (s ? "" : s.error().text());
  return s ? *s : nullptr;
}

// Checks one mail as the peer's own MIME parser read it.
void expectVerificationMail(const boost::json::object& m) {
  // The envelope sender is the bare address, while the From header checked further down keeps the
  // display name.
  EXPECT_EQ(m.at("mailFrom"), "noreply@example.com");
  EXPECT_EQ(m.at("rcptTos"), boost::json::array({"user@example.com"}));
  // Shows that the session was authenticated, and not merely that the mail arrived.
  EXPECT_EQ(m.at("login").as_string(), SmtpPeer::kUser);
  // Comparing whole arrays fixes the order of the headers too, and fails on an extra one.
  EXPECT_EQ(m.at("headers"), boost::json::array({"From", "To", "Subject", "Date", "Message-ID", "MIME-Version",
                                                 "Content-Type", "Content-Transfer-Encoding", "Auto-Submitted"}));
  EXPECT_EQ(m.at("from"), "Тамрел <noreply@example.com>");
  EXPECT_EQ(m.at("to"), "user@example.com");
  EXPECT_EQ(m.at("subject"), "Тамрел — подтверждение почты");
  EXPECT_EQ(m.at("charset"), "utf-8");
  EXPECT_EQ(m.at("body").as_string(),
            "Код подтверждения Тамрела: 012345\r\n\r\nКод действует 15 минут. Не сообщайте его другим людям.\r\n"
            "Если вы не запрашивали код, просто проигнорируйте это письмо.\r\n");
  // Every line of the mail as sent ends in CR LF, within the 998 characters a line may have.
  const std::string raw(m.at("raw").as_string());
  EXPECT_TRUE(raw.ends_with("\r\n"));
  // Steps from one line feed to the next. For "ab\r\ncd\r\n" the first has at = 0 and end = 3, so
  // the length without CR LF is 3 - 0 - 1 = 2, and the next line starts at 4.
  for (std::size_t at = 0, end; (end = raw.find('\n', at)) != std::string::npos; at = end + 1) {
    EXPECT_GT(end, at) << "a bare line feed";
    EXPECT_EQ(raw[end - 1], '\r') << raw.substr(at, end - at);
    EXPECT_LE(end - at - 1, 998u) << raw.substr(at, end - at);
  }
}

TEST(Smtp, DeliversOverStartTLSWithAuth) {
  SmtpPeer peer(SmtpPeer::Mode::starttls);
  ASSERT_TRUE(peer.up());
  // The capitals are deliberate: New must lower the mode, or it would refuse the config.
  auto sender = smtpSender(peer.config("STARTTLS"), peer.caFile());
  ASSERT_TRUE(sender->SendVerification({}, kMail));
  auto mail = peer.waitMail(1, 5s);
  ASSERT_TRUE(mail);
  expectVerificationMail(*mail);

  // The same sender is used again on a new connection, and the peer, still running, counts this as
  // its second mail.
  ASSERT_TRUE(sender->SendPasswordChanged({}, "user@example.com", ""));
  auto notice = peer.waitMail(2, 5s);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->at("subject"), "Тамрел — пароль изменён");
  EXPECT_THAT(std::string(notice->at("body").as_string()),
              ::testing::StartsWith("Пароль вашего аккаунта Тамрел изменён. Все прежние сеансы завершены.\r\n\r\n"));
}

// The same mail must arrive unchanged when TLS starts with the first byte, so the full set of
// checks is reused.
TEST(Smtp, DeliversOverImplicitTLS) {
  SmtpPeer peer(SmtpPeer::Mode::tls);
  ASSERT_TRUE(peer.up());
  ASSERT_TRUE(smtpSender(peer.config("tls"), peer.caFile())->SendVerification({}, kMail));
  auto mail = peer.waitMail(1, 5s);
  ASSERT_TRUE(mail);
  expectVerificationMail(*mail);
}

TEST(Smtp, RefusesUnsafePeers) {
  {
    SmtpPeer plain(SmtpPeer::Mode::plain);
    ASSERT_TRUE(plain.up());
    auto sent = smtpSender(plain.config("starttls"), plain.caFile())->SendVerification({}, kMail);
    ASSERT_FALSE(sent);
    // The text of ErrNoStartTLS, which sendMessage returns for CURLE_USE_SSL_FAILED.
    EXPECT_EQ(sent.error().message, "SMTP server does not offer required STARTTLS");
    EXPECT_TRUE(plain.mails().empty());
  }
  {
    SmtpPeer peer(SmtpPeer::Mode::starttls);
    ASSERT_TRUE(peer.up());
    EXPECT_FALSE(smtpSender(peer.config("starttls"), "")->SendVerification({}, kMail))
        << "a certificate outside the roots";
    // The peer answers a wrong password only after about ten seconds.
    Config wrong = peer.config("starttls");
    wrong.password = "not the password";
    auto refused = smtpSender(wrong, peer.caFile())->SendVerification({}, kMail);
    ASSERT_FALSE(refused);
    // The error text may end up in a log, so it must not repeat the password.
    EXPECT_EQ(refused.error().text().find(wrong.password), std::string::npos);
    EXPECT_TRUE(peer.mails().empty());
  }
  {
    // It takes mail from anyone: a username set must still mean an authenticated send.
    SmtpPeer open(SmtpPeer::Mode::noauth);
    ASSERT_TRUE(open.up());
    EXPECT_FALSE(smtpSender(open.config("tls"), open.caFile())->SendVerification({}, kMail));
    // Gives a mail that was wrongly accepted time to reach the directory; checking at once could
    // miss it.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(open.mails().empty());
  }
}

TEST(Smtp, BadMailsAreRefusedBeforeDialling) {
  // Nothing is expected to listen on this port, so a send that got as far as dialling would fail
  // with an "SMTP: " message. The different errors below show that the checks came first.
  Config c{.host = "127.0.0.1", .port = testing::freePort(), .from = "a@example.com", .mode = "tls"};
  auto sender = smtpSender(c, "");
  auto badAddress = sender->SendVerification({}, {.email = "nobody", .code = "012345"});
  ASSERT_FALSE(badAddress);
  EXPECT_TRUE(badAddress.error().is(identity::ErrInvalidEmail));
  // Five digits, seven digits, a letter, and six full-width digits, which look right but take
  // three bytes each in UTF-8, 18 in all.
  for (const std::string code : {"01234", "0123456", "01234a", "０１２３４５"}) {
    auto sent = sender->SendVerification({}, {.email = "a@example.com", .code = code});
    ASSERT_FALSE(sent) << code;
    EXPECT_EQ(sent.error().message, "invalid verification code") << code;
  }
  // A valid mail passes the checks and does dial, so this error comes from libcurl.
  auto closed = sender->SendVerification({}, {.email = "a@example.com", .code = "012345"});
  ASSERT_FALSE(closed);
  EXPECT_THAT(closed.error().message, ::testing::StartsWith("SMTP: "));
}

// A listener that takes connections into its backlog and never says a word.
class Mute {
 public:
  // Nothing here calls accept, yet the kernel completes the TCP handshake for the backlog. The
  // client therefore connects and then waits for a greeting that does not come.
  Mute() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Mute() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_;
};

// Shows that the caller's context ends a transfer long before the sender's own limit of 35 s.
TEST(Smtp, ASilentServerEndsAtTheCallersDeadlineOrCancellation) {
  Mute mute;
  Config c{.host = "127.0.0.1", .port = mute.port(), .from = "a@example.com", .mode = "starttls"};
  auto sender = smtpSender(c, "");

  const auto start = std::chrono::steady_clock::now();
  base::Context deadline({}, start + 300ms);
  EXPECT_FALSE(sender->SendVerification(deadline, kMail));
  const auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound proves that the send really waited instead of failing at once, with 50 ms of
  // tolerance below the 300 ms deadline.
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 5s);

  std::stop_source stop;
  // Declared after stop, so it is joined before the stop source it refers to is destroyed.
  std::jthread cancel([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  const auto before = std::chrono::steady_clock::now();
  auto cancelled = sender->SendVerification(base::Context(stop.get_token()), kMail);
  ASSERT_FALSE(cancelled);
  // The request comes after about 200 ms, which leaves roughly 700 ms for the transfer to notice
  // it.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 900ms) << "the stop request must wake the transfer";
}

}  // namespace
}  // namespace nolt::emaildelivery
