// Time of the unread counts and of the conversation list for the focus user (see
// fill_messages --focus-friends/--focus-groups):
//   conversations_bench [--db PATH] [--calls N] [--user ID]
// For comparison it also times the unread counts written as one query over every message
// addressed to the user, and checks that both give the same counts.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "flags.h"
#include "messaging/repository.h"
#include "messaging/rules.h"
#include "store/schema.h"

namespace {

using namespace nolt;
using Steady = std::chrono::steady_clock;

// Ends the whole process, so callers may use the result they have just checked without another
// branch.
void die(const base::Error& e, std::string_view what) {
  std::fprintf(stderr, "%.*s: %s\n", int(what.size()), what.data(), e.text().c_str());
  std::exit(1);
}

// Takes the samples by value because it sorts them. A quantile is the sample at index q * size,
// capped at the last one: with 300 samples p50 reads index 150 and p99 index 297. The list must
// hold at least one sample, or size() - 1 wraps round.
void print(std::string_view name, std::vector<double> us, std::string_view extra) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, std::size_t(q * double(us.size())))]; };
  std::printf("%-34s calls=%zu  p50=%9.1f us  p99=%9.1f us  max=%9.1f us  %.*s\n", std::string(name).c_str(),
              us.size(), at(0.50), at(0.99), us.back(), int(extra.size()), extra.data());
}

}  // namespace

// Times both repository calls in turn, then the plain scan, and compares the counts of the two
// ways. The exit code is 0 only when they agree, so a script can use the run as a check.
int main(int argc, char** argv) {
  std::string path = "build/bench/messages.db", user;
  int calls = 300;
  bench::parseFlags(argc, argv, "conversations_bench [--db PATH] [--calls N] [--user ID]",
                    {{"--db", [&](const char* v) { path = v; }},
                     {"--calls", [&](const char* v) { calls = std::atoi(v); }},
                     {"--user", [&](const char* v) { user = v; }}});

  auto clock = std::make_shared<base::SystemClock>();
  auto opened = store::openMigrated(path, *clock);
  if (!opened) die(opened.error(), "open");
  auto db = *opened;
  if (auto r = messaging::ensureIndexes(*db); !r) die(r.error(), "indexes");
  messaging::SqlRepository repo(db, clock);
  const auto ctx = base::Context::background();

  // Without --user the id comes from the row whose username is "focus"; an id given by hand is
  // used as it is, with no lookup.
  if (user.empty()) {
    auto row = db->queryRow("SELECT id FROM users WHERE username='focus'");
    if (!row) {
      std::fprintf(stderr, "%s has no focus user; fill with --focus-friends 300 --focus-groups 30\n", path.c_str());
      return 1;
    }
    user = row->text(0);
  }

  std::vector<double> unreadUs, summaryUs, scanUs;
  messaging::UnreadMap counts;
  std::size_t conversations = 0, withMessages = 0;
  for (int pass = 0; pass < 2; ++pass) {  // the first pass only warms the caches
    // Clearing here drops the samples of the warm-up pass, so the printed figures come from the
    // second pass alone.
    unreadUs.clear();
    summaryUs.clear();
    for (int i = 0; i < calls; ++i) {
      auto t0 = Steady::now();
      auto u = repo.UnreadCounts(ctx, user);
      auto t1 = Steady::now();
      if (!u) die(u.error(), "unread");
      auto s = repo.ConversationSummaries(ctx, user);
      auto t2 = Steady::now();
      if (!s) die(s.error(), "summaries");
      unreadUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      summaryUs.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
      // Kept after both clocks have been read, so the copying out is not timed. The values of the
      // last call are the ones reported and compared.
      counts = std::move(*u);
      conversations = s->size();
      withMessages = std::size_t(std::count_if(s->begin(), s->end(), [](auto& c) { return c.lastMessage.has_value(); }));
    }
  }

  messaging::UnreadMap scanned;
  // The scan gets a thirtieth of the calls, but at least one: 300 calls give 10 timed scans, 20
  // calls give 1. The loop runs once more than that for the warm-up.
  const int scanCalls = std::max(1, calls / 30);
  for (int i = 0; i < scanCalls + 1; ++i) {
    auto t0 = Steady::now();
    auto rows = db->query(messaging::sql::kUnreadByDefinition, user);
    auto t1 = Steady::now();
    if (!rows) die(rows.error(), "scan");
    // The first scan only warms the caches; its time and rows are dropped.
    if (i == 0) continue;
    scanUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    // Emptied for each scan, since emplace would keep an older count for the same key. Filling the
    // map falls outside the timed span.
    scanned.clear();
    for (const auto& r : *rows) scanned.emplace(r.text(0), r.i64(1));
  }

  int64_t unread = 0;
  for (const auto& [k, n] : counts) unread += n;
  // Only informative: if this query fails, the line below prints -1 messages and the run goes on.
  auto total = db->queryRow("SELECT COUNT(*) FROM messages");
  std::printf("database %s: %lld messages; user %s: %zu conversations (%zu with messages), %zu unread in %zu\n",
              path.c_str(), total ? (long long)total->i64(0) : -1LL, user.c_str(), conversations, withMessages,
              std::size_t(unread), counts.size());
  print("UnreadCounts", unreadUs, "");
  print("ConversationSummaries", summaryUs, "");
  print("unread, scan of all addressed msgs", scanUs, scanned == counts ? "same counts" : "COUNTS DIFFER");
  return scanned == counts ? 0 : 1;
}
