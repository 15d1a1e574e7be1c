#pragma once
// A connection handed over by the engine after a handler set Response::upgrade (WebSocket).
// This header pulls in Beast; include it only where the stream is used.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <memory>
#include <string>
#include <variant>

#include "base/http/http.h"

namespace nolt::base::http {

using TcpStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// Even moved from, the stream refers to the server's I/O context: destroy it (and close the
// connection) before the HttpServer goes.
struct UpgradedStream {
  // The connection, its handshake done; its executor is the connection's strand on the server's
  // I/O threads. Time-outs are off.
  std::variant<TcpStream, TlsStream> stream;
  // The request as parsed, e.g. for websocket::stream::async_accept; its body went to the
  // handler's Request and is empty here.
  boost::beast::http::request<boost::beast::http::string_body> request;
  // Bytes the client sent after the request, not yet consumed (normally none before a 101).
  boost::beast::flat_buffer buffer;
  // Headers the handler put on its Response, to be added to the 101 answer.
  Headers responseHeaders;
  std::string remoteAddr;
  bool tls = false;
  // Keeps the server's TLS state alive as long as the stream.
  std::shared_ptr<void> keepAlive;
};

}  // namespace nolt::base::http
