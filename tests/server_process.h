#pragma once
// The real nolt-server program on a free loopback port, for tests that stop, kill and restart it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/http/server.h"
#include "base/http/testclient.h"
#include "testing/testing.h"

namespace nolt::testing {

class ServerProcess {
 public:
  // Writes DIR/config.json (a free port, the given accounts) and starts the program on DIR;
  // up() tells whether it answered /api/health within ten seconds.
  explicit ServerProcess(const std::filesystem::path& dataDir, const std::string& accountsJSON = "[]") {
    {
      // A free port: bind, read it back, release it.
      auto probe = std::make_shared<base::http::HttpServer>([](auto&, auto&) {});
      if (probe->listen("127.0.0.1:0")) port_ = probe->port();
    }
    std::filesystem::create_directories(dataDir);
    writeFile(dataDir / "config.json",
              R"({"listen":"127.0.0.1:)" + std::to_string(port_) + R"(","accounts":)" + accountsJSON + "}");
    // As the server would write it: the file holds passwords.
    std::filesystem::permissions(dataDir / "config.json",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    pid_ = fork();
    if (pid_ == 0) {
      execl(NOLT_SERVER_BINARY, NOLT_SERVER_BINARY, "--data-dir", dataDir.c_str(), (char*)nullptr);
      _exit(127);
    }
    for (int i = 0; i < 200 && !up_ && pid_ > 0; ++i) {
      auto res = base::http::TestClient(address()).get("/api/health");
      up_ = res && res->status == 200;
      if (!up_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~ServerProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool up() const { return up_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  void kill(int signal) { ::kill(pid_, signal); }

  // The wait status once the program has ended, or nothing when it still runs after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    int status = 0;
    for (auto until = std::chrono::steady_clock::now() + limit;;) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return status;
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
  bool up_ = false;
  bool exited_ = false;
};

}  // namespace nolt::testing
