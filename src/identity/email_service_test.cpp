#include "identity/email_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "base/clock.h"
#include "store/schema.h"
#include "testing/testing.h"

namespace nolt::identity {
namespace {

using namespace std::chrono_literals;

// The sender as the flows see it: takes mails, or fails while `failing` is set.
class Outbox final : public EmailDelivery {
 public:
  bool Available() const override { return true; }
  Result<> SendVerification(const base::Context&, const VerificationMail& mail) const override {
    std::lock_guard lock(mu_);
    if (failing) return base::failText("SMTP: connection refused");
    mails_.push_back(mail);
    return {};
  }
  VerificationMail last() const {
    std::lock_guard lock(mu_);
    return mails_.back();
  }
  std::size_t count() const {
    std::lock_guard lock(mu_);
    return mails_.size();
  }
  bool failing = false;

 private:
  mutable std::mutex mu_;
  mutable std::vector<VerificationMail> mails_;
};

class EmailFlows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = store::openMigrated((dir_ / "nolt.db").string(), *clock_);
    ASSERT_TRUE(db) << db.error().text();
    db_ = *db;
    salt_ = "salt-of-user-one";
    ASSERT_TRUE(db_->exec("INSERT INTO users(id,username,name,salt,hash) VALUES('1','first','Вы',?,?)", salt_,
                          PasswordHash(kPassword, salt_)));
    ASSERT_TRUE(db_->exec("INSERT INTO sessions(hash,user_id,expires) VALUES(?,'1',?),(?,'1',?)", kSessionA,
                          clock_->unixSeconds() + 86'400 * 30, kSessionB, clock_->unixSeconds() + 86'400 * 30));
    service_ = std::make_unique<EmailService>(
        std::make_shared<SqlEmailRepository>(db_), outbox_, [] { return Result<std::string>("preset:7"); }, clock_);
  }
  void TearDown() override { db_->close(); }

  int64_t column(const std::string& sql, const std::string& id) {
    auto row = db_->queryRow(sql, id);
    EXPECT_TRUE(row) << sql;
    return row ? row->i64(0) : -1;
  }
  int64_t attempts(const std::string& id) {
    return column("SELECT attempts FROM identity_email_challenges WHERE id=?", id);
  }
  Result<VerificationReceipt> registration(const std::string& email, const std::string& ip = "10.0.0.1") {
    return service_->BeginRegistration({}, email, "new-password", ip);
  }
  Result<LoginResult> confirmRegistration(const std::string& id, const std::string& code) {
    return service_->ConfirmRegistration({}, id, code, "10.0.0.1");
  }
  Result<VerificationReceipt> profile(const std::string& email, const std::string& password = kPassword,
                                      const std::string& session = kSessionA) {
    return service_->BeginProfileEmail({}, "1", session, email, password, "10.0.0.2");
  }

  static constexpr const char* kPassword = "password-one";
  static constexpr const char* kSessionA = "hash-of-session-a";
  static constexpr const char* kSessionB = "hash-of-session-b";
  nolt::testing::TempDir dir_;
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  std::shared_ptr<base::sqlite::Db> db_;
  std::shared_ptr<Outbox> outbox_ = std::make_shared<Outbox>();
  std::unique_ptr<EmailService> service_;
  std::string salt_;
};

void expectError(const auto& result, const Error& want, const char* what) {
  ASSERT_FALSE(result) << what;
  EXPECT_TRUE(result.error().is(want)) << what << ": " << result.error().text();
}

TEST_F(EmailFlows, RegistrationFromStartToSession) {
  auto receipt = registration("  New.User@Example.COM ");
  ASSERT_TRUE(receipt) << receipt.error().text();
  EXPECT_EQ(receipt->email, "new.user@example.com");
  EXPECT_EQ(receipt->expiresIn, 900);
  EXPECT_EQ(receipt->resendAfter, 60);
  const auto mail = outbox_->last();
  EXPECT_EQ(mail.email, "new.user@example.com");
  EXPECT_EQ(mail.purpose, "registration");
  EXPECT_EQ(mail.verificationID, receipt->verificationID);
  EXPECT_EQ(mail.attempt, 0);
  EXPECT_THAT(mail.code, ::testing::MatchesRegex("[0-9]{6}"));

  clock_->advance(100s);
  auto made = confirmRegistration(receipt->verificationID, mail.code);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->user.name, "Пользователь");
  EXPECT_THAT(made->user.username, ::testing::MatchesRegex("u_[0-9a-f]{10}"));
  EXPECT_EQ(made->user.avatar, "preset:7");
  EXPECT_EQ(column("SELECT expires FROM sessions WHERE hash=?", TokenHash(made->token)),
            clock_->unixSeconds() + kSessionSeconds);
  EXPECT_TRUE(passwordMatches("new-password",
                              db_->queryRow("SELECT salt FROM users WHERE id=?", made->user.id)->text(0),
                              db_->queryRow("SELECT hash FROM users WHERE id=?", made->user.id)->text(0)));
  EXPECT_EQ(column("SELECT verified_at FROM identity_emails WHERE user_id=?", made->user.id), clock_->unixSeconds());
  // Spent: the same code never makes a second account.
  expectError(confirmRegistration(receipt->verificationID, mail.code), ErrInvalidCode, "used twice");
}

