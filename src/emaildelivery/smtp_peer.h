#pragma once
// The SMTP server of the mail tests (Debian's aiosmtpd, run by tests/smtp_peer.py) on a free
// loopback port, with a self-signed certificate the client must be given as its roots.
#include <sys/types.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emaildelivery/emaildelivery.h"
#include "testing/testing.h"

namespace nolt::emaildelivery::testing {

class SmtpPeer {
 public:
  // starttls: STARTTLS and AUTH required; tls: TLS from the first byte, AUTH required;
  // plain: no STARTTLS; noauth: TLS from the first byte, no AUTH offered, mail taken anyway.
  enum class Mode { starttls, tls, plain, noauth };

  static constexpr std::string_view kUser = "mailer";
  static constexpr std::string_view kPassword = "p@ss word";

  explicit SmtpPeer(Mode mode);
  ~SmtpPeer();
  SmtpPeer(const SmtpPeer&) = delete;
  SmtpPeer& operator=(const SmtpPeer&) = delete;

  bool up() const { return up_; }
  uint16_t port() const { return port_; }
  std::string caFile() const { return (dir_ / "cert.pem").string(); }

  // The smtp section that reaches this peer with its credentials.
  Config config(std::string mode, std::string from = "Тамрел <noreply@example.com>") const;

  // The mails taken so far, each as the peer's email package decoded it.
  std::vector<boost::json::object> mails() const;
  // Waits up to `limit` for the n-th mail (counting from 1).
  std::optional<boost::json::object> waitMail(std::size_t n, std::chrono::milliseconds limit) const;

 private:
  nolt::testing::TempDir dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  int readyFd_ = -1;
  bool up_ = false;
};

// A free loopback port: bound, read back and released.
uint16_t freePort();

}  // namespace nolt::emaildelivery::testing
