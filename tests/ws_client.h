#pragma once
// A small synchronous WebSocket client for whole-server tests.
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "base/json.h"

namespace nolt::testing {

class WsClient {
 public:
  // Opens ws://hostPort/ws?<query>; `receiveBuffer` shrinks the socket's kernel buffer.
  WsClient(const std::string& hostPort, const std::string& query, int receiveBuffer = 0) : ws_(io_) {
    auto colon = hostPort.rfind(':');
    boost::asio::ip::tcp::resolver resolver(io_);
    auto results = resolver.resolve(hostPort.substr(0, colon), hostPort.substr(colon + 1));
    auto& sock = ws_.next_layer();
    sock.open(boost::asio::ip::tcp::v4());
    if (receiveBuffer > 0) sock.set_option(boost::asio::socket_base::receive_buffer_size(receiveBuffer));
    boost::asio::connect(sock, results);
    boost::beast::websocket::response_type res;
    ws_.read_message_max(1 << 22);
    ws_.handshake(res, hostPort, "/ws?" + query, error_);
    status_ = res.result_int();
  }

  bool ok() const { return !error_; }
  int status() const { return status_; }
  const boost::beast::error_code& error() const { return error_; }

  // How long next() waits for a message.
  void setTimeout(std::chrono::milliseconds t) { timeout_ = t; }

  bool send(const std::string& text) {
    boost::beast::error_code ec;
    ws_.write(boost::asio::buffer(text), ec);
    return !ec;
  }
  bool sendFrame(std::string_view type, const base::json::value& data) {
    return send(base::json::encode(base::json::object{{"type", type}, {"data", data}}));
  }

  // The next message; none when the connection ended (lastError() says why) or nothing came in
  // time (timedOut() then). A read that timed out stays pending for the next call.
  std::optional<base::json::object> next() {
    timedOut_ = false;
    if (!reading_) {
      reading_ = true;
      done_ = false;
      buffer_.clear();
      ws_.async_read(buffer_, [this](boost::beast::error_code ec, std::size_t) {
        done_ = true;
        readError_ = ec;
      });
    }
    io_.restart();
    auto deadline = std::chrono::steady_clock::now() + timeout_;
    while (!done_ && std::chrono::steady_clock::now() < deadline) io_.run_one_until(deadline);
    if (!done_) {
      timedOut_ = true;
      return std::nullopt;
    }
    reading_ = false;
    if (readError_) {
      lastError_ = readError_;
      return std::nullopt;
    }
    auto v = base::json::parse(boost::beast::buffers_to_string(buffer_.data()));
    if (!v || !v->is_object()) return std::nullopt;
    return v->get_object();
  }
  bool timedOut() const { return timedOut_; }

  // The next message of this type, skipping others.
  std::optional<base::json::object> nextOf(std::string_view type) {
    for (int i = 0; i < 100000; ++i) {
      auto m = next();
      if (!m) return std::nullopt;
      if (m->at("type").as_string() == type) return m;
    }
    return std::nullopt;
  }

  // Reads until the connection ends; true when it did before a read timed out.
  bool closesSoon() {
    for (int i = 0; i < 1000000; ++i) {
      if (!next()) return !timedOut_;
    }
    return false;
  }
  const boost::beast::error_code& lastError() const { return lastError_; }
  boost::beast::websocket::close_reason closeReason() const { return ws_.reason(); }

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::error_code error_, lastError_, readError_;
  int status_ = 0;
  std::chrono::milliseconds timeout_{5000};
  boost::beast::flat_buffer buffer_;
  bool reading_ = false, done_ = false, timedOut_ = false;
};

}  // namespace nolt::testing
