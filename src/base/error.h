#pragma once
// Domain errors: a stable code compared by identity, the text (the Russian sentence when it is
// meant for users) and an optional cause kept for logs.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace nolt::base {

struct Error {
  std::string code;     // identity of the error; empty for plain failures
  std::string message;  // shown to users when the error is meant for them
  std::string cause;    // detail for logs, never shown

  Error() = default;
  Error(std::string c, std::string m, std::string why = {})
      : code(std::move(c)), message(std::move(m)), cause(std::move(why)) {}

  // A plain failure with no identity of its own.
  static Error plain(std::string message) { return Error({}, std::move(message)); }

  bool is(const Error& other) const { return !code.empty() && code == other.code; }
  bool is(std::string_view c) const { return !code.empty() && code == c; }

  Error withCause(std::string why) const {
    Error e = *this;
    e.cause = std::move(why);
    return e;
  }

  // The message followed by the cause, for logs and for wrapping.
  std::string text() const { return cause.empty() ? message : message + ": " + cause; }
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> failText(std::string message) {
  return std::unexpected<Error>(Error::plain(std::move(message)));
}

}  // namespace nolt::base

// Propagation for functions that return a Result:
//   NOLT_RETURN_IF_ERROR(db->exec(...));            // returns the error, drops the value
//   NOLT_ASSIGN_OR_RETURN(auto row, db->queryRow(...));  // row is the value
#define NOLT_RETURN_IF_ERROR(expr)                                                                             \
  do {                                                                                                         \
    if (auto nolt_result_ = (expr); !nolt_result_) return ::nolt::base::fail(std::move(nolt_result_).error()); \
  } while (0)

#define NOLT_ASSIGN_OR_RETURN(lhs, expr) NOLT_ASSIGN_OR_RETURN_(NOLT_CONCAT_(nolt_result_, __LINE__), lhs, expr)
#define NOLT_ASSIGN_OR_RETURN_(tmp, lhs, expr)                 \
  auto tmp = (expr);                                           \
  if (!tmp) return ::nolt::base::fail(std::move(tmp).error()); \
  lhs = std::move(*tmp)
#define NOLT_CONCAT_(a, b) NOLT_CONCAT_INNER_(a, b)
#define NOLT_CONCAT_INNER_(a, b) a##b
