#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <future>

#include "base/http/server.h"
#include "base/http/testclient.h"
#include "base/http/upgrade.h"

namespace nolt::base::http {
namespace {

using namespace std::chrono_literals;

// The hook gets the raw connection; here a test thread plays the protocol on it.
TEST(Upgrade, HookTakesOverTheConnection) {
  std::promise<UpgradedStream> handed;
  HttpServer server([&](Request& req, Response& res) {
    if (req.header("Upgrade") != "echo") {
      res.body = "plain";
      return;
    }
    res.headers.set("X-From-Handler", "1");
    res.upgrade = [&](UpgradedStream up) { handed.set_value(std::move(up)); };
  });
  ASSERT_TRUE(server.listen("127.0.0.1:0"));

  auto raw = RawConnection::connect(server.address());
  ASSERT_TRUE(raw);
  raw->send("GET /ws?t=1 HTTP/1.1\r\nHost: x\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n");
  auto f = handed.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  UpgradedStream up = f.get();
  EXPECT_FALSE(up.tls);
  EXPECT_EQ(up.request.target(), "/ws?t=1");
  EXPECT_EQ(up.responseHeaders.get("X-From-Handler"), "1");
  EXPECT_EQ(up.remoteAddr.substr(0, 10), "127.0.0.1:");
  auto& sock = std::get<TcpStream>(up.stream).socket();

  // The engine wrote nothing: the first bytes the client sees are ours.
  boost::asio::write(sock, boost::asio::buffer(std::string_view("HTTP/1.1 101 Switching Protocols\r\n\r\nhello")));
  EXPECT_EQ(raw->readUntil("hello", 10s), "HTTP/1.1 101 Switching Protocols\r\n\r\nhello");
  raw->send("ping");
  char buf[4];
  boost::asio::read(sock, boost::asio::buffer(buf));
  EXPECT_EQ(std::string_view(buf, 4), "ping");

  // A graceful stop does not wait for it, and the connection still works afterwards.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(server.shutdown(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  boost::asio::write(sock, boost::asio::buffer(std::string_view("bye")));
  EXPECT_EQ(raw->readUntil("bye", 10s), "bye");
  // Upgraded connections, moved-from ones too, end before the server is destroyed.
  sock.close();
  handed = std::promise<UpgradedStream>();
}

}  // namespace
}  // namespace nolt::base::http
