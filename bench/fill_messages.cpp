// Fills a fresh database with a realistic message history for the benchmarks:
//   fill_messages [--db PATH] [--messages N] [--users N] [--groups N] [--seed N]
//                 [--focus-friends N] [--focus-groups N]
// With a focus flag one more user, "focus", gets N accepted friends and N group memberships, a
// share of the traffic, and read markers that leave some conversations partly unread (the
// conversation list benchmark reads them).
// A few hundred users with friendships and groups; direct and group traffic skewed towards a few
// busy conversations; replies, reactions, attachments, edits, deletions and call records mixed in.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/timefmt.h"
#include "flags.h"
#include "messaging/repository.h"
#include "store/schema.h"

namespace {

using namespace nolt;
using base::sqlite::Tx;
using Clock = std::chrono::steady_clock;

// The defaults describe a run without flags; both focus numbers at 0 mean that no focus user is
// made.
struct Options {
  std::string db = "build/bench/messages.db";
  int64_t messages = 1'000'000;
  int users = 300;
  int groups = 40;
  uint64_t seed = 1;
  int focusFriends = 0, focusGroups = 0;
};

Options parse(int argc, char** argv) {
  Options o;
  bench::parseFlags(argc, argv,
                    "fill_messages [--db PATH] [--messages N] [--users N] [--groups N] [--seed N] "
                    "[--focus-friends N] [--focus-groups N]",
                    {{"--db", [&](const char* v) { o.db = v; }},
                     {"--messages", [&](const char* v) { o.messages = std::atoll(v); }},
                     {"--users", [&](const char* v) { o.users = std::atoi(v); }},
                     {"--groups", [&](const char* v) { o.groups = std::atoi(v); }},
                     {"--seed", [&](const char* v) { o.seed = std::strtoull(v, nullptr, 10); }},
                     {"--focus-friends", [&](const char* v) { o.focusFriends = std::atoi(v); }},
                     {"--focus-groups", [&](const char* v) { o.focusGroups = std::atoi(v); }}});
  return o;
}

// The transactions below return their error as a result, and this turns it into a message and exit
// code 1. The half-filled database stays on disk, and the next run deletes it first.
void check(const base::Result<void>& r, std::string_view what) {
  if (!r) {
    std::fprintf(stderr, "%.*s: %s\n", int(what.size()), what.data(), r.error().text().c_str());
    std::exit(1);
  }
}
// Unwraps a result or ends the program: the error is repacked as a Result<void> so that check()
// can report it, and otherwise the value is moved out.
template <class T>
T must(base::Result<T> r, std::string_view what) {
  if (!r) check(base::fail(r.error()), what);
  return std::move(*r);
}

// All random choices draw from this one engine, in sequence. An added, removed or reordered draw
// therefore changes everything generated after it, even with the same seed.
class Rng {
 public:
  explicit Rng(uint64_t seed) : rng_(seed) {}

  std::string hex(std::size_t digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s(digits, '0');
    // The low four bits of each draw choose one digit, so the 16 digits are equally likely.
    for (auto& c : s) c = kHex[rng_() & 15];
    return s;
  }
  std::mt19937_64& engine() { return rng_; }
  double uniform() { return std::uniform_real_distribution<double>(0, 1)(rng_); }
  // Both ends are included, which is why callers that index a list pass its size minus one.
  int64_t between(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng_); }
  // Index in [0, n) with a heavy head: a few conversations carry most of the traffic.
  std::size_t skewed(std::size_t n) { return std::min(n - 1, std::size_t(double(n) * std::pow(uniform(), 2.5))); }

