/*
 * Runs the identity service against a real migrated SQLite database in a temporary directory,
 * under a clock that moves only when a test advances it. Calls made through the service pass a spy
 * that counts them and forwards them to the SQL repository, while fixture helpers and many checks
 * go to that repository or the database directly and so bypass the spy. Each test gets its own
 * database with two stored users, and only the two password hashes are shared by the suite. Stored
 * rows are compared as well as returned results, so a refusal must also leave the data as it was.
 */
#include "identity/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <vector>

#include "base/clock.h"
#include "store/schema.h"
#include "testing/testing.h"

namespace nolt::identity {
namespace {

using namespace std::chrono_literals;
namespace sqlite = base::sqlite;

// The display names are Cyrillic, so comparing them also checks that multi-byte UTF-8 survives
// storage. kC has no row at the start of a test; it serves as the account that takes over a
// position.
const Account kA{"first", "Вы", "pass-first"};
const Account kB{"second", "Друг", "pass-second"};
const Account kC{"third", "Третий", "pass-third"};

// Forwards to the SQL repository, counting calls and running a hook between reading credentials
// and creating the session.
class SpyRepository final : public Repository {
 public:
  explicit SpyRepository(std::shared_ptr<Repository> inner) : inner_(std::move(inner)) {}

  // Raised before forwarding, so failed calls count too. A test that measures it sets it to zero
  // first.
  int calls = 0;
  // Unset by default. It lets a test change the database at the one moment inside Login that
  // cannot be reached from outside.
  std::function<void()> afterCredentials;

  Result<identity::Credentials> Credentials(std::string_view login) override {
    ++calls;
    // The result is taken before the hook runs, so the caller goes on with credentials that the
    // hook may just have made stale.
    auto r = inner_->Credentials(login);
    if (afterCredentials) afterCredentials();
    return r;
  }
  Result<void> CreateSession(std::string_view h, int64_t e, const identity::Credentials& c) override {
    // The comma operator counts first and then yields the forwarded result, which keeps the
    // forwarding methods to one statement.
    return ++calls, inner_->CreateSession(h, e, c);
  }
  Result<std::string> SessionUser(std::string_view h, int64_t now) override {
    return ++calls, inner_->SessionUser(h, now);
  }
  Result<std::set<std::string>> ActiveSessions(std::string_view id, int64_t now) override {
    return ++calls, inner_->ActiveSessions(id, now);
  }
  Result<void> Logout(std::string_view h) override { return ++calls, inner_->Logout(h); }
  Result<identity::User> User(std::string_view id) override { return ++calls, inner_->User(id); }
  Result<void> Rename(std::string_view id, std::string_view n) override { return ++calls, inner_->Rename(id, n); }
  Result<void> Provision(std::span<const Account> a) override { return ++calls, inner_->Provision(a); }
  Result<void> SetAvailability(std::string_view id, std::string_view s) override {
    return ++calls, inner_->SetAvailability(id, s);
  }
  Result<std::map<std::string, std::string>> Availability() override { return ++calls, inner_->Availability(); }
  Result<std::string> AvatarOwner(std::string_view a) override { return ++calls, inner_->AvatarOwner(a); }
  Result<identity::Credentials> CredentialsByID(std::string_view id) override {
    return ++calls, inner_->CredentialsByID(id);
  }
  Result<void> LimitPasswordChanges(std::string_view id, std::string_view ip, int64_t now) override {
    return ++calls, inner_->LimitPasswordChanges(id, ip, now);
  }
  Result<CredentialChangeResult> ReplacePassword(const identity::Credentials& c, std::string_view session,
                                                 std::string_view salt, std::string_view hash, int64_t now) override {
    return ++calls, inner_->ReplacePassword(c, session, salt, hash, now);
  }

 private:
  std::shared_ptr<Repository> inner_;
};

// Each test starts with users "1" (kA) and "2" (kB) exactly as provisioning stores them; the
// hashes are computed once for the suite, since each one costs a full PBKDF2.
class IdentityTest : public ::testing::Test {
 protected:
  // Fixed salts make the hashes repeatable. They have the 48 characters that a generated salt has,
  // and they differ so that the two rows can be told apart.
  static inline const std::string kSaltA = std::string(48, 'a');
  static inline const std::string kSaltB = std::string(48, 'b');
  static inline std::string hashA, hashB;

