// Concurrent 25 MiB attachment uploads over loopback: throughput, and how much the server's
// resident memory grows at its peak (the body streams to disk, so far below the uploads' sum).
//   upload_bench [--uploads 8] [--dir /tmp/nolt-upload-bench]
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/http/testclient.h"
#include "flags.h"
#include "identity/identity.h"
#include "media/content.h"
#include "server/serve.h"
#include "server/server.h"

namespace {

using namespace nolt;

[[noreturn]] void die(const std::string& what, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), why.c_str());
  std::exit(1);
}

// Kilobytes of the process's status line `key` (VmRSS, VmHWM).
long statusKB(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  return 0;
}

// The peak so far starts again from the current size.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace

int main(int argc, char** argv) {
  int uploads = 8;
  std::filesystem::path dir = "/tmp/nolt-upload-bench";
  bench::parseFlags(
      argc, argv, "upload_bench [--uploads N] [--dir PATH]",
      {{"--uploads", [&](const char* v) { uploads = std::atoi(v); }}, {"--dir", [&](const char* v) { dir = v; }}});
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::string token = "bench-upload-token";
  token.resize(48, '.');
  server::Config config;
  {
    auto first = server::Server::New(dir.string(), nullptr, config);
    if (!first) die("start", first.error().text());
    auto r = (*first)->store().db()->script(
        "INSERT INTO users(id,username,name,salt,hash) VALUES('1','bench','Замер','','');"
        "INSERT INTO sessions(hash,user_id,expires) VALUES('" +
        identity::TokenHash(token) + "','1',4102444800);");
    if (!r) die("fill", r.error().text());
    (*first)->Close();
  }
  auto srv = server::Server::New(dir.string(), nullptr, config);
  if (!srv) die("start", srv.error().text());
  std::stop_source stop;
  auto serving = server::ServeTLS(stop.get_token(), "127.0.0.1:0", (*srv)->handler(), "", "", 0, (*srv)->bodyRules());
  if (!serving) die("listen", serving.error().text());
  const std::string address = (*serving)->address();

  const std::string boundary = "----bench";
  const std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n" +
                           std::string(media::kMaxUploadBytes, 'u') + "\r\n--" + boundary + "--\r\n";
  // Sent by hand from the one shared body, so the clients add nothing of their own to the peak.
  const std::string head =
      "POST /api/attachments HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n"
      "Authorization: Bearer " +
      token + "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";

  // The one body the clients share is in this process too: the baseline holds it already.
  const long baseKB = statusKB("VmRSS");
  resetPeak();
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  std::vector<int> statuses(uploads);
  for (int i = 0; i < uploads; ++i)
    threads.emplace_back([&, i] {
      auto conn = base::http::RawConnection::connect(address);
      if (!conn || !conn->send(head) || !conn->send(body)) return;
      const std::string answer = conn->readUntilClosed(std::chrono::minutes(5));
      statuses[i] = answer.starts_with("HTTP/1.1 201") ? 201 : -1;
    });
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const long peakKB = statusKB("VmHWM");
  for (int s : statuses)
    if (s != 201) die("upload", fmt::format("status {}", s));
  const double mb = double(uploads) * double(media::kMaxUploadBytes) / 1e6;
  fmt::print("{} uploads of 25 MiB: {:.1f} MB in {:.2f} s = {:.1f} MB/s\n", uploads, mb, seconds, mb / seconds);
  fmt::print("peak RSS growth: {:.1f} MiB (the uploads: {:.0f} MiB)\n", double(peakKB - baseKB) / 1024,
             double(uploads) * 25);
  stop.request_stop();
  (*serving)->wait();
  (*srv)->Close();
  std::filesystem::remove_all(dir);
}
