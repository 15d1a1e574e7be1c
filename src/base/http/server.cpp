#include "base/http/server.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include "base/http/asio_beast.h"
#include "base/http/framing.h"
#include "base/http/pool.h"
#include "base/http/stream.h"
#include "base/http/upgrade.h"
#include "base/log.h"

namespace nolt::base::http {

using asio::use_awaitable;

namespace {

constexpr std::size_t kReadChunk = 256 * 1024;
constexpr std::size_t kWatchLimit = 64 * 1024;  // bytes read ahead while a handler runs
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::string_view kOverloaded = "Сервер перегружен, попробуйте позже";

int64_t steadyNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

std::string formatEndpoint(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  std::string port = std::to_string(ep.port());
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + port;
  return addr.to_string() + ":" + port;
}

// --- TLS ---

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct ChainFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

struct KeyPair {
  std::unique_ptr<X509, X509Free> leaf;
  std::unique_ptr<STACK_OF(X509), ChainFree> chain;
  std::unique_ptr<EVP_PKEY, PkeyFree> key;
};

std::string sslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out;
}

Result<KeyPair> readKeyPair(const std::string& certFile, const std::string& keyFile) {
  ERR_clear_error();
  KeyPair kp;
  std::unique_ptr<BIO, BioFree> cb(BIO_new_file(certFile.c_str(), "r"));
  if (!cb) return fail(Error("", "cannot read the certificate file", certFile + ": " + sslErrors()));
  kp.leaf.reset(PEM_read_bio_X509_AUX(cb.get(), nullptr, nullptr, nullptr));
  if (!kp.leaf) return fail(Error("", "no certificate in the certificate file", certFile + ": " + sslErrors()));
  kp.chain.reset(sk_X509_new_null());
  while (X509* c = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr)) sk_X509_push(kp.chain.get(), c);
  ERR_clear_error();  // the end of the file ends the loop above with an error
  std::unique_ptr<BIO, BioFree> kb(BIO_new_file(keyFile.c_str(), "r"));
  if (!kb) return fail(Error("", "cannot read the key file", keyFile + ": " + sslErrors()));
  kp.key.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!kp.key) return fail(Error("", "no private key in the key file", keyFile + ": " + sslErrors()));
  if (X509_check_private_key(kp.leaf.get(), kp.key.get()) != 1)
    return fail(Error("", "the private key does not match the certificate", sslErrors()));
  return kp;
}

struct TlsState {
  ssl::context ctx{ssl::context::tls_server};
  std::string certFile, keyFile;
};

// Every handshake loads the pair again, so a renewed certificate is used without a restart; a
// pair that cannot be loaded fails only this handshake.
int certCallback(SSL* s, void* arg) {
  auto* st = static_cast<TlsState*>(arg);
  auto kp = readKeyPair(st->certFile, st->keyFile);
  if (!kp) {
    logf("http: TLS handshake without a key pair: {}", kp.error().text());
    return 0;
  }
  if (SSL_use_cert_and_key(s, kp->leaf.get(), kp->key.get(), kp->chain.get(), 1) != 1) {
    logf("http: TLS handshake cannot use the key pair: {}", sslErrors());
    return 0;
  }
  return 1;
}

int alpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  static const unsigned char kOurs[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, kOurs, sizeof kOurs, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

Result<std::shared_ptr<TlsState>> makeTls(const std::string& certFile, const std::string& keyFile) {
  auto st = std::make_shared<TlsState>();
  st->certFile = certFile;
  st->keyFile = keyFile;
  NOLT_ASSIGN_OR_RETURN(auto kp, readKeyPair(certFile, keyFile));
  SSL_CTX* c = st->ctx.native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  SSL_CTX_set_options(c, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  if (SSL_CTX_use_cert_and_key(c, kp.leaf.get(), kp.key.get(), kp.chain.get(), 1) != 1)
    return fail(Error("", "cannot use the key pair", sslErrors()));
  SSL_CTX_set_cert_cb(c, certCallback, st.get());
  SSL_CTX_set_alpn_select_cb(c, alpnSelect, nullptr);
  return st;
}

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool bodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

}  // namespace

// --- the server's shared state ---

struct ConnBase {
  virtual ~ConnBase() = default;
  virtual void closeIfIdle() = 0;  // on the connection's strand
  virtual void evict() = 0;        // on the connection's strand
  asio::any_io_executor ex;
  bool idle = true;      // waiting for the first byte of a request (or for its handshake)
  bool watching = false; // reading for a disconnect while the handler runs
  // Since when the connection waits for its client (steady clock; 0 while the server works for
  // it): the longest waiting makes room for a new connection at the bound.
  std::atomic<int64_t> waitingSince{0};
  bool evicting = false;  // under Impl::mu
};

struct HttpServer::Impl {
  Handler handler;
  ServerOptions opt;
  std::shared_ptr<WorkerPool> pool;
  std::unique_ptr<asio::io_context> ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<tcp::acceptor> acceptor;
  std::shared_ptr<TlsState> tls;
  std::vector<std::thread> threads;
  std::string bound;
  uint16_t port = 0;

  std::atomic<bool> shuttingDown{false};
  std::stop_source hardStop;

  mutable std::mutex mu;
  std::condition_variable cv;
  std::size_t active = 0;   // requests being read, handled or answered
  std::size_t offloaded = 0; // tasks on the pool that will post back to the I/O threads
  std::unordered_map<ConnBase*, std::weak_ptr<ConnBase>> conns;
  std::size_t evicting = 0;  // connections in `conns` that are being closed to make room
  std::function<void(const Error&)> fatal;
  std::once_flag fatalOnce;

  void reportFatal(const Error& e) {
    std::call_once(fatalOnce, [&] {
      logf("http: serving on {} failed: {}", bound, e.text());
      if (fatal) fatal(e);
    });
  }

  // Registers a new connection unless the bound is reached and no connection can make room.
  bool admit(const std::shared_ptr<ConnBase>& c) {
    std::lock_guard lk(mu);
    if (opt.maxConnections && conns.size() - evicting >= opt.maxConnections) {
      ConnBase* victim = nullptr;
      int64_t oldest = 0;
      for (auto& [key, weak] : conns) {
        int64_t since = key->waitingSince.load();
        if (since && !key->evicting && (!victim || since < oldest)) {
          victim = key;
          oldest = since;
        }
      }
      auto v = victim ? conns[victim].lock() : nullptr;
      if (!v) return false;
      v->evicting = true;
      ++evicting;
      asio::post(v->ex, [v] { v->evict(); });
    }
    conns[c.get()] = c;
    return true;
  }
  void unregister(ConnBase* c) {
    std::lock_guard lk(mu);
    conns.erase(c);
    if (c->evicting) {
      c->evicting = false;
      --evicting;
    }
  }

  // Runs `work` on the pool, then `then` on `ex`. The destructor waits for every such task
  // before the I/O context goes, so `then` always has a live context to be posted to. False
  // when the pool's queue is full: `work` is dropped and `then` runs all the same.
  bool offload(asio::any_io_executor ex, std::move_only_function<void()> work, std::move_only_function<void()> then) {
    {
      std::lock_guard lk(mu);
      ++offloaded;
    }
    // Shared, so that a task the pool refuses still leaves `then` to be posted here.
    auto back = std::make_shared<std::move_only_function<void()>>(std::move(then));
    asio::any_io_executor home = ex;
    auto task = [srv = this, ex = std::move(ex), work = std::move(work), back]() mutable {
      try {
        work();
      } catch (...) {
        // `then` must run whatever happened, or the waiting connection would hang.
        logf("http: a task on the worker pool failed");
      }
      work = nullptr;
      asio::post(ex, std::move(*back));
      back.reset();
      ex = asio::any_io_executor();  // a strand reference must not outlive the context
      // Nothing of the task may be touched after this: the server may be gone.
      std::lock_guard lk(srv->mu);
      --srv->offloaded;
      srv->cv.notify_all();
    };
    auto posted = pool->post(std::move(task));
    if (posted == WorkerPool::Posted::queued) return true;
    // A stopping pool means the server is going and nothing waits for `then`.
    if (posted == WorkerPool::Posted::full) asio::post(home, std::move(*back));
    std::lock_guard lk(mu);
    --offloaded;
    cv.notify_all();
    return false;
  }

  // An operation to co_await: `f` runs on the pool and the caller resumes on its own executor.
  // A plain function, not a coroutine: g++ 12 can destroy a lambda argument of a coroutine twice.
  template <class F>
  auto onPool(F f) {
    return asio::async_initiate<decltype(use_awaitable), void()>(
        [this](auto handler, F fn) {
          asio::any_io_executor ex = asio::get_associated_executor(handler);
          offload(ex, std::move_only_function<void()>(std::move(fn)),
                  std::move_only_function<void()>([h = std::move(handler)]() mutable { std::move(h)(); }));
        },
        use_awaitable, std::move(f));
  }
};

namespace {

using Impl = HttpServer::Impl;

// Counts a request as running for the graceful shutdown.
class ActiveMark {
 public:
  explicit ActiveMark(Impl& s) : s_(s) {
    std::lock_guard lk(s_.mu);
    ++s_.active;
  }
  ~ActiveMark() { release(); }
  void release() {
    if (done_) return;
    done_ = true;
    std::lock_guard lk(s_.mu);
    --s_.active;
    s_.cv.notify_all();
  }

 private:
  Impl& s_;
  bool done_ = false;
};

struct Conn final : ConnBase {
  std::shared_ptr<Impl> srv;
  std::optional<AnyStream> stream;
  beast::flat_buffer buffer;
  std::string remote;
  std::shared_ptr<TlsState> tls;

  TcpStream& lowest() { return stream->lowest(); }
  void closeIfIdle() override {
    if (idle && stream) lowest().close();
  }
  // Closing ends the read the coroutine waits in; a connection that meanwhile went to work for
  // its request stays.
  void evict() override {
    {
      std::lock_guard lk(srv->mu);
      if (!evicting) return;  // already gone
      if (!waitingSince.load() || !stream) {
        evicting = false;
        --srv->evicting;
        return;
      }
    }
    lowest().close();
  }
};

struct Exchange {
  explicit Exchange(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  ~Exchange() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  bhttp::request<bhttp::string_body> message;
  Request req;
  Response res;
  std::stop_source stop;
  asio::steady_timer timer;
  bool done = false;  // the handler returned (set on the strand)
  std::vector<int> fds;  // one per FileSpan piece, opened on the pool
  std::string chunk;
  ssize_t got = 0;
  int readErrno = 0;
};

struct StopRequest {
  std::shared_ptr<Exchange> ex;
  void operator()() const noexcept { ex->stop.request_stop(); }
};

// The body of a streamed route between the connection, which pushes what arrives, and the
// handler, which pulls it. The connection reads only while the handler has asked and the pipe has
// room, so the handler's pace bounds what is held.
class BodyPipe final : public BodyStream {
 public:
  static constexpr std::size_t kCapacity = 256 * 1024;

  BodyPipe(std::stop_token stop, std::function<void()> wake) : stop_(std::move(stop)), wake_(std::move(wake)) {}

  Result<std::size_t> read(std::span<char> out) override {
    std::unique_lock lk(mu_);
    asked_ = true;
    // Every read may make room the connection waits for.
    lk.unlock();
    wake_();
    lk.lock();
    if (!cv_.wait(lk, stop_, [&] { return pending() > 0 || ended_; })) return fail(cutError());
    if (pending() > 0) {
      std::size_t n = std::min(out.size(), pending());
      std::memcpy(out.data(), buf_.data() + head_, n);
      head_ += n;
      if (head_ == buf_.size()) {
        buf_.clear();
        head_ = 0;
      }
      return n;
    }
    if (error_) return fail(*error_);
    return std::size_t(0);
  }

  // The connection's side.
  bool wants() {
    std::lock_guard lk(mu_);
    return asked_ && !ended_ && pending() < kCapacity;
  }
  bool asked() {
    std::lock_guard lk(mu_);
    return asked_;
  }
  void push(const char* data, std::size_t n) {
    {
      std::lock_guard lk(mu_);
      if (head_ > 0 && head_ >= buf_.size() / 2) {
        buf_.erase(0, head_);
        head_ = 0;
      }
      buf_.append(data, n);
    }
    cv_.notify_all();
  }
  void end(std::optional<Error> error) {
    {
      std::lock_guard lk(mu_);
      if (ended_) return;
      ended_ = true;
      error_ = std::move(error);
    }
    cv_.notify_all();
  }

  static Error cutError() { return Error(std::string(kErrBodyCut), "the request body was cut off"); }
  static Error tooLargeError() { return Error(std::string(kErrBodyTooLarge), "the request body is too large"); }

 private:
  std::size_t pending() const { return buf_.size() - head_; }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::stop_token stop_;
  std::function<void()> wake_;
  std::string buf_;
  std::size_t head_ = 0;
  bool asked_ = false, ended_ = false;
  std::optional<Error> error_;
};

// Opens the files the answer streams, so a missing one becomes a 500 before anything is sent.
void openFiles(Exchange& ex) {
  if (ex.req.method == "HEAD" || !bodyAllowed(ex.res.status)) return;
  for (const auto& piece : ex.res.pieces) {
    auto* span = std::get_if<FileSpan>(&piece);
    if (!span) {
      ex.fds.push_back(-1);
      continue;
    }
    int fd = ::open(span->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      logf("http: cannot open {} for {} {}: {}", span->path, ex.req.method, ex.req.path, std::strerror(errno));
      for (int f : ex.fds)
        if (f >= 0) ::close(f);
      ex.fds.clear();
      Response fresh;
      textError(fresh, 500, "500 Internal Server Error");
      ex.res = std::move(fresh);
      return;
    }
    ex.fds.push_back(fd);
  }
}

void runHandler(Impl& srv, Exchange& ex) {
  try {
    srv.handler(ex.req, ex.res);
  } catch (...) {
    std::string why = "unknown exception";
    try {
      throw;
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
    }
    logf("http: handler of {} {} failed: {}", ex.req.method, ex.req.path, why);
    Response fresh;
    textError(fresh, 500, "500 Internal Server Error");
    ex.res = std::move(fresh);
  }
  if (!ex.res.upgrade) openFiles(ex);
}

std::string headerBlock(const Request& req, const Response& res, bool keepAlive) {
  int status = res.status;
  std::string h = req.proto == "HTTP/1.0" ? "HTTP/1.0 " : "HTTP/1.1 ";
  h += std::to_string(status);
  h += ' ';
  h += statusText(status);
  h += "\r\n";
  bool hasDate = false;
  for (const auto& [name, value] : res.headers) {
    if (!validHeaderName(name) || equalFold(name, "Content-Length") || equalFold(name, "Transfer-Encoding") ||
        equalFold(name, "Connection"))
      continue;
    if (equalFold(name, "Date")) hasDate = true;
    h += name;
    h += ": ";
    for (char c : value) h.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
    h += "\r\n";
  }
  if (!hasDate) h += "Date: " + formatHTTPDate(std::chrono::system_clock::now()) + "\r\n";
  uint64_t size = res.bodySize();
  std::string_view declared = res.headers.get("Content-Length");
  if (declared.find_first_not_of("0123456789") != std::string_view::npos) declared = {};
  if (!bodyAllowed(status)) {
    if (status == 304 && !declared.empty()) h += "Content-Length: " + std::string(declared) + "\r\n";
  } else if (req.method == "HEAD" && size == 0) {
    // A HEAD answer keeps the length the handler declared for the body it did not send.
    if (!declared.empty()) h += "Content-Length: " + std::string(declared) + "\r\n";
  } else {
    h += "Content-Length: " + std::to_string(size) + "\r\n";
  }
  if (!keepAlive) h += "Connection: close\r\n";
  else if (req.proto == "HTTP/1.0") h += "Connection: keep-alive\r\n";
  h += "\r\n";
  return h;
}

// Writes all of `bufs`; a client that takes nothing for the write time-out is cut off, one that
// keeps reading may take as long as it needs.
awaitable<bool> sendAll(std::shared_ptr<Conn> c, asio::const_buffer first, asio::const_buffer second = {}) {
  beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(std::array<asio::const_buffer, 2>{first, second});
  while (beast::buffer_bytes(rest) > 0) {
    c->lowest().expires_after(c->srv->opt.writeTimeout);
    auto [ec, n] = co_await c->stream->async_write_some(rest, tuple_awaitable);
    if (ec) co_return false;
    rest.consume(n);
  }
  c->lowest().expires_never();
  co_return true;
}

awaitable<bool> writeResponse(std::shared_ptr<Conn> c, std::shared_ptr<Exchange> ex, bool keepAlive) {
  Response& res = ex->res;
  if (res.status < 100 || res.status > 999) res.status = 500;
  std::string head = headerBlock(ex->req, res, keepAlive);
  bool sendBody = bodyAllowed(res.status) && ex->req.method != "HEAD" && res.bodySize() > 0;
  c->lowest().expires_never();
  if (!sendBody) co_return co_await sendAll(c, asio::buffer(head));
  if (res.pieces.empty()) co_return co_await sendAll(c, asio::buffer(head), asio::buffer(res.body));
  if (!co_await sendAll(c, asio::buffer(head))) co_return false;
  for (std::size_t i = 0; i < res.pieces.size(); ++i) {
    const auto& piece = res.pieces[i];
    if (auto* s = std::get_if<std::string>(&piece)) {
      if (!co_await sendAll(c, asio::buffer(*s))) co_return false;
      continue;
    }
    if (auto* v = std::get_if<std::string_view>(&piece)) {
      if (!co_await sendAll(c, asio::buffer(v->data(), v->size()))) co_return false;
      continue;
    }
    const FileSpan& span = std::get<FileSpan>(piece);
    int fd = i < ex->fds.size() ? ex->fds[i] : -1;
    if (fd < 0) co_return false;
    uint64_t off = span.offset, left = span.length;
    ex->chunk.resize(std::min<uint64_t>(kReadChunk, std::max<uint64_t>(left, 1)));
    while (left > 0) {
      std::size_t want = std::min<uint64_t>(left, ex->chunk.size());
      // Disk reads may block, so they run on the pool.
      auto readChunk = [ex, fd, want, off] {
        ex->got = ::pread(fd, ex->chunk.data(), want, off_t(off));
        ex->readErrno = errno;
      };
      ex->got = -1;  // stays so when the pool is too busy to take the read
      ex->readErrno = EAGAIN;
      co_await c->srv->onPool(std::move(readChunk));
      if (ex->got <= 0) {
        // The file shrank or broke after the header went out: all we can do is cut the connection.
        logf("http: reading {} failed after {} bytes: {}", span.path, off - span.offset,
             ex->got < 0 ? std::strerror(ex->readErrno) : "unexpected end of file");
        co_return false;
      }
      if (!co_await sendAll(c, asio::buffer(ex->chunk.data(), std::size_t(ex->got)))) co_return false;
      off += uint64_t(ex->got);
      left -= uint64_t(ex->got);
    }
  }
  co_return true;
}

// An answer the engine gives by itself; the connection closes after it.
awaitable<void> writeError(std::shared_ptr<Conn> c, const std::string& proto, int status, std::string_view text) {
  auto ex = std::make_shared<Exchange>(c->ex);
  ex->req.proto = proto;
  ex->req.method = "GET";
  textError(ex->res, status, text);
  co_await writeResponse(c, ex, false);
}

// Closes after an answer: the sending side first, then a short wait for the client to finish
// sending and close, so what is left unread does not turn into a reset that loses the answer.
awaitable<void> lingeringClose(std::shared_ptr<Conn> c) {
  if (!c->stream) co_return;
  beast::error_code ec;
  if (!c->stream->tls()) c->lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
  c->lowest().expires_after(kLingerTime);
  std::size_t drained = 0;
  while (drained < kWatchLimit * 4) {
    c->buffer.clear();
    auto [rec, n] = co_await c->stream->async_read_some(c->buffer.prepare(16 * 1024), tuple_awaitable);
    if (rec) break;
    drained += n;
  }
  c->lowest().close();
}

// One request and its answer. False when the connection must not be reused.
// Feeds what the connection has buffered to a streamed body's parser and its bytes to the pipe.
// True when it made progress; `over` once the body has ended (well or not).
bool pumpBuffered(Conn& c, bhttp::request_parser<bhttp::buffer_body>& parser, std::string& chunk, BodyPipe& pipe,
                  bool& over, bool& tooLarge) {
  const std::size_t feed = parser.chunked() ? 5 : 1;  // see the same rule in exchange
  if (c.buffer.size() < feed) return false;
  auto& body = parser.get().body();
  body.data = chunk.data();
  body.size = chunk.size();
  body.more = true;
  beast::error_code ec;
  std::size_t used = parser.put(c.buffer.data(), ec);
  c.buffer.consume(used);
  std::size_t produced = chunk.size() - body.size;
  if (produced > 0) pipe.push(chunk.data(), produced);
  if (ec == bhttp::error::need_buffer) ec = {};
  if (ec == bhttp::error::body_limit) {
    pipe.end(BodyPipe::tooLargeError());
    over = tooLarge = true;
    return true;
  }
  if (ec && ec != bhttp::error::need_more) {
    pipe.end(BodyPipe::cutError());
    over = true;
    return true;
  }
  if (parser.is_done()) {
    pipe.end(std::nullopt);
    over = true;
    return true;
  }
  return !ec && (used > 0 || produced > 0);
}

// One request and its answer. False when the connection must not be reused.
awaitable<bool> exchange(std::shared_ptr<Conn> c, std::chrono::steady_clock::time_point deadline) {
  Impl& srv = *c->srv;
  RequestParser parser;
  // No cap while the header is read: the route's rule, known once the header is in, sets it.
  limitParser(parser, srv.opt.maxHeaderBytes, std::numeric_limits<uint64_t>::max());
  c->lowest().expires_at(deadline);
  {
    auto [ec, n] = co_await bhttp::async_read_header(*c->stream, c->buffer, parser, tuple_awaitable);
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        co_await writeError(c, "HTTP/1.1", 431, "431 Request Header Fields Too Large");
        co_await lingeringClose(c);
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        co_await writeError(c, "HTTP/1.1", 400, "400 Bad Request");
        co_await lingeringClose(c);
      }
      co_return false;
    }
  }
  std::string proto = parser.get().version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  std::optional<BodyRule> rule;
  if (srv.opt.bodyRules) {
    Request head;
    if (toRequestHead(parser.get().base(), head)) rule = srv.opt.bodyRules(head);
  }
  const uint64_t limit = rule ? rule->maxBytes : srv.opt.maxBodyBytes;
  // A declared length over the cap is refused before the body is read.
  bool tooLarge = parser.content_length() && *parser.content_length() > limit;
  if (tooLarge && !rule) {
    co_await writeError(c, proto, 413, "413 Request Entity Too Large");
    co_await lingeringClose(c);
    co_return false;
  }
  parser.body_limit(limit);
  const bool expectsContinue =
      parser.get().version() >= 11 && equalFold(parser.get()[bhttp::field::expect], "100-continue");
  const auto bodyTimeout = rule && rule->timeout.count() > 0 ? rule->timeout : srv.opt.bodyTimeout;
  const bool streamed = rule && rule->streamed;
  auto ex = std::make_shared<Exchange>(c->ex);
  std::optional<bhttp::request_parser<bhttp::buffer_body>> bodyParser;
  std::shared_ptr<BodyPipe> pipe;
  bool bodyOver = parser.is_done() || tooLarge;
  if (streamed) {
    ex->message = bhttp::request<bhttp::string_body>(parser.get().base());
    bodyParser.emplace(std::move(parser));
    bodyParser->body_limit(limit);
    // The pipe wakes the connection through the exchange's timer, on the connection's strand.
    std::weak_ptr<Exchange> weak = ex;
    pipe = std::make_shared<BodyPipe>(ex->stop.get_token(), [weak, home = c->ex] {
      asio::post(home, [weak] {
        if (auto e = weak.lock()) e->timer.cancel();
      });
    });
    if (tooLarge)
      pipe->end(BodyPipe::tooLargeError());
    else if (bodyOver)
      pipe->end(std::nullopt);
  } else {
    if (!bodyOver) {
      if (expectsContinue) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        if (!co_await sendAll(c, asio::buffer(kContinue.data(), kContinue.size()))) co_return false;
      }
      // Read by the piece, so that a stall between pieces is caught as well as a slow whole.
      // Beast 1.81 asserts when resumed on fewer than five bytes at a chunked body's last chunk; no
      // chunked body can end in fewer, so they are fed five bytes or more at a time.
      const std::size_t feed = parser.chunked() ? 5 : 1;
      auto whole = std::chrono::steady_clock::now() + bodyTimeout;
      while (!parser.is_done()) {
        if (c->buffer.size() >= feed) {
          beast::error_code ec;
          std::size_t used = parser.put(c->buffer.data(), ec);
          c->buffer.consume(used);
          if (ec == bhttp::error::body_limit) {
            if (rule) {
              // The route answers for itself; what was read of the body is dropped.
              tooLarge = true;
              break;
            }
            co_await writeError(c, proto, 413, "413 Request Entity Too Large");
            co_await lingeringClose(c);
            co_return false;
          }
          if (ec && ec != bhttp::error::need_more) co_return false;
          if (!ec && used > 0) continue;
        }
        c->lowest().expires_at(std::min(whole, std::chrono::steady_clock::now() + srv.opt.bodyStallTimeout));
        auto [ec, n] = co_await c->stream->async_read_some(c->buffer.prepare(16 * 1024), tuple_awaitable);
        if (ec) co_return false;
        c->buffer.commit(n);
      }
    }
    ex->message = parser.release();
    if (tooLarge) ex->message.body().clear();
  }
  c->lowest().expires_never();
  c->waitingSince = 0;

  Request& r = ex->req;
  r.remoteAddr = c->remote;
  r.tls = c->stream->tls();
  if (!toRequest(ex->message, r)) {
    co_await writeError(c, proto, 400, "400 Bad Request");
    co_await lingeringClose(c);
    co_return false;
  }
  r.ctx = Context(ex->stop.get_token());
  r.bodyTooLarge = tooLarge;
  r.bodyStream = pipe;
  bool keepAlive = ex->message.keep_alive() && !tooLarge;

  {
    // The request's Context also ends when the server stops for good.
    std::stop_callback<StopRequest> onStop(srv.hardStop.get_token(), StopRequest{ex});
    bool queued = srv.offload(
        c->ex, [ex, s = c->srv] { runHandler(*s, *ex); },
        [ex, c] {
          ex->done = true;
          ex->timer.cancel();
          if (c->watching && c->stream) c->lowest().cancel();
        });
    if (!queued) {
      textError(ex->res, 503, kOverloaded);
      ex->res.headers.set("Retry-After", "5");
    }

    if (pipe) {
      // A streamed body is read only while the handler asks for it; nothing is read for a
      // handler that answers without it.
      bool continued = false, failedBody = false;
      ex->chunk.resize(64 * 1024);
      std::optional<std::chrono::steady_clock::time_point> whole;
      while (!ex->done) {
        if (!bodyOver && pipe->wants()) {
          if (expectsContinue && !continued) {
            continued = true;
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            if (!co_await sendAll(c, asio::buffer(kContinue.data(), kContinue.size()))) {
              pipe->end(BodyPipe::cutError());
              bodyOver = failedBody = true;
              continue;
            }
          }
          if (!whole) whole = std::chrono::steady_clock::now() + bodyTimeout;
          bool wasTooLarge = tooLarge;
          if (pumpBuffered(*c, *bodyParser, ex->chunk, *pipe, bodyOver, tooLarge)) {
            if (bodyOver && (tooLarge != wasTooLarge || !bodyParser->is_done())) failedBody = true;
            continue;
          }
          c->lowest().expires_at(std::min(*whole, std::chrono::steady_clock::now() + srv.opt.bodyStallTimeout));
          c->watching = true;
          auto [ec, n] = co_await c->stream->async_read_some(c->buffer.prepare(16 * 1024), tuple_awaitable);
          c->watching = false;
          c->lowest().expires_never();
          if (ec) {
            // Gone, stalled or too slow: the handler learns the body was cut.
            pipe->end(BodyPipe::cutError());
            bodyOver = failedBody = true;
            continue;
          }
          c->buffer.commit(n);
          continue;
        }
        co_await ex->timer.async_wait(tuple_awaitable);
      }
      // A body left unread or broken leaves the connection unusable.
      if (!bodyOver || failedBody) keepAlive = false;
      pipe->end(BodyPipe::cutError());
    } else {
      // While the handler runs, read on: an end of stream or an error means the client has gone.
      bool clientGone = false;
      while (!ex->done) {
        if (!clientGone && c->buffer.size() < kWatchLimit) {
          c->watching = true;
          auto [ec, n] = co_await c->stream->async_read_some(c->buffer.prepare(4096), tuple_awaitable);
          c->watching = false;
          if (!ec) {
            c->buffer.commit(n);
            continue;
          }
          if (ex->done && ec == asio::error::operation_aborted) break;
          clientGone = true;
          keepAlive = false;
          ex->stop.request_stop();
          continue;
        }
        co_await ex->timer.async_wait(tuple_awaitable);
      }
      if (clientGone) keepAlive = false;
    }
  }

  if (ex->res.upgrade) {
    // The connection leaves the engine: the hook gets it with everything read so far.
    auto hook = std::move(ex->res.upgrade);
    bool tls = c->stream->tls();
    UpgradedStream up{c->stream->release(),
                      std::move(ex->message),
                      std::move(c->buffer),
                      std::move(ex->res.headers),
                      c->remote,
                      tls,
                      c->tls};
    c->stream.reset();
    try {
      hook(std::move(up));
    } catch (const std::exception& e) {
      logf("http: upgrade of {} failed: {}", r.path, e.what());
    }
    co_return false;
  }

  if (srv.shuttingDown || equalFold(ex->res.headers.get("Connection"), "close")) keepAlive = false;
  bool ok = co_await writeResponse(c, ex, keepAlive);
  if (ok && !keepAlive) co_await lingeringClose(c);
  co_return ok && keepAlive;
}

