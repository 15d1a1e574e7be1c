/*
 * Wraps OpenSSL's hashing, key derivation, X25519 and ChaCha20-Poly1305 in functions on byte
 * strings, with base64 written by hand beside them. Failures take two routes: bad input data comes
 * back as an error result or false, while a failing library call in hashing, derivation or
 * sealing, or a wrong cipher key size, throws. OpenSSL objects are held in unique_ptrs, so each
 * early return or throw frees them.
 */
#include "base/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/sha.h>

#include <memory>
#include <stdexcept>

#include "base/text.h"

namespace nolt::base {
namespace {

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// OpenSSL sets len to the digest's own size, 32 bytes for SHA-256 and 20 for SHA-1, and only that
// part of the buffer is returned.
std::string hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(md, key.data(), static_cast<int>(key.size()), bytes(data), data.size(), out, &len))
    throw std::runtime_error("HMAC failed");
  return std::string(reinterpret_cast<char*>(out), len);
}

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode64(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four characters, so 2 bytes reserve 4; unpadded output may use
  // fewer.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    // Shifts of 18, 12, 6 and 0 take the 24 bits six at a time, highest first.
    for (int k = 18; k >= 0; k -= 6) out += alphabet[(v >> k) & 63];
  }
  std::size_t rest = in.size() - i;
  // One byte left gives two characters, two give three. "ab" becomes 24, 22 and 8, that is "YWI",
  // plus one "=" when padding.
  if (rest) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (rest == 2) v |= uint8_t(in[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

// Reverses encode64 and accepts just the spelling it would produce: foreign characters, wrong
// padding and stray low bits are all errors.
Result<std::string> decode64(std::string_view in, const char* alphabet, bool padded) {
  int table[256];
  for (int& t : table) t = -1;
  for (int k = 0; k < 64; ++k) table[uint8_t(alphabet[k])] = k;
  if (padded) {
    // Padded text comes in whole groups of four. At most two "=" are removed, and one left over is
    // not in the table, so it fails in the loop.
    if (in.size() % 4) return failText("illegal base64 data");
    if (in.ends_with("==")) in.remove_suffix(2);
    else if (in.ends_with("=")) in.remove_suffix(1);
  } else if (in.size() % 4 == 1) {
    // A single leftover character carries six bits, too few for a byte.
    return failText("illegal base64 data");
  }
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    int v = table[c];
    if (v < 0) return failText("illegal base64 data");
    // Old bits run off the top of the unsigned value harmlessly, since they have already been
    // written out.
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Unused bits must be zero, so that one byte string has one encoding. "YWI" ends in 8 (001000)
  // and passes; "YWJ" ends in 9 (001001), leaves 01 and is refused.
  if (acc & ((1u << bits) - 1)) return failText("illegal base64 data");  // non-canonical tail
  return out;
}

}  // namespace

std::string sha256(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(bytes(data), data.size(), out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

std::string sha256Hex(std::string_view data) { return hexEncode(sha256(data)); }

std::string hmacSha256(std::string_view key, std::string_view data) { return hmac(EVP_sha256(), key, data); }
std::string hmacSha1(std::string_view key, std::string_view data) { return hmac(EVP_sha1(), key, data); }

std::string pbkdf2Sha256(std::string_view password, std::string_view salt, int iterations,
                         std::size_t keyLength) {
  std::string out(keyLength, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), bytes(salt),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(keyLength), reinterpret_cast<unsigned char*>(out.data())) != 1)
    throw std::runtime_error("PBKDF2 failed");
  return out;
}

// Different lengths return at once, so the length is not hidden. For equal lengths the time does
// not depend on where the bytes differ.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string base64Encode(std::string_view b) { return encode64(b, kStd, true); }
std::string base64URLEncode(std::string_view b) { return encode64(b, kURL, false); }
Result<std::string> base64Decode(std::string_view t) { return decode64(t, kStd, true); }
Result<std::string> base64URLDecode(std::string_view t) { return decode64(t, kURL, false); }
std::string base64RawEncode(std::string_view b) { return encode64(b, kStd, false); }
Result<std::string> base64RawDecode(std::string_view t) { return decode64(t, kStd, false); }

// The bytes are overwritten before clear(), which by itself would only reset the length and leave
// them in memory. OPENSSL_cleanse is used because a plain memset may be optimised away.
void cleanse(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

// Runs both HKDF steps, extract and expand, in one call. With SHA-256 the output can be at most
// 255 × 32 = 8160 bytes; asking for more makes the derivation fail and throws.
std::string hkdfSha256(std::string_view secret, std::string_view salt, std::string_view info, std::size_t length) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), EVP_KDF_free);
  if (!kdf) throw std::runtime_error("HKDF unavailable");
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
  char digest[] = "SHA256";
  // OSSL_PARAM wants mutable pointers; OpenSSL only reads them.
  auto octets = [](const char* name, std::string_view v) {
    return OSSL_PARAM_construct_octet_string(name, const_cast<char*>(v.data()), v.size());
  };
  // A size of 0 lets OpenSSL measure the digest name itself. The end marker is required, as the
  // array is passed without a length.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                         octets(OSSL_KDF_PARAM_KEY, secret), octets(OSSL_KDF_PARAM_SALT, salt),
                         octets(OSSL_KDF_PARAM_INFO, info), OSSL_PARAM_construct_end()};
  std::string out(length, '\0');
  if (!ctx || EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), length, params) != 1)
    throw std::runtime_error("HKDF failed");
  return out;
}

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Yields a null key for any length but 32, so callers handle a wrong size and an OpenSSL refusal
// with the same test.
PKey x25519Key(std::string_view raw, bool isPrivate) {
  if (raw.size() != 32) return PKey(nullptr, EVP_PKEY_free);
  return PKey(isPrivate ? EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes(raw), raw.size())
                        : EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes(raw), raw.size()),
              EVP_PKEY_free);
}

}  // namespace

