// Message delivery through the whole server: senders post over HTTP (one keep-alive connection
// each) while every member's WebSocket reads. Reports messages per second and the time from the
// start of the POST to the "message" frame on each recipient's socket (the author's own socket is
// not counted), for direct chats and for groups.
//   delivery_bench [--dir DIR] [--seconds N] [--senders 1,8,32] [--only direct|8|50] [--rate R]
// Without --rate every sender posts as fast as it is answered; with it the senders together offer
// R messages per second on a fixed schedule, whatever the answers take. DIR (default
// build/bench/delivery) holds one fresh data folder per scenario, on the disk under test; compare
// with sqlite_commit_bench on the same folder. "commits/msg" counts the database's durable commits.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/ws_client.h"
#include "base/http/testclient.h"
#include "base/json.h"
#include "flags.h"
#include "identity/identity.h"
#include "server/serve.h"
#include "server/server.h"

namespace {

using namespace nolt;
namespace json = base::json;
using Steady = std::chrono::steady_clock;

// Also called from the sender threads, where it ends the whole process and not just the thread.
[[noreturn]] void die(std::string_view what, const std::string& why) {
  std::fprintf(stderr, "%.*s: %s\n", int(what.size()), what.data(), why.c_str());
  std::exit(1);
}

// Senders and readers run in one process and share this steady clock, so a stamp taken by one can
// be subtracted from a stamp taken by the other.
int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count(); }

// The token depends on the user number alone, so the session rows, the ticket requests and the
// senders all arrive at the same one. User 7 gets "bench-session-7" followed by dots up to 48
// characters.
std::string tokenOf(int user) {
  std::string t = fmt::format("bench-session-{}", user);
  t.resize(48, '.');
  return t;
}

// Group 0 becomes "g_" and 48 hex digits that end in 1; the layout uses the same function for the
// group row, its members and the senders' peer.
std::string groupID(int g) { return fmt::format("g_{:048x}", g + 1); }

// One row of the printed table: a kind of chat with a number of senders.
struct Scenario {
  std::string name;
  int senders = 1;
  int groupSize = 0;  // 0: direct chats, sender i writes to its own friend
};

// Who exists and who writes where.
struct Layout {
  int users = 0;
  std::vector<int> senderUser;         // user id of each sender
  std::vector<std::string> senderPeer;  // where each sender writes
  // Sockets that should get each message, the author's own left out; run() multiplies it by the
  // messages sent to know how many frames to wait for.
  int recipientsPerMessage = 0;
  // Inserts for all users, sessions, friendships and groups, run as one script before the measured
  // server starts.
  std::string sql;
};

Layout layoutOf(const Scenario& s) {
  Layout l;
  // Appends a user with a session. The session row holds the hash of the token, while the clients
  // send the token itself.
  auto user = [&](int id) {
    l.sql += fmt::format(
        "INSERT INTO users(id,username,name,salt,hash) VALUES('{0}','user{0}','Пользователь {0}','','');"
        "INSERT INTO sessions(hash,user_id,expires) VALUES('{1}','{0}',4102444800);",
        id, identity::TokenHash(tokenOf(id)));
  };
  if (s.groupSize == 0) {
    // Pairs (2i+1 → 2i+2).
    l.users = 2 * s.senders;
    for (int id = 1; id <= l.users; ++id) user(id);
    for (int i = 0; i < s.senders; ++i) {
      // The ids are compared as text, not as numbers: for i = 4 the pair is "9" and "10", and "10"
      // is the low one.
      std::string a = std::to_string(2 * i + 1), b = std::to_string(2 * i + 2);
      l.sql += fmt::format("INSERT INTO friendships(low,high,requested_by,status) VALUES('{}','{}','{}','accepted');",
                           std::min(a, b), std::max(a, b), a);
      l.senderUser.push_back(2 * i + 1);
      l.senderPeer.push_back(b);
    }
    l.recipientsPerMessage = 1;
    return l;
  }
  // As many groups as the senders need, each sender a member of its group.
  const int groups = (s.senders + s.groupSize - 1) / s.groupSize;
  // The group count is rounded up, and every group is filled to its full size: 32 senders in
  // groups of 8 need 4 groups and 32 users, while one sender still needs a whole group of 8.
  l.users = groups * s.groupSize;
  for (int id = 1; id <= l.users; ++id) user(id);
  for (int g = 0; g < groups; ++g) {
    l.sql += fmt::format("INSERT INTO chat_groups(id,updated,name,owner_id) VALUES('{}','t','Группа {}','{}');",
                         groupID(g), g + 1, g * s.groupSize + 1);
    for (int m = 0; m < s.groupSize; ++m)
      l.sql += fmt::format("INSERT INTO chat_members(group_id,user_id) VALUES('{}','{}');", groupID(g),
                           g * s.groupSize + m + 1);
  }
  for (int i = 0; i < s.senders; ++i) {
    // Senders fill one group before the next. With groups of 8, sender 9 falls into group 1 as its
    // second member, which is user 10.
    const int g = i / s.groupSize;
    l.senderUser.push_back(g * s.groupSize + i % s.groupSize + 1);
    l.senderPeer.push_back(groupID(g));
  }
  l.recipientsPerMessage = s.groupSize - 1;
  return l;
}

