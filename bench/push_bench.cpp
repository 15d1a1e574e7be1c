// The durable push queue. Two measurements over a real server and database:
//  - drain: N due push rows already stored, handed on one after another by worker steps with a
//    no-op delivery attempt (claim, lease keeper, finish); rows per second, with 1 and 2 threads;
//  - latency: queuePush (policy, store, hand-over) until the attempt starts on an idle queue,
//    with the real workers; p50 and p99 over the samples.
//   push_bench [--dir DIR] [--rows N] [--samples N]
// DIR (default build/bench/push) holds one fresh data folder per measurement.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "flags.h"
#include "server/server.h"

namespace {

using namespace nolt;
using Steady = std::chrono::steady_clock;

// Being noreturn lets callers dereference a result straight after their error check. The exit
// skips local destructors, so a failed run leaves its data folder on disk.
[[noreturn]] void die(std::string_view what, const std::string& why) {
  std::fprintf(stderr, "%.*s: %s\n", int(what.size()), what.data(), why.c_str());
  std::exit(1);
}

// Wipes the folder first, so rows from an earlier run can neither collide with new ids nor be
// counted. With workers false, nothing but the caller's own work() calls should move the queue.
// User 1 is the recipient both measurements push to.
std::shared_ptr<server::Server> serverIn(const std::filesystem::path& dir, bool workers) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto s = server::Server::New(dir.string(), nullptr, server::Config{}, {base::systemClock(), workers});
  if (!s) die("server", s.error().text());
  auto user = (*s)->store().db()->exec("INSERT INTO users(id,username,name,salt,hash) VALUES('1','first','Вы','','')");
  if (!user) die("user", user.error().text());
  return *s;
}

notifications::Payload message() {
  return {.SenderID = "2", .Type = "message", .Title = "Друг", .Body = "привет", .Peer = "2", .Tag = "chat-2"};
}

void drain(const std::filesystem::path& dir, int rows, int threads) {
  auto s = serverIn(dir, false);
  auto& db = *s->store().db();
  // Encoded once and stored in each row, so filling stays cheap and all rows carry equal work.
  auto job = server::encodePush({"", "1", message()});
  if (!job) die("encode", job.error().text());
  // Created is in milliseconds but expires is in seconds; the extra hour keeps rows from expiring
  // during the drain.
  const int64_t now = s->clock().unixMillis(), expires = s->clock().unixSeconds() + 3600;
  // One transaction for the whole fill means one commit rather than one per row. Ids are the row
  // number as 48 hex digits, so row 10 ends in "a" and none repeat.
  auto filled = db.transaction([&](base::sqlite::Tx& tx) -> base::Result<void> {
    for (int i = 0; i < rows; ++i)
      NOLT_RETURN_IF_ERROR(tx.exec("INSERT INTO outbox_events(id,kind,payload,created,expires) VALUES(?,?,?,?,?)",
                                   fmt::format("push:{:048x}", i), "Push.v1", *job, now, expires));
    return {};
  });
  if (!filled) die("fill", filled.error().text());
  // Must be set before the threads start, or the first rows would go through the default attempt.
  s->push()->setAttempt([](server::PushService&, server::PushAttempt&) { return false; });

  const auto start = Steady::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      // Each thread steps until work() returns false, passing its own index.
      while (s->push()->work(t)) {
      }
    });
  for (auto& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
  // A thread may stop early, and the rate below divides the full row count by the time, so
  // leftover rows would inflate it.
  auto left = db.queryRow("SELECT count(*) FROM outbox_events WHERE processed=0");
  if (!left || left->i64(0) != 0) die("drain", "rows left pending");
  std::printf("drain   threads=%d rows=%d  %.0f rows/s  (%.2f s)\n", threads, rows, rows / seconds, seconds);
  s->Close();
}

void latency(const std::filesystem::path& dir, int samples) {
  auto s = serverIn(dir, true);
  std::mutex mu;
  std::condition_variable cv;
  // The zero time point means "no attempt yet". Both it and the attempt's timestamp are written
  // under mu, since the attempt runs on another thread.
  Steady::time_point started{};
  s->push()->setAttempt([&](server::PushService&, server::PushAttempt&) {
    std::lock_guard lock(mu);
    started = Steady::now();
    cv.notify_all();
    return false;
  });
  std::vector<double> micros;
  for (int i = 0; i < samples; ++i) {
    auto p = message();
    // A distinct id per sample, so no push can pass for a repeat of an earlier one.
    p.EventID = fmt::format("bench/{}", i);
    {
      // Cleared before queueing; otherwise the wait would accept the previous sample's time and
      // give a negative latency.
      std::lock_guard lock(mu);
      started = {};
    }
    const auto before = Steady::now();
    auto queued = s->push()->queuePush("1", p);
    if (!queued || !*queued) die("queuePush", queued ? "vetoed" : queued.error().text());
    std::unique_lock lock(mu);
    // The attempt may start before this wait does. The predicate is tested first, so a
    // notification already sent is not missed.
    if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return started != Steady::time_point{}; }))
      die("latency", "no attempt within 5 s");
    micros.push_back(std::chrono::duration<double, std::micro>(started - before).count());
  }
  std::sort(micros.begin(), micros.end());
  // Picks by rank from the sorted samples: with 1000 of them, p99 is index 990. The min keeps q
  // near 1 inside the vector.
  auto at = [&](double q) { return micros[std::min(micros.size() - 1, std::size_t(q * double(micros.size())))]; };
  std::printf("latency samples=%d  queuePush to attempt start: p50 %.0f us  p99 %.0f us\n", samples, at(0.5), at(0.99));
  s->Close();
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = "build/bench/push";
  int rows = 10'000, samples = 1'000;
  bench::parseFlags(argc, argv, "push_bench [--dir DIR] [--rows N] [--samples N]",
                    {{"--dir", [&](const char* v) { dir = v; }},
                     {"--rows", [&](const char* v) { rows = std::atoi(v); }},
                     {"--samples", [&](const char* v) { samples = std::atoi(v); }}});
  // The runs go one after another, each with its own folder and a full queue.
  for (int threads : {1, 2}) drain(std::filesystem::path(dir) / fmt::format("drain-{}", threads), rows, threads);
  latency(std::filesystem::path(dir) / "latency", samples);
}
