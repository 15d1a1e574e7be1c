// The request guards over real sockets: ticket budgets, the origin rule and the attempt table.
#include <stdexcept>
#include <thread>

#include "fixture.h"

namespace nolt {
namespace {

using testing::WsClient;
namespace json = base::json;
using namespace std::chrono_literals;

// Users "1" and "2" are friends.
class Guards : public testing::ServerFixture {
 protected:
  // The users and their friendship are stored before startServing, so the server already finds
  // them when it starts.
  void SetUp() override {
    ServerFixture::SetUp();
    tokens_ = fillUsers({{"first", "Вы"}, {"second", "Друг"}},
                        "INSERT INTO friendships(low,high,requested_by,status) VALUES('1','2','1','accepted');");
    startServing();
  }
  base::http::ClientResponse askTicket(int user) { return call(user, "POST", "/api/ws-ticket"); }
  // The server's own threads change this table, so its size is read under the server's mutex,
  // which is released again on return. Polling it therefore holds the server up only briefly.
  std::size_t attemptEntries() {
    std::lock_guard lock(server_->mu);
    return server_->attempts.size();
  }
};

TEST_F(Guards, TicketsAreCappedPerUser) {
  std::vector<std::string> mine;
  // Sixteen tickets are the whole budget: i runs from 0 to 15 and each request succeeds, so the
  // seventeenth below is the first to get 429. None of the sixteen is used in the loop, as a
  // redeemed one would free a place.
  for (int i = 0; i < 16; ++i) {
    auto res = askTicket(1);
    ASSERT_EQ(res.status, 200) << i << " " << res.body;
    mine.push_back(std::string(testing::jsonOf(res.body).at("ticket").as_string()));
  }
  auto refused = askTicket(1);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(testing::errorOf(refused), "слишком много соединений");
  EXPECT_EQ(askTicket(2).status, 200);  // the other user is not locked out

  // A redeemed ticket no longer counts, and neither do expired ones.
  WsClient ws(address(), "ticket=" + mine[0]);
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  // Redeeming mine[0] takes the count from 16 to 15, so one request fits and the one after it is
  // refused again.
  EXPECT_EQ(askTicket(1).status, 200);
  EXPECT_EQ(askTicket(1).status, 429);
  // Tickets expire by the test clock, so moving it 31 seconds frees the budget with no real
  // waiting.
  clock_->advance(31s);
  EXPECT_EQ(askTicket(1).status, 200);
}

TEST_F(Guards, ATicketRefusedForItsOriginIsSpent) {
  base::http::TestClient http(address());
  std::string t = ticket(tokens_[0]);
  // A plain HTTP client sends the upgrade request, because the expected answer is an ordinary 403
  // response and not a socket.
  auto foreign = http.get("/ws?ticket=" + t, testing::headers({{"Origin", "http://evil.example"},
                                                                {"Upgrade", "websocket"}}));
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  WsClient again(address(), "ticket=" + t);
  EXPECT_FALSE(again.ok());
  // A 401 in place of the earlier 403 shows that the origin is no longer the obstacle: the ticket
  // itself is gone.
  EXPECT_EQ(again.status(), 401);

  // A refused origin elsewhere leaves tickets alone.
  std::string kept = ticket(tokens_[0]);
  // The ticket travels here on a route that does not redeem it. The socket opened with it
  // afterwards proves that the 403 did not use it up.
  auto other = http.get("/api/health?ticket=" + kept, testing::headers({{"Origin", "http://evil.example"}}));
  EXPECT_EQ(other->status, 403);
  WsClient ws(address(), "ticket=" + kept);
  EXPECT_TRUE(ws.ok()) << ws.error().message();
}

TEST_F(Guards, OriginsAreParsedStrictly) {
  const std::string self = "http://" + address();
  struct Case {
    std::string origin;
    int status;
  } cases[] = {
      {self, 200},
      {"HTTP://" + address(), 200},
      {"http://localhost:5173", 200},  // configured
      {self + "evil", 403},
      {self + ".evil.example", 403},
      {"http://user@" + address(), 403},
      {self + "@evil.example", 403},
      {self + "/", 403},
      {self + "/path", 403},
      {self + "?q", 403},
      {self + "#f", 403},
      {"http://localhost:5173/", 403},
      {"http://localhost:5173evil", 403},
      {"null", 403},
  };
  base::http::TestClient http(address());
  for (const auto& c : cases) {
    // The health route needs no login, so the origin alone decides between 200 and 403.
    auto res = http.get("/api/health", testing::headers({{"Origin", c.origin}}));
    ASSERT_TRUE(res) << c.origin;
    EXPECT_EQ(res->status, c.status) << c.origin;
    if (c.status == 403) {
      EXPECT_EQ(testing::errorOf(*res), "источник запроса не разрешён") << c.origin;
    }
  }
}

TEST_F(Guards, AFailingFrameTakesItsUserOffline) {
  // The hook sees each frame's type before the frame is handled and throws for this one type, so
  // other frames pass as usual.
  server_->hub().setBeforeHandle([](std::string_view type) {
    if (type == "test:throw") throw std::runtime_error("refused by the test");
  });
  // User 2 connects first, so that it is already listening when user 1 comes online and the update
  // below can reach it.
  auto two = open(2);
  auto one = open(1);
  auto online = two->nextOf("presence:update");
  ASSERT_TRUE(online);
  EXPECT_EQ(json::encode(online->at("data")), R"({"statuses":{"1":"online"}})");

  ASSERT_TRUE(one->sendFrame("test:throw", json::object{}));
  EXPECT_TRUE(one->closesSoon());
  auto offline = two->nextOf("presence:update");
  ASSERT_TRUE(offline);
  EXPECT_EQ(json::encode(offline->at("data")), R"({"statuses":{"1":"offline"}})");

  // The hub goes on serving everyone else.
  auto back = open(1);
  online = two->nextOf("presence:update");
  ASSERT_TRUE(online);
  EXPECT_EQ(json::encode(online->at("data")), R"({"statuses":{"1":"online"}})");
}

TEST_F(Guards, TheCleanupPassPrunesTheAttemptTable) {
  EXPECT_EQ(call(1, "GET", "/api/contacts/search?username=x").status, 200);
  EXPECT_EQ(attemptEntries(), 2u);  // the user's and the address's buckets
  // Both entries age by the test clock, so 61 seconds make them stale at once, but they stay in
  // the table until the pass removes them.
  clock_->advance(61s);
  // The pass runs every second of real time.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (attemptEntries() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  // The loop also ends at its deadline, so the count is checked once more here.
  EXPECT_EQ(attemptEntries(), 0u);
}

}  // namespace
}  // namespace nolt
