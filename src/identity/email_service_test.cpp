/*
 * Runs the e-mail flows end to end against a migrated SQLite database, with in-memory senders
 * standing in for the mail server and a manual clock for the limits and expiries. A typical test
 * begins a flow, takes the code from the recorded mail, confirms with it, then reads the tables to
 * see what was stored. Registration and address changes send their mail before returning, so their
 * tests look at the outbox at once. Password resets pass through the queue and its worker threads,
 * so those tests poll in real time and must close the service before the database. Each fixture
 * test starts with one user, id '1', who has a known password and two live sessions.
 */
#include "identity/email_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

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
  // A failed send records nothing, so count() and last() see accepted mails alone. The lock
  // matters because reset workers call this from their own threads while the test thread reads.
  Result<> SendVerification(const base::Context&, const VerificationMail& mail) const override {
    std::lock_guard lock(mu_);
    if (failing) return base::failText("SMTP: connection refused");
    mails_.push_back(mail);
    return {};
  }
  // Returns a copy made under the lock, so it stays valid when later mails grow the vector. At
  // least one mail must have been accepted before the call: back() on an empty vector is
  // undefined.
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
  // Mutable because the delivery interface is const, yet recording a mail changes the outbox.
  mutable std::mutex mu_;
  mutable std::vector<VerificationMail> mails_;
};

// Gives each test its own database file, clock, outbox and service. The helpers fill in arguments
// that seldom matter; registration() and profile() use different client addresses, so their starts
// don't add up in the per-client limit.
class EmailFlows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = store::openMigrated((dir_ / "nolt.db").string(), *clock_);
    ASSERT_TRUE(db) << db.error().text();
    db_ = *db;
    salt_ = "salt-of-user-one";
    ASSERT_TRUE(db_->exec("INSERT INTO users(id,username,name,salt,hash) VALUES('1','first','Вы',?,?)", salt_,
                          PasswordHash(kPassword, salt_)));
    // Both sessions last 30 days, 2,592,000 s on the manual clock. The tests advance by a few
    // hours at most, so a session refusal never comes from expiry.
    ASSERT_TRUE(db_->exec("INSERT INTO sessions(hash,user_id,expires) VALUES(?,'1',?),(?,'1',?)", kSessionA,
                          clock_->unixSeconds() + 86'400 * 30, kSessionB, clock_->unixSeconds() + 86'400 * 30));
    useSender(outbox_);
  }
  // Replaces the service but keeps the database, so challenges and limit counts carry over. The
  // old service is destroyed on assignment, which closes its queue.
  void useSender(std::shared_ptr<const EmailDelivery> sender) {
    service_ = std::make_unique<EmailService>(
        std::make_shared<SqlEmailRepository>(db_), std::move(sender), [] { return Result<std::string>("preset:7"); },
        clock_);
  }
  void TearDown() override { db_->close(); }

  // Reads one integer from a query with a single bound parameter. A failed query or missing row
  // marks the test failed and yields -1, a value that no caller expects, so the comparison that
  // follows fails too instead of crashing.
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
  // The service takes session hashes, not tokens, so any distinct strings will do as long as they
  // match the rows inserted in SetUp.
  static constexpr const char* kSessionA = "hash-of-session-a";
  static constexpr const char* kSessionB = "hash-of-session-b";
  nolt::testing::TempDir dir_;
  // Time moves only through advance(), which makes the boundaries exact: 59 s is refused and 60 s
  // allowed, however slowly the test runs. Worker threads don't follow this clock, so waiting for
  // them needs real time.
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  std::shared_ptr<base::sqlite::Db> db_;
  std::shared_ptr<Outbox> outbox_ = std::make_shared<Outbox>();
  std::unique_ptr<EmailService> service_;
  std::string salt_;
};

// ASSERT_FALSE returns from this helper alone, so the calling test carries on after a failure. The
// return also keeps error() from being read on a result that holds a value.
void expectError(const auto& result, const Error& want, const char* what) {
  ASSERT_FALSE(result) << what;
  EXPECT_TRUE(result.error().is(want)) << what << ": " << result.error().text();
}

