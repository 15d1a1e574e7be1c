#pragma once
// One stream type over plain and TLS connections, so the HTTP code above it (Beast's parsers,
// the connection coroutines) is compiled once instead of once per transport. Internal to the
// engine and the test client.
#include <array>
#include <variant>

#include "base/http/asio_beast.h"
#include "base/http/upgrade.h"

namespace nolt::base::http {

class AnyStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using ReadHandler = boost::asio::any_completion_handler<void(boost::beast::error_code, std::size_t)>;
  using WriteHandler = ReadHandler;
  using HandshakeHandler = boost::asio::any_completion_handler<void(boost::beast::error_code)>;
  // Read and write at most this many buffers of a sequence per call, as *_some may.
  static constexpr std::size_t kMaxBuffers = 8;

  explicit AnyStream(TcpStream s) : s_(std::in_place_type<TcpStream>, std::move(s)) {}
  explicit AnyStream(TlsStream s) : s_(std::in_place_type<TlsStream>, std::move(s)) {}

  executor_type get_executor() noexcept;
  TcpStream& lowest();
  bool tls() const { return s_.index() == 1; }
  SSL* nativeHandle();  // null for plain connections
  std::variant<TcpStream, TlsStream> release() { return std::move(s_); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    std::array<boost::asio::mutable_buffer, kMaxBuffers> bufs{};
    std::size_t i = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && i < kMaxBuffers; ++it)
      bufs[i++] = boost::asio::mutable_buffer(*it);
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](ReadHandler h, const std::array<boost::asio::mutable_buffer, kMaxBuffers>& b) { readSome(b, std::move(h)); },
        token, bufs);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    std::array<boost::asio::const_buffer, kMaxBuffers> bufs{};
    std::size_t i = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && i < kMaxBuffers; ++it)
      bufs[i++] = boost::asio::const_buffer(*it);
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](WriteHandler h, const std::array<boost::asio::const_buffer, kMaxBuffers>& b) { writeSome(b, std::move(h)); },
        token, bufs);
  }

  // The TLS handshake in the given role; completes at once for plain connections.
  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code)>(
        [this](HandshakeHandler h, boost::asio::ssl::stream_base::handshake_type t) { handshake(t, std::move(h)); },
        token, type);
  }

 private:
  void readSome(const std::array<boost::asio::mutable_buffer, kMaxBuffers>& b, ReadHandler h);
  void writeSome(const std::array<boost::asio::const_buffer, kMaxBuffers>& b, WriteHandler h);
  void handshake(boost::asio::ssl::stream_base::handshake_type t, HandshakeHandler h);

  std::variant<TcpStream, TlsStream> s_;
};

}  // namespace nolt::base::http