  static void SetUpTestSuite() {
    hashA = PasswordHash(kA.password, kSaltA);
    hashB = PasswordHash(kB.password, kSaltB);
  }

  // Inserts the users with plain SQL instead of Provision, so provisioning can be tested against
  // rows it did not write. Avatar and availability take their column defaults.
  void SetUp() override {
    auto db = store::openMigrated((dir / "nolt.db").string(), *clock);
    ASSERT_TRUE(db) << db.error().text();
    db_ = *db;
    // One SQL repository serves both the spy and the fixture. Whatever is called on `sql` directly
    // neither counts nor fires the hook.
    sql = std::make_shared<SqlRepository>(db_);
    spy = std::make_shared<SpyRepository>(sql);
    service = std::make_unique<Service>(spy, clock);
    ASSERT_TRUE(db_->exec("INSERT INTO users(id,username,name,salt,hash) VALUES('1',?,?,?,?),('2',?,?,?,?)",
                          kA.username, kA.name, kSaltA, hashA, kB.username, kB.name, kSaltB, hashB));
  }

  void provision(std::vector<Account> accounts) {
    auto r = service->Provision(accounts);
    // A failed ASSERT here returns from this helper only; the calling test carries on with its
    // next line.
    ASSERT_TRUE(r) << r.error().text();
  }

  std::string login(const std::string& name, const std::string& password) {
    auto r = service->Login(name, password);
    EXPECT_TRUE(r) << name << ": " << r.error().text();
    // Empty on failure, so a caller comparing the token length with 48 fails too instead of
    // dereferencing an error.
    return r ? r->token : std::string();
  }

  // A session as Login makes it, without paying for the password hash.
  std::string session(const std::string& username) {
    auto creds = sql->Credentials(username);
    EXPECT_TRUE(creds) << username;
    std::string token = newID().value();
    // The expiry is computed from the manual clock, so tests can step exactly up to it. The
    // credentials just read are passed along because creating a session fails once the stored hash
    // no longer matches them.
    EXPECT_TRUE(sql->CreateSession(TokenHash(token), clock->unixSeconds() + kSessionSeconds, *creds));
    return token;
  }

  // False for any failure, a database error included; tests that care about the reason call
  // Authenticate themselves.
  bool signedIn(const std::string& token) { return service->Authenticate(token).has_value(); }

  sqlite::Row userRow(const std::string& id) {
    // Tests pick columns by position: 0 user name, 1 name, 2 salt, 3 hash, 4 avatar, 5
    // availability. A change in this order must be carried through to them.
    auto r = db_->queryRow("SELECT username,name,salt,hash,avatar,availability FROM users WHERE id=?", id);
    EXPECT_TRUE(r) << id;
    return r ? *r : sqlite::Row({});
  }

  // Declared first and therefore destroyed last, after the service, the repositories and the
  // database handle that use a file inside it.
  nolt::testing::TempDir dir;
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::shared_ptr<sqlite::Db> db_;
  std::shared_ptr<SqlRepository> sql;
  std::shared_ptr<SpyRepository> spy;
  std::unique_ptr<Service> service;
};

// --- provisioning -------------------------------------------------------------------------

TEST_F(IdentityTest, ProvisionCreatesUsersByPosition) {
  // Removes the fixture's rows, so this run has to insert users rather than update them. Ids come
  // from the place in the list: the first account becomes "1", the second "2".
  ASSERT_TRUE(db_->exec("DELETE FROM users"));
  provision({kA, kB});
  auto u1 = sql->User("1");
  ASSERT_TRUE(u1);
  EXPECT_EQ(*u1, (identity::User{"1", "Вы", "first", ""}));
  auto u2 = sql->User("2");
  ASSERT_TRUE(u2);
  EXPECT_EQ(*u2, (identity::User{"2", "Друг", "second", ""}));

  auto row1 = userRow("1"), row2 = userRow("2");
  EXPECT_EQ(row1.text(2).size(), 48u);
  EXPECT_NE(row1.text(2), row2.text(2)) << "each user gets a fresh salt";
  EXPECT_EQ(row2.text(5), "online");
  EXPECT_TRUE(sql->User("3").error().is(sqlite::kNoRows));
  EXPECT_EQ(login("second", kB.password).size(), 48u);
}

TEST_F(IdentityTest, ProvisionWithACollidingUserNameFailsAndChangesNothing) {
  // Opened beforehand to show that the failed run did not end it, although kB's password differs
  // from the one stored for user "1".
  const std::string token = session("first");
  auto before1 = userRow("1"), before2 = userRow("2");

  auto r = service->Provision(std::vector<Account>{kB});  // user "1" would take user "2"'s name
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(sqlite::kConstraint)) << r.error().text();

