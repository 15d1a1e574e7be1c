/*
 * Runs a real HttpServer on a loopback port and checks what comes back over the socket. A test
 * builds a server around a small handler, talks to it with TestClient for ordinary requests, or
 * with RawConnection when the exact bytes, their timing or the closing of the connection matter.
 * Handlers run on other threads than the test body, so the two meet through Signal, promises,
 * atomics or polling, not through fixed sleeps. Whatever a handler captures by reference is
 * declared before the server and so is destroyed after it; keep that order when adding tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/http/server.h"
#include "base/http/testclient.h"

namespace nolt::base::http {
namespace {

using namespace std::chrono_literals;

// A flag that tests wait on instead of sleeping.
class Signal {
 public:
  // The flag latches: nothing clears it, so a set() that comes before wait() is not lost and later
  // waits return at once.
  void set() {
    std::lock_guard lk(mu_);
    set_ = true;
    cv_.notify_all();
  }
  // Returns false when the limit passes without set(). The predicate covers both an early set()
  // and spurious wake-ups.
  bool wait(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Waits until the context ends or the limit passes; true when it ended.
bool waitDone(const Context& ctx, std::chrono::milliseconds limit) {
  // Declared before the callback, so the callback is destroyed first. Its destructor waits for a
  // running invocation, which therefore cannot touch a dead Signal.
  Signal ended;
  // If stop was already requested, the callback runs right here in the constructor and the wait
  // below returns at once.
  std::stop_callback cb(ctx.token(), [&] { ended.set(); });
  return ended.wait(limit);
}

// Port 0 lets the system pick a free port, so tests do not collide; callers read the real one from
// address(). The check is EXPECT rather than ASSERT because ASSERT returns void, which a function
// with a result cannot do.
std::unique_ptr<HttpServer> start(Handler h, ServerOptions opt = {}) {
  auto s = std::make_unique<HttpServer>(std::move(h), std::move(opt));
  auto r = s->listen("127.0.0.1:0");
  EXPECT_TRUE(r) << (r ? "" : r.error().text());
  return s;
}

TEST(HttpServer, HandlerSeesTheWholeRequest) {
  Request seen;
  auto srv = start([&](Request& req, Response& res) {
    seen = req;
    res.status = 201;
    res.headers.set("X-Reply", "yes");
    res.body = "made";
  });
  TestClient client(srv->address());
  Headers h;
  h.add("X-Test", "one");
  h.add("x-test", "two");
  // The target packs the decoding rules into one line: an escape in the path, a repeated key, a
  // plus sign for a space and a broken escape. The broken escape in the query only drops its own
  // pair, while the same escape in a path is refused with 400 in the malformed-request test.
  auto r = client.request("POST", "/items/a%20b?a=1&b=two+words&a=2&bad=%zz", h, "hello body");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->headers.get("x-reply"), "yes");
  // The handler sets neither this header nor Date. The server adds both, and the length is that of
  // "made", 4 bytes.
  EXPECT_EQ(r->headers.get("Content-Length"), "4");
  EXPECT_FALSE(r->headers.get("Date").empty());
  EXPECT_EQ(r->body, "made");

  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/items/a%20b?a=1&b=two+words&a=2&bad=%zz");
  EXPECT_EQ(seen.rawPath, "/items/a%20b");
  EXPECT_EQ(seen.path, "/items/a b");
  EXPECT_EQ(seen.query("a"), "1");
  EXPECT_EQ(seen.queryValues("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(seen.query("b"), "two words");
  EXPECT_FALSE(seen.hasQuery("bad"));
  // Lookup ignores case and returns the first value added; the line below shows that the second
  // one is kept too.
  EXPECT_EQ(seen.header("X-TEST"), "one");
  EXPECT_EQ(seen.headers.values("X-Test").size(), 2u);
  EXPECT_EQ(seen.body, "hello body");
  EXPECT_EQ(seen.host, srv->address());
  EXPECT_FALSE(seen.tls);
  // Must be ASSERT: the prefix is 10 characters long, so the substr(10) below has a valid start
  // only once this holds.
  ASSERT_EQ(seen.remoteAddr.substr(0, 10), "127.0.0.1:");
  EXPECT_GT(std::stoi(seen.remoteAddr.substr(10)), 0);
}

TEST(HttpServer, IPv6PeersAreWrittenInBrackets) {
  std::string peer;
  // Built by hand rather than with start(), because a failed listen here means the machine lacks
  // IPv6 and should skip the test, not fail it.
  HttpServer srv([&](Request& req, Response&) { peer = req.remoteAddr; });
  if (!srv.listen("[::1]:0")) GTEST_SKIP() << "no IPv6 loopback here";
  EXPECT_EQ(srv.address(), "[::1]:" + std::to_string(srv.port()));
  TestClient client(srv.address());
  ASSERT_TRUE(client.get("/"));
  EXPECT_EQ(peer.substr(0, 6), "[::1]:");
}

TEST(HttpServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  std::vector<std::string> peers;
  std::mutex mu;
  auto srv = start([&](Request& req, Response& res) {
    std::lock_guard lk(mu);
    peers.push_back(req.remoteAddr);
    res.body = req.method == "HEAD" ? "" : "payload";
    // Overrides the line above even for HEAD, so the handler hands over a 5-byte body that the
    // server must measure but not send.
    if (req.path == "/declared") res.body = "12345";
  });
  TestClient client(srv->address());
  auto a = client.get("/one");
  // A HEAD answer carries the length of the body it leaves out; if a body went out anyway, the
  // next answer on this connection would be garbled.
  auto head = client.request("HEAD", "/declared");
  auto b = client.get("/two");
  ASSERT_TRUE(a && head && b);
  EXPECT_EQ(a->body, "payload");
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers.get("Content-Length"), "5");
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(b->body, "payload");
  // Counted by the client; the equal peer addresses below, port included, show the same thing from
  // the server's side.
  EXPECT_EQ(client.connections(), 1);
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(peers[0], peers[2]);
}

TEST(HttpServer, ChunkedBodiesArrivingByteByByteAreRead) {
  auto srv = start([](Request& req, Response& res) { res.body = "got " + req.body; });
  // The cases are an empty body, one chunk, and a chunk with an extension followed by a last chunk
  // written "00" and a trailer field.
  for (std::string chunks : {"0\r\n\r\n", "3\r\nabc\r\n0\r\n\r\n", "1;x=y\r\nd\r\n00\r\nT: v\r\n\r\n"}) {
    auto raw = RawConnection::connect(srv->address());
    ASSERT_TRUE(raw);
    // "Connection: close" makes the server end the connection after its answer, which is what lets
    // readUntilClosed return before its limit.
    ASSERT_TRUE(raw->send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"));
    for (char b : chunks) {
      std::this_thread::sleep_for(2ms);  // one segment, and one read, per byte
      ASSERT_TRUE(raw->send(std::string_view(&b, 1)));
    }
    std::string answer = raw->readUntilClosed(5s);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << chunks;
    std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
    EXPECT_EQ(body.substr(0, 4), "got ") << chunks;
  }
}

TEST(HttpServer, BodyOverTheCapIsRefusedWith413) {
  std::atomic<int> calls{0};
  ServerOptions opt;
  opt.maxBodyBytes = 1000;
  auto srv = start(
      [&](Request& req, Response& res) {
        ++calls;
        res.body = std::to_string(req.body.size());
      },
      opt);

  TestClient client(srv->address());
  // The bound is inclusive: exactly 1000 bytes pass and 1001 are refused.
  auto atCap = client.request("POST", "/", {}, std::string(1000, 'x'));
  ASSERT_TRUE(atCap);
  EXPECT_EQ(atCap->status, 200);
  EXPECT_EQ(atCap->body, "1000");

  auto over = client.request("POST", "/", {}, std::string(1001, 'x'));
  ASSERT_TRUE(over) << over.error().text();
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(over->headers.get("Content-Type"), "text/plain; charset=utf-8");

  // Without a declared length the cap applies while reading.
  auto raw = RawConnection::connect(srv->address());
  ASSERT_TRUE(raw);
  // 600 is 258 in hex, the chunk size written below. One chunk fits under the cap of 1000, but the
  // two together make 1200, so the refusal has to come while the second is being read.
  std::string chunk(600, 'y');
  raw->send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n258\r\n" + chunk + "\r\n258\r\n" + chunk +
            "\r\n0\r\n\r\n");
  std::string answer = raw->readUntilClosed(10s);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 413");
  // Only the request at the cap reached the handler; both refused ones were answered without it.
  EXPECT_EQ(calls.load(), 1);
}

TEST(HttpServer, MalformedRequestsAreRefusedAndTheConnectionCloses) {
  ServerOptions opt;
  opt.maxHeaderBytes = 2048;
  auto srv = start([](Request&, Response& res) { res.body = "ok"; }, opt);
  struct Case {
    std::string request;
    std::string status;
  };
  // The first three break the request line, the path escape and the length, and get 400. The last
  // is well formed, but its 4096-byte field exceeds the 2048 allowed for headers, hence 431.
  for (const Case& c : {Case{"GARBAGE\r\n\r\n", "400"}, Case{"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "400"},
                        Case{"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", "400"},
                        Case{"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4096, 'b') + "\r\n\r\n", "431"}}) {
    auto raw = RawConnection::connect(srv->address());
    ASSERT_TRUE(raw);
    raw->send(c.request);
    // readUntilClosed also returns when its time is up, so this flag is what tells a closed
    // connection from one left open.
    bool closed = false;
    std::string answer = raw->readUntilClosed(10s, &closed);
    // "HTTP/1.1 " is 9 characters and the status 3, so 12 characters hold both.
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + c.status) << c.request.substr(0, 40);
    EXPECT_TRUE(closed) << c.request.substr(0, 40);
  }
}

TEST(HttpServer, ExpectContinueIsAnsweredBeforeTheBody) {
  auto srv = start([](Request& req, Response& res) { res.body = "got " + req.body; });
  auto raw = RawConnection::connect(srv->address());
  ASSERT_TRUE(raw);
  raw->send("PUT /up HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  // A client that waits for the go-ahead before sending its body.
  EXPECT_EQ(raw->readUntil("\r\n\r\n", 10s), "HTTP/1.1 100 Continue\r\n\r\n");
  raw->send("hello");
  // The connection stays open after this answer, so the wait has to end on the text itself and not
  // on a close.
  std::string answer = raw->readUntil("got hello", 10s);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200");
  EXPECT_NE(answer.find("got hello"), std::string::npos);
}

TEST(HttpServer, TimeOutsCloseSilentConnections) {
  ServerOptions opt;
  opt.readHeaderTimeout = 200ms;
  opt.idleTimeout = 300ms;
  auto srv = start([](Request&, Response& res) { res.body = "ok"; }, opt);

  struct Case {
    const char* name;
    std::string send;
    bool answered;
  };
  // The first two cases never complete a header and get no answer. The third is answered and then
  // falls silent, so the idle limit is the one that closes it.
  for (const Case& c : {Case{"silent", "", false}, Case{"half a header", "GET / HTTP/1.1\r\nHost:", false},
                        Case{"idle after a request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true}}) {
    auto raw = RawConnection::connect(srv->address());
    ASSERT_TRUE(raw);
    auto t0 = std::chrono::steady_clock::now();
    if (!c.send.empty()) raw->send(c.send);
    bool closed = false;
    std::string got = raw->readUntilClosed(10s, &closed);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(closed) << c.name;
    // 150 ms leaves some slack under the shorter limit of 200 ms. The upper bound stays below the
    // 10 s read limit, so a test that merely ran out of time cannot pass.
    EXPECT_GE(took, 150ms) << c.name;
    EXPECT_LT(took, 8s) << c.name;
    EXPECT_EQ(got.find("HTTP/1.1 200") == 0, c.answered) << c.name;
  }
}

TEST(HttpServer, ManySlowHandlersRunAtOnce) {
  // Each handler waits until all have arrived: with a pool that did not grow this would hang.
  constexpr int kN = 12;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  auto srv = start([&](Request&, Response& res) {
    std::unique_lock lk(mu);
    ++arrived;
    cv.notify_all();
    // The time limit turns a server that runs too few handlers at once into the answer "alone"
    // instead of a test that never ends.
    bool all = cv.wait_for(lk, 10s, [&] { return arrived >= kN; });
    res.body = all ? "together" : "alone";
  });
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < kN; ++i) {
    // launch::async is needed: a deferred task would only start inside get(), one after another,
    // and the handlers could never meet. Each task has its own client and so its own connection.
    answers.push_back(std::async(std::launch::async, [&] {
      TestClient c(srv->address());
      auto r = c.get("/");
      return r ? r->body : r.error().text();
    }));
  }
  for (auto& a : answers) EXPECT_EQ(a.get(), "together");
}

TEST(HttpServer, HandlerExceptionBecomes500) {
  auto srv = start([](Request&, Response&) { throw std::runtime_error("boom"); });
  TestClient client(srv->address());
  auto r = client.get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  // The whole body is compared, so the exception's text "boom" is shown not to reach the client.
  EXPECT_EQ(r->body, "500 Internal Server Error\n");
}

TEST(HttpServer, ContextEndsWhenTheClientGoesAway) {
  Signal entered;
  std::promise<bool> ended;
  auto srv = start([&](Request& req, Response& res) {
    entered.set();
    // A promise takes a value only once, so this handler fits exactly one request.
    ended.set_value(waitDone(req.ctx, 10s));
    res.body = "late";
  });
  auto raw = RawConnection::connect(srv->address());
  ASSERT_TRUE(raw);
  raw->send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  // Closing before the handler has started would test something else, so the close waits for this
  // signal.
  ASSERT_TRUE(entered.wait());
  raw->close();
  // Taking the future this late is fine: the promise keeps a value that was set earlier.
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(HttpServer, GracefulShutdownWaitsForRunningRequests) {
  Signal entered, release;
  auto srv = start([&](Request&, Response& res) {
    entered.set();
    release.wait();
    res.body = "finished";
  });
  // An idle kept-alive connection is closed by the shutdown, not waited for.
  auto idle = RawConnection::connect(srv->address());
  ASSERT_TRUE(idle);

  auto answer = std::async(std::launch::async, [&] {
    TestClient c(srv->address());
    return c.get("/work");
  });
  ASSERT_TRUE(entered.wait());
  // shutdown() blocks while a request runs, so it gets its own thread and this one stays free to
  // release the handler.
  auto stopped = std::async(std::launch::async, [&] { return srv->shutdown(10s); });
  bool idleClosed = false;
  idle->readUntilClosed(10s, &idleClosed);
  EXPECT_TRUE(idleClosed);
  // The idle connection has just been closed, so the shutdown is known to be under way. The
  // time-out here therefore means that it is waiting for the handler, not that its thread has yet
  // to start.
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout) << "returned while a request ran";
  release.set();
  EXPECT_TRUE(stopped.get());
  auto r = answer.get();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "finished");
  // The running request is finished, but its answer tells the client that the connection will not
  // be kept.
  EXPECT_EQ(r->headers.get("Connection"), "close");
  EXPECT_FALSE(RawConnection::connect(srv->address())) << "still accepting after shutdown";
}

TEST(HttpServer, ShutdownGivesUpAfterItsLimitAndEndsTheContexts) {
  Signal entered;
  std::promise<bool> ctxEnded;
  auto srv = start([&](Request& req, Response& res) {
    entered.set();
    // The 20 s wait far exceeds the 200 ms given to shutdown(), so only the end of the context can
    // free this handler in time for the checks below.
    ctxEnded.set_value(waitDone(req.ctx, 20s));
    res.body = "done";
  });
  auto answer = std::async(std::launch::async, [&] {
    TestClient c(srv->address());
    return c.get("/stuck");
  });
  ASSERT_TRUE(entered.wait());
  auto t0 = std::chrono::steady_clock::now();
  // False means that the limit passed with a request still running.
  EXPECT_FALSE(srv->shutdown(200ms));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 5s);
  auto f = ctxEnded.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  // Only the end of the request matters here; whether the client got an answer is left open.
  answer.wait();
}

// Polls `done` until it holds or `limit` passes.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  // The condition is tested before the clock, so it is checked at least once, even with a limit of
  // zero.
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(HttpServer, SlowBodiesEndTheRequestAndTheConnection) {
  struct Case {
    const char* name;
    std::chrono::milliseconds stall, whole, trickleEvery;
  } cases[] = {
      {"a body that stops", 200ms, 60s, 0ms},
      {"a body that trickles past its whole bound", 5s, 300ms, 20ms},
  };
  for (const auto& c : cases) {
    std::atomic<int> calls{0};
    ServerOptions opt;
    opt.bodyStallTimeout = c.stall;
    opt.bodyTimeout = c.whole;
    auto srv = start([&](Request&, Response&) { ++calls; }, opt);
    auto raw = RawConnection::connect(srv->address());
    ASSERT_TRUE(raw);
    auto t0 = std::chrono::steady_clock::now();
    // Announces 1000 bytes and sends 10. At one more byte every 20 ms the rest would take about 20
    // s, far beyond the 300 ms bound.
    ASSERT_TRUE(raw->send("POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n0123456789"));
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
      while (c.trickleEvery > 0ms && !stop && raw->send("x")) std::this_thread::sleep_for(c.trickleEvery);
    });
    bool closed = false;
    std::string answer = raw->readUntilClosed(5s, &closed);
    auto took = std::chrono::steady_clock::now() - t0;
    stop = true;
    // Join before leaving the loop body: the thread uses `raw` and `stop`, and destroying a
    // joinable std::thread ends the program.
    trickle.join();
    EXPECT_TRUE(closed) << c.name;
    // The shorter limit less 50 ms of slack: 150 ms for the first case and 250 ms for the second.
    EXPECT_GE(took, std::min(c.stall, c.whole) - 50ms) << c.name;
    EXPECT_LT(took, 3s) << c.name;
    // The handler does not run for a body that never arrived in full.
    EXPECT_EQ(calls.load(), 0) << c.name;
    // What was read of the body went with the connection.
    EXPECT_TRUE(eventually([&] { return srv->activeRequests() == 0; })) << c.name;
  }
}

TEST(HttpServer, ClientThatNeverReadsIsCutAfterTheWriteDeadline) {
  ServerOptions opt;
  opt.writeTimeout = 300ms;
  const std::string big(1 << 20, 'z');
  auto srv = start([&](Request&, Response& res) { res.body = big; }, opt);
  // The small receive buffer, along with 32 answers of 1 MiB each, keeps the system's socket
  // buffers from swallowing the output, so the server's write really gets stuck.
  auto raw = RawConnection::connect(srv->address(), 4096);
  ASSERT_TRUE(raw);
  std::string pipeline;
  constexpr int kRequests = 32;
  for (int i = 0; i < kRequests; ++i) pipeline += "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(raw->send(pipeline));
  // Without this step the check for zero below could succeed before the server had read the first
  // request.
  ASSERT_TRUE(eventually([&] { return srv->activeRequests() > 0; }));
  // Nothing is read meanwhile: only the deadline can end the stuck answer.
  EXPECT_TRUE(eventually([&] { return srv->activeRequests() == 0; }, 5s));
  bool closed = false;
  std::string got = raw->readUntilClosed(5s, &closed);
  EXPECT_TRUE(closed);
  // Fewer bytes than the bodies alone would need, so the answers were cut off and not completed.
  EXPECT_LT(got.size(), kRequests * big.size());
}

TEST(HttpServer, AtTheConnectionBoundTheLongestWaitingMakesRoom) {
  ServerOptions opt;
  opt.maxConnections = 200;
  auto srv = start([](Request&, Response& res) { res.body = "ok"; }, opt);
  std::vector<RawConnection> idle;
  for (int i = 0; i < 300; ++i) {
    auto raw = RawConnection::connect(srv->address());
    ASSERT_TRUE(raw);
    idle.push_back(std::move(*raw));
  }
  ClientOptions quick;
  // A client left waiting for a free place fails after a second instead of hanging on.
  quick.timeout = 1s;
  TestClient client(srv->address(), quick);
  auto res = client.get("/");
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 200);
  // The oldest 101 made room for the newer 100 and the client; the newest is still open.
  for (int i = 0; i <= 100; ++i) {
    bool closed = false;
    idle[i].readUntilClosed(2s, &closed);
    EXPECT_TRUE(closed) << i;
  }
  // Starts as true on purpose: the read sets it to false first and back to true only if the
  // connection closes.
  bool lastClosed = true;
  idle.back().readUntilClosed(50ms, &lastClosed);
  EXPECT_FALSE(lastClosed);
}

// A server whose handler holds every request until released; `get` asks it from a thread.
struct HeldServer {
  // The handler captures `this`, so the object must stay where it was built.
  explicit HeldServer(ServerOptions opt) {
    srv = start(
        [this](Request&, Response& res) {
          ++entered;
          // Signal's default limit applies, so a handler that is never released still answers
          // after 10 s.
          release.wait();
          res.body = "done";
        },
        std::move(opt));
  }
  // Each call uses a new client and so a new connection. Keep the returned future: the destructor
  // of a std::async future blocks until its task is done, which here means until release.
  std::future<Result<ClientResponse>> get() {
    return std::async(std::launch::async, [this] {
      TestClient c(srv->address());
      return c.get("/");
    });
  }
  // This and the counter are declared before `srv`, so the server, whose handlers use them, is
  // destroyed first.
  Signal release;
  std::atomic<int> entered{0};
  std::unique_ptr<HttpServer> srv;
};

TEST(HttpServer, AtTheConnectionBoundWithEveryoneBusyANewConnectionIsClosed) {
  ServerOptions opt;
  opt.maxConnections = 2;
  HeldServer held(opt);
  auto& srv = held.srv;
  auto& release = held.release;
  std::vector<std::future<Result<ClientResponse>>> busy;
  for (int i = 0; i < 2; ++i) busy.push_back(held.get());
  // Both connections must be inside the handler by now; an idle one could be closed to make room,
  // and the extra connection would be let in.
  ASSERT_TRUE(eventually([&] { return held.entered == 2; }));
  auto extra = RawConnection::connect(srv->address());
  ASSERT_TRUE(extra);
  bool closed = false;
  extra->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // The extra connection is closed without a single byte of answer, not even an error status.
  EXPECT_EQ(extra->readUntilClosed(5s, &closed), "");
  EXPECT_TRUE(closed);
  release.set();
  for (auto& f : busy) {
    auto res = f.get();
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->body, "done");
  }
}

TEST(HttpServer, FullWorkerQueueAnswers503) {
  ServerOptions opt;
  opt.maxWorkers = 1;
  opt.maxQueuedRequests = 1;
  HeldServer held(opt);
  auto first = held.get();
  // The first request has to occupy the worker before the others are sent, or it might take the
  // place in the queue itself.
  ASSERT_TRUE(eventually([&] { return held.entered == 1; }));
  // One of these waits for the only worker, the other finds the queue full.
  auto second = held.get();
  auto third = held.get();
  // Accepted requests cannot finish before the release, so a future that is ready now must be the
  // refusal.
  ASSERT_TRUE(eventually([&] {
    return second.wait_for(0s) == std::future_status::ready || third.wait_for(0s) == std::future_status::ready;
  }));
  held.release.set();
  std::vector<int> statuses;
  std::string refusal;
  for (auto* f : {&first, &second, &third}) {
    auto res = f->get();
    ASSERT_TRUE(res) << res.error().text();
    statuses.push_back(res->status);
    if (res->status == 503) refusal = res->body;
  }
  // Which of the last two was refused depends on timing, so the statuses are compared in sorted
  // order.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 503}));
  EXPECT_EQ(refusal, "Сервер перегружен, попробуйте позже\n");
  // The refused request never reached the handler.
  EXPECT_EQ(held.entered.load(), 2);
}

TEST(HttpServer, ListenErrors) {
  auto first = start([](Request&, Response&) {});
  // One address has no port, one has a port above 65535, and one is still held by `first`.
  for (std::string addr : {std::string("127.0.0.1"), std::string("127.0.0.1:99999"), first->address()}) {
    HttpServer s([](Request&, Response&) {});
    EXPECT_FALSE(s.listen(addr)) << addr;
  }
  HttpServer twice([](Request&, Response&) {});
  ASSERT_TRUE(twice.listen("127.0.0.1:0"));
  // Port 0 would always find a free port, so the refusal comes from the server already listening.
  EXPECT_FALSE(twice.listen("127.0.0.1:0"));
}

}  // namespace
}  // namespace nolt::base::http
