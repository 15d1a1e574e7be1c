/*
 * Gives tests a blocking HTTP client, a bare socket and helpers for certificates.
 * TestClient::request writes the request as text and runs the roundTrip coroutine on the client's
 * own io_context until it ends or the time is up; roundTrip connects when there is no open stream
 * and lets exchange write the request and parse the answer. The stream and its read buffer stay in
 * Impl between calls, which is how a connection is kept alive. RawConnection goes around all that
 * with plain system calls, so a test controls the bytes and sees when the peer closes. The
 * certificate helpers write a self-signed pair and return DER bytes that can be compared with the
 * peer certificate in an answer.
 */
#include "base/http/testclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <optional>

#include "base/http/asio_beast.h"
#include "base/http/stream.h"
#include "base/random.h"

namespace nolt::base::http {


namespace {

// Splits at the last colon and strips brackets, so "[::1]:80" gives "::1" and "80". A missing or
// empty port is an error; whether the port is a number is not checked here.
bool splitHostPort(std::string_view hostPort, std::string& host, std::string& port) {
  std::size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = std::string(hostPort.substr(0, colon));
  port = std::string(hostPort.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !port.empty();
}

// Borrows the certificate and does not free it. A null pointer or a failed encoding gives an empty
// string.
std::string derOf(X509* x) {
  if (!x) return {};
  // With a null output the call only returns the length, which sizes the string for the second
  // call.
  int n = i2d_X509(x, nullptr);
  if (n <= 0) return {};
  std::string out(std::size_t(n), '\0');
  // i2d_X509 moves the pointer past what it wrote, so it gets this copy.
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_X509(x, &p);
  return out;
}

}  // namespace

// Nothing here is locked: a client serves one request at a time.
struct TestClient::Impl {
  std::string hostPort;
  ClientOptions opt;
  // Declared before the stream, which is built on it and so must be destroyed first.
  asio::io_context ioc;
  std::optional<ssl::context> sslctx;
  std::optional<AnyStream> stream;
  // May hold bytes read beyond the end of the last answer. They belong to the current connection,
  // so drop() clears them along with the stream.
  beast::flat_buffer buffer;
  // Counts established TCP connections, including those whose TLS handshake then fails.
  int connections = 0;
  std::string peerCert;

  bool connected() const { return stream.has_value(); }
  // Destroying the stream closes the socket at once, without a TLS closing message.
  void drop() {
    stream.reset();
    buffer.clear();
  }

  awaitable<Result<void>> connect() {
    // Starts clean, so leftovers of an earlier connection cannot be parsed as the start of a new
    // answer.
    drop();
    std::string host, port;
    if (!splitHostPort(hostPort, host, port)) co_return failText("bad host:port " + hostPort);
    tcp::resolver resolver(ioc);
    auto [rec, results] = co_await resolver.async_resolve(host, port, tuple_awaitable);
    if (rec) co_return failText("resolve " + hostPort + ": " + rec.message());
    TcpStream tcpStream(ioc);
    auto [cec, ep] = co_await tcpStream.async_connect(results, tuple_awaitable);
    if (cec) co_return failText("connect " + hostPort + ": " + cec.message());
    tcpStream.socket().set_option(tcp::no_delay(true));
    ++connections;
    if (!opt.tls) {
      stream.emplace(std::move(tcpStream));
      co_return Result<void>{};
    }
    if (!sslctx) {
      sslctx.emplace(ssl::context::tls_client);
      if (!opt.caFile.empty()) {
        beast::error_code ec;
        sslctx->load_verify_file(opt.caFile, ec);
        if (ec) co_return failText("load CA " + opt.caFile + ": " + ec.message());
        sslctx->set_verify_mode(ssl::verify_peer);
      } else {
        // Without a CA file the server's certificate is accepted unchecked, so a self-signed one
        // works.
        sslctx->set_verify_mode(ssl::verify_none);
      }
    }
    TlsStream tlsStream(std::move(tcpStream), *sslctx);
    // Checking against a CA alone would accept its certificates for any host; this ties the
    // certificate to the expected name.
    if (!opt.caFile.empty()) tlsStream.set_verify_callback(ssl::host_name_verification(opt.serverName));
    beast::error_code notAnAddress;
    asio::ip::make_address(opt.serverName, notAnAddress);
    if (notAnAddress) SSL_set_tlsext_host_name(tlsStream.native_handle(), opt.serverName.c_str());
    // Stored before the handshake, so that request() can close the socket if the handshake hangs.
    // For the same reason a failed handshake has to drop it, or connected() would report a
    // half-made session.
    stream.emplace(std::move(tlsStream));
    auto [hec] = co_await stream->async_handshake(ssl::stream_base::client, tuple_awaitable);
    if (hec) {
      drop();
      co_return failText("TLS handshake: " + hec.message());
    }
    // The call returns a reference of our own, or null if the peer sent no certificate; derOf and
    // X509_free both accept null.
    X509* peer = SSL_get1_peer_certificate(stream->nativeHandle());
    peerCert = derOf(peer);
    X509_free(peer);
    co_return Result<void>{};
  }

