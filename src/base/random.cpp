/*
 * Draws bytes from OpenSSL and builds identifiers and bounded numbers on them; randomID aborts
 * where the others return the error.
 */
#include "base/random.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "base/text.h"

namespace nolt::base {

Result<std::string> randomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return failText("secure random source failed");
  return out;
}

std::string randomID() {
  auto bytes = randomBytes(24);
  if (!bytes) {
    std::fputs("fatal: secure random source failed\n", stderr);
    std::abort();
  }
  return hexEncode(*bytes);
}

Result<uint64_t> randomBelow(uint64_t n) {
  if (n == 0) return 0;
  // Rejection sampling keeps the draw uniform.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  // limit is a multiple of n, so each remainder is equally likely. For n = 10, UINT64_MAX % 10 is
  // 5, and the top 6 values are drawn again.
  for (;;) {
    NOLT_ASSIGN_OR_RETURN(auto bytes, randomBytes(8));
    uint64_t v = 0;
    for (unsigned char c : bytes) v = (v << 8) | c;
    if (v < limit) return v % n;
  }
}

}  // namespace nolt::base
