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
// Standard alphabet without padding; decoding refuses non-zero unused bits.
std::string base64RawEncode(std::string_view bytes);
Result<std::string> base64RawDecode(std::string_view text);

// HKDF-SHA256 (extract and expand) giving `length` bytes.
std::string hkdfSha256(std::string_view secret, std::string_view salt, std::string_view info, std::size_t length);

// X25519 over 32-byte raw keys. The shared secret fails for a low-order peer key (all-zero result).
Result<std::string> x25519PublicKey(std::string_view privateKey);
Result<std::string> x25519SharedSecret(std::string_view privateKey, std::string_view peerPublicKey);

// ChaCha20-Poly1305 with a 32-byte key and a 12-byte nonce, no associated data. `sealed` is the
// ciphertext followed by the 16-byte tag. Opening writes into `out` and empties it again (cleansed)
// when the tag does not match, so unauthenticated plaintext never leaves.
inline constexpr std::size_t kChaChaPolyTag = 16;
void chacha20Poly1305Seal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                          std::string& sealed);
bool chacha20Poly1305Open(std::string_view key, std::string_view nonce, std::string_view sealed, std::string& out);

// Overwrites the bytes in place so a secret does not linger in freed memory.
void cleanse(std::string& secret);

}  // namespace nolt::base
