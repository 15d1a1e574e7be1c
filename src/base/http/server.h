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
  // A body whose next bytes take longer than `bodyStallTimeout`, or that is not whole
  // `bodyTimeout` after its header, ends the request and the connection.
  std::chrono::milliseconds bodyStallTimeout = std::chrono::seconds(30);
  std::chrono::milliseconds bodyTimeout = std::chrono::seconds(60);
  // An answer the client takes nothing of for this long ends the connection.
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(30);
  // Larger request bodies are answered 413 by the engine: a declared length before the body is
  // read, a chunked body as soon as it passes the cap.
  uint64_t maxBodyBytes = 1 << 20;
  std::size_t maxHeaderBytes = 1 << 20;
  // TLS when both are named: the key pair is loaded at listen and again at every handshake.
  std::string tlsCertFile;
  std::string tlsKeyFile;
  int ioThreads = 2;
  // Open connections at most (0: no bound). At the bound a new connection takes the place of
  // the one that has waited longest for its client (idle, or still sending its request); when
  // every connection is busy on the server's side, the new one is closed at once.
  std::size_t maxConnections = 10'000;
  std::size_t maxWorkers = 512;
  // Requests that may wait for a busy pool of the server's own (0: no bound); past it they are
  // answered 503.
  std::size_t maxQueuedRequests = 4096;
  // The rule of a request's route, asked once its header is in; nullopt keeps maxBodyBytes and
  // the engine's own 413.
  std::function<std::optional<BodyRule>(const Request& head)> bodyRules;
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
