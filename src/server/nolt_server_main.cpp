// nolt-server --data-dir DIR: serves until SIGINT or SIGTERM, then stops gracefully.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/embedded.h"
#include "base/http/files.h"
#include "base/log.h"
#include "server/config.h"
#include "server/serve.h"
#include "server/server.h"
#include "soundboard/soundboard.h"

namespace {

std::shared_ptr<nolt::base::http::FileTree> webClientTree() {
  static std::vector<nolt::base::http::EmbeddedTree::Entry> entries = [] {
    std::vector<nolt::base::http::EmbeddedTree::Entry> out;
    for (const auto& f : nolt::embedded::webClient()) out.push_back({f.path, f.data, f.size});
    return out;
  }();
  return std::make_shared<nolt::base::http::EmbeddedTree>(entries);
}

int usage() {
  std::fputs("usage: nolt-server [--data-dir DIR]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dataDir = "data";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--data-dir" || arg == "-data-dir") && i + 1 < argc) dataDir = argv[++i];
    else if (arg.starts_with("--data-dir=")) dataDir = arg.substr(11);
    else return usage();
  }

  // The data folder holds password and session hashes: whatever the server creates is its own alone.
  umask(077);

  // The signals are taken by sigtimedwait below; block them before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // Every connection is a descriptor: the soft limit (often 1024) would stop accepting long
  // before the connection bound does.
  if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &files) != 0)
      nolt::base::logf("start: cannot raise the open file limit: {}", std::strerror(errno));
  }

  // A broken soundboard catalogue stops the program here, before anything is served.
  nolt::soundboard::Embedded();

  auto config = nolt::server::LoadConfig(dataDir);
  if (!config) {
    nolt::base::logf("config: {}", config.error().text());
    return 1;
  }
  auto server = nolt::server::Server::New(dataDir, webClientTree(), *config);
  if (!server) {
    nolt::base::logf("start: {}", server.error().text());
    return 1;
  }
  std::stop_source stop;
  auto serving = nolt::server::ServeTLS(stop.get_token(), config->listen, (*server)->handler(), config->tlsCert,
                                        config->tlsKey, config->maxConnections, (*server)->bodyRules());
  if (!serving) {
    nolt::base::logf("listen: {}", serving.error().text());
    (*server)->Close();
    return 1;
  }
  nolt::base::logf("nolt {} listening on {}://{}", nolt::server::kVersion,
                   config->tlsCert.empty() || config->tlsKey.empty() ? "http" : "https", (*serving)->address());

  int exitCode = 0;
  for (;;) {
    timespec tick{0, 250'000'000};
    int sig = sigtimedwait(&signals, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM) break;
    if ((*serving)->failed()) {
      nolt::base::logLine("serving failed; stopping");
      exitCode = 1;
      break;
    }
  }
  stop.request_stop();
  (*serving)->wait();
  (*server)->Close();
  serving->reset();
  return exitCode;
}
