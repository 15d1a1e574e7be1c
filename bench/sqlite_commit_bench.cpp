// The floor under message delivery: single-row SQLite transactions with the store's pragmas and
// connection wrapper, on the disk under test. Every stored message is at least one such commit.
//   sqlite_commit_bench [--dir DIR] [--seconds N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "flags.h"
#include "store/schema.h"

int main(int argc, char** argv) {
  using namespace nolt;
  using Steady = std::chrono::steady_clock;
  std::filesystem::path dir = "build/bench/delivery";
  double seconds = 3;
  bench::parseFlags(
      argc, argv, "sqlite_commit_bench [--dir DIR] [--seconds N]",
      {{"--dir", [&](const char* v) { dir = v; }}, {"--seconds", [&](const char* v) { seconds = std::atof(v); }}});
  std::filesystem::create_directories(dir);
  const auto path = (dir / "commits.db").string();
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  auto db = store::openDatabase(path);
  if (!db) {
    std::fprintf(stderr, "open: %s\n", db.error().text().c_str());
    return 1;
  }
  if (auto r = (*db)->exec("CREATE TABLE rows(id INTEGER PRIMARY KEY, body TEXT NOT NULL)"); !r) return 1;

  const std::string body(120, 'x');  // about a short message
  int64_t commits = 0;
  const auto start = Steady::now();
  const auto deadline = start + std::chrono::duration<double>(seconds);
  while (Steady::now() < deadline) {
    auto r = (*db)->transaction([&](base::sqlite::Tx& tx) -> base::Result<void> {
      auto ins = tx.exec("INSERT INTO rows(body) VALUES(?)", body);
      if (!ins) return base::fail(ins.error());
      return {};
    });
    if (!r) {
      std::fprintf(stderr, "commit: %s\n", r.error().text().c_str());
      return 1;
    }
    ++commits;
  }
  const double elapsed = std::chrono::duration<double>(Steady::now() - start).count();
  std::printf("single-row commits: %lld in %.2f s = %.0f commits/s (%s)\n", (long long)commits, elapsed,
              double(commits) / elapsed, path.c_str());
  (*db)->close();
}