  // Reads an answer even when the write failed, and reports both errors if the read fails too.
  // `sentNothing` is set when the failing read brought no bytes, which roundTrip uses to decide on
  // a second try.
  awaitable<Result<ClientResponse>> exchange(const std::string& request, bool head, bool& sentNothing) {
    auto [wec, wn] = co_await asio::async_write(*stream, asio::buffer(request), tuple_awaitable);
    std::optional<bhttp::response_parser<bhttp::string_body>> parser;
    for (;;) {
      // A parser handles one message, so each interim answer needs a new one.
      parser.emplace();
      // Lifts Beast's default limit on response bodies, so large answers are not refused.
      parser->body_limit(std::numeric_limits<std::uint64_t>::max());
      // An answer to HEAD may state a length with no body behind it; without the skip the parser
      // would wait for those bytes.
      parser->skip(head);
      auto [rec, rn] = co_await bhttp::async_read(*stream, buffer, *parser, tuple_awaitable);
      if (rec) {
        // A server may answer and close before reading all we sent; the read error says more.
        sentNothing = rn == 0;
        co_return failText(std::string(wec ? "write: " + wec.message() + "; " : "") + "read: " + rec.message());
      }
      int status = parser->get().result_int();
      // Interim answers are passed over: "100 Continue" followed by 200 returns the 200. 101 is
      // final, because the connection changes protocol after it.
      if (status >= 100 && status < 200 && status != 101) continue;
      break;
    }
    auto msg = parser->release();
    ClientResponse out;
    out.status = msg.result_int();
    // Fields are added one at a time, so a repeated name keeps all its values.
    for (const auto& f : msg) out.headers.add(std::string_view(f.name_string()), std::string_view(f.value()));
    out.body = std::move(msg.body());
    out.peerCertificate = peerCert;
    // The server will not keep this connection, so the next request opens a new one.
    if (!msg.keep_alive()) drop();
    co_return out;
  }

  // The request is taken by value because the coroutine suspends and must own the text. If a kept
  // connection turns out to be dead, the first pass drops it and the second connects anew; a
  // failure on a new connection is returned at once, so nothing is sent more than twice.
  awaitable<Result<ClientResponse>> roundTrip(std::string req, bool head) {
    bool reused = connected();
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!connected()) {
        auto c = co_await connect();
        if (!c) co_return fail(c.error());
        reused = attempt > 0 ? false : reused;
      }
      bool sentNothing = false;
      Result<ClientResponse> r = co_await exchange(req, head, sentNothing);
      if (r) co_return r;
      drop();
      // A kept connection the server had closed meanwhile: try once on a new one.
      if (!(reused && sentNothing)) co_return r;
      reused = false;
    }
    co_return failText("request failed");
  }
};

TestClient::TestClient(std::string hostPort, ClientOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->hostPort = std::move(hostPort);
  impl_->opt = std::move(options);
}

TestClient::~TestClient() = default;

