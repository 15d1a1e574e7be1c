// Time of one history page at random points of a filled database (see fill_messages):
//   history_bench [--db PATH] [--pages N] [--seed N] [--cache-mb N] [--mmap-mb N]
// A point is a random stored message; the page is the one a reader gets when scrolling back to
// it (before = its id + 1). Direct and group conversations are measured apart. For comparison it
// also times the ids query of a direct page written as one OR over both directions.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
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

struct Point {
  std::string reader, peer;
  int64_t before;
};

struct Stats {
  std::vector<double> us;
  int64_t messages = 0;
  void print(std::string_view name) {
    std::sort(us.begin(), us.end());
    auto at = [&](double q) { return us[std::min(us.size() - 1, std::size_t(q * double(us.size())))]; };
    double sum = 0;
    for (double v : us) sum += v;
    std::printf("%-28s pages=%zu  p50=%8.1f us  p99=%8.1f us  max=%8.1f us  mean=%8.1f us  msgs/page=%.1f\n",
                std::string(name).c_str(), us.size(), at(0.50), at(0.99), us.back(), sum / double(us.size()),
                double(messages) / double(us.size()));
  }
};

void die(const base::Error& e, std::string_view what) {
  std::fprintf(stderr, "%.*s: %s\n", int(what.size()), what.data(), e.text().c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = "build/bench/messages.db";
  int pages = 2000;
  uint64_t seed = 7;
  int cacheMb = 0, mmapMb = 0;  // 0: the store's own settings
  bench::parseFlags(argc, argv, "history_bench [--db PATH] [--pages N] [--seed N] [--cache-mb N] [--mmap-mb N]",
                    {{"--db", [&](const char* v) { path = v; }},
                     {"--pages", [&](const char* v) { pages = std::atoi(v); }},
                     {"--seed", [&](const char* v) { seed = std::strtoull(v, nullptr, 10); }},
                     {"--cache-mb", [&](const char* v) { cacheMb = std::atoi(v); }},
                     {"--mmap-mb", [&](const char* v) { mmapMb = std::atoi(v); }}});

  auto clock = std::make_shared<base::SystemClock>();
  auto opened = store::openMigrated(path, *clock);
  if (!opened) die(opened.error(), "open");
  auto db = *opened;
  if (auto r = messaging::ensureIndexes(*db); !r) die(r.error(), "indexes");
  if (cacheMb > 0)
    if (auto r = db->script(fmt::format("PRAGMA cache_size=-{};", cacheMb * 1024)); !r) die(r.error(), "cache");
  if (mmapMb > 0)
    if (auto r = db->script(fmt::format("PRAGMA mmap_size={};", int64_t(mmapMb) << 20)); !r) die(r.error(), "mmap");
  messaging::SqlRepository repo(db, clock);

  auto maxRow = db->queryRow("SELECT MAX(id) FROM messages");
  if (!maxRow) die(maxRow.error(), "max id");
  const int64_t maxId = maxRow->i64(0);
  if (maxId == 0) {
    std::fprintf(stderr, "%s holds no messages; run fill_messages first\n", path.c_str());
    return 1;
  }

  // Random points, until there are enough of both kinds.
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int64_t> anyId(1, maxId);
  std::vector<Point> direct, group;
  while (int(direct.size()) < pages || int(group.size()) < pages) {
    const int64_t id = anyId(rng);
    auto row = db->queryRow("SELECT user_id,peer_id FROM messages WHERE id=?", id);
    if (!row) continue;
    std::string author = row->text(0), peer = row->text(1);
    if (messaging::IsGroup(peer)) {
      if (int(group.size()) >= pages) continue;
      auto members = db->query("SELECT user_id FROM chat_members WHERE group_id=?", peer);
      if (!members || members->empty()) continue;
      const auto& m = *members;
      group.push_back({m[std::uniform_int_distribution<std::size_t>(0, m.size() - 1)(rng)].text(0), peer, id + 1});
    } else {
      if (int(direct.size()) >= pages) continue;
      // Either party scrolls back.
      if (rng() & 1) direct.push_back({author, peer, id + 1});
      else direct.push_back({peer, author, id + 1});
    }
  }

  auto run = [&](std::vector<Point>& points, Stats& stats) {
    for (const auto& p : points) {
      const auto t0 = Steady::now();
      auto page = repo.HistoryFor(base::Context::background(), p.reader, p.peer, p.before);
      const auto t1 = Steady::now();
      if (!page) die(page.error(), "history");
      stats.us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      stats.messages += int64_t(page->size());
    }
  };

  {  // warm the page cache and the statement cache first
    Stats warm;
    run(direct, warm);
    run(group, warm);
  }
  std::shuffle(direct.begin(), direct.end(), rng);
  std::shuffle(group.begin(), group.end(), rng);
  Stats d, g;
  run(direct, d);
  run(group, g);

  // The same ids of a direct page as one OR: the planner has to sort the whole conversation.
  constexpr std::string_view kOrShape =
      "SELECT id FROM messages WHERE ((user_id=? AND peer_id=?) OR (user_id=? AND peer_id=?)) AND id<? "
      "ORDER BY id DESC LIMIT 60";
  Stats merged, ored;
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& p : direct) {
      const auto t0 = Steady::now();
      auto rows = pass == 0 ? db->query(messaging::sql::kDirectHistory, p.reader, p.peer, p.before, p.peer, p.reader,
                                        p.before)
                            : db->query(kOrShape, p.reader, p.peer, p.peer, p.reader, p.before);
      const auto t1 = Steady::now();
      if (!rows) die(rows.error(), "ids");
      Stats& s = pass == 0 ? merged : ored;
      s.us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      s.messages += int64_t(rows->size());
    }

  auto count = db->queryRow("SELECT COUNT(*) FROM messages");
  std::printf("database %s: %lld messages, cache %s, mmap %s\n", path.c_str(),
              count ? (long long)count->i64(0) : -1LL,
              cacheMb ? fmt::format("{} MB", cacheMb).c_str() : "default",
              mmapMb ? fmt::format("{} MB", mmapMb).c_str() : "off");
  d.print("direct page (HistoryFor)");
  g.print("group page (HistoryFor)");
  merged.print("direct ids, two scans merged");
  ored.print("direct ids, one OR");
  return 0;
}