TEST_F(EmailFlows, AFailedMailSpendsTheChallenge) {
  outbox_->failing = true;
  auto receipt = registration("a@example.com");
  expectError(receipt, ErrEmailUnavailable, "the send failed");
  auto row = db_->queryRow("SELECT id,consumed,salt,password_hash FROM identity_email_challenges");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->i64(1), 1);
  EXPECT_EQ(row->text(2), "");
  EXPECT_EQ(row->text(3), "");
}

TEST_F(EmailFlows, ResendCooldownCapsAndTheOldCode) {
  auto receipt = registration("a@example.com");
  ASSERT_TRUE(receipt);
  const std::string id = receipt->verificationID;
  const std::string first = outbox_->last().code;

  clock_->advance(59s);
  expectError(service_->Resend({}, id, "registration", "", "", "10.0.0.1"), ErrTooManyAttempts, "at 59 s");
  expectError(service_->Resend({}, id, "profile", "1", kSessionA, "10.0.0.1"), ErrInvalidCode, "another purpose");
  clock_->advance(1s);
  auto again = service_->Resend({}, id, "registration", "", "", "10.0.0.1");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->resendAfter, 60);
  EXPECT_EQ(again->expiresIn, 900);
  EXPECT_EQ(outbox_->last().attempt, 1);
  if (outbox_->last().code != first) {
    expectError(confirmRegistration(id, first), ErrInvalidCode, "the old code");
    EXPECT_EQ(attempts(id), 1);
  }

  // Four more, each in a fresh hour so the address limit the start shares stays open.
  for (int i = 2; i <= 5; ++i) {
    clock_->advance(3601s);
    ASSERT_TRUE(service_->Resend({}, id, "registration", "", "", "10.0.0.1")) << i;
    EXPECT_EQ(outbox_->last().attempt, i);
  }
  clock_->advance(60s);
  expectError(service_->Resend({}, id, "registration", "", "", "10.0.0.1"), ErrInvalidCode, "a sixth resend");
  // Every resend above came after the code had expired and gave a fresh 900 s.
  EXPECT_TRUE(confirmRegistration(id, outbox_->last().code));
}

TEST_F(EmailFlows, WrongCodesLockAndMalformedInputCountsNothing) {
  auto receipt = registration("a@example.com");
  ASSERT_TRUE(receipt);
  const std::string id = receipt->verificationID, code = outbox_->last().code;
  const std::string wrong = code == "000000" ? "111111" : "000000";

  // Refused before the row is read: no wrong attempt counted.
  for (const auto& [badID, badCode] : std::vector<std::pair<std::string, std::string>>{
           {id, "０１２３４５"}, {id, "01234a"}, {id, "12345"}, {id.substr(1), code}, {id + "0", code}}) {
    expectError(confirmRegistration(badID, badCode), ErrInvalidCode, badCode.c_str());
  }
  EXPECT_EQ(attempts(id), 0);

  for (int i = 1; i <= 5; ++i) {
    expectError(confirmRegistration(id, wrong), ErrInvalidCode, "wrong code");
    EXPECT_EQ(attempts(id), i);
  }
  expectError(confirmRegistration(id, code), ErrInvalidCode, "the right code after five wrong ones");
  expectError(service_->Resend({}, id, "registration", "", "", "10.0.0.1"), ErrInvalidCode, "resend once locked");
}

TEST_F(EmailFlows, AnAddressVerifiedElsewhereSpendsTheChallenge) {
  ASSERT_TRUE(db_->exec("INSERT INTO identity_emails(user_id,email,verified_at) VALUES('1','taken@example.com',1)"));
  auto receipt = registration("Taken@example.com");
  ASSERT_TRUE(receipt);
  const std::string code = outbox_->last().code;
  expectError(confirmRegistration(receipt->verificationID, code), ErrInvalidCode, "taken");
  expectError(confirmRegistration(receipt->verificationID, code), ErrInvalidCode, "retried");
  EXPECT_EQ(column("SELECT count(*) FROM users WHERE id<>?", "1"), 0);
}

