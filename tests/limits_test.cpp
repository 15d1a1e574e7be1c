// The server under hostile load: connections past the bound, bodies and headers past their caps.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/http/testclient.h"
#include "fixture.h"

namespace nolt {
namespace {

using namespace std::chrono_literals;
using base::http::ClientOptions;
using base::http::RawConnection;
using base::http::TestClient;

class Limits : public testing::ServerFixture {
 protected:
  // As startServing, with the configured connection bound passed on as the program does.
  void serveWithLimits() {
    // config_ is read here, so a test has to set its limits before calling this.
    auto s = server::Server::New(data_.str(), nullptr, config_, {clock_});
    ASSERT_TRUE(s) << s.error().text();
    server_ = *s;
    // Port 0 lets the system pick a free port, so tests do not collide. The stop token belongs to
    // the fixture, which lets serving outlive this helper.
    auto serving = server::ServeTLS(stop_.get_token(), "127.0.0.1:0", server_->handler(), "", "",
                                    config_.maxConnections);
    ASSERT_TRUE(serving) << serving.error().text();
    serving_ = std::move(*serving);
  }
};

TEST_F(Limits, IdleConnectionsPastTheBoundLeaveHealthAnswering) {
  config_.maxConnections = 200;
  serveWithLimits();
  // The vector keeps the connections open until the test ends. They send nothing, and 300 of them
  // against a bound of 200 leave 100 over it before the health request arrives.
  std::vector<RawConnection> idle;
  for (int i = 0; i < 300; ++i) {
    auto raw = RawConnection::connect(address());
    ASSERT_TRUE(raw) << i << ": " << raw.error().text();
    idle.push_back(std::move(*raw));
  }
  ClientOptions quick;
  // The short timeout turns a starved request into a quick failure instead of a long wait.
  quick.timeout = 1s;
  TestClient client(address(), quick);
  auto t0 = std::chrono::steady_clock::now();
  auto res = client.get("/api/health");
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST_F(Limits, RequestsPastTheCapsAreRefusedBeforeTheyAreReadAndTheConnectionCloses) {
  serveWithLimits();
  // Chunk sizes are hexadecimal, so 8000 announces 32,768 bytes. Five chunks carry 163,840 bytes
  // and no closing zero chunk follows, so the server can answer only by refusing at the cap, not
  // by reaching the end of the body.
  const std::string chunk = "8000\r\n" + std::string(0x8000, ' ') + "\r\n";
  struct Case {
    const char* name;
    std::string framing, body;
    const char* status;
  } cases[] = {
      // Only the header goes out: the answer must come without waiting for the body.
      {"a declared megabyte", "Content-Length: 1048576\r\n", "", "HTTP/1.1 413"},
      {"a chunked body past the cap", "Transfer-Encoding: chunked\r\n", chunk + chunk + chunk + chunk + chunk,
       "HTTP/1.1 413"},
      {"a header past its cap", "X-Pad: " + std::string(70'000, 'p') + "\r\nContent-Length: 0\r\n", "",
       "HTTP/1.1 431"},
  };
  for (const auto& c : cases) {
    // Each case needs its own connection, because a refusal is expected to close the one it came
    // on.
    auto raw = RawConnection::connect(address());
    ASSERT_TRUE(raw) << c.name;
    // Every framing value ends with its own line break, so the one added here forms the empty line
    // that ends the headers.
    ASSERT_TRUE(raw->send("POST /api/login HTTP/1.1\r\nHost: " + address() +
                          "\r\nContent-Type: application/json\r\n" + c.framing + "\r\n" + c.body))
        << c.name;
    bool closed = false;
    // The flag tells a real close from a read that merely ran out of its five seconds. The answer
    // alone would look the same in both cases.
    std::string answer = raw->readUntilClosed(5s, &closed);
    // The first 12 characters are the protocol and the status code, as in "HTTP/1.1 413". The
    // reason phrase is left out of the comparison.
    EXPECT_EQ(answer.substr(0, 12), c.status) << c.name << ": " << answer.substr(0, 200);
    EXPECT_TRUE(closed) << c.name;
  }
}

}  // namespace
}  // namespace nolt
