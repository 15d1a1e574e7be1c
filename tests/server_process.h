#pragma once
// The real nolt-server program on a free loopback port, for tests that stop, kill and restart it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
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
  // A config.json to write as it is.
  struct ConfigText {
    std::string text;
  };

  // Writes DIR/config.json (a free port, the given accounts) and starts the program on DIR;
  // up() tells whether it answered /api/health within ten seconds.
  explicit ServerProcess(const std::filesystem::path& dataDir, const std::string& accountsJSON = "[]") {
    {
      // A free port: bind, read it back, release it.
      auto probe = std::make_shared<base::http::HttpServer>([](auto&, auto&) {});
      if (probe->listen("127.0.0.1:0")) port_ = probe->port();
    }
    start(dataDir,
          R"({"listen":"127.0.0.1:)" + std::to_string(port_) + R"(","accounts":)" + accountsJSON + "}");
  }
  // Starts the program on DIR with this config.json; for configurations that stop the start.
  ServerProcess(const std::filesystem::path& dataDir, const ConfigText& config) { start(dataDir, config.text); }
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
  // What the program wrote to its standard error (kept beside the data folder, not in it).
  std::string log() const { return readFile(log_); }

  // The wait status once the program has ended, or nothing when it still runs after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit;;) {
      if (exited_ || waitpid(pid_, &status_, WNOHANG) == pid_) {
        exited_ = true;
        return status_;
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  void start(const std::filesystem::path& dataDir, const std::string& config) {
    std::filesystem::create_directories(dataDir);
    writeFile(dataDir / "config.json", config);
    // As the server would write it: the file holds passwords.
    std::filesystem::permissions(dataDir / "config.json",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    log_ = dataDir.parent_path() / (dataDir.filename().string() + ".log");
    pid_ = fork();
    if (pid_ == 0) {
      if (FILE* f = std::freopen(log_.c_str(), "w", stderr); !f) _exit(126);
      execl(NOLT_SERVER_BINARY, NOLT_SERVER_BINARY, "--data-dir", dataDir.c_str(), (char*)nullptr);
      _exit(127);
    }
    for (int i = 0; i < 200 && !up_ && pid_ > 0 && !wait(std::chrono::milliseconds(0)); ++i) {
      auto res = base::http::TestClient(address()).get("/api/health");
      up_ = res && res->status == 200;
      if (!up_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  int port_ = 0;
  pid_t pid_ = -1;
  int status_ = 0;
  bool up_ = false;
  bool exited_ = false;
  std::filesystem::path log_;
};

}  // namespace nolt::testing