TEST_F(EmailFlows, RegistrationFromStartToSession) {
  // The spaces and capitals are there on purpose: the receipt and the mail must both carry the
  // trimmed, lower-case address.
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

  // Still within the code's 900 s. Moving the clock also separates the start from the
  // confirmation, so the checks below prove that the session expiry and verified_at count from the
  // confirmation.
  clock_->advance(100s);
  auto made = confirmRegistration(receipt->verificationID, mail.code);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->user.name, "Пользователь");
  EXPECT_THAT(made->user.username, ::testing::MatchesRegex("u_[0-9a-f]{10}"));
  EXPECT_EQ(made->user.avatar, "preset:7");
  // The session row is found by the hash of the returned token, which shows that the table holds
  // the hash and that the token handed out belongs to a stored session.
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
  // The failed start returns no id, so the query has no filter and relies on this being the only
  // challenge in a fresh database. The row stays, marked consumed, with the salt and password hash
  // of the would-be user wiped.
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
  // Sent at 59 s, inside the cooldown, yet the answer is ErrInvalidCode: a purpose that doesn't
  // match is refused before the cooldown is looked at, so the caller learns nothing about the
  // challenge.
  expectError(service_->Resend({}, id, "profile", "1", kSessionA, "10.0.0.1"), ErrInvalidCode, "another purpose");
  clock_->advance(1s);
  auto again = service_->Resend({}, id, "registration", "", "", "10.0.0.1");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->resendAfter, 60);
  EXPECT_EQ(again->expiresIn, 900);
  EXPECT_EQ(outbox_->last().attempt, 1);
  // Codes are random, so the second can equal the first. In that case the old code would be
  // correct, and confirming it would spend the challenge the rest of the test needs.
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
  // Waiting out the cooldown leaves the cap of five resends as the only reason to refuse. The code
  // from the fifth is then 60 s old, and the refused sixth must leave it usable, as the
  // confirmation below shows.
  clock_->advance(60s);
  expectError(service_->Resend({}, id, "registration", "", "", "10.0.0.1"), ErrInvalidCode, "a sixth resend");
  // Every resend above came after the code had expired and gave a fresh 900 s.
  EXPECT_TRUE(confirmRegistration(id, outbox_->last().code));
}

TEST_F(EmailFlows, WrongCodesLockAndMalformedInputCountsNothing) {
  auto receipt = registration("a@example.com");
  ASSERT_TRUE(receipt);
  const std::string id = receipt->verificationID, code = outbox_->last().code;
  // Picks a well-formed code that is certain to differ: 000000, unless that is the real one, then
  // 111111.
  const std::string wrong = code == "000000" ? "111111" : "000000";

  // Refused before the row is read: no wrong attempt counted.
  for (const auto& [badID, badCode] : std::vector<std::pair<std::string, std::string>>{
           {id, "０１２３４５"}, {id, "01234a"}, {id, "12345"}, {id.substr(1), code}, {id + "0", code}}) {
    // The inputs are full-width digits, a letter among digits, five digits, and the right code
    // with an id one character too short or too long. They share one error with a wrong code, so
    // the counter checked below is what tells the cases apart.
    expectError(confirmRegistration(badID, badCode), ErrInvalidCode, badCode.c_str());
  }
  EXPECT_EQ(attempts(id), 0);

  // Each well-formed wrong code adds one, up to five. From then on even the right code fails, so
  // guessing gets five tries out of a million codes.
  for (int i = 1; i <= 5; ++i) {
    expectError(confirmRegistration(id, wrong), ErrInvalidCode, "wrong code");
    EXPECT_EQ(attempts(id), i);
  }
  expectError(confirmRegistration(id, code), ErrInvalidCode, "the right code after five wrong ones");
  // No time has passed since the start, so the cooldown would also refuse this. ErrInvalidCode
  // rather than ErrTooManyAttempts shows that the lock is checked first, and a new code can't be
  // used to get around it.
  expectError(service_->Resend({}, id, "registration", "", "", "10.0.0.1"), ErrInvalidCode, "resend once locked");
}

TEST_F(EmailFlows, AnAddressVerifiedElsewhereSpendsTheChallenge) {
  ASSERT_TRUE(db_->exec("INSERT INTO identity_emails(user_id,email,verified_at) VALUES('1','taken@example.com',1)"));
  // The start succeeds and a mail goes out although another user has the address. The caller can't
  // learn from the answer that it is taken; the conflict comes up at confirmation, as an ordinary
  // invalid code.
  auto receipt = registration("Taken@example.com");
  ASSERT_TRUE(receipt);
  const std::string code = outbox_->last().code;
  expectError(confirmRegistration(receipt->verificationID, code), ErrInvalidCode, "taken");
  expectError(confirmRegistration(receipt->verificationID, code), ErrInvalidCode, "retried");
  // User '1' from SetUp is left out, so 0 means that neither confirmation left a half-made account
  // behind.
  EXPECT_EQ(column("SELECT count(*) FROM users WHERE id<>?", "1"), 0);
}

