#pragma once
// Putting the handler on a listener, and taking it down gracefully when the caller's stop token
// fires.
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/http/server.h"

namespace nolt::server {

// The routes' own body rules (Server::bodyRules); without them every body has the JSON cap.
using BodyRules = std::function<std::optional<base::http::BodyRule>(const base::http::Request&)>;

class Serving {
 public:
  ~Serving();
  std::string address() const { return http_->address(); }
  base::http::HttpServer& http() { return *http_; }
  // Waits until the graceful shutdown that the stop token started has returned.
  void wait();
  // Whether serving broke after the listener opened (already logged).
  bool failed() const { return failed_->load(); }

 private:
  friend base::Result<std::unique_ptr<Serving>> ServeTLS(std::stop_token, const std::string&, base::http::Handler,
                                                         const std::string&, const std::string&, int64_t, BodyRules);
  Serving() = default;
  std::unique_ptr<base::http::HttpServer> http_;
  std::shared_ptr<std::atomic<bool>> failed_ = std::make_shared<std::atomic<bool>>(false);
  std::jthread watcher_;
};

inline constexpr auto kShutdownLimit = std::chrono::seconds(5);

// Opens the listener (TLS when both files are named) and returns once it is open. At most
// `maxConnections` connections are served at once (0: the engine's default).
base::Result<std::unique_ptr<Serving>> ServeTLS(std::stop_token ctx, const std::string& listen,
                                                base::http::Handler handler, const std::string& certFile,
                                                const std::string& keyFile, int64_t maxConnections = 0,
                                                BodyRules bodyRules = {});

}  // namespace nolt::server
