/*
 * Has OpenSSL generate a P-256 key and exports both halves as fixed-length byte strings, failing
 * if either does not have the expected form.
 */
#include "base/ec.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <memory>

namespace nolt::base {

Result<P256KeyPair> generateP256() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"),
                                                          EVP_PKEY_free);
  if (!key) return failText("P-256 key generation failed");
  unsigned char point[65];
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len) != 1 ||
      len != 65 || point[0] != 0x04)
    return failText("P-256 public key unavailable");
  BIGNUM* d = nullptr;
  // With d null, OpenSSL allocates the number and the caller must free it.
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1) return failText("P-256 private key unavailable");
  unsigned char scalar[32];
  // Pads with zeros on the left, so a scalar that needs only 31 bytes still fills 32, starting
  // with 00.
  int ok = BN_bn2binpad(d, scalar, sizeof scalar);
  BN_clear_free(d);
  if (ok != 32) return failText("P-256 private key unavailable");
  return P256KeyPair{std::string(reinterpret_cast<char*>(point), 65), std::string(reinterpret_cast<char*>(scalar), 32)};
}

}  // namespace nolt::base