TEST_F(EmailFlows, AddressChangeIsBoundToItsSession) {
  auto receipt = profile("new@example.com");
  ASSERT_TRUE(receipt) << receipt.error().text();
  EXPECT_EQ(service_->Info({}, "1")->pendingEmail, "new@example.com");
  const std::string id = receipt->verificationID, code = outbox_->last().code;

  // Id, code and user are all right; only the session differs from the one that began the change.
  expectError(service_->ConfirmProfileEmail({}, "1", kSessionB, id, code, "10.0.0.2"), ErrInvalidCode,
              "another session of the same user");
  ASSERT_TRUE(db_->exec("DELETE FROM sessions WHERE hash=?", kSessionA));
  expectError(service_->ConfirmProfileEmail({}, "1", kSessionA, id, code, "10.0.0.2"), ErrInvalidCode,
              "a deleted session");
  // Both refusals were about the session, not the code, so they use up none of the five tries.
  EXPECT_EQ(attempts(id), 0);
}

TEST_F(EmailFlows, AddressChangeRecordsTheAddressAndEndsOtherChallenges) {
  auto older = profile("older@example.com");
  ASSERT_TRUE(older);
  // Taken before the second start, because last() would then return the newer mail.
  const std::string olderCode = outbox_->last().code;
  auto receipt = profile("new@example.com");
  ASSERT_TRUE(receipt);
  auto info =
      service_->ConfirmProfileEmail({}, "1", kSessionA, receipt->verificationID, outbox_->last().code, "10.0.0.2");
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(*info, (EmailInfo{"new@example.com", true, ""}));
  // The clock hasn't moved and the session still exists, so neither expiry nor the session
  // explains the refusal: confirming the newer change ended this one.
  expectError(service_->ConfirmProfileEmail({}, "1", kSessionA, older->verificationID, olderCode, "10.0.0.2"),
              ErrInvalidCode, "the older change");

  // The same address again only renews the time.
  clock_->advance(1000s);
  // The user already has this address in lower case. Confirming it must not count as a conflict
  // with the user's own row, and the 1000 s passed make the renewed verified_at differ from the
  // first.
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
    // Each try names another e-mail address, so the limit of three per address stays out of the
    // way and the five are counted against the account. The sixth start, with the right password,
    // is then refused.
    expectError(profile("x" + std::to_string(i) + "@example.com", "not-the-password"), ErrInvalidCredentials, "wrong");
  }
  expectError(profile("y@example.com"), ErrTooManyAttempts, "the account limit");
  expectError(registration("a b@example.com"), ErrInvalidEmail, "a bad address");
  expectError(service_->BeginRegistration({}, "d@example.com", "short", "10.0.0.3"), ErrInvalidSignup, "short");
  // One hour opens a new window. Both the e-mail address and the client address were full before,
  // so this start passes only if both limits have reset.
  clock_->advance(3600s);
  EXPECT_TRUE(registration("a@example.com", "10.0.0.9")) << "a new window";
}

// A sender of both kinds whose notices wait, while `held`, until released or cancelled.
class HeldOutbox final : public EmailDelivery, public PasswordChangedDelivery {
 public:
  bool Available() const override { return true; }
  Result<> SendVerification(const base::Context&, const VerificationMail& mail) const override {
    std::lock_guard lock(mu_);
    codes_.push_back(mail);
    return {};
  }
  // Counts the entry before waiting, so waitEntered() can tell that a worker is inside. Cancelling
  // the context doesn't signal changed_, hence the wait in 5 ms slices that look at ctx.done()
  // again. Cancellation is checked once more after the loop, so a cancelled notice is not recorded
  // even if release() came at the same moment.
  Result<> SendPasswordChanged(const base::Context& ctx, std::string_view email,
                               std::string_view noticeID) const override {
    std::unique_lock lock(mu_);
    ++entered_;
    changed_.notify_all();
    while (held && !ctx.done()) changed_.wait_for(lock, 5ms);
    if (ctx.done()) return base::failText("cancelled");
    notices_.push_back({std::string(email), std::string(noticeID)});
    return {};
  }
  // Waits for n calls in total since the sender was made, including those already finished. The 10
  // s bound turns a worker that never arrives into a failed assertion instead of a hang.
  bool waitEntered(int n) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return entered_ >= n; });
  }
  void release() {
    std::lock_guard lock(mu_);
    held = false;
    changed_.notify_all();
  }
  std::vector<VerificationMail> codes() const {
    std::lock_guard lock(mu_);
    return codes_;
  }
  std::vector<std::pair<std::string, std::string>> notices() const {
    std::lock_guard lock(mu_);
    return notices_;
  }
  bool held = false;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  mutable int entered_ = 0;
  mutable std::vector<VerificationMail> codes_;
  mutable std::vector<std::pair<std::string, std::string>> notices_;
};

