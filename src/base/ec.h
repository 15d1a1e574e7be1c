#pragma once
// P-256 key pairs in their raw forms: the 65-byte uncompressed public point and the 32-byte scalar.
#include <string>

#include "base/error.h"

namespace nolt::base {

struct P256KeyPair {
  std::string publicPoint;  // 0x04 || X || Y
  std::string privateScalar;
};

Result<P256KeyPair> generateP256();

}  // namespace nolt::base
