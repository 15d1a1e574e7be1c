#include "server/serve.h"

#include <condition_variable>
#include <mutex>

#include "server/respond.h"

namespace nolt::server {

base::Result<std::unique_ptr<Serving>> ServeTLS(std::stop_token ctx, const std::string& listen,
                                                base::http::Handler handler, const std::string& certFile,
                                                const std::string& keyFile, int64_t maxConnections,
                                                BodyRules bodyRules) {
  base::http::ServerOptions options;
  options.readHeaderTimeout = std::chrono::seconds(10);
  options.idleTimeout = std::chrono::seconds(90);
  // Bodies are JSON unless their route declares a rule of its own (uploads): the margin lets one
  // just past the decoder's cap get its JSON 400, and anything larger is refused before it is read.
  options.maxBodyBytes = 2 * kMaxJSONBody;
  options.bodyRules = std::move(bodyRules);
  // Bearer tokens and a few cookies fit many times over; at the connection bound a megabyte each
  // would be gigabytes.
  options.maxHeaderBytes = 64 * 1024;
  if (maxConnections > 0) options.maxConnections = std::size_t(maxConnections);
  if (!certFile.empty() && !keyFile.empty()) {
    options.tlsCertFile = certFile;
    options.tlsKeyFile = keyFile;
  }
  std::unique_ptr<Serving> s(new Serving());
  s->http_ = std::make_unique<base::http::HttpServer>(std::move(handler), options);
  s->http_->onFatal([failed = s->failed_](const base::Error&) { failed->store(true); });
  NOLT_RETURN_IF_ERROR(s->http_->listen(listen));
  s->watcher_ = std::jthread([http = s->http_.get(), ctx](std::stop_token self) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    std::stop_callback onCaller(ctx, [&] { cv.notify_all(); });
    cv.wait(lock, self, [&] { return ctx.stop_requested(); });
    http->shutdown(kShutdownLimit);
  });
  return s;
}

void Serving::wait() {
  if (watcher_.joinable()) watcher_.join();
}

Serving::~Serving() {
  if (watcher_.joinable()) {
    watcher_.request_stop();
    watcher_.join();
  }
}

}  // namespace nolt::server
