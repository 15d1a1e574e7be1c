// The real program killed with SIGKILL while senders post: after a restart every message it had
// answered with 201 is in history, and its creation event is published.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "base/sqlite.h"
#include "fixture.h"
#include "server_process.h"

namespace nolt {
namespace {

using namespace std::chrono_literals;
using base::http::TestClient;
using testing::headers;
using testing::jsonOf;

// Sender threads post messages to a server process that is killed while they run, then a second
// process starts on the same data folder. The list of pairs and message ids links the two halves:
// senders append under a mutex, and after they are joined the main thread reads it without a lock.
// Those ids are then looked up in the recipient's history over HTTP and in the outbox table
// through a separate database connection. The fixture only seeds users and lends its folder; its
// own in-process server does not serve here.
class Durability : public testing::ServerFixture {};

TEST_F(Durability, EveryMessageAnswered201SurvivesAKillAndIsPublished) {
  constexpr int kPairs = 4;  // user 2p+1 writes to user 2p+2
  std::vector<std::pair<std::string, std::string>> users;
  std::string friendships;
  for (int i = 1; i <= 2 * kPairs; ++i) users.emplace_back("user" + std::to_string(i), "Пользователь");
  for (int p = 0; p < kPairs; ++p)
    friendships += "INSERT INTO friendships(low,high,requested_by,status) VALUES('" + std::to_string(2 * p + 1) +
                   "','" + std::to_string(2 * p + 2) + "','" + std::to_string(2 * p + 1) + "','accepted');";
  const auto tokens = fillUsers(users, friendships);
  const auto dir = data_.path();

  std::mutex mu;
  std::vector<std::pair<int, int64_t>> answered;  // (pair, message id)
  {
    testing::ServerProcess server(dir);
    ASSERT_TRUE(server.up());
    std::vector<std::thread> senders;
    for (int p = 0; p < kPairs; ++p) {
      senders.emplace_back([&, p] {
        TestClient http(server.address());
        const auto h = headers({{"Authorization", "Bearer " + tokens[2 * p]}, {"Content-Type", "application/json"}});
        for (int seq = 0; seq < 100'000; ++seq) {
          // The nonce differs for each pair and number, so no post repeats an earlier one. For p=1
          // and seq=7 the body is {"peerId":"4","text":"m7","nonce":"kill-1-7"}.
          const std::string body = R"({"peerId":")" + std::to_string(2 * p + 2) + R"(","text":"m)" +
                                   std::to_string(seq) + R"(","nonce":"kill-)" + std::to_string(p) + "-" +
                                   std::to_string(seq) + R"("})";
          auto res = http.request("POST", "/api/messages", h, body);
          if (!res || res->status != 201) return;  // the program is gone
          std::lock_guard lock(mu);
          // Recorded only once the 201 has been read: a post cut off before its answer promises
          // nothing and is not looked for later.
          answered.emplace_back(p, jsonOf(res->body).at("id").as_int64());
        }
      });
    }
    // Stops at 400 answers or after 20 seconds; the size check after the join tells which it was.
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      {
        std::lock_guard lock(mu);
        if (answered.size() >= 400) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    server.kill(SIGKILL);  // while every sender has a request on its way
    for (auto& t : senders) t.join();
    // The old process must be gone before the second one opens the same folder.
    ASSERT_TRUE(server.wait(10s));
  }
  ASSERT_GE(answered.size(), 400u);

  testing::ServerProcess restarted(dir);
  ASSERT_TRUE(restarted.up());
  // In history, page by page.
  for (int p = 0; p < kPairs; ++p) {
    std::set<int64_t> history;
    TestClient http(restarted.address());
    const auto h = testing::bearer(tokens[2 * p + 1]);
    // Zero sends no cursor and so asks for the first page. Each further request passes the front
    // id of the page before it, which relies on pages running oldest first; an empty page ends the
    // walk.
    for (int64_t before = 0;;) {
      auto res = http.get("/api/messages?peer=" + std::to_string(2 * p + 1) +
                              (before ? "&before=" + std::to_string(before) : std::string()),
                          h);
      ASSERT_TRUE(res && res->status == 200);
      const auto page = jsonOf(res->body).as_array();
      for (const auto& m : page) history.insert(m.at("id").as_int64());
      if (page.empty()) break;
      before = page.front().at("id").as_int64();
    }
    for (const auto& [pair, id] : answered) {
      if (pair != p) continue;
      EXPECT_TRUE(history.count(id)) << "message " << id << " was answered 201 and is lost";
    }
  }
  // Published: the restarted program takes over what was pending, the writers' claims included.
  auto db = base::sqlite::Db::open((dir / "nolt.db").string(), "");
  ASSERT_TRUE(db) << db.error().text();
  // Starts above zero so that the polling loop runs at least once.
  std::size_t pending = answered.size();
  for (auto until = std::chrono::steady_clock::now() + 10s; pending > 0 && std::chrono::steady_clock::now() < until;) {
    pending = 0;
    for (const auto& [pair, id] : answered) {
      auto row = (*db)->queryRow("SELECT processed FROM outbox_events WHERE id=?", "message-created:" + std::to_string(id));
      // A missing row fails at once, while processed=0 only means another round of waiting.
      ASSERT_TRUE(row) << id;
      if (row->i64(0) == 0) ++pending;
    }
    if (pending) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(pending, 0u);
  restarted.kill(SIGTERM);
  EXPECT_TRUE(restarted.wait(10s));
}

}  // namespace
}  // namespace nolt
