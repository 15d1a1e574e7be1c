// The age header parser and the decryptor on arbitrary input. The identity is fixed, so that the
// seeds (age_corpus) carry a valid header and mutations of their payload reach the chunk code.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/age_key.h"
#include "media/age.h"

namespace {

class BytesReader final : public nolt::media::age::Reader {
 public:
  BytesReader(const uint8_t* data, std::size_t size) : data_(data), left_(size) {}
  nolt::base::Result<std::size_t> read(std::span<char> into) override {
    // Uneven pieces, so buffer edges fall everywhere.
    std::size_t n = std::min({into.size(), left_, std::size_t{1} + left_ % 4093});
    std::copy_n(data_, n, into.data());
    data_ += n;
    left_ -= n;
    return n;
  }

 private:
  const uint8_t* data_;
  std::size_t left_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  namespace age = nolt::media::age;
  static const age::Identity identity = age::Identity::parse(nolt::fuzz::kAgeFuzzKey).value();
  const uint64_t limit = 1 << 20;
  {
    BytesReader r(data, size);
    (void)age::parseHeader(r, limit);
  }
  BytesReader r(data, size);
  auto dec = age::Decryptor::open(r, identity, limit);
  if (!dec) return 0;
  std::string buf(70'000, '\0');
  for (;;) {
    auto n = (*dec)->read(buf);
    if (!n || *n == 0) break;
  }
  return 0;
}
