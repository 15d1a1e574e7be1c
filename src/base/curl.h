#pragma once
// Outgoing requests over libcurl: one transfer at a time per handle, bounded in time, cancelled
// at once when the caller's context ends, never following a redirect.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

typedef void CURL;

namespace nolt::base::curl {

// Failures of a transfer; `cause` holds libcurl's own text.
inline const Error ErrCancelled{"curl.cancelled", "запрос отменён"};
inline const Error ErrTransfer{"curl.transfer", "запрос не удался"};

// An easy handle with its own transfer loop. Reusing one keeps its connections alive.
class Handle {
 public:
  Handle();
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  CURL* easy() const { return easy_; }

  // Runs the transfer configured on easy() until it ends, `timeout` passes (measured from now,
  // and never past the context's deadline) or the context ends. The context's stop request
  // wakes the loop, so a cancelled transfer returns without waiting for the network.
  // Returns the libcurl result code, or ErrCancelled.
  Result<int> perform(const Context& ctx, std::chrono::milliseconds timeout);

 private:
  static int openSocket(void* self, int purpose, void* address);
  static int closeSocket(void* self, int fd);

  CURL* easy_;
  void* multi_;
  // The handle's open sockets, so that a cancelled transfer can cut its connection at once
  // (libcurl would otherwise say goodbye to the server first, as long as its time-out allows).
  std::vector<int> sockets_;
};

// libcurl's text for a result code.
std::string codeText(int code);

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct Response {
  long status = 0;
  std::string body;
  bool truncated = false;  // the answer went past the client's body cap and was cut there
};

struct ClientOptions {
  std::chrono::milliseconds timeout{25'000};  // the whole exchange
  std::chrono::milliseconds connectTimeout{10'000};
  std::size_t maxBody = 1 << 20;  // answer bytes kept
  std::string caFile;             // PEM roots replacing the system's; empty: the system's
  // libcurl connect-to entries ("HOST:PORT:CONNECT-HOST:CONNECT-PORT"): where a name is reached
  // without changing the name the request and the certificate check use.
  std::vector<std::string> connectTo;
};

// An HTTPS client safe for concurrent use: each request takes an idle handle of its own, and
// handles go back to the pool for their kept-alive connections.
class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();

  // Any status is an answer, redirects included (they are never followed). Transport failures,
  // time-outs and cancellation are errors.
  Result<Response> send(const Context& ctx, const Request& request) const;

  const ClientOptions& options() const { return options_; }

 private:
  std::unique_ptr<Handle> take() const;
  void give(std::unique_ptr<Handle> handle) const;

  ClientOptions options_;
  mutable std::mutex mu_;
  mutable std::vector<std::unique_ptr<Handle>> idle_;
};

// TLS settings every outgoing client shares: peer and host verified, TLS 1.2 at least, and the
// configured roots when there are any.
void setTLS(CURL* easy, const std::string& caFile);

}  // namespace nolt::base::curl
