// WebSocket connections and the connection registry over real sockets.
#include <latch>
#include <thread>

#include "fixture.h"
#include "identity/identity.h"

namespace nolt {
namespace {

using testing::WsClient;
namespace json = base::json;
using namespace std::chrono_literals;

// Only user 1 logs in here; tests that need a second session or another user log in themselves.
class Sockets : public testing::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    startServing();
    tokens_ = {login("first", "password-one")};
  }
};

TEST_F(Sockets, ConnectSendsItsFramesInOrder) {
  // The heartbeat option brings transport:ready and protocol=2 brings call:resume-result; the
  // other two frames come without either. Reading with next() instead of nextOf() makes an extra
  // or misplaced frame fail the test.
  auto ws = connect(1, "heartbeat=app-v1&protocol=2");
  ASSERT_TRUE(ws->ok()) << ws->error().message();
  auto ready = ws->next();
  ASSERT_TRUE(ready);
  EXPECT_EQ(json::encode(*ready), R"({"data":{"heartbeat":"app-v1"},"type":"transport:ready"})");
  auto presence = ws->next();
  ASSERT_TRUE(presence);
  EXPECT_EQ(presence->at("type").as_string(), "presence");
  EXPECT_EQ(presence->at("data").at("selfStatus").as_string(), "online");
  auto resume = ws->next();
  ASSERT_TRUE(resume);
  EXPECT_EQ(json::encode(*resume), R"({"data":{"call":null,"recoveryMs":20000},"type":"call:resume-result"})");
  auto device = ws->next();
  ASSERT_TRUE(device);
  EXPECT_EQ(json::encode(*device), R"({"data":null,"type":"call:elsewhere"})");

  // Options are taken only in their exact form.
  auto plain = connect(1, "heartbeat=app-v2&protocol=3&streams=selective-v2&voice=livekit-v1");
  ASSERT_TRUE(plain->ok());
  EXPECT_EQ(plain->next()->at("type").as_string(), "presence");
  EXPECT_EQ(plain->next()->at("type").as_string(), "call:elsewhere");
  EXPECT_TRUE(plain->sendFrame("transport:ping", json::object{{"id", "x"}}));
  // Silence is the expected result, so the wait is cut from the default 5 seconds.
  plain->setTimeout(300ms);
  EXPECT_FALSE(plain->next());  // no heartbeat option: no pong
}

TEST_F(Sockets, TicketsAreSingleUseAndExpire) {
  base::http::TestClient http(address());
  std::string t = ticket(tokens_[0]);
  WsClient first(address(), "ticket=" + t);
  ASSERT_TRUE(first.ok());
  // The same ticket is sent through the plain HTTP client, which lets the test read the refusal's
  // status and body.
  auto again = http.get("/ws?ticket=" + t, testing::headers({{"Upgrade", "websocket"}}));
  EXPECT_EQ(again->status, 401);
  EXPECT_EQ(testing::errorOf(*again), "сеанс соединения истёк");

  std::string late = ticket(tokens_[0]);
  // The ticket's age runs on the manual clock, so 31 seconds pass without waiting.
  clock_->advance(31s);
  auto expired = http.get("/ws?ticket=" + late);
  EXPECT_EQ(expired->status, 401);
  EXPECT_EQ(testing::errorOf(*expired), "сеанс соединения истёк");

  // A ticket fetched before logout is refused afterwards.
  std::string before = ticket(tokens_[0]);
  call(1, "POST", "/api/logout");
  auto loggedOut = http.get("/ws?ticket=" + before);
  EXPECT_EQ(loggedOut->status, 401);
  // This ticket was neither used nor old, so the refusal comes from its session and has a
  // different text.
  EXPECT_EQ(testing::errorOf(*loggedOut), "сеанс истёк");
}

TEST_F(Sockets, HeartbeatAnswersOnlyValidIds) {
  auto ws = connect(1, "heartbeat=app-v1");
  ASSERT_TRUE(ws->ok());
  // This is the last of the frames sent on connecting; once it is read, whatever follows is an
  // answer to the test's own frames.
  ws->nextOf("call:elsewhere");
  ws->setTimeout(300ms);
  // Lengths 0 and 65 lie just outside the accepted range, and the 64 used below is its upper end.
  for (std::string id : {std::string(), std::string(65, 'a')}) {
    ws->sendFrame("transport:ping", json::object{{"id", id}});
    EXPECT_FALSE(ws->next()) << id.size();
  }
  ws->setTimeout(5s);
  std::string id(64, 'b');
  ws->sendFrame("transport:ping", json::object{{"id", id}});
  // The read that timed out above is still pending and is resumed here, so a late pong to a bad id
  // would come first and fail the comparison.
  auto pong = ws->next();
  ASSERT_TRUE(pong);
  EXPECT_EQ(json::encode(*pong), R"({"data":{"id":")" + id + R"("},"type":"transport:pong"})");
}