awaitable<void> serveConnection(std::shared_ptr<Conn> c) {
  Impl& srv = *c->srv;
  struct Unregister {
    Impl& srv;
    ConnBase* key;
    ~Unregister() { srv.unregister(key); }
  } unregister{srv, c.get()};

  auto deadline = std::chrono::steady_clock::now() + srv.opt.readHeaderTimeout;
  if (srv.shuttingDown) co_return;
  if (c->stream->tls()) {
    c->lowest().expires_at(deadline);
    auto [ec] = co_await c->stream->async_handshake(ssl::stream_base::server, tuple_awaitable);
    if (ec) co_return;
  }
  bool first = true;
  for (;;) {
    if (c->buffer.size() == 0) {
      c->idle = true;
      if (srv.shuttingDown) break;
      if (first) {
        c->lowest().expires_at(deadline);
      } else {
        c->lowest().expires_after(srv.opt.idleTimeout);
        c->waitingSince = steadyNow();
      }
      auto [ec, n] = co_await c->stream->async_read_some(c->buffer.prepare(4096), tuple_awaitable);
      if (ec) break;
      c->buffer.commit(n);
      if (!first) deadline = std::chrono::steady_clock::now() + srv.opt.readHeaderTimeout;
    }
    c->idle = false;
    first = false;
    ActiveMark mark(srv);
    bool again = co_await exchange(c, deadline);
    if (!again || !c->stream) break;
    deadline = std::chrono::steady_clock::now() + srv.opt.readHeaderTimeout;
  }
}

