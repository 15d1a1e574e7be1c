#pragma once
// Hashes, MACs and key derivation over OpenSSL.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nolt::base {

std::string sha256(std::string_view data);     // 32 raw bytes
std::string sha256Hex(std::string_view data);  // 64 lowercase hex digits
std::string hmacSha256(std::string_view key, std::string_view data);
std::string hmacSha1(std::string_view key, std::string_view data);
std::string pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations,
                         std::size_t keyLength);

// Compares in time that depends only on the lengths; different lengths never match.
bool constantTimeEqual(std::string_view a, std::string_view b);

std::string base64Encode(std::string_view bytes);     // standard alphabet, padded
std::string base64URLEncode(std::string_view bytes);  // URL alphabet, unpadded
Result<std::string> base64Decode(std::string_view text);
Result<std::string> base64URLDecode(std::string_view text);

}  // namespace nolt::base