  // The six columns of userRow, salt and hash among them, so a half-applied update of either user
  // would show.
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(userRow("1").text(i), before1.text(i)) << i;
    EXPECT_EQ(userRow("2").text(i), before2.text(i)) << i;
  }
  EXPECT_TRUE(signedIn(token));
}

TEST_F(IdentityTest, ProvisionGivesAPositionToItsNewAccountKeepingUserSettings) {
  ASSERT_TRUE(service->Rename("2", "Свой"));
  ASSERT_TRUE(service->SetAvailability("2", "dnd"));
  ASSERT_TRUE(db_->exec("UPDATE users SET avatar='preset:owl' WHERE id='2'"));
  const std::string salt = userRow("2").text(2);

  // Position 2 passes from kB to kC. The user name and password follow the account, while the
  // name, avatar and availability set above stay with the id.
  provision({kA, kC});

  auto row = userRow("2");
  EXPECT_EQ(row.text(0), "third");
  EXPECT_EQ(row.text(1), "Свой");
  // The new password is hashed with the salt already stored, and the login below proves that the
  // pair fits.
  EXPECT_EQ(row.text(2), salt);
  EXPECT_EQ(row.text(4), "preset:owl");
  EXPECT_EQ(row.text(5), "dnd");
  EXPECT_EQ(login("third", kC.password).size(), 48u);
}

TEST_F(IdentityTest, ProvisionEndsSessionsOnlyOfAUserWhosePasswordChanged) {
  const std::string a = session("first");
  const std::string b = session("second");

  // With the stored salts kept, the same passwords give the same hashes, so nothing counts as
  // changed and both sessions live on.
  provision({kA, kB});  // a restart without changes
  EXPECT_TRUE(signedIn(a));
  EXPECT_TRUE(signedIn(b));

  // Only the password of user "1" differs from the stored account, so the loss of its session can
  // have no other cause.
  provision({{"first", "Вы", "new-first"}, kB});
  EXPECT_FALSE(signedIn(a));
  EXPECT_TRUE(signedIn(b));
  EXPECT_EQ(userRow("1").text(2), kSaltA) << "the stored salt is kept";
}

// --- login --------------------------------------------------------------------------------

TEST_F(IdentityTest, LoginTrimsAndLowerCasesTheUserName) {
  auto r = service->Login(" First\t", kA.password);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->user, (identity::User{"1", "Вы", "first", ""}));
  EXPECT_EQ(r->token.size(), 48u);

  auto session = db_->queryRow("SELECT user_id,expires FROM sessions WHERE hash=?", TokenHash(r->token));
  ASSERT_TRUE(session) << "the session is stored under the token's hash";
  EXPECT_EQ(session->text(0), "1");
  // 30 days of 86,400 seconds. Written as a number instead of kSessionSeconds, so changing that
  // constant fails here and not only where tokens expire.
  EXPECT_EQ(session->i64(1), clock->unixSeconds() + 2'592'000);
  auto none = db_->queryRow("SELECT 1 FROM sessions WHERE hash=?", r->token);
  EXPECT_FALSE(none) << "the token itself is never stored";
}

TEST_F(IdentityTest, LoginByVerifiedEmailInAnyCase) {
  // The address is stored lower-cased with its domain in ASCII (punycode) form. The login below
  // has outer spaces, capitals and a Cyrillic domain, so it matches only after trimming,
  // lower-casing and converting the domain.
  ASSERT_TRUE(
      db_->exec("INSERT INTO identity_emails(user_id,email,verified_at) VALUES('2','second@xn--e1afmkfd.xn--p1ai',1)"));
  auto r = service->Login("  SECOND@ПРИМЕР.РФ ", kB.password);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->user.id, "2");
}

