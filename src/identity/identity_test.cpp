/*
 * Checks the identity helpers against fixed values: known hashes, exact JSON, the error texts and
 * the edges of the user name rule. It needs no database, since it calls only free functions and
 * plain records. The only varying input is the random source behind newID, which is tested by
 * shape and uniqueness.
 */
#include "identity/identity.h"

#include <gtest/gtest.h>

#include <set>

#include "base/json.h"

namespace nolt::identity {
namespace {

namespace json = base::json;

// True only for exactly n characters, none of them outside the lowercase hex set, so upper case
// digits fail too.
bool lowerHex(const std::string& s, std::size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(Hashing, PasswordHashMatchesAnIndependentPbkdf2) {
  // Python's hashlib.pbkdf2_hmac("sha256", password, salt, 210000, 32), the salt taken as text.
  const std::string salt = "0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string hash = "d9f16a266ac4547c6eb36d50c8acbd67ad1880d4c1194492d5b76a598036d6f3";
  EXPECT_TRUE(passwordMatches("пароль", salt, hash));
  // Differs only in the case of the first letter: passwords are not folded before hashing.
  EXPECT_FALSE(passwordMatches("Пароль", salt, hash));
  EXPECT_FALSE(passwordMatches("пароль", salt, hash.substr(0, 63)));  // a prefix never matches
  EXPECT_EQ(TokenHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Hashing, NewIDsAreFreshLowercaseHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto id = newID();
    ASSERT_TRUE(id);
    EXPECT_TRUE(lowerHex(*id, 48)) << *id;
    seen.insert(*id);
  }
  // The set drops duplicates, so 20 entries mean no id was repeated.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(Records, JsonMembersAreTheDocumentedNames) {
  User u{"1", "Вы", "first", "preset:cat"};
  EXPECT_EQ(json::encodeRecord(u), R"({"id":"1","name":"Вы","username":"first","avatar":"preset:cat"})");

  auto a = json::decode<Account>(R"({"username":"first","name":"Вы","password":"secret"})", json::Unknown::refuse);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->username, "first");
  EXPECT_EQ(a->name, "Вы");
  EXPECT_EQ(a->password, "secret");
  // Account has no salt member, so with Unknown::refuse the extra key makes decoding fail.
  EXPECT_FALSE(json::decode<Account>(R"({"username":"x","salt":"y"})", json::Unknown::refuse));
}

TEST(Errors, AreComparedByIdentityAndCarryTheirTexts) {
  struct Case {
    const Error& err;
    const char* text;
  } cases[] = {
      {ErrInvalidEmail, "Укажите корректный адрес электронной почты"},
      {ErrInvalidSignup, "Укажите имя и пароль от 8 символов"},
      {ErrEmailUnavailable, "Отправка писем временно недоступна. Попробуйте позже"},
      {ErrTooManyAttempts, "Слишком много попыток. Попробуйте позже"},
      {ErrInvalidCode, "Код недействителен или истёк. Запросите новый код"},
      {ErrInvalidCredentials, "неверный логин или пароль"},
      {ErrPasswordTooShort, "Пароль должен содержать не меньше 8 символов"},
      {ErrSamePassword, "Новый пароль должен отличаться от текущего"},
      {ErrUnauthorized, "unauthorized"},
      {ErrUnknownStatus, "Неизвестный статус"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.message, c.text);
    // Adding a cause must keep the identity, or callers could no longer match an error that
    // carries details.
    EXPECT_TRUE(c.err.withCause("detail").is(c.err)) << c.text;
    for (const auto& other : cases) {
      // The cases hold references to the global errors, so comparing addresses skips just the
      // error itself.
      if (&other.err != &c.err) {
        EXPECT_FALSE(c.err.is(other.err)) << c.text << " vs " << other.text;
      }
    }
  }
  // The same text without the code is a different error: is() does not go by the message.
  EXPECT_FALSE(Error::plain("неверный логин или пароль").is(ErrInvalidCredentials));
}

TEST(Usernames, FollowThePattern) {
  // The last name has 32 characters, the longest allowed.
  for (const char* ok : {"abc", "first", "a.b_c-9", "abcdefghijklmnopqrstuvwxyz012345"}) EXPECT_TRUE(validUsername(ok)) << ok;
  // "ab" is one short and the third name, at 33, one too long. "имя" is 6 bytes in UTF-8, so it
  // passes the length check and fails on its characters.
  for (const char* bad : {"ab", "First", "abcdefghijklmnopqrstuvwxyz0123456", "a b", "имя", "a@b.c", ""})
    EXPECT_FALSE(validUsername(bad)) << bad;
}

}  // namespace
}  // namespace nolt::identity
