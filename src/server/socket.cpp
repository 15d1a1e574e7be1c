// GET /ws: a single-use ticket opens a WebSocket; its reader hands frames to the hub in order, and
// one writer drains the socket's queue and pings. All I/O of a socket runs on its own strand.
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "base/http/stream.h"
#include "base/http/upgrade.h"
#include "base/log.h"
#include "base/text.h"
#include "server/respond.h"
#include "server/server.h"

// Closing a WebSocket ends with the transport: found by Beast through argument lookup.
namespace nolt::base::http {

inline void beast_close_socket(AnyStream& s) {
  boost::beast::error_code ec;
  s.lowest().socket().close(ec);
}

inline void teardown(boost::beast::role_type, AnyStream& s, boost::beast::error_code& ec) {
  s.lowest().socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  s.lowest().socket().close(ec);
}

template <class Handler>
void async_teardown(boost::beast::role_type, AnyStream& s, Handler&& handler) {
  boost::beast::error_code ec;
  s.lowest().socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  s.lowest().socket().close(ec);
  boost::asio::post(s.get_executor(), [h = std::forward<Handler>(handler)]() mutable { h(boost::beast::error_code{}); });
}

}  // namespace nolt::base::http

namespace nolt::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = base::json;
using namespace std::chrono_literals;
using base::http::Request;
using base::http::Response;

namespace {

constexpr std::size_t kMaxFrame = 65'536;
constexpr int kFrameBudget = 120;
constexpr auto kReadDeadline = 70s;
constexpr auto kPingEvery = 25s;
constexpr auto kWriteDeadline = 10s;
constexpr auto kPingDeadline = 5s;
constexpr auto kCloseDeadline = 1s;

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// Runs blocking work on the hub's pool; the awaiting coroutine resumes on `exec` afterwards with
// false when the work threw (logged here) or was refused because the server has closed. A plain
// function (not a coroutine), so the work's captures are never coroutine parameters.
template <class F>
auto onPool(Hub& hub, asio::any_io_executor exec, F work) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [&hub, exec](auto handler, F work) mutable {
        std::shared_ptr<WorkGate> gate = hub.gate();
        if (!gate->enter()) {
          // Posted from the socket's own I/O thread, whose context is alive.
          asio::post(exec, asio::append(std::move(handler), false));
          return;
        }
        // The pool only refuses once the hub is being destroyed, which this socket prevents.
        hub.pool().post([work = std::move(work), handler = std::move(handler), exec = std::move(exec),
                         gate]() mutable {
          bool ok = true;
          try {
            work();
          } catch (const std::exception& e) {
            base::logf("socket: hub work failed: {}", e.what());
            ok = false;
          } catch (...) {
            base::logLine("socket: hub work failed");
            ok = false;
          }
          asio::post(exec, asio::append(std::move(handler), ok));
          exec = asio::any_io_executor();  // a strand reference must not outlive the context
          gate->leave();
        });
      },
      asio::use_awaitable, std::move(work));
}

class WsConnection : public Connection, public std::enable_shared_from_this<WsConnection> {
 public:
  using Stream = websocket::stream<base::http::AnyStream>;

  WsConnection(base::http::UpgradedStream up, std::shared_ptr<Hub> hub, ClientPtr client)
      : ws_(std::visit([](auto& s) { return base::http::AnyStream(std::move(s)); }, up.stream)),
        request_(std::move(up.request)),
        keepAlive_(std::move(up.keepAlive)),
        hub_(std::move(hub)),
        client_(std::move(client)),
        wakeTimer_(ws_.get_executor()),
        readTimer_(ws_.get_executor()),
        writeTimer_(ws_.get_executor()) {
    if (up.buffer.size() > 0) {
      auto data = up.buffer.data();
      leftover_.assign(static_cast<const char*>(data.data()), data.size());
    }
  }

  void start() {
    hub_->socketStarted();
    asio::co_spawn(ws_.get_executor(), run(), asio::detached);
  }