  std::string text() {
    static const char* kWords[] = {"привет", "как", "дела", "ок", "завтра", "созвонимся", "смотри", "фото",
                                   "hello", "sure", "lol", "в", "семь", "да", "нет", "спасибо", "👍", "сегодня",
                                   "встреча", "перенесли", "ссылка", "done", "можно", "позже"};
    double r = uniform();
    // Of the texts, 60% have 1 to 6 words, 37% have 6 to 40 and the last 3% have 150 to 600.
    int words = r < 0.6 ? int(between(1, 6)) : r < 0.97 ? int(between(6, 40)) : int(between(150, 600));
    std::string s;
    for (int i = 0; i < words; ++i) {
      if (i) s += ' ';
      s += kWords[between(0, std::size(kWords) - 1)];
    }
    // The limit counts bytes, and a Cyrillic letter takes two in UTF-8, so a long text can pass it
    // with far fewer characters.
    if (s.size() > messaging::kMaxTextBytes) s.resize(messaging::kMaxTextBytes / 2);
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

struct Conversation {
  std::string a, b;                  // direct: the two users; group: the group id in a
  std::vector<std::string> members;  // group members
  // Stays 0 until the conversation has its first message, and 0 also stands for "no reply" in
  // reply_to.
  int64_t last = 0;                  // newest message id, for replies
};

}  // namespace

// Builds the database in a fixed order: empty schema, indexes dropped, people and groups, messages
// in batches, indexes restored, read markers. Messages need the conversations collected in memory
// by the first transaction, and the markers need the finished messages.
int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);
  Rng rnd(opt.seed);
  const auto started = Clock::now();

  // A bare file name has no parent path; making it absolute first gives create_directories a real
  // folder.
  std::filesystem::create_directories(std::filesystem::absolute(opt.db).parent_path());
  // The -wal and -shm files belong to the old database and must go with it, or SQLite could meet a
  // log that does not fit the new file. A file that is not there is no error.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(opt.db + suffix);
  base::SystemClock clock;
  auto db = must(store::openMigrated(opt.db, clock), "open");
  check(messaging::ensureIndexes(*db), "indexes");
  // Filling only: a crash simply means filling again.
  check(db->script("PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF; PRAGMA cache_size=-262144;"), "pragmas");

  // Building the conversation indexes once at the end is several times faster than keeping them up
  // to date row by row; their definitions are taken from the schema as it stands.
  auto indexes = must(db->query("SELECT name,sql FROM sqlite_master WHERE type='index' AND tbl_name IN "
                                "('messages','attachments','reactions') AND sql IS NOT NULL"),
                      "indexes");
  // The query skipped entries without SQL text, which are the indexes SQLite makes itself for
  // UNIQUE and PRIMARY KEY; those cannot be dropped. The definitions now live only in this list
  // until they are run again after the fill.
  for (const auto& ix : indexes) check(db->script("DROP INDEX " + ix.text(0) + ";"), "drop index");

  std::vector<std::string> users;
  // Only conversations listed here get messages; pending friendships are stored but left out.
  std::vector<Conversation> directs, groups;
  std::string focus;
  // Peer ids as the focus user sees them: the group id for a group, the friend's user id for a
  // direct chat.
  std::vector<std::string> focusConversations;
  check(db->transaction([&](Tx& tx) -> base::Result<void> {
          for (int i = 0; i < opt.users; ++i) {
            users.push_back(rnd.hex(48));
            auto r = tx.exec("INSERT INTO users(id,username,name,salt,hash) VALUES(?,?,?,'','')", users.back(),
                             fmt::format("user{:04d}", i), fmt::format("Пользователь {}", i));
            if (!r) return base::fail(r.error());
          }
          // About a dozen friends each; a few requests still pending.
          std::set<std::pair<std::string, std::string>> pairs;
          // Each user draws six others, and every pair counts for both sides, which gives about
          // twelve friends each.
          for (int i = 0; i < opt.users; ++i)
            for (int k = 0; k < 6; ++k) {
              const auto& other = users[rnd.between(0, opt.users - 1)];
              if (other == users[i]) continue;
              // Ordering the two ids puts the smaller one in low, and it lets the set merge a pair
              // that was drawn twice or from both sides.
              pairs.insert(std::minmax(users[i], other));
            }
          for (const auto& [low, high] : pairs) {
            const bool accepted = rnd.uniform() < 0.95;
            auto r = tx.exec("INSERT INTO friendships(low,high,requested_by,status) VALUES(?,?,?,?)", low, high, low,
                             accepted ? "accepted" : "pending");
            if (!r) return base::fail(r.error());
            if (accepted) directs.push_back({low, high, {}, 0});
          }
          for (int g = 0; g < opt.groups; ++g) {
            Conversation c{"g_" + rnd.hex(48), {}, {}, 0};
            auto r = tx.exec("INSERT INTO chat_groups(id,updated,name,owner_id) VALUES(?,'',?,?)", c.a,
                             fmt::format("Группа {}", g), users[g % users.size()]);
            if (!r) return base::fail(r.error());
            std::set<std::string> members;
            const int64_t size = rnd.between(3, 40);
            // The target is capped at the number of users, since a set of distinct members could
            // never grow beyond it and the loop would not end.
            while (int64_t(members.size()) < std::min<int64_t>(size, opt.users))
              members.insert(users[rnd.between(0, opt.users - 1)]);
            for (const auto& m : members) {
              auto j = tx.exec("INSERT INTO chat_members(group_id,user_id) VALUES(?,?)", c.a, m);
              if (!j) return base::fail(j.error());
              c.members.push_back(m);
            }
            groups.push_back(std::move(c));
          }
          if (opt.focusFriends > 0 || opt.focusGroups > 0) {
            focus = rnd.hex(48);
            auto r = tx.exec("INSERT INTO users(id,username,name,salt,hash) VALUES(?,'focus','Фокус','','')", focus);
            if (!r) return base::fail(r.error());
            // Shuffling a copy and keeping its front gives distinct friends, and users keeps its
            // order. A request for more friends than there are users is cut to the number of
            // users.
            std::vector<std::string> others = users;
            std::shuffle(others.begin(), others.end(), rnd.engine());
            others.resize(std::min<std::size_t>(others.size(), std::size_t(opt.focusFriends)));
            for (const auto& o : others) {
              // The friend is stored as the one who asked, and the status is accepted at once,
              // unlike the random pairs above.
              auto [low, high] = std::minmax(focus, o);
              auto f = tx.exec("INSERT INTO friendships(low,high,requested_by,status) VALUES(?,?,?,'accepted')", low,
                               high, o);
              if (!f) return base::fail(f.error());
              directs.push_back({low, high, {}, 0});
            }
            // Shuffles indexes and not the groups themselves, so the chosen groups are distinct
            // and the list stays as it was.
            std::vector<std::size_t> order(groups.size());
            for (std::size_t g = 0; g < order.size(); ++g) order[g] = g;
            std::shuffle(order.begin(), order.end(), rnd.engine());
            for (std::size_t g = 0; g < std::min(order.size(), std::size_t(opt.focusGroups)); ++g) {
              auto& c = groups[order[g]];
              auto j = tx.exec("INSERT INTO chat_members(group_id,user_id) VALUES(?,?)", c.a, focus);
              if (!j) return base::fail(j.error());
              // Joining the member list as well as the table makes the focus user a possible
              // author and reactor in this group.
              c.members.push_back(focus);
              focusConversations.push_back(c.a);
            }
            for (const auto& o : others) focusConversations.push_back(o);
            // Spread the focus user's conversations over the busy and the quiet ones alike.
            std::shuffle(directs.begin(), directs.end(), rnd.engine());
          }
          return {};
        }),
        "users");

  // A history that spans about two years, oldest first.
  auto t = base::TimePoint(std::chrono::seconds(1'735'689'600));
  constexpr int64_t kBatch = 50'000;
  int64_t stored = 0, ofGroups = 0, calls = 0, reactions = 0, attachments = 0;
  while (stored < opt.messages) {
    // The last batch takes what is left: 120,000 messages go in as 50,000, 50,000 and 20,000, each
    // batch in its own transaction.
    const int64_t n = std::min(kBatch, opt.messages - stored);
    check(db->transaction([&](Tx& tx) -> base::Result<void> {
            for (int64_t i = 0; i < n; ++i) {
              const bool inGroup = rnd.uniform() < 0.25;
              // The skew favours low indexes: a uniform draw of 0.5 becomes 0.5^2.5, about 0.177,
              // so with 40 groups it picks index 7. The chosen list must not be empty. The
              // reference matters too, because last is updated through it.
              Conversation& c = inGroup ? groups[rnd.skewed(groups.size())] : directs[rnd.skewed(directs.size())];
              std::string author, peer;
              if (inGroup) {
                author = c.members[rnd.between(0, c.members.size() - 1)];
                peer = c.a;
              } else {
                const bool forward = rnd.uniform() < 0.5;
                author = forward ? c.a : c.b;
                peer = forward ? c.b : c.a;
              }
              // Time always moves forward, by 60 seconds on average, so ids and dates sort the
              // same way; a million messages cover about 694 days.
              t += std::chrono::milliseconds(rnd.between(1, 120'000));
              const std::string created = base::formatRFC3339(t);
              const double kind = rnd.uniform();
              base::Result<base::sqlite::ExecResult> ins;
              // Call records appear only in direct chats, in about 1% of their messages. A missed
              // call has duration 0 and an empty start, while an ended one uses the row's own time
              // as its start.
              if (!inGroup && kind < 0.01) {
                const bool ended = rnd.uniform() < 0.7;
                ins = tx.exec(
                    "INSERT INTO messages(user_id,peer_id,text,created,nonce,call_event,call_duration,call_started) "
                    "VALUES(?,?,?,?,?,?,?,?)",
                    author, peer, ended ? "Звонок завершён" : "Пропущенный звонок", created,
                    std::string(ended ? "system:ended:" : "system:missed:") + rnd.hex(32), ended ? "ended" : "missed",
                    ended ? rnd.between(5, 3600) : 0, ended ? created : "");
                ++calls;
              } else {
                // A reply points to the newest message of the same conversation, so its target is
                // already stored. The first message of a conversation cannot be a reply.
                const int64_t replyTo = c.last && rnd.uniform() < 0.05 ? c.last : 0;
                // A deleted message keeps its row and loses its text.
                const bool deleted = rnd.uniform() < 0.005;
                ins = tx.exec(
                    "INSERT INTO messages(user_id,peer_id,text,reply_to,created,edited,deleted,nonce) "
                    "VALUES(?,?,?,?,?,?,?,?)",
                    author, peer, deleted ? std::string() : rnd.text(), replyTo, created, rnd.uniform() < 0.02,
                    deleted, author + ":" + rnd.hex(24));
              }
              if (!ins) return base::fail(ins.error());
              const int64_t id = ins->lastInsertId;
              c.last = id;
              if (inGroup) ++ofGroups;

              if (rnd.uniform() < 0.03) {
                auto a = tx.exec(
                    "INSERT INTO attachments(id,user_id,message_id,name,mime,size,created) VALUES(?,?,?,?,?,?,?)",
                    rnd.hex(48), author, id, "photo.jpg", "image/jpeg", rnd.between(20'000, 4'000'000),
                    base::Clock::toUnixSeconds(t));
                if (!a) return base::fail(a.error());
                ++attachments;
              }
              if (rnd.uniform() < 0.05) {
                static const char* kEmoji[] = {"👍", "❤️", "😂", "🔥"};
                const int k = int(rnd.between(1, 3));
                for (int r = 0; r < k; ++r) {
                  // In a direct chat the two users take turns, starting with b; in a group each
                  // reaction draws a member, so one person may come up twice.
                  const auto& who = inGroup ? c.members[rnd.between(0, c.members.size() - 1)] : (r % 2 ? c.a : c.b);
                  auto x = tx.exec("INSERT OR IGNORE INTO reactions(message_id,user_id,emoji) VALUES(?,?,?)", id, who,
                                   kEmoji[rnd.between(0, 3)]);
                  if (!x) return base::fail(x.error());
                  // OR IGNORE skips a reaction that breaks a uniqueness rule and reports 0
                  // changes, so the total counts stored rows and not attempts.
                  reactions += x->changes;
                }
              }
            }
            return {};
          }),
          "messages");
    // Counted after the transaction has succeeded, so the progress line shows only stored
    // messages.
    stored += n;
    std::fprintf(stderr, "\r%lld messages", (long long)stored);
  }
  const auto rebuild = Clock::now();
  // Runs the saved definitions unchanged. The time is also reported by itself, because it is part
  // of the total but not of the inserting.
  for (const auto& ix : indexes) check(db->script(ix.text(1) + ";"), "create index");
  const double indexSecs = std::chrono::duration<double>(Clock::now() - rebuild).count();
  int64_t marked = 0;
  if (!focus.empty())
    check(db->transaction([&](Tx& tx) -> base::Result<void> {
            // Most conversations read to the end, some with a few unread, a few never opened.
            for (const auto& peer : focusConversations) {
              // One draw decides the state: below 0.05 no marker, up to 0.6 read to the end, and
              // the remaining 40% keep 1 to 40 messages unread.
              const double r = rnd.uniform();
              if (r < 0.05) continue;
              const int64_t unread = r < 0.6 ? 0 : rnd.between(1, 40);
              // Looks only at messages from others, newest first, and skips as many as should stay
              // unread: with unread = 3 the marker is the fourth newest, and three larger ids
              // remain. Both queries take peer, focus and offset in the same order, though the
              // first two fill different columns.
              auto rows = messaging::IsGroup(peer)
                              ? tx.query("SELECT id FROM messages WHERE peer_id=? AND user_id<>? ORDER BY id DESC "
                                         "LIMIT 1 OFFSET ?",
                                         peer, focus, unread)
                              : tx.query("SELECT id FROM messages WHERE user_id=? AND peer_id=? ORDER BY id DESC "
                                         "LIMIT 1 OFFSET ?",
                                         peer, focus, unread);
              if (!rows) return base::fail(rows.error());
              // There are not more incoming messages than the offset skips, so no marker is
              // written and the conversation counts as never opened.
              if (rows->empty()) continue;
              auto m = tx.exec("INSERT INTO conversation_reads(user_id,peer_id,last_id) VALUES(?,?,?)", focus, peer,
                               rows->front().i64(0));
              if (!m) return base::fail(m.error());
              ++marked;
            }
            return {};
          }),
          "read markers");
  // WAL mode is recorded in the database file, so later connections open it that way; the
  // in-memory journal served only the fill.
  check(db->script("PRAGMA journal_mode=WAL;"), "journal");
  const double secs = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf("\nfilled %s: %lld messages (%lld in %zu groups, %lld call records) between %zu users, "
              "%zu direct conversations, %lld reactions, %lld attachments in %.1f s (indexes %.1f s)\n",
              opt.db.c_str(), (long long)stored, (long long)ofGroups, groups.size(), (long long)calls, users.size(),
              directs.size(), (long long)reactions, (long long)attachments, secs, indexSecs);
  if (!focus.empty())
    std::printf("focus user %s: %d friends, %d groups, %lld read markers\n", focus.c_str(), opt.focusFriends,
                std::min<int>(opt.focusGroups, int(groups.size())), (long long)marked);
  return 0;
}