TEST_F(IdentityTest, LoginRefusalsAreAllInvalidCredentials) {
  struct Case {
    const char* login;
    const char* password;
  } cases[] = {
      {"first", "pass-second"},
      {"nobody", "pass-first"},
      {"first@example.com", "pass-first"},  // no such verified address
  };
  for (const auto& c : cases) {
    auto r = service->Login(c.login, c.password);
    ASSERT_FALSE(r) << c.login;
    EXPECT_TRUE(r.error().is(ErrInvalidCredentials)) << c.login << ": " << r.error().text();
  }
  // With the database closed the lookup itself fails, and that too must look like any other
  // refusal.
  db_->close();
  auto r = service->Login("first", kA.password);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrInvalidCredentials)) << r.error().text();
}

TEST_F(IdentityTest, LoginFailsWhenThePasswordChangesBeforeTheSessionIsStored) {
  // Login has already read the old hash, so the password check passes. The refusal has to come
  // from creating the session, which must notice that the stored hash changed; any value other
  // than the old one would do.
  spy->afterCredentials = [&] {
    ASSERT_TRUE(db_->exec("UPDATE users SET hash=? WHERE id='1'", std::string(64, '0')));
  };
  auto r = service->Login("first", kA.password);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrInvalidCredentials));
  EXPECT_EQ(db_->queryRow("SELECT count(*) FROM sessions")->i64(0), 0);
}

TEST_F(IdentityTest, UnknownUserCostsAboutAsMuchAsAWrongPassword) {
  using Clock = std::chrono::steady_clock;
  // The faster of two runs is kept, because a busy machine can only make a run slower.
  auto fastest = [&](const char* name, const char* password) {
    Clock::duration best = Clock::duration::max();
    for (int i = 0; i < 2; ++i) {
      auto start = Clock::now();
      EXPECT_FALSE(service->Login(name, password));
      best = std::min(best, Clock::now() - start);
    }
    return best;
  };
  auto wrong = fastest("first", "wrong");
  auto unknown = fastest("nobody", "wrong");
  // Checks a lower bound only: if a wrong password takes 100 ms, an unknown user must take at
  // least 50 ms. Skipping the hash for unknown users would fall far below that and let the
  // response time reveal which names exist.
  EXPECT_GE(unknown * 2, wrong) << "unknown " << unknown.count() << " vs wrong " << wrong.count();
}

// --- sessions -----------------------------------------------------------------------------

TEST_F(IdentityTest, AuthenticateRefusesMalformedTokensWithoutAQuery) {
  spy->calls = 0;
  // Lengths 47 and 49 enclose the one valid length, 48, and the empty string covers a missing
  // token.
  for (const std::string& token : {std::string(), std::string(47, 'a'), std::string(49, 'a')}) {
    auto r = service->Authenticate(token);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrUnauthorized)) << token.size();
  }
  EXPECT_EQ(spy->calls, 0);
  // A well-formed but unknown token gets the same error after exactly one repository call, which
  // also shows that the zero above was not a broken counter.
  EXPECT_TRUE(service->Authenticate(std::string(48, 'a')).error().is(ErrUnauthorized));
  EXPECT_EQ(spy->calls, 1);
}

TEST_F(IdentityTest, SessionEndsAtItsExpiryNotBefore) {
  const std::string token = session("first");
  // One second before the expiry the session must still count; the further second below makes the
  // clock equal to the expiry, where it no longer does. The bound is strict: valid only while
  // expires > now.
  clock->advance(2'592'000s - 1s);
  ASSERT_EQ(service->Authenticate(token).value_or(""), "1");
  EXPECT_EQ(service->ActiveSessions("1").value(), std::set<std::string>{TokenHash(token)});

  clock->advance(1s);
  EXPECT_TRUE(service->Authenticate(token).error().is(ErrUnauthorized));
  EXPECT_TRUE(service->ClaimSession("1", TokenHash(token)).error().is(ErrUnauthorized));
  EXPECT_TRUE(service->ActiveSessions("1").value().empty());
}

