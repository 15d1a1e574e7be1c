#pragma once
// Clients for tests that talk to a real server over loopback: a small HTTP/1.1 client (plain or
// TLS, keep-alive), a raw socket for misbehaving peers, and a self-signed certificate maker.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/http.h"

namespace nolt::base::http {

struct ClientOptions {
  bool tls = false;
  // Verify the server against this CA (PEM) and `serverName`; empty: no verification at all.
  std::string caFile;
  std::string serverName = "localhost";
  // For one whole request, connecting included.
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
  std::string peerCertificate;  // DER of the server's certificate, over TLS
};

class TestClient {
 public:
  // `hostPort` like "127.0.0.1:8080".
  explicit TestClient(std::string hostPort, ClientOptions options = {});
  ~TestClient();
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // `target` is a path ("/a?b=c") or a full "http(s)://host:port/path" URL. The connection is
  // kept for the next request unless the server closes it. A Host header is added when missing,
  // Content-Length whenever there is a body.
  Result<ClientResponse> request(std::string_view method, std::string_view target, const Headers& headers = {},
                                 std::string_view body = {});
  Result<ClientResponse> get(std::string_view target, const Headers& headers = {}) {
    return request("GET", target, headers);
  }
  void close();
  // Connections opened so far.
  int connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A plain TCP connection driven by hand, for peers that stall, half-send or vanish.
class RawConnection {
 public:
  // `receiveBuffer` > 0 shrinks the socket's kernel receive buffer.
  static Result<RawConnection> connect(std::string_view hostPort, int receiveBuffer = 0);
  RawConnection(RawConnection&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  RawConnection& operator=(RawConnection&& o) noexcept;
  ~RawConnection();

  bool send(std::string_view bytes);
  // What arrives within `timeout` until the peer closes; `closed` tells whether it did.
  std::string readUntilClosed(std::chrono::milliseconds timeout, bool* closed = nullptr);
  // Reads until `needle` has arrived, the peer closes or `timeout` passes.
  std::string readUntil(std::string_view needle, std::chrono::milliseconds timeout);
  void shutdownWrite();
  void close();

 private:
  explicit RawConnection(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Writes a fresh self-signed EC P-256 certificate for `commonName` (also DNS:localhost and
// IP:127.0.0.1) and its key, both PEM, valid from an hour ago for two days.
Result<void> writeSelfSignedCert(const std::filesystem::path& certFile, const std::filesystem::path& keyFile,
                                 std::string_view commonName = "localhost");

// DER of the first certificate in a PEM file ("" when there is none).
std::string certificateDER(const std::filesystem::path& certFile);

}  // namespace nolt::base::http
