#pragma once
// A unit of work's lifetime: it ends when its stop source is asked to stop (the client went
// away, the server is stopping, a loop was cancelled) or when its deadline passes.
#include <chrono>
#include <optional>
#include <stop_token>

namespace nolt::base {

class Context {
 public:
  Context() = default;
  explicit Context(std::stop_token token) : token_(std::move(token)) {}
  Context(std::stop_token token, std::chrono::steady_clock::time_point deadline)
      : token_(std::move(token)), deadline_(deadline) {}

  // A context that never ends (for work that must not be cancelled by a caller going away).
  static Context background() { return Context(); }

  bool done() const {
    if (token_.stop_requested()) return true;
    return deadline_ && std::chrono::steady_clock::now() >= *deadline_;
  }
  const std::stop_token& token() const { return token_; }
  std::optional<std::chrono::steady_clock::time_point> deadline() const { return deadline_; }

 private:
  std::stop_token token_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace nolt::base