// Adds a verified address for user '1', a sender that can hold notices back, and the identity
// service over the same database and clock, so a password change made there is seen by the reset
// flow.
class ResetFlows : public EmailFlows {
 protected:
  void SetUp() override {
    EmailFlows::SetUp();
    ASSERT_TRUE(db_->exec("INSERT INTO identity_emails(user_id,email,verified_at) VALUES('1','owner@example.com',1)"));
    useSender(held_);
    identity_ = std::make_unique<Service>(std::make_shared<SqlRepository>(db_), clock_);
  }
  // The order matters. Release lets held notices finish, Close stops the workers, and the database
  // closes last because workers still read and write challenge rows.
  void TearDown() override {
    held_->release();
    service_->Close();
    EmailFlows::TearDown();
  }
  // Waits for the worker's verdict on the row: delivered set, or the wait gives up.
  bool waitDelivered(const std::string& id) {
    // The deadline uses the steady clock: the worker runs in real time, and the manual clock would
    // never reach it.
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      if (column("SELECT delivered FROM identity_email_challenges WHERE id=?", id) == 1) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // Both workers busy with a notice that waits.
  void occupyWorkers() {
    // Two notices for kResetWorkers = 2. After waitEntered(2) both workers are stuck inside a
    // send, so whatever is queued next surely waits in the queue.
    held_->held = true;
    service_->NotifyPasswordChanged("a@example.com", std::string(48, 'a'));
    service_->NotifyPasswordChanged("b@example.com", std::string(48, 'b'));
    ASSERT_TRUE(held_->waitEntered(2));
  }
  std::shared_ptr<HeldOutbox> held_ = std::make_shared<HeldOutbox>();
  std::unique_ptr<Service> identity_;
};

TEST_F(ResetFlows, AnUnknownAddressLooksLikeAKnownOne) {
  auto known = service_->BeginPasswordReset({}, "Owner@Example.com", "10.0.0.5");
  auto unknown = service_->BeginPasswordReset({}, "nobody@example.com", "10.0.0.5");
  ASSERT_TRUE(known && unknown);
  EXPECT_EQ(known->email, "owner@example.com");
  EXPECT_EQ(unknown->email, "nobody@example.com");
  for (const auto& r : {*known, *unknown}) {
    EXPECT_EQ(r.expiresIn, 900);
    EXPECT_EQ(r.resendAfter, 60);
    EXPECT_EQ(r.verificationID.size(), 48u);
    // The unknown address gets its row marked delivered as well, though no mail is sent for it.
    // Waiting for both rows before counting the mails makes the count of one final.
    EXPECT_TRUE(waitDelivered(r.verificationID));
  }
  ASSERT_EQ(held_->codes().size(), 1u);
  EXPECT_EQ(held_->codes()[0].email, "owner@example.com");
  EXPECT_EQ(held_->codes()[0].purpose, "password-reset");
  for (const char* address : {"owner@example.com", "nobody@example.com"}) {
    // The starts above counted one for each address, so two more reach three. The fourth comes
    // from a fresh client address, which leaves the limit per e-mail address as the reason to
    // refuse, alike for known and unknown.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(service_->BeginPasswordReset({}, address, "10.0.0.6")) << address;
    expectError(service_->BeginPasswordReset({}, address, "10.0.0.7"), ErrTooManyAttempts, address);
  }
}

TEST_F(ResetFlows, AResetEndsEverySessionOnce) {
  auto receipt = service_->BeginPasswordReset({}, "owner@example.com", "10.0.0.5");
  ASSERT_TRUE(receipt && waitDelivered(receipt->verificationID));
  const std::string code = held_->codes().at(0).code;
  // A password that is too short is refused without spending the code, which the next call uses
  // with success.
  expectError(service_->ConfirmPasswordReset({}, receipt->verificationID, code, "short", "10.0.0.5"),
              ErrPasswordTooShort, "short");
  auto changed = service_->ConfirmPasswordReset({}, receipt->verificationID, code, "brand-new-pass", "10.0.0.5");
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_EQ(changed->userID, "1");
  EXPECT_EQ(changed->email, "owner@example.com");
  EXPECT_THAT(changed->revokedSessions, ::testing::UnorderedElementsAre(kSessionA, kSessionB));
  EXPECT_EQ(column("SELECT count(*) FROM sessions WHERE user_id=?", "1"), 0);
  expectError(service_->ConfirmPasswordReset({}, receipt->verificationID, code, "brand-new-pass2", "10.0.0.5"),
              ErrInvalidCode, "twice");
  // The notice is sent by a worker after the confirmation has returned, so the test polls for up
  // to 10 s. Its id is the verification id of the reset, not a newly drawn one.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       held_->notices().empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(held_->notices().size(), 1u);
  EXPECT_EQ(held_->notices()[0], std::pair(std::string("owner@example.com"), receipt->verificationID));
}

TEST_F(ResetFlows, AFullQueueAndAClosedOneRefuse) {
  occupyWorkers();
  // The two jobs held by workers have left the queue, so all 64 places are free here. These
  // notices fill them, and the reset below would be the 65th waiting job.
  for (std::size_t i = 0; i < EmailService::kResetQueueRoom; ++i) {
    service_->NotifyPasswordChanged("c@example.com", std::string(48, 'c'));
  }
  auto refused = service_->BeginPasswordReset({}, "owner@example.com", "10.0.0.5");
  expectError(refused, ErrEmailUnavailable, "the 65th waiting job");
  auto row = db_->queryRow("SELECT delivered,consumed FROM identity_email_challenges WHERE purpose='password-reset'");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->i64(0), 0);
  EXPECT_EQ(row->i64(1), 0) << "a refused queueing leaves the code live";

