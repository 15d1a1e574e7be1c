// The streaming multipart parser: the body fed in pieces of a size the input picks must give the
// same parts, bytes and verdict as the body fed whole, and the in-memory form must agree on the
// verdict.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/http/multipart.h"

namespace {

using namespace nolt::base;

class Recorder final : public http::MultipartSink {
 public:
  Result<void> partBegin(http::FormPart part, uint64_t) override {
    log += "[" + part.name + "|" + part.filename.value_or("-") + "|" + part.contentType + "]";
    return {};
  }
  Result<void> content(std::string_view bytes) override {
    log += bytes;
    return {};
  }
  Result<void> partEnd() override {
    log += "[end]";
    return {};
  }
  std::string log;
};

bool parse(std::string_view body, std::size_t piece, std::string& log) {
  http::MultipartParser parser("b", {8, 256});
  Recorder rec;
  bool ok = true;
  for (std::size_t at = 0; at < body.size() && ok; at += piece) ok = bool(parser.feed(body.substr(at, piece), rec));
  if (ok) ok = bool(parser.finish(rec));
  log = std::move(rec.log);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = std::size_t(data[0] % 17) + 1;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string whole, pieces;
  const bool wholeOK = parse(body, body.size() + 1, whole);
  const bool piecesOK = parse(body, piece, pieces);
  if (wholeOK != piecesOK || (wholeOK && whole != pieces)) std::abort();
  if (bool(http::parseMultipart(body, "b", {8, 256})) != wholeOK) std::abort();
  return 0;
}