void spawnConnection(const std::shared_ptr<Impl>& srv, tcp::socket sock) {
  beast::error_code ec;
  auto remote = sock.remote_endpoint(ec);
  if (ec) return;  // already gone
  sock.set_option(tcp::no_delay(true), ec);
  auto ex = sock.get_executor();
  auto done = [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& err) {
      logf("http: connection failed: {}", err.what());
    }
  };
  auto c = std::make_shared<Conn>();
  c->srv = srv;
  c->ex = ex;
  c->waitingSince = steadyNow();
  c->remote = formatEndpoint(remote);
  if (srv->tls) {
    c->tls = srv->tls;
    c->stream.emplace(TlsStream(std::move(sock), srv->tls->ctx));
  } else {
    c->stream.emplace(TcpStream(std::move(sock)));
  }
  if (!srv->admit(c)) return;  // the connection closes as it goes
  asio::co_spawn(ex, serveConnection(c), done);
}

bool temporaryAcceptError(const beast::error_code& ec) {
  if (ec.category() != asio::error::get_system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case EPERM:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

awaitable<void> acceptLoop(std::shared_ptr<Impl> srv) {
  auto backoff = std::chrono::milliseconds(5);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    asio::any_io_executor connEx = asio::make_strand(*srv->ioc);
    auto [ec, sock] = co_await srv->acceptor->async_accept(connEx, tuple_awaitable);
    if (ec) {
      if (srv->shuttingDown || ec == asio::error::operation_aborted) co_return;
      if (temporaryAcceptError(ec)) {
        // Out of descriptors and the like: wait a little and go on, as the moment may pass.
        logf("http: accept on {} failed: {}; retrying in {} ms", srv->bound, ec.message(), backoff.count());
        pause.expires_after(backoff);
        co_await pause.async_wait(tuple_awaitable);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      srv->reportFatal(Error("", "accepting connections failed", ec.message()));
      co_return;
    }
    backoff = std::chrono::milliseconds(5);
    if (srv->shuttingDown) continue;  // the socket closes as it goes out of scope
    spawnConnection(srv, std::move(sock));
  }
}

}  // namespace

// --- HttpServer ---

HttpServer::HttpServer(Handler handler, ServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->opt = std::move(options);
  impl_->pool = impl_->opt.workers ? impl_->opt.workers : std::make_shared<WorkerPool>(impl_->opt.maxWorkers, 4, std::chrono::seconds(30), impl_->opt.maxQueuedRequests);
  impl_->ioc = std::make_unique<asio::io_context>(std::max(1, impl_->opt.ioThreads));
}

HttpServer::~HttpServer() {
  Impl& s = *impl_;
  s.shuttingDown = true;
  s.hardStop.request_stop();
  s.work.reset();
  s.ioc->stop();
  for (auto& t : s.threads) t.join();
  s.threads.clear();
  {
    // Handlers still running post their completion to the context, which must outlive them.
    std::unique_lock lk(s.mu);
    s.cv.wait(lk, [&] { return s.offloaded == 0; });
  }
  // Coroutine frames and queued completions go with the context; they hold the Impl, and this
  // ends that cycle.
  s.acceptor.reset();
  s.ioc.reset();
  s.pool.reset();
}

Result<void> HttpServer::listen(std::string_view address) {
  Impl& s = *impl_;
  if (s.acceptor) return failText("http: already listening");
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return failText("http: listen address needs a port: " + std::string(address));
  std::string_view host = address.substr(0, colon), portText = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto [p, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (perr != std::errc() || p != portText.data() + portText.size() || port > 65535)
    return failText("http: bad port in listen address: " + std::string(address));

  beast::error_code ec;
  tcp::endpoint ep;
  bool anyHost = host.empty();
  if (anyHost) {
    ep = tcp::endpoint(tcp::v6(), uint16_t(port));
  } else if (auto addr = asio::ip::make_address(std::string(host), ec); !ec) {
    ep = tcp::endpoint(addr, uint16_t(port));
  } else {
    tcp::resolver resolver(*s.ioc);
    auto results = resolver.resolve(std::string(host), std::string(portText), ec);
    if (ec || results.empty())
      return fail(Error("", "http: cannot resolve the listen address", std::string(address) + ": " + ec.message()));
    ep = results.begin()->endpoint();
  }

  if (!s.opt.tlsCertFile.empty() && !s.opt.tlsKeyFile.empty()) {
    NOLT_ASSIGN_OR_RETURN(auto tls, makeTls(s.opt.tlsCertFile, s.opt.tlsKeyFile));
    s.tls = tls;
  }

  auto acceptorEx = asio::make_strand(*s.ioc);
  tcp::acceptor acc(acceptorEx);
  auto openAndBind = [&](const tcp::endpoint& e) {
    beast::error_code err;
    acc.open(e.protocol(), err);
    if (!err) acc.set_option(asio::socket_base::reuse_address(true), err);
    if (!err && e.address().is_v6() && anyHost) acc.set_option(asio::ip::v6_only(false), err);
    if (!err) acc.bind(e, err);
    if (!err) acc.listen(asio::socket_base::max_listen_connections, err);
    if (err && acc.is_open()) {
      beast::error_code ignored;
      acc.close(ignored);
    }
    return err;
  };
  ec = openAndBind(ep);
  if (ec && anyHost) ec = openAndBind(tcp::endpoint(tcp::v4(), uint16_t(port)));  // no IPv6 here
  if (ec) return fail(Error("", "http: cannot listen", std::string(address) + ": " + ec.message()));

  auto local = acc.local_endpoint(ec);
  s.port = local.port();
  s.bound = formatEndpoint(local);
  s.acceptor.emplace(std::move(acc));
  s.work.emplace(s.ioc->get_executor());
  asio::co_spawn(acceptorEx, acceptLoop(impl_), [srv = impl_.get()](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& err) {
      srv->reportFatal(Error("", "accepting connections failed", err.what()));
    }
  });
  int n = std::max(1, s.opt.ioThreads);
  for (int i = 0; i < n; ++i) {
    s.threads.emplace_back([ioc = s.ioc.get()] {
      for (;;) {
        try {
          ioc->run();
          return;
        } catch (const std::exception& e) {
          logf("http: I/O thread caught: {}", e.what());
        }
      }
    });
  }
  return {};
}

std::string HttpServer::address() const { return impl_->bound; }
uint16_t HttpServer::port() const { return impl_->port; }
bool HttpServer::tls() const { return impl_->tls != nullptr; }

void HttpServer::onFatal(std::function<void(const Error&)> callback) { impl_->fatal = std::move(callback); }

std::size_t HttpServer::activeRequests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->active;
}

bool HttpServer::shutdown(std::chrono::milliseconds limit) {
  Impl& s = *impl_;
  s.shuttingDown = true;
  if (s.acceptor && !s.threads.empty()) {
    // Closed on its strand; waited for, so nothing is accepted once this returns.
    auto closed = std::make_shared<std::promise<void>>();
    asio::post(s.acceptor->get_executor(), [srv = impl_.get(), closed] {
      beast::error_code ec;
      srv->acceptor->close(ec);
      closed->set_value();
    });
    closed->get_future().wait_for(limit);
  }
  {
    std::lock_guard lk(s.mu);
    for (auto& [key, weak] : s.conns) {
      if (auto c = weak.lock()) asio::post(c->ex, [c] { c->closeIfIdle(); });
    }
  }
  std::unique_lock lk(s.mu);
  bool drained = s.cv.wait_for(lk, limit, [&] { return s.active == 0; });
  lk.unlock();
  if (!drained) s.hardStop.request_stop();
  return drained;
}

}  // namespace nolt::base::http