  // Called while the workers are still held: Close has to cancel their context, or they would stay
  // in the sender's wait loop.
  service_->Close();
  expectError(service_->BeginPasswordReset({}, "owner@example.com", "10.0.0.5"), ErrEmailUnavailable, "closed");
  held_->release();
  // Gives a job that had wrongly survived Close time to show up once nothing holds it back.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(held_->notices().empty()) << "the jobs in hand were cancelled and the waiting ones dropped";
}

TEST_F(ResetFlows, APasswordChangedBeforeTheWorkerRunsSendsNothing) {
  occupyWorkers();
  auto receipt = service_->BeginPasswordReset({}, "owner@example.com", "10.0.0.5");
  ASSERT_TRUE(receipt);
  // Changes the password while the reset job is still waiting behind the held workers. The change
  // consumes the reset challenge, and the worker must notice that when it takes the job.
  auto changed = identity_->ChangePassword({}, {"1", kSessionA, kPassword, "another-password", "10.0.0.5"});
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_EQ(column("SELECT consumed FROM identity_email_challenges WHERE id=?", receipt->verificationID), 1);
  // A notice queued behind the reset job: once it is out, the reset job has been taken too.
  service_->NotifyPasswordChanged("marker@example.com", std::string(48, 'm'));
  held_->release();
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    const auto n = held_->notices();
    if (std::any_of(n.begin(), n.end(), [](const auto& x) { return x.first == "marker@example.com"; })) break;
    std::this_thread::sleep_for(5ms);
  }
  // With two workers, one can send the marker while the other is still busy with the reset job.
  // The pause lets that job finish before Close would cancel it and hide a mail that should not
  // have gone out.
  std::this_thread::sleep_for(50ms);
  service_->Close();
  EXPECT_TRUE(held_->codes().empty());
}

TEST_F(ResetFlows, AResetForAnAddressTheAccountNoLongerHasIsRefused) {
  auto receipt = service_->BeginPasswordReset({}, "owner@example.com", "10.0.0.5");
  ASSERT_TRUE(receipt && waitDelivered(receipt->verificationID));
  // The code was mailed while the address was right, then the account moved to another. The reset
  // must check the address again at confirmation; both sessions surviving shows that nothing was
  // changed.
  ASSERT_TRUE(db_->exec("UPDATE identity_emails SET email='moved@example.com' WHERE user_id='1'"));
  expectError(service_->ConfirmPasswordReset({}, receipt->verificationID, held_->codes().at(0).code, "brand-new-pass",
                                             "10.0.0.5"),
              ErrInvalidCode, "moved");
  EXPECT_EQ(column("SELECT count(*) FROM sessions WHERE user_id=?", "1"), 2);
}