// The client remains usable: the next request connects again.
void TestClient::close() { impl_->drop(); }

int TestClient::connections() const { return impl_->connections; }

Result<ClientResponse> TestClient::request(std::string_view method, std::string_view target, const Headers& headers,
                                           std::string_view body) {
  Impl& s = *impl_;
  std::string path(target);
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.substr(0, scheme.size()) != scheme) continue;
    std::string_view rest = target.substr(scheme.size());
    std::size_t slash = rest.find('/');
    std::string authority(rest.substr(0, slash));
    // A URL without a slash after the authority asks for "/".
    path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    bool tls = scheme == "https://";
    if (authority != s.hostPort || tls != s.opt.tls) {
      // The open connection leads to the old server and must not carry this request.
      s.drop();
      s.hostPort = authority;
      s.opt.tls = tls;
    }
  }

  std::string req = std::string(method) + " " + path + " HTTP/1.1\r\n";
  // Names and values go out as given. Host and the body length are added below only if the caller
  // has not set them, so a test can send values of its own.
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!headers.has("Host")) req += "Host: " + s.hostPort + "\r\n";
  if (!body.empty() && !headers.has("Content-Length") && !headers.has("Transfer-Encoding"))
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;

  std::optional<Result<ClientResponse>> result;
  // The completion handler writes `result` by reference, so it has to run before this function
  // returns.
  asio::co_spawn(s.ioc, s.roundTrip(std::move(req), method == "HEAD"), [&](std::exception_ptr e, Result<ClientResponse> r) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& err) {
        result = failText(std::string("client failed: ") + err.what());
      }
      return;
    }
    result = std::move(r);
  });
  // An io_context that has run out of work stays stopped; without the restart a second request
  // would return at once without doing anything.
  s.ioc.restart();
  // Returns as soon as the coroutine has finished, so the timeout costs nothing on a quick answer.
  s.ioc.run_for(s.opt.timeout);
  if (!result) {
    // Out of time: closing the sockets ends whatever is pending.
    if (s.stream) s.stream->lowest().close();
    s.ioc.restart();
    // Runs the coroutine to its end while `result` still exists. Whatever it delivers now is
    // discarded in favour of the timeout error.
    s.ioc.run();
    s.drop();
    return failText("request timed out");
  }
  return std::move(*result);
}

// --- RawConnection ---

Result<RawConnection> RawConnection::connect(std::string_view hostPort, int receiveBuffer) {
  std::string host, port;
  if (!splitHostPort(hostPort, host, port)) return failText("bad host:port");
  unsigned p = 0;
  std::from_chars(port.data(), port.data() + port.size(), p);
  // Large enough for either address family and zeroed, so fields not set below stay zero.
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  // Only numeric addresses are tried, IPv4 first and then IPv6. Names are not resolved, so
  // "localhost" is an error.
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(uint16_t(p));
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(uint16_t(p));
    len = sizeof *v6;
  } else {
    return failText("RawConnection needs an IP address: " + host);
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failText(std::string("socket: ") + std::strerror(errno));
  // Before connecting, so that the window offered to the peer is small from the start.
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // Saved before the close below, which may overwrite errno.
    std::string why = std::strerror(errno);
    ::close(fd);
    return failText("connect: " + why);
  }
  // Sends small writes at once instead of gathering them, which tests that send a byte at a time
  // depend on.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // From here on the object owns the descriptor.
  return RawConnection(fd);
}

RawConnection& RawConnection::operator=(RawConnection&& o) noexcept {
  // Without this check a self-move would close the socket and then lose it.
  if (this != &o) {
    close();
    fd_ = o.fd_;
    // Leaves the source empty, so its destructor does not close the socket that has moved.
    o.fd_ = -1;
  }
  return *this;
}

RawConnection::~RawConnection() { close(); }

// True means the system accepted all the bytes, not that the peer has read them. After false, part
// of them may already have gone out.
bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes writing to a closed connection an error return; otherwise SIGPIPE would
    // end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(std::size_t(n));
  }
  return true;
}

