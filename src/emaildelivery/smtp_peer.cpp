/*
 * Runs a Python SMTP server as a child process and reads back the mails it has taken. The
 * constructor prepares a certificate and a port, forks, and waits on a pipe for the child's first
 * output; a failed step leaves up_ false, so tests check up() before going on. The child is given
 * a directory for its mails, which mails() parses as JSON files and waitMail() polls. The
 * destructor kills and reaps the child.
 */
#include "emaildelivery/smtp_peer.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "base/http/testclient.h"

namespace nolt::emaildelivery::testing {

// Port 0 in the zeroed address lets the kernel choose, and getsockname reads the choice back. A
// result of 0 means that one of the two calls failed.
uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

SmtpPeer::SmtpPeer(Mode mode) {
  // Indexed by the value of Mode, so the order must follow the enumerators: Mode::noauth is 3 and
  // picks "noauth".
  const char* modes[] = {"starttls", "tls", "plain", "noauth"};
  const auto cert = dir_ / "cert.pem", key = dir_ / "key.pem", out = dir_ / "mails";
  // Made before the child starts, so that mails() finds an empty directory rather than throwing
  // when no mail has come.
  std::filesystem::create_directory(out);
  if (!base::http::writeSelfSignedCert(cert, key)) return;
  port_ = freePort();

  int ready[2];
  if (::pipe(ready) != 0) return;
  const std::string portText = std::to_string(port_);
  // The child's standard output becomes the pipe. execl returns only on failure, and _exit then
  // ends the child without running the exit handlers it inherited from the test process.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(ready[1], STDOUT_FILENO);
    ::close(ready[0]);
    ::execl("/usr/bin/python3", "python3", NOLT_SMTP_PEER_SCRIPT, modes[static_cast<int>(mode)], portText.c_str(),
            cert.c_str(), key.c_str(), out.c_str(), std::string(kUser).c_str(), std::string(kPassword).c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(ready[1]);
  // "ready" once it listens; up to 20 s for a cold Python start on a busy machine.
  pollfd p{ready[0], POLLIN, 0};
  char buf[16] = {};
  // The parent has closed its write end, so a child that dies early ends the wait: poll reports
  // the hang-up and read returns 0. Reading at most 15 bytes keeps buf zero-terminated.
  if (pid_ > 0 && ::poll(&p, 1, 20'000) == 1 && ::read(ready[0], buf, sizeof buf - 1) > 0) {
    up_ = std::string_view(buf).starts_with("ready");
  }
  // Kept open while the peer runs: it may still be writing the rest of its line.
  readyFd_ = ready[0];
}

SmtpPeer::~SmtpPeer() {
  // The guard matters: kill with the initial -1 would signal every process this user may signal.
  // waitpid then leaves no zombie.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (readyFd_ >= 0) ::close(readyFd_);
}

Config SmtpPeer::config(std::string mode, std::string from) const {
  Config c;
  c.host = "127.0.0.1";
  c.port = port_;
  c.username = std::string(kUser);
  c.password = std::string(kPassword);
  c.from = std::move(from);
  c.mode = std::move(mode);
  return c;
}

std::vector<boost::json::object> SmtpPeer::mails() const {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "mails")) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  // Oldest first: the peer names files at random, so order by when they were written.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    // Sorting by write time is what lets waitMail treat position n - 1 as the n-th mail.
    return std::filesystem::last_write_time(a) < std::filesystem::last_write_time(b);
  });
  std::vector<boost::json::object> out;
  for (const auto& f : files) out.push_back(boost::json::parse(nolt::testing::readFile(f)).as_object());
  return out;
}

// The mails are read before the clock is checked, so even a limit of 0 looks once. n must be at
// least 1, as n - 1 is the index.
std::optional<boost::json::object> SmtpPeer::waitMail(std::size_t n, std::chrono::milliseconds limit) const {
  for (auto until = std::chrono::steady_clock::now() + limit;;) {
    auto all = mails();
    if (all.size() >= n) return all[n - 1];
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace nolt::emaildelivery::testing
