#pragma once
// Accounts, password hashing and the errors of the identity package.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace nolt::identity {

using base::Error;
using base::Result;

// The public account record, also embedded in contacts, group and call members.
struct User {
  std::string id, name, username, avatar;

  bool operator==(const User&) const = default;
  static constexpr auto jsonMembers() {
    namespace json = base::json;
    return std::tuple{json::member("id", &User::id), json::member("name", &User::name),
                      json::member("username", &User::username), json::member("avatar", &User::avatar)};
  }
};

// A user with its password salt and hash; never sent to clients.
struct Credentials {
  User user;
  std::string salt, hash;
};

// A signed-in user's request to replace the password.
struct PasswordChange {
  std::string userID, sessionHash, currentPassword, password, ip;
};

// What a password change or reset did: the user's verified address (empty when none) and the
// hash of every session it ended.
struct CredentialChangeResult {
  std::string userID, email;
  std::vector<std::string> revokedSessions;
};

// A configured account of the server's configuration file.
struct Account {
  std::string username, name, password;

  static constexpr auto jsonMembers() {
    namespace json = base::json;
    return std::tuple{json::member("username", &Account::username), json::member("name", &Account::name),
                      json::member("password", &Account::password)};
  }
};

inline constexpr int kPasswordIterations = 210'000;
inline constexpr int64_t kSessionSeconds = 2'592'000;  // 30 days
inline constexpr std::size_t kTokenLength = 48;

// Errors, compared with Error::is.
inline const Error ErrInvalidEmail{"identity.invalid_email", "Укажите корректный адрес электронной почты"};
inline const Error ErrInvalidSignup{"identity.invalid_signup", "Укажите имя и пароль от 8 символов"};
inline const Error ErrEmailUnavailable{"identity.email_unavailable",
                                       "Отправка писем временно недоступна. Попробуйте позже"};
inline const Error ErrTooManyAttempts{"identity.too_many_attempts", "Слишком много попыток. Попробуйте позже"};
inline const Error ErrInvalidCode{"identity.invalid_code", "Код недействителен или истёк. Запросите новый код"};
inline const Error ErrInvalidCredentials{"identity.invalid_credentials", "неверный логин или пароль"};
inline const Error ErrPasswordTooShort{"identity.password_too_short", "Пароль должен содержать не меньше 8 символов"};
inline const Error ErrSamePassword{"identity.same_password", "Новый пароль должен отличаться от текущего"};
inline const Error ErrUnauthorized{"identity.unauthorized", "unauthorized"};
inline const Error ErrUnknownStatus{"identity.unknown_status", "Неизвестный статус"};

// PBKDF2-HMAC-SHA-256 of the password with the salt text's own bytes: 64 lowercase hex digits.
// Costs about 100 ms: never call it with the database held.
std::string PasswordHash(std::string_view password, std::string_view salt);

// SHA-256 of the text as 64 lowercase hex digits (session tokens are stored only this way).
std::string TokenHash(std::string_view text);

// 24 secure random bytes as 48 lowercase hex digits, or the random source's error.
Result<std::string> newID();

// Recomputes the hash with the stored salt and compares in constant time.
bool passwordMatches(std::string_view password, std::string_view salt, std::string_view hash);

// "^[a-z0-9_.-]{3,32}$"
bool validUsername(std::string_view name);

// "online", "dnd" or "invisible".
bool validStatus(std::string_view status);

}  // namespace nolt::identity