namespace {

// Reads until `needle` has arrived (never, when it is empty), the peer closes or `timeout` passes.
std::string receiveUntil(int fd, std::string_view needle, std::chrono::milliseconds timeout, bool* closed) {
  std::string out;
  if (closed) *closed = false;
  auto end = std::chrono::steady_clock::now() + timeout;
  // The search covers all the text so far, so a needle split between two reads is found. Bytes
  // that arrive behind it are returned too and not kept for the next call.
  while (needle.empty() || out.find(needle) == std::string::npos) {
    // Worked out anew each round, so a peer that trickles bytes cannot stretch the total time.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pfd{fd, POLLIN, 0};
    // A timeout and a failed poll both end the read with `closed` still false.
    if (::poll(&pfd, 1, int(left.count())) <= 0) break;
    char buf[16384];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A reset counts as closed just like an orderly end.
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    out.append(buf, std::size_t(n));
  }
  return out;
}

}  // namespace

// Does not say why it stopped; the caller sees it by looking for the needle in the text.
std::string RawConnection::readUntil(std::string_view needle, std::chrono::milliseconds timeout) {
  return receiveUntil(fd_, needle, timeout, nullptr);
}

std::string RawConnection::readUntilClosed(std::chrono::milliseconds timeout, bool* closed) {
  return receiveUntil(fd_, {}, timeout, closed);
}

// Ends only our direction: the peer sees the end of input, and its answer can still be read.
void RawConnection::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// Can be called repeatedly, because the descriptor is set to -1; the destructor and the move
// assignment rely on that.
void RawConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// --- certificates ---

Result<void> writeSelfSignedCert(const std::filesystem::path& certFile, const std::filesystem::path& keyFile,
                                 std::string_view commonName) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return failText("EC key generation failed");
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  // Versions count from zero, so 2 means X.509 v3, which the extensions below need.
  X509_set_version(x.get(), 2);
  auto serial = randomBelow(uint64_t(1) << 62);
  // Adding 1 keeps the serial above zero even when 0 is drawn; if no random number is to be had, 1
  // is used.
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(x.get()), serial ? *serial + 1 : 1);
  // Valid from an hour ago, so a slightly slow clock does not reject it, until two days from now.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 2 * 86400);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  std::string cn(commonName);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Issuer and subject are the same, as a self-signed certificate requires.
  X509_set_issuer_name(x.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
  // The alternative names are fixed, whatever commonName is. The CA flag and the right to sign
  // certificates let the same file serve as the client's CA file.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return failText("certificate extension failed");
    // Stores a copy, so our extension is freed right after.
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Has to come last, because the signature covers the fields set above.
  if (X509_sign(x.get(), key.get(), EVP_sha256()) == 0) return failText("certificate signing failed");

  // Written beside and renamed, so a handshake never reads half a file.
  auto write = [](const std::filesystem::path& path, auto&& emit) -> bool {
    // The temporary file lies in the same directory, so the rename stays within one file system
    // and replaces the target in one step.
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    BIO* b = BIO_new_file(tmp.c_str(), "w");
    if (!b) return false;
    bool ok = emit(b) == 1;
    // Closes the file, so its contents are flushed before the rename.
    BIO_free(b);
    std::error_code ec;
    if (ok) std::filesystem::rename(tmp, path, ec);
    return ok && !ec;
  };
  if (!write(certFile, [&](BIO* b) { return PEM_write_bio_X509(b, x.get()); }))
    return failText("cannot write " + certFile.string());
  if (!write(keyFile, [&](BIO* b) {
        return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
      }))
    return failText("cannot write " + keyFile.string());
  return {};
}

// Returns an empty string if the file cannot be opened or holds no certificate. It encodes with
// derOf, just as the client does for the peer's certificate, so the two can be compared byte for
// byte.
std::string certificateDER(const std::filesystem::path& certFile) {
  BIO* b = BIO_new_file(certFile.c_str(), "r");
  if (!b) return {};
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  std::string der = derOf(x);
  X509_free(x);
  return der;
}

}  // namespace nolt::base::http
