#pragma once
// In-memory ends for the age streams, and whole-object helpers over them.
#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "media/age.h"

namespace nolt::media::testing {

class StringWriter final : public age::Writer {
 public:
  base::Result<void> write(std::string_view bytes) override {
    out.append(bytes);
    return {};
  }
  std::string out;
};

// Hands out the text in pieces of at most `step` bytes, as a socket would.
class StringReader final : public age::Reader {
 public:
  explicit StringReader(std::string_view text, std::size_t step = 7777) : text_(text), step_(step) {}
  base::Result<std::size_t> read(std::span<char> into) override {
    std::size_t n = std::min({into.size(), text_.size(), step_});
    std::memcpy(into.data(), text_.data(), n);
    text_.remove_prefix(n);
    consumed += n;
    return n;
  }
  std::size_t consumed = 0;

 private:
  std::string_view text_;
  std::size_t step_;
};

inline std::string patternBytes(std::size_t n, unsigned seed = 1) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

inline std::string encrypt(std::string_view plaintext, const age::Recipient& to) {
  StringWriter w;
  auto enc = age::Encryptor::start(w, {&to, 1});
  if (!enc) throw std::runtime_error(enc.error().text());
  // Uneven pieces, so chunk boundaries fall inside writes.
  for (std::size_t i = 0; i < plaintext.size(); i += 40'000) (void)(*enc)->write(plaintext.substr(i, 40'000));
  if (!(*enc)->finish()) throw std::runtime_error("finish failed");
  return w.out;
}

// What a reader gets out of `object` until the end or the first failure.
struct Decrypted {
  std::string plaintext;
  base::Result<void> status;
};
inline Decrypted decryptAll(std::string_view object, const age::Identity& id, uint64_t limit = UINT64_MAX) {
  StringReader r(object);
  Decrypted d;
  auto dec = age::Decryptor::open(r, id, limit);
  if (!dec) {
    d.status = std::unexpected(dec.error());
    return d;
  }
  std::string buf(10'000, '\0');
  for (;;) {
    auto n = (*dec)->read(buf);
    if (!n) {
      d.status = std::unexpected(n.error());
      return d;
    }
    if (*n == 0) return d;
    d.plaintext.append(buf, 0, *n);
  }
}

}  // namespace nolt::media::testing