TEST_F(ResetFlows, ASenderWithoutNoticesStillCompletesAReset) {
  useSender(outbox_);  // verification mails only
  auto receipt = service_->BeginPasswordReset({}, "owner@example.com", "10.0.0.5");
  ASSERT_TRUE(receipt && waitDelivered(receipt->verificationID));
  ASSERT_EQ(outbox_->count(), 1u);
  ASSERT_TRUE(
      service_->ConfirmPasswordReset({}, receipt->verificationID, outbox_->last().code, "brand-new-pass", "10.0.0.5"));
  service_->Close();
  // Close comes first so that no worker can add a mail after the count. It is still the one code:
  // this sender doesn't implement the notice interface, and the reset succeeds without it.
  EXPECT_EQ(outbox_->count(), 1u);
}

TEST_F(ResetFlows, PasswordChangeChecksAndLimits) {
  const PasswordChange base{"1", kSessionA, kPassword, "another-password", "10.0.0.5"};
  // Copies the valid request and changes one field, so each refusal below has a single cause.
  auto with = [&](auto change) {
    PasswordChange c = base;
    change(c);
    return c;
  };
  expectError(identity_->ChangePassword({}, with([](auto& c) { c.password = "seven77"; })), ErrPasswordTooShort, "7");
  // One error covers both ends of the length range. Neither length refusal counts as an attempt;
  // if they did, the limit of five would be reached before the successful change below.
  expectError(identity_->ChangePassword({}, with([](auto& c) { c.password = std::string(513, 'x'); })),
              ErrPasswordTooShort, "513 bytes");
  expectError(identity_->ChangePassword({}, with([](auto& c) { c.password = kPassword; })), ErrSamePassword, "same");
  expectError(identity_->ChangePassword({}, with([](auto& c) { c.sessionHash = "gone"; })), ErrUnauthorized, "session");
  for (int i = 0; i < 2; ++i) {
    expectError(identity_->ChangePassword({}, with([](auto& c) { c.currentPassword = "wrong-password"; })),
                ErrInvalidCredentials, "wrong");
  }
  // Counted so far: the same password, the gone session and two wrong ones; the fifth, eight
  // Cyrillic letters, succeeds.
  auto changed = identity_->ChangePassword({}, with([](auto& c) { c.password = "пароль12"; }));
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_THAT(changed->revokedSessions, ::testing::UnorderedElementsAre(kSessionA, kSessionB));
  // The change ended both sessions, so another is needed. Its expiry lies far ahead, which leaves
  // the attempt limit as the only reason for the next refusal; the same request passes after 900
  // s.
  ASSERT_TRUE(db_->exec("INSERT INTO sessions(hash,user_id,expires) VALUES('fresh','1',4102444800)"));
  expectError(identity_->ChangePassword({}, {"1", "fresh", "пароль12", "third-password", "10.0.0.5"}),
              ErrTooManyAttempts, "the sixth attempt within 900 s");
  clock_->advance(900s);
  EXPECT_TRUE(identity_->ChangePassword({}, {"1", "fresh", "пароль12", "third-password", "10.0.0.5"}));
}

TEST(EmailService, WithoutASenderNothingIsCounted) {
  nolt::testing::TempDir dir;
  auto clock = std::make_shared<base::ManualClock>();
  auto db = store::openMigrated((dir / "nolt.db").string(), *clock);
  ASSERT_TRUE(db);
  // The empty avatar source is never called, because each flow here stops at the missing sender.
  // That check comes before the limits, so their table stays empty.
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
    // Repeated draws make it likely that a code with leading zeros turns up, which would fall
    // short of six digits if the padding were lost.
    auto code = newEmailCode();
    ASSERT_TRUE(code);
    EXPECT_THAT(*code, ::testing::MatchesRegex("[0-9]{6}"));
  }
  EXPECT_EQ(emailCodeHash("id", "012345"), emailCodeHash("id", "012345"));
  // The challenge id is part of the hash, so the same code in two challenges is stored as
  // different values, and a hash from one doesn't match the other.
  EXPECT_NE(emailCodeHash("id", "012345"), emailCodeHash("id2", "012345"));
  EXPECT_THAT(emailCodeHash("id", "012345"), ::testing::MatchesRegex("[0-9a-f]{64}"));
}

}  // namespace
}  // namespace nolt::identity