  void wake() override {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->wakeTimer_.cancel(); });
  }
  void drop() override {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->shut(); });
  }
  void closeWith(uint16_t code, std::string reason) override {
    asio::post(ws_.get_executor(), [self = shared_from_this(), code, reason = std::move(reason)]() mutable {
      if (self->closed_) return;
      self->closing_ = true;
      auto timer = std::make_shared<asio::steady_timer>(self->ws_.get_executor(), kCloseDeadline);
      timer->async_wait([self](beast::error_code ec) {
        if (!ec) self->shut();
      });
      self->ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), [self, timer](beast::error_code) {
        timer->cancel();
        self->shut();
      });
    });
  }

 private:
  void shut() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    ws_.next_layer().lowest().socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    ws_.next_layer().lowest().socket().close(ec);
    wakeTimer_.cancel();
    readTimer_.cancel();
    writeTimer_.cancel();
  }

  void armReadDeadline() {
    readTimer_.expires_after(kReadDeadline);
    readTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->shut();
    });
  }

  asio::awaitable<void> run() {
    auto self = shared_from_this();  // a local of the frame: lives as long as the coroutine
    struct Ended {
      Hub& hub;
      Client& client;
      ~Ended() {
        client.attach(nullptr);  // the client and its connection point at each other until here
        hub.socketEnded();
      }
    } ended{*hub_, *client_};
    ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(10), websocket::stream_base::none(), false});
    websocket::permessage_deflate pmd;
    pmd.server_enable = false;
    pmd.client_enable = false;
    ws_.set_option(pmd);
    ws_.read_message_max(kMaxFrame);
    ws_.auto_fragment(false);
    if (!leftover_.empty()) {
      // Bytes the client sent after its handshake request.
      auto buf = readBuffer_.prepare(leftover_.size());
      std::memcpy(buf.data(), leftover_.data(), leftover_.size());
      readBuffer_.commit(leftover_.size());
    }
    auto [acceptError] = co_await ws_.async_accept(request_, useTuple);
    if (acceptError) co_return;
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});

    client_->attach(shared_from_this());
    bool added = false;
    if (!co_await onPool(*hub_, ws_.get_executor(), [&] { added = hub_->registry.Add(client_); })) {
      // It may be registered already; taking it out tells its friends.
      shut();
      co_await onPool(*hub_, ws_.get_executor(), [&] { hub_->registry.Remove(client_); });
      co_return;
    }
    if (!added) {
      // Refused: the close frame is on its way; wait for it to finish.
      while (!closed_) {
        wakeTimer_.expires_after(kCloseDeadline);
        co_await wakeTimer_.async_wait(useTuple);
        if (!closing_) shut();
      }
      co_return;
    }

    asio::co_spawn(ws_.get_executor(), writer(), asio::detached);
    co_await reader();
    ws_.control_callback();
    shut();
    co_await onPool(*hub_, ws_.get_executor(), [&] { hub_->registry.Remove(client_); });
  }

  asio::awaitable<void> reader() {
    armReadDeadline();
    // Called only from inside reads of this coroutine, so `this` is alive; a shared pointer held
    // by the stream would keep the connection alive for ever.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) armReadDeadline();
    });
    auto windowStart = std::chrono::steady_clock::now();
    int budget = kFrameBudget;
    for (;;) {
      readBuffer_.clear();
      auto [ec, n] = co_await ws_.async_read(readBuffer_, useTuple);
      if (ec) co_return;
      auto now = std::chrono::steady_clock::now();
      if (now - windowStart > 1s) {
        windowStart = now;
        budget = kFrameBudget;
      }
      if (--budget < 0) co_return;
      std::string text = beast::buffers_to_string(readBuffer_.data());
      auto frame = json::parse(text);
      if (!frame || !frame->is_object()) continue;
      const auto& o = frame->get_object();
      auto type = o.find("type");
      if (type == o.end() || !type->value().is_string()) continue;
      std::string t(type->value().get_string());
      auto data = o.find("data");
      std::string d = data == o.end() ? std::string() : json::encode(data->value());
      // A frame whose handling failed ends the socket, which run() then takes out of the registry.
      if (!co_await onPool(*hub_, ws_.get_executor(), [&] { hub_->handle(client_, t, d); })) co_return;
    }
  }

  asio::awaitable<void> writer() {
    auto self = shared_from_this();
    auto nextPing = std::chrono::steady_clock::now() + kPingEvery;
    while (!closed_ && !client_->done()) {
      if (auto frame = client_->nextFrame()) {
        writeTimer_.expires_after(kWriteDeadline);
        writeTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
          if (!ec) self->shut();
        });
        auto [ec, n] = co_await ws_.async_write(asio::buffer(*frame), useTuple);
        writeTimer_.cancel();
        if (ec) break;
        continue;
      }
      if (std::chrono::steady_clock::now() >= nextPing) {
        nextPing = std::chrono::steady_clock::now() + kPingEvery;
        writeTimer_.expires_after(kPingDeadline);
        writeTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
          if (!ec) self->shut();
        });
        auto [ec] = co_await ws_.async_ping({}, useTuple);
        writeTimer_.cancel();
        if (ec) break;
        continue;
      }
      wakeTimer_.expires_at(nextPing);
      co_await wakeTimer_.async_wait(useTuple);
    }
    shut();
  }

  Stream ws_;
  beast::http::request<beast::http::string_body> request_;
  std::shared_ptr<void> keepAlive_;
  std::shared_ptr<Hub> hub_;
  ClientPtr client_;
  std::string leftover_;
  beast::flat_buffer readBuffer_;
  asio::steady_timer wakeTimer_, readTimer_, writeTimer_;
  bool closed_ = false;
  bool closing_ = false;
};

bool isWebSocketHandshake(const Request& req) {
  if (req.method != "GET") return false;
  if (!base::http::equalFold(req.header("Upgrade"), "websocket")) return false;
  std::string connection = base::toLower(req.header("Connection"));
  return connection.find("upgrade") != std::string::npos && !req.header("Sec-WebSocket-Key").empty() &&
         req.header("Sec-WebSocket-Version") == "13";
}

}  // namespace

void Server::socketRoute(Router& mux) {
  mux.handle("GET /ws", [this](Request& req, Response& res) {
    std::string id = req.query("ticket");
    std::optional<Ticket> ticket;
    {
      std::lock_guard lock(mu);
      if (auto it = tickets.find(id); it != tickets.end()) {
        ticket = it->second;
        tickets.erase(it);
      }
    }
    if (!ticket || clock_->now() > ticket->expires) return fail(res, 401, "сеанс соединения истёк");
    if (!store_->ClaimSession(ticket->uid, ticket->session)) return fail(res, 401, "сеанс истёк");
    if (!isWebSocketHandshake(req)) return base::http::textError(res, 400, "Bad Request");

    auto client = std::make_shared<Client>(ticket->uid, ticket->session);
    std::string streams = req.query("streams");
    client->selectiveStreams = streams == "selective-v1" || streams == "selective-v2";
    client->liveKitStreams = streams == "selective-v2" && config_.livekit.has_value();
    client->liveKitVoice = client->liveKitStreams && req.query("voice") == "livekit-v1";
    client->deltaPresence = req.query("protocol") == "2";
    client->applicationHeartbeat = req.query("heartbeat") == "app-v1";
    client->resumeID = req.query("resumeCallId");
    res.upgrade = [hub = hub_, client](base::http::UpgradedStream up) {
      std::make_shared<WsConnection>(std::move(up), hub, client)->start();
    };
  });
}

}  // namespace nolt::server