Result<std::string> x25519PublicKey(std::string_view privateKey) {
  PKey key = x25519Key(privateKey, true);
  std::string out(32, '\0');
  // Passed in as the buffer's capacity and overwritten with the length written, hence the check
  // against 32.
  std::size_t len = out.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1 ||
      len != 32)
    return failText("invalid X25519 private key");
  return out;
}

// Both sides get the same 32 bytes by combining their own private key with the other's public key.
// The result is raw key agreement output, normally passed through a derivation such as hkdfSha256
// before use as a key.
Result<std::string> x25519SharedSecret(std::string_view privateKey, std::string_view peerPublicKey) {
  PKey key = x25519Key(privateKey, true), peer = x25519Key(peerPublicKey, false);
  if (!key || !peer) return failText("invalid X25519 key");
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  std::string out(32, '\0');
  std::size_t len = out.size();
  // OpenSSL refuses an all-zero result (a low-order peer point) in the derive step.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1 || len != 32) {
    // The failed derivation may have written part of a secret into the buffer.
    cleanse(out);
    return failText("X25519 key agreement failed");
  }
  return out;
}

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// OpenSSL reads the key and nonce through bare pointers, with no lengths, so the sizes must be
// checked before the init call. A wrong size is a caller's mistake and throws, even when opening.
CipherCtx chachaContext(std::string_view key, std::string_view nonce, bool encrypt) {
  if (key.size() != 32 || nonce.size() != 12) throw std::invalid_argument("ChaCha20-Poly1305 key or nonce size");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, bytes(key), bytes(nonce), encrypt ? 1 : 0) != 1)
    throw std::runtime_error("ChaCha20-Poly1305 unavailable");
  return ctx;
}

}  // namespace

// Writes the ciphertext, as long as the plaintext, followed by the tag. A nonce must not be used
// twice with the same key, and plaintext must not view sealed, which is resized before it is read.
void chacha20Poly1305Seal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                          std::string& sealed) {
  CipherCtx ctx = chachaContext(key, nonce, true);
  sealed.resize(plaintext.size() + kChaChaPolyTag);
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  int len = 0, tail = 0;
  // An empty plaintext skips the update, but the final step still runs and gives a tag. The order
  // is fixed: the tag exists only after the final step.
  if ((!plaintext.empty() &&
       EVP_EncryptUpdate(ctx.get(), out, &len, bytes(plaintext), static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), out + len, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kChaChaPolyTag, out + plaintext.size()) != 1)
    throw std::runtime_error("ChaCha20-Poly1305 sealing failed");
}

// Returns true only if the tag matches; otherwise out is empty. sealed must not view out, which is
// cleared first.
bool chacha20Poly1305Open(std::string_view key, std::string_view nonce, std::string_view sealed, std::string& out) {
  out.clear();
  // Input of exactly the tag's length is valid and stands for an empty message.
  if (sealed.size() < kChaChaPolyTag) return false;
  CipherCtx ctx = chachaContext(key, nonce, false);
  std::size_t n = sealed.size() - kChaChaPolyTag;
  out.resize(n);
  // Copied because the control call takes a mutable pointer.
  std::string tag(sealed.substr(n));
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, tail = 0;
  // Decryption fills out before anything is verified. The expected tag has to be set before the
  // final step, which does the comparison.
  bool ok = (n == 0 || EVP_DecryptUpdate(ctx.get(), dst, &len, bytes(sealed), static_cast<int>(n)) == 1) &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kChaChaPolyTag, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), dst + len, &tail) == 1;
  // Wipes text whose tag did not match, so the caller cannot use it by accident.
  if (!ok) cleanse(out);
  return ok;
}

}  // namespace nolt::base