TEST_F(IdentityTest, ClaimSessionBelongsToItsOwnerOnly) {
  const std::string hash = TokenHash(session("first"));
  EXPECT_TRUE(service->ClaimSession("1", hash));
  EXPECT_TRUE(service->ClaimSession("2", hash).error().is(ErrUnauthorized));
  // A hash that was never stored gets the same error as another user's session, so the caller
  // cannot tell the two apart.
  EXPECT_TRUE(service->ClaimSession("1", TokenHash("other")).error().is(ErrUnauthorized));
}

TEST_F(IdentityTest, LogoutEndsOnlyThatSession) {
  const std::string one = session("first");
  const std::string two = session("first");
  ASSERT_NE(one, two);
  ASSERT_TRUE(service->Logout(one));
  EXPECT_FALSE(signedIn(one));
  EXPECT_TRUE(signedIn(two));
  EXPECT_TRUE(service->Logout(one)) << "a missing session is no error";
}

TEST_F(IdentityTest, HotLookupsUseIndexes) {
  // The plans are taken for the SQL written here, not captured from the repository, so only these
  // texts are covered.
  for (const char* q : {
           "EXPLAIN QUERY PLAN SELECT user_id FROM sessions WHERE hash=?1 AND expires>0",
           "EXPLAIN QUERY PLAN SELECT id,name,username,avatar,salt,hash FROM users WHERE username=?1 OR "
           "id=(SELECT user_id FROM identity_emails WHERE email=?1) ORDER BY username=?1 DESC LIMIT 1",
       }) {
    auto rows = db_->query(q, "x");
    ASSERT_TRUE(rows) << rows.error().text();
    for (const auto& r : *rows) {
      // Column 3 of SQLite's plan output is the description. "SCAN" there means walking a whole
      // table or index, "SEARCH" a lookup by key; a sort step for ORDER BY is allowed.
      const std::string detail = r.text(3);
      EXPECT_EQ(detail.find("SCAN"), std::string::npos) << q << ": " << detail;
    }
  }
}

// --- profile and availability -------------------------------------------------------------

TEST_F(IdentityTest, SetAvailabilityAcceptsTheThreeStatusesOnly) {
  for (const char* s : {"online", "dnd", "invisible"}) {
    ASSERT_TRUE(service->SetAvailability("1", s)) << s;
    EXPECT_EQ(userRow("1").text(5), s);
  }
  // Matching is exact: neither the capital in "Online" nor the trailing space in "dnd " is
  // normalised, unlike a login name.
  for (const char* s : {"away", "", "Online", "dnd "}) {
    auto r = service->SetAvailability("1", s);
    ASSERT_FALSE(r) << s;
    EXPECT_TRUE(r.error().is(ErrUnknownStatus));
    EXPECT_EQ(r.error().message, "Неизвестный статус");
  }
  // Still the last accepted status, so none of the refused values was written.
  EXPECT_EQ(userRow("1").text(5), "invisible");
  // A missing user is an error here, whereas Rename accepts one silently.
  EXPECT_TRUE(service->SetAvailability("9", "dnd").error().is(ErrUnauthorized));
}

TEST_F(IdentityTest, AvailabilityLeavesOutUnknownStoredValues) {
  ASSERT_TRUE(service->SetAvailability("1", "dnd"));
  // Written with SQL because the service would refuse this value. User "2" must then be absent
  // from the map, neither failing the call nor being reported under a default.
  ASSERT_TRUE(db_->exec("UPDATE users SET availability='away' WHERE id='2'"));
  auto all = service->Availability();
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::map<std::string, std::string>{{"1", "dnd"}}));
}

TEST_F(IdentityTest, RenameAndAvatarOwner) {
  ASSERT_TRUE(service->Rename("1", "  Новое имя \n"));
  EXPECT_EQ(sql->User("1")->name, "Новое имя");
  EXPECT_TRUE(service->Rename("9", "x")) << "a missing user is no error";

  ASSERT_TRUE(db_->exec("UPDATE users SET avatar='preset:fox' WHERE id='2'"));
  EXPECT_EQ(service->AvatarOwner("preset:fox").value_or(""), "2");
  EXPECT_TRUE(service->AvatarOwner("preset:none").error().is(sqlite::kNoRows));
}

}  // namespace
}  // namespace nolt::identity
