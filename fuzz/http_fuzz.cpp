// The engine's reading of a request: the parser under the engine's limits, fed the bytes in the
// pieces a socket might deliver, then the Request a handler would see. Any crash, sanitizer
// report or a body that breaks the limits or its framing is a bug.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/http/framing.h"

namespace http = nolt::base::http;
namespace bhttp = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte sets how much a read delivers at a time, so short reads are tried too.
  const std::size_t piece = 1 + data[0] % 64;
  std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  constexpr std::size_t kMaxHeader = 4096;
  constexpr uint64_t kMaxBody = 1024;

  http::RequestParser parser;
  http::limitParser(parser, kMaxHeader, kMaxBody);
  boost::beast::error_code ec;
  std::size_t offered = 0;  // of the unconsumed bytes, those "read" so far
  while (!parser.is_done()) {
    if (offered == bytes.size()) {
      // The end of the stream, as Beast's header read reports it: before any byte it is no
      // request. In a body the engine just drops the connection.
      if (parser.got_some() && !parser.is_header_done()) parser.put_eof(ec);
      break;
    }
    offered = std::min(bytes.size(), offered + piece);
    // As the engine feeds chunked bodies.
    if (parser.is_header_done() && parser.chunked() && offered < 5) continue;
    // What the parser used is gone even when it wants more, as Beast's reads consume it.
    std::size_t used = parser.put(boost::asio::buffer(bytes.data(), offered), ec);
    if (used > offered) std::abort();
    bytes.remove_prefix(used);
    offered -= used;
    if (ec == bhttp::error::need_more) ec = {};
    if (ec) break;
  }
  if (ec || !parser.is_done()) return 0;

  auto message = parser.release();
  std::size_t bodySize = message.body().size();
  if (bodySize > kMaxBody) std::abort();
  // A declared length (leading zeros and all) is exactly what was read.
  auto declared = message[bhttp::field::content_length];
  uint64_t length = 0;
  if (!declared.empty() && !message.chunked() &&
      (std::from_chars(declared.data(), declared.data() + declared.size(), length).ec != std::errc() ||
       length != bodySize))
    std::abort();
  http::Request r;
  if (!http::toRequest(message, r)) return 0;
  if (r.body.size() != bodySize || !message.body().empty()) std::abort();
  if (r.target.empty() || r.path.empty()) std::abort();
  return 0;
}
