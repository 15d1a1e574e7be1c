#include "base/http/stream.h"

namespace nolt::base::http {

AnyStream::executor_type AnyStream::get_executor() noexcept {
  return std::visit([](auto& s) -> executor_type { return s.get_executor(); }, s_);
}

TcpStream& AnyStream::lowest() {
  return std::visit([](auto& s) -> TcpStream& { return beast::get_lowest_layer(s); }, s_);
}

SSL* AnyStream::nativeHandle() {
  if (auto* t = std::get_if<TlsStream>(&s_)) return t->native_handle();
  return nullptr;
}

// The erased handlers are bound to the stream's executor: the handler's own erased executor
// cannot be asked for non-blocking posts, which the streams need. The stream's executor is the
// one the caller runs on anyway.
void AnyStream::readSome(const std::array<asio::mutable_buffer, kMaxBuffers>& b, ReadHandler h) {
  std::visit([&](auto& s) { s.async_read_some(b, asio::bind_executor(s.get_executor(), std::move(h))); }, s_);
}

void AnyStream::writeSome(const std::array<asio::const_buffer, kMaxBuffers>& b, WriteHandler h) {
  std::visit([&](auto& s) { s.async_write_some(b, asio::bind_executor(s.get_executor(), std::move(h))); }, s_);
}

void AnyStream::handshake(asio::ssl::stream_base::handshake_type t, HandshakeHandler h) {
  if (auto* tls = std::get_if<TlsStream>(&s_)) {
    tls->async_handshake(t, asio::bind_executor(tls->get_executor(), std::move(h)));
    return;
  }
  // Completes later, never inside this call.
  asio::post(get_executor(), [h = std::move(h)]() mutable { std::move(h)(beast::error_code()); });
}

}  // namespace nolt::base::http