TEST_F(Sockets, FrameSizeLimit) {
  auto ws = connect(1, "heartbeat=app-v1");
  ASSERT_TRUE(ws->ok());
  ws->nextOf("call:elsewhere");
  // Exactly 65,536 bytes: still handled.
  std::string prefix = R"({"type":"transport:ping","data":{"id":"ok"},"pad":")";
  // The 2 leaves room for the closing quote and brace: the prefix is 51 bytes, so the padding is
  // 65,536 - 51 - 2 = 65,483.
  std::string exact = prefix + std::string(65'536 - prefix.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), 65'536u);
  ASSERT_TRUE(ws->send(exact));
  auto pong = ws->next();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->at("type").as_string(), "transport:pong");

  // A trailing space is still valid JSON, so only the size, now 65,537, can be the reason for
  // closing. 1009 is the WebSocket code for a message that is too big.
  ws->send(exact + " ");
  EXPECT_TRUE(ws->closesSoon());
  EXPECT_EQ(ws->closeReason().code, 1009);
}

TEST_F(Sockets, TheFrameAfter120InOneSecondEndsTheSocket) {
  auto ws = connect(1);
  ASSERT_TRUE(ws->ok());
  ws->nextOf("presence");
  // The first 120 frames fit the limit and the last one, number 121, exceeds it.
  for (int i = 0; i < 121; ++i) ws->sendFrame("client:visibility", json::object{{"visible", true}});
  EXPECT_TRUE(ws->closesSoon());
}

TEST_F(Sockets, ASocketThatNeverReadsIsClosedWhenItsQueueOverflows) {
  // A small receive buffer keeps the kernel from absorbing much of the backlog, so it builds up on
  // the server's side.
  auto stuck = connect(1, "", 4096);
  ASSERT_TRUE(stuck->ok());
  std::string otherToken = login("second", "password-two");
  WsClient other(address(), "ticket=" + ticket(otherToken));
  ASSERT_TRUE(other.ok());
  other.nextOf("presence");

  const json::object big{{"pad", std::string(60'000, 'x')}};
  // The reader keeps up and gets every frame; the stuck socket is dropped on the way.
  int got = 0;
  for (int round = 0; round < 8; ++round) {
    // Each round queues 50 frames of about 60 KB, roughly 3 MB, and the reader drains them before
    // the next round. The stuck socket's backlog is never drained and heads for 24 MB over the 8
    // rounds.
    for (int i = 0; i < 50; ++i) server_->hub().registry.BroadcastTo({"1", "2"}, "bulk", big);
    for (int i = 0; i < 50 && other.nextOf("bulk"); ++i) ++got;
  }
  EXPECT_EQ(got, 400);
  EXPECT_TRUE(stuck->closesSoon());
}

TEST_F(Sockets, LogoutClosesThatSessionsSockets) {
  auto ws = connect(1);
  ASSERT_TRUE(ws->ok());
  ws->nextOf("presence");
  // A second login of the same user gives a separate session, which the logout of the first must
  // not touch.
  std::string second = login("first", "password-one");
  WsClient stays(address(), "ticket=" + ticket(second));
  ASSERT_TRUE(stays.ok());
  stays.nextOf("call:elsewhere");

  auto out = call(1, "POST", "/api/logout");
  EXPECT_EQ(out.status, 200);
  EXPECT_TRUE(ws->closesSoon());
  stays.setTimeout(300ms);
  stays.next();
  // next() returns nothing for a closed socket too; only timedOut() shows that the connection is
  // alive and quiet.
  EXPECT_TRUE(stays.timedOut());  // still open
}

TEST_F(Sockets, QuickFramesPassWhileATransitionWaitsOnStorage) {
  auto ws = connect(1, "heartbeat=app-v1");
  ASSERT_TRUE(ws->ok());
  ws->nextOf("call:elsewhere");
  // The first latch tells the test that the transition is inside its storage step, and the second
  // holds it there until the pong has been read.
  std::latch inStorage(1), release(1);
  std::thread transition([&] {
    server::Transition t(server_->hub().rt);
    t.storageIO([&] {
      inStorage.count_down();
      release.wait();
    });
  });
  inStorage.wait();
  ws->sendFrame("transport:ping", json::object{{"id", "during"}});
  auto pong = ws->next();
  // The transition is released and joined before the pong is checked: a failed ASSERT returns at
  // once, and destroying a thread that is still joinable would end the whole process.
  release.count_down();
  transition.join();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->at("data").at("id").as_string(), "during");
}

TEST_F(Sockets, CloseWithSocketsOpenIsClean) {
  auto a = connect(1, "heartbeat=app-v1&protocol=2");
  auto b = connect(1);
  ASSERT_TRUE(a->ok());
  ASSERT_TRUE(b->ok());
  a->nextOf("presence");
  stopServing();
  // Frames sent on connecting may still be unread; closesSoon() reads past them to the end of the
  // connection.
  EXPECT_TRUE(a->closesSoon());
  EXPECT_TRUE(b->closesSoon());
}

}  // namespace
}  // namespace nolt