TEST_F(EmailFlows, AddressChangeIsBoundToItsSession) {
  auto receipt = profile("new@example.com");
  ASSERT_TRUE(receipt) << receipt.error().text();
  EXPECT_EQ(service_->Info({}, "1")->pendingEmail, "new@example.com");
  const std::string id = receipt->verificationID, code = outbox_->last().code;

  expectError(service_->ConfirmProfileEmail({}, "1", kSessionB, id, code, "10.0.0.2"), ErrInvalidCode,
              "another session of the same user");
  ASSERT_TRUE(db_->exec("DELETE FROM sessions WHERE hash=?", kSessionA));
  expectError(service_->ConfirmProfileEmail({}, "1", kSessionA, id, code, "10.0.0.2"), ErrInvalidCode,
              "a deleted session");
  EXPECT_EQ(attempts(id), 0);
}

TEST_F(EmailFlows, AddressChangeRecordsTheAddressAndEndsOtherChallenges) {
  auto older = profile("older@example.com");
  ASSERT_TRUE(older);
  const std::string olderCode = outbox_->last().code;
  auto receipt = profile("new@example.com");
  ASSERT_TRUE(receipt);
  auto info =
      service_->ConfirmProfileEmail({}, "1", kSessionA, receipt->verificationID, outbox_->last().code, "10.0.0.2");
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(*info, (EmailInfo{"new@example.com", true, ""}));
  expectError(service_->ConfirmProfileEmail({}, "1", kSessionA, older->verificationID, olderCode, "10.0.0.2"),
              ErrInvalidCode, "the older change");

  // The same address again only renews the time.
  clock_->advance(1000s);
  auto same = profile("NEW@example.com");
  ASSERT_TRUE(same);
  ASSERT_TRUE(
      service_->ConfirmProfileEmail({}, "1", kSessionA, same->verificationID, outbox_->last().code, "10.0.0.2"));
  EXPECT_EQ(column("SELECT verified_at FROM identity_emails WHERE user_id=?", "1"), clock_->unixSeconds());
}

TEST_F(EmailFlows, StartLimits) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(registration("a@example.com", "10.0.0.9")) << i;
  expectError(registration("a@example.com", "10.0.0.9"), ErrTooManyAttempts, "a fourth start for the address");
  // The refusal counted nothing against the client address: seven more starts fit its ten.
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(registration("b" + std::to_string(i) + "@example.com", "10.0.0.9")) << i;
  expectError(registration("c@example.com", "10.0.0.9"), ErrTooManyAttempts, "the eleventh from one address");

  // A wrong current password is refused after the limits have counted it.
  for (int i = 0; i < 5; ++i) {
    expectError(profile("x" + std::to_string(i) + "@example.com", "not-the-password"), ErrInvalidCredentials, "wrong");
  }
  expectError(profile("y@example.com"), ErrTooManyAttempts, "the account limit");
  expectError(registration("a b@example.com"), ErrInvalidEmail, "a bad address");
  expectError(service_->BeginRegistration({}, "d@example.com", "short", "10.0.0.3"), ErrInvalidSignup, "short");
  clock_->advance(3600s);
  EXPECT_TRUE(registration("a@example.com", "10.0.0.9")) << "a new window";
}

TEST(EmailService, WithoutASenderNothingIsCounted) {
  nolt::testing::TempDir dir;
  auto clock = std::make_shared<base::ManualClock>();
  auto db = store::openMigrated((dir / "nolt.db").string(), *clock);
  ASSERT_TRUE(db);
  EmailService service(std::make_shared<SqlEmailRepository>(*db), nullptr, nullptr, clock);
  EXPECT_FALSE(service.Available());
  expectError(service.BeginRegistration({}, "a@example.com", "long-enough", "10.0.0.1"), ErrEmailUnavailable, "start");
  expectError(service.Resend({}, std::string(48, 'a'), "registration", "", "", "10.0.0.1"), ErrEmailUnavailable,
              "resend");
  EXPECT_EQ((*db)->queryRow("SELECT count(*) FROM identity_email_limits")->i64(0), 0);
  (*db)->close();
}

TEST(EmailCode, SixDigitsAndAStableHash) {
  for (int i = 0; i < 200; ++i) {
    auto code = newEmailCode();
    ASSERT_TRUE(code);
    EXPECT_THAT(*code, ::testing::MatchesRegex("[0-9]{6}"));
  }
  EXPECT_EQ(emailCodeHash("id", "012345"), emailCodeHash("id", "012345"));
  EXPECT_NE(emailCodeHash("id", "012345"), emailCodeHash("id2", "012345"));
  EXPECT_THAT(emailCodeHash("id", "012345"), ::testing::MatchesRegex("[0-9a-f]{64}"));
}

}  // namespace
}  // namespace nolt::identity
