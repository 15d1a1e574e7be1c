#pragma once
// The HTTP/1.1 engine: a listener served by a few I/O threads running one coroutine per
// connection; each request runs on a blocking worker pool while its connection waits.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/http.h"

namespace nolt::base::http {

class WorkerPool;

struct ServerOptions {
  // From accepting (or the first byte of a later request) to the end of the request header; the
  // TLS handshake counts in it.
  std::chrono::milliseconds readHeaderTimeout = std::chrono::seconds(10);
  // How long a kept-alive connection may wait for its next request.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(90);
  // Larger request bodies are answered 413 by the engine.
  uint64_t maxBodyBytes = 64ull << 20;
  std::size_t maxHeaderBytes = 1 << 20;
  // TLS when both are named: the key pair is loaded at listen and again at every handshake.
  std::string tlsCertFile;
  std::string tlsKeyFile;
  int ioThreads = 2;
  std::size_t maxWorkers = 512;
  // Handlers run here when given (shared with other work), else on a pool of the server's own.
  std::shared_ptr<WorkerPool> workers;
};

class HttpServer {
 public:
  HttpServer(Handler handler, ServerOptions options = {});
  // Hard stop: ends every request's Context, stops the I/O threads, waits for running handlers.
  // Connections taken over by an upgrade live on this server's I/O threads, so they must be
  // closed before it is destroyed.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listener on "host:port" (port 0 picks a free one; an empty host listens on every
  // address) and starts serving. With TLS, a key pair that cannot be loaded is an error and no
  // listener stays open.
  Result<void> listen(std::string_view address);
  // The bound "ip:port" ("[ip6]:port"), once listening.
  std::string address() const;
  uint16_t port() const;
  bool tls() const;

  // Graceful stop: no new connections, idle ones closed, connections close after their current
  // answer. Waits up to `limit` for running requests; then ends their Contexts and returns
  // false if some are still running (they finish on their own). Upgraded connections are not
  // waited for.
  bool shutdown(std::chrono::milliseconds limit);

  // Called (once, from an I/O thread) when serving fails after listen, e.g. accepting breaks
  // for good. The failure is logged as well. Set it before listen.
  void onFatal(std::function<void(const Error&)> callback);

  // Requests being read, handled or answered right now.
  std::size_t activeRequests() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace nolt::base::http