// Delivered is what the readers counted and expected is what the sent messages should have
// produced; the table prints the two side by side, so lost frames show.
struct Result {
  int64_t sent = 0, delivered = 0, expected = 0, commits = 0;
  double seconds = 0;
  std::vector<double> latencyMs;
};

// Runs one scenario from an empty folder to a closed server: fill the database, start serving,
// connect every user, let the senders post until the deadline, wait for the frames in flight, then
// take everything down in reverse. An error in setting up or in a POST ends the program.
Result run(const Scenario& s, const std::filesystem::path& dir, double seconds, double rate) {
  // Everything already in this folder is deleted, so that each scenario starts with an empty
  // database.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const Layout layout = layoutOf(s);
  server::Config config;
  {
    // The first server exists only to create the database and take the script. It is closed before
    // the second one opens the same folder, which therefore starts with the users and sessions in
    // place.
    auto first = server::Server::New(dir.string(), nullptr, config);
    if (!first) die("start", first.error().text());
    if (auto r = (*first)->store().db()->script(layout.sql); !r) die("fill", r.error().text());
    (*first)->Close();
  }
  auto srv = server::Server::New(dir.string(), nullptr, config);
  if (!srv) die("start", srv.error().text());
  std::stop_source stop;
  // Port 0 lets the system choose a free port; the clients get the real one from address().
  auto serving = server::ServeTLS(stop.get_token(), "127.0.0.1:0", (*srv)->handler(), "", "");
  if (!serving) die("listen", serving.error().text());
  const std::string address = (*serving)->address();

  // One socket per user.
  std::vector<std::unique_ptr<testing::WsClient>> sockets;
  for (int id = 1; id <= layout.users; ++id) {
    base::http::TestClient http(address);
    base::http::Headers h;
    h.add("Authorization", "Bearer " + tokenOf(id));
    auto res = http.request("POST", "/api/ws-ticket", h);
    if (!res || res->status != 200) die("ticket", res ? res->body : res.error().text());
    auto ticket = json::parse(res->body).value().at("ticket").as_string();
    auto ws = std::make_unique<testing::WsClient>(address, "ticket=" + std::string(ticket) + "&protocol=2");
    if (!ws->ok()) die("socket", ws->error().message());
    if (!ws->nextOf("presence")) die("socket", "no presence frame");
    // Set only after the presence frame has arrived. From here on a read gives up after 100 ms,
    // which lets a reader on a quiet socket notice that reading has been cleared.
    ws->setTimeout(std::chrono::milliseconds(100));
    sockets.push_back(std::move(ws));
  }

  Result out;
  // Guards out.latencyMs, the one plain object that several readers write to; the counter and the
  // flag are atomic.
  std::mutex mu;
  std::atomic<int64_t> delivered{0};
  std::atomic<bool> reading{true};
  std::vector<std::thread> readers;
  for (int i = 0; i < layout.users; ++i) {
    // The index is captured by value because the loop moves on while the thread runs. Each reader
    // uses only its own socket, and sockets[i] belongs to user i + 1.
    readers.emplace_back([&, i] {
      const std::string self = std::to_string(i + 1);
      std::vector<double> mine;
      while (reading.load()) {
        auto f = sockets[i]->next();
        // No frame within the timeout is normal; going round again checks the flag.
        if (!f) continue;
        const int64_t at = nowNs();
        if (f->at("type").as_string() != "message") continue;
        const auto& data = f->at("data").as_object();
        if (data.at("userId").as_string() == self) continue;
        // The text of a message is the sender's nowNs() in decimal, so the difference is the
        // delivery time: 1,500,000 ns is stored as 1.5 ms.
        mine.push_back(double(at - std::stoll(std::string(data.at("text").as_string()))) / 1e6);
        delivered.fetch_add(1);
      }
      // Each reader collects its own list and merges it once at the end, so readers do not wait
      // for each other during the measurement.
      std::lock_guard lock(mu);
      out.latencyMs.insert(out.latencyMs.end(), mine.begin(), mine.end());
    });
  }

  std::atomic<int64_t> sent{0};
  // Read after all sockets are connected, so commits made while setting up do not count towards
  // the messages.
  const uint64_t commitsBefore = (*srv)->store().db()->commits();
  const auto start = Steady::now();
  const auto deadline = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> senders;
  for (int i = 0; i < s.senders; ++i) {
    senders.emplace_back([&, i] {
      base::http::TestClient http(address);
      base::http::Headers h;
      h.add("Authorization", "Bearer " + tokenOf(layout.senderUser[i]));
      h.add("Content-Type", "application/json");
      for (int seq = 0; Steady::now() < deadline; ++seq) {
        // With rate 100 and 8 senders, message 2 of sender 3 is due after (2 * 8 + 3) / 100 = 0.19
        // s. A sender that has fallen behind does not sleep, so it catches up with the schedule.
        if (rate > 0) {
          // Sender i's k-th message is due at (k * senders + i) / rate seconds.
          const auto due = start + std::chrono::duration_cast<Steady::duration>(
                                       std::chrono::duration<double>((double(seq) * s.senders + i) / rate));
          if (due >= deadline) break;
          std::this_thread::sleep_until(due);
        }
        // The stamp is taken after any sleep, just before the POST, so waiting for the due time is
        // not part of the latency. Sender and sequence number make the nonce unique within the
        // run.
        auto body = json::encode(json::object{{"peerId", layout.senderPeer[i]},
                                              {"text", std::to_string(nowNs())},
                                              {"nonce", fmt::format("bench-{}-{:08}", i, seq)}});
        auto res = http.request("POST", "/api/messages", h, body);
        if (!res || res->status != 201) die("send", res ? res->body : res.error().text());
        sent.fetch_add(1);
      }
    });
  }
  for (auto& t : senders) t.join();
  // Measured, not taken from the option, because a POST begun just before the deadline is still
  // waited for.
  out.seconds = std::chrono::duration<double>(Steady::now() - start).count();
  out.sent = sent.load();
  // The wait below ends as soon as this many frames have come, or after 10 seconds if some never
  // do.
  out.expected = out.sent * layout.recipientsPerMessage;
  // Frames still on their way.
  for (auto until = Steady::now() + std::chrono::seconds(10); delivered.load() < out.expected && Steady::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  reading = false;
  for (auto& t : readers) t.join();
  out.delivered = delivered.load();
  out.commits = int64_t((*srv)->store().db()->commits() - commitsBefore);

  // The readers have been joined, so nothing uses the sockets any more; they close before the
  // server is told to stop.
  sockets.clear();
  stop.request_stop();
  (*serving)->wait();
  (*srv)->Close();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir = "build/bench/delivery";
  double seconds = 3;
  std::vector<int> senderCounts = {1, 8, 32};
  std::string only;
  double rate = 0;
  bench::parseFlags(argc, argv,
                    "delivery_bench [--dir DIR] [--seconds N] [--senders 1,8,32] [--only direct|8|50] [--rate R]",
                    {{"--dir", [&](const char* v) { dir = v; }},
                     {"--seconds", [&](const char* v) { seconds = std::atof(v); }},
                     {"--senders",
                      [&](const char* v) {
                        // The given list replaces the default counts.
                        senderCounts.clear();
                        // Cuts the list at each comma. "1,8" yields 1, leaves "8", finds no comma,
                        // yields 8 and ends on the empty rest; the copy into a string gives atoi
                        // its terminating zero.
                        for (std::string_view list = v; !list.empty();) {
                          auto comma = list.find(',');
                          senderCounts.push_back(std::atoi(std::string(list.substr(0, comma)).c_str()));
                          list = comma == std::string_view::npos ? "" : list.substr(comma + 1);
                        }
                      }},
                     {"--only", [&](const char* v) { only = v; }},
                     {"--rate", [&](const char* v) { rate = std::atof(v); }}});

  if (rate > 0) std::printf("offered: %.0f messages per second\n", rate);
  std::printf("%-10s %7s %9s %10s %12s %9s %9s %9s %12s\n", "chat", "senders", "messages", "msgs/s", "deliveries",
              "p50 ms", "p99 ms", "max ms", "commits/msg");
  for (int groupSize : {0, 8, 50}) {
    const std::string kind = groupSize == 0 ? "direct" : "group " + std::to_string(groupSize);
    // The filter takes "direct" or the bare size, so "8" selects the row printed as "group 8". Any
    // other value matches nothing and leaves just the heading.
    if (!only.empty() && only != (groupSize == 0 ? "direct" : std::to_string(groupSize))) continue;
    for (int senders : senderCounts) {
      Scenario s{kind, senders, groupSize};
      // Folder names combine size and senders, such as "8-32", so scenarios do not overwrite each
      // other.
      auto r = run(s, dir / fmt::format("{}-{}", groupSize, senders), seconds, rate);
      std::sort(r.latencyMs.begin(), r.latencyMs.end());
      // Zero when no frame arrived, so a scenario without deliveries still prints its row.
      auto at = [&](double q) {
        return r.latencyMs.empty() ? 0.0 : r.latencyMs[std::min(r.latencyMs.size() - 1, std::size_t(q * double(r.latencyMs.size())))];
      };
      std::printf("%-10s %7d %9lld %10.0f %5lld/%-6lld %9.2f %9.2f %9.2f %12.2f\n", kind.c_str(), senders,
                  (long long)r.sent, double(r.sent) / r.seconds, (long long)r.delivered, (long long)r.expected, at(0.5),
                  at(0.99), r.latencyMs.empty() ? 0.0 : r.latencyMs.back(),
                  r.sent ? double(r.commits) / double(r.sent) : 0.0);
      // Shows each row as soon as its scenario is done, even when the output goes to a pipe or a
      // file.
      std::fflush(stdout);
    }
  }
}
