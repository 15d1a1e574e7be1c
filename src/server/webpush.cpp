/*
 * Encrypts a push payload for one browser subscription, signs a VAPID token for its push service
 * and posts both. Sender::send draws a new salt and ephemeral key, request assembles the HTTP call
 * from encrypt and vapidToken, and the curl client sends it. Salt, keys and time come in as
 * arguments below Sender, so encrypt gives the same body for the same inputs. Failures travel back
 * as Result errors, and nothing is sent unless both the body and the token were made.
 */
#include "server/webpush.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <boost/url/parse.hpp>
#include <memory>

#include "base/crypto.h"
#include "base/json.h"
#include "base/random.h"

namespace nolt::server::webpush {
namespace {

using base::fail;
using base::failText;
using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PKeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

// Reinterprets the same memory for OpenSSL; the pointer is good only while the viewed string
// lives.
const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// A P-256 key from its raw forms; without a scalar, a public key only. OpenSSL checks the point.
base::Result<PKey> p256Key(std::string_view point, std::string_view scalar = {}) {
  // An uncompressed point is one format byte and two 32-byte coordinates, 65 in all; the scalar is
  // 32 bytes.
  if (point.size() != 65 || (!scalar.empty() && scalar.size() != 32)) return failText("webpush: bad P-256 key size");
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  // Stays null for a public key, and later decides whether a key pair or a public key is built.
  // BN_clear_free wipes the scalar when it is released.
  std::unique_ptr<BIGNUM, decltype(&BN_clear_free)> d(
      scalar.empty() ? nullptr : BN_bin2bn(bytes(scalar), static_cast<int>(scalar.size()), nullptr), BN_clear_free);
  if (!bld || (!scalar.empty() && !d) ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1 ||
      (d && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1))
    return failText("webpush: P-256 parameters");
  // The builder refers to the point and the scalar without copying them until this call, so both
  // must still be alive here.
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return failText("webpush: P-256 key refused");
  PKey key(raw, EVP_PKEY_free);
  // Checks the point before the key is handed out, so a peer key that is not on the curve fails
  // here and not during derivation.
  PKeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), EVP_PKEY_CTX_free);
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return failText("webpush: not a P-256 point");
  return key;
}

// Combines our private scalar with the peer's point. The raw 32-byte result is not used as a key
// itself; encrypt runs it through HKDF first.
base::Result<std::string> ecdh(const base::P256KeyPair& mine, std::string_view peerPoint) {
  NOLT_ASSIGN_OR_RETURN(auto own, p256Key(mine.publicPoint, mine.privateScalar));
  NOLT_ASSIGN_OR_RETURN(auto peer, p256Key(peerPoint));
  PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr), EVP_PKEY_CTX_free);
  std::string secret(32, '\0');
  // In: the room in the buffer. Out: the bytes written, which must be all 32.
  std::size_t len = secret.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(secret.data()), &len) != 1 || len != 32)
    return failText("webpush: ECDH failed");
  return secret;
}

// The key must be 16 bytes and the nonce 12, which is what encrypt derives; lengths are not
// checked here. Returns the ciphertext followed by the 16-byte tag.
base::Result<std::string> aes128gcmSeal(std::string_view key, std::string_view nonce, std::string_view plaintext) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(plaintext.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int n = 0, tail = 0;
  // GCM ciphertext is as long as its plaintext and the final step adds no bytes, so 5 bytes of
  // input give 21 of output with the tag at offset 5. The tag can be read only after the final
  // step.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, bytes(key), bytes(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o, &n, bytes(plaintext), static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, o + plaintext.size()) != 1)
    return failText("webpush: AES-128-GCM failed");
  return out;
}

// ES256 over `data`: OpenSSL signs in DER, JWS wants the two 32-byte numbers side by side.
base::Result<std::string> es256(const base::P256KeyPair& key, std::string_view data) {
  NOLT_ASSIGN_OR_RETURN(auto pkey, p256Key(key.publicPoint, key.privateScalar));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t len = 0;
  // With no output buffer this call only reports the largest possible signature size.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, bytes(data), data.size()) != 1)
    return failText("webpush: ES256 signing failed");
  std::string der(len, '\0');
  // Sets len to the real DER length, which may be shorter than the buffer; the parser below is
  // given len for that reason.
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len, bytes(data), data.size()) != 1)
    return failText("webpush: ES256 signing failed");
  const unsigned char* p = bytes(der);
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)),
                                                            ECDSA_SIG_free);
  if (!sig) return failText("webpush: ES256 signature unreadable");
  std::string rs(64, '\0');
  auto* out = reinterpret_cast<unsigned char*>(rs.data());
  // Pads each number on the left to exactly 32 bytes, so a 31-byte r starts with a zero byte and s
  // still begins at offset 32.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out + 32, 32) != 32)
    return failText("webpush: ES256 signature too long");
  return rs;
}

// The token's payload: the push service's origin, the expiry in Unix seconds and the sender's
// contact.
struct Claims {
  std::string aud;
  int64_t exp = 0;
  std::string sub;
  static constexpr auto jsonMembers() {
    return std::tuple{base::json::member("aud", &Claims::aud), base::json::member("exp", &Claims::exp),
                      base::json::member("sub", &Claims::sub)};
  }
};

}  // namespace

// Produces the whole aes128gcm body: salt, record size, key length, ephemeral public point and one
// sealed record. Each payload is padded to the same length, so the body's size does not reveal how
// long the plaintext was.
base::Result<std::string> encrypt(std::string_view plaintext, const Receiver& to, std::string_view salt,
                                  const base::P256KeyPair& ephemeral) {
  // Keeps the plaintext and its delimiter inside the fixed-size record filled below.
  if (plaintext.size() > kMaxPlaintext) return failText("webpush: payload too large for one record");
  if (salt.size() != kSaltSize || to.auth.size() != 16) return failText("webpush: bad salt or auth secret");
  NOLT_ASSIGN_OR_RETURN(auto shared, ecdh(ephemeral, to.p256dh));
  std::string keyInfo = "WebPush: info";
  // Assigning the literal leaves out its terminating zero, which the key info needs as a
  // separator. The receiver's point comes before the sender's, and the browser must build
  // identical bytes to reach the same key.
  keyInfo += '\0';
  keyInfo += to.p256dh;
  keyInfo += ephemeral.publicPoint;
  std::string ikm = base::hkdfSha256(shared, to.auth, keyInfo, 32);
  // The explicit lengths keep the trailing zero byte in each label: 27 characters plus one here,
  // 23 plus one for the nonce. With a single record, its sequence number is zero and the derived
  // nonce is used unchanged.
  std::string cek = base::hkdfSha256(ikm, salt, std::string_view("Content-Encoding: aes128gcm\0", 28), 16);
  std::string nonce = base::hkdfSha256(ikm, salt, std::string_view("Content-Encoding: nonce\0", 24), 12);
  base::cleanse(shared);
  base::cleanse(ikm);

  // The plaintext, the last-record delimiter and zeros up to the end of the one record.
  std::string record(kRecordSize - kHeaderSize - 16, '\0');
  // Overwrites in place without changing the length: "abc" becomes those three bytes, then 0x02,
  // then zeros.
  record.replace(0, plaintext.size(), plaintext);
  record[plaintext.size()] = '\x02';
  auto sealed = aes128gcmSeal(cek, nonce, record);
  // Wiped before the result is checked, so the failure path clears the key too.
  base::cleanse(cek);
  if (!sealed) return fail(sealed.error());

  std::string body(salt);
  const uint32_t rs = kRecordSize;
  // Writes the record size as four bytes, highest first; 4096, for example, would be 00 00 10 00.
  for (int shift : {24, 16, 8, 0}) body += static_cast<char>((rs >> shift) & 0xff);
  body += static_cast<char>(ephemeral.publicPoint.size());
  body += ephemeral.publicPoint;
  body += *sealed;
  return body;
}

// Returns header, claims and signature, each in base64url and joined by dots.
base::Result<std::string> vapidToken(std::string_view endpoint, std::string_view subject, int64_t nowSeconds,
                                     const base::P256KeyPair& key) {
  auto url = boost::urls::parse_absolute_uri(endpoint);
  if (!url || !url->has_authority() || url->encoded_host().empty()) return failText("webpush: bad endpoint");
  // The audience is the origin alone. An explicit port is kept, while the path, which differs
  // between subscriptions, is left out.
  const std::string aud = std::string(url->scheme()) + "://" + std::string(url->encoded_host_and_port());
  const std::string signing = base::base64URLEncode(R"({"typ":"JWT","alg":"ES256"})") + "." +
                              base::base64URLEncode(base::json::encodeRecord(
                                  Claims{aud, nowSeconds + kTokenLifetimeSeconds, std::string(subject)}));
  // The signature covers these exact characters, so the same string is reused in the result and
  // never encoded again.
  NOLT_ASSIGN_OR_RETURN(auto sig, es256(key, signing));
  return signing + "." + base::base64URLEncode(sig);
}

base::Result<base::curl::Request> request(const Message& m, std::string_view subject, int64_t nowSeconds,
                                          const base::P256KeyPair& vapid, std::string_view salt,
                                          const base::P256KeyPair& ephemeral) {
  NOLT_ASSIGN_OR_RETURN(auto body, encrypt(m.body, m.to, salt, ephemeral));
  NOLT_ASSIGN_OR_RETURN(auto token, vapidToken(m.endpoint, subject, nowSeconds, vapid));
  base::curl::Request r;
  r.method = "POST";
  r.url = m.endpoint;
  // The k parameter carries the public half of the key that signed the token, so the push service
  // can verify it.
  r.headers = {{"TTL", std::to_string(m.ttl)},
               {"Urgency", m.urgency},
               {"Content-Encoding", "aes128gcm"},
               {"Content-Type", "application/octet-stream"},
               {"Authorization", "vapid t=" + token + ", k=" + base::base64URLEncode(vapid.publicPoint)}};
  r.body = std::move(body);
  return r;
}

Sender::Sender(base::P256KeyPair vapid, SenderOptions options)
    : vapid_(std::move(vapid)),
      subject_(std::move(options.subject)),
      client_(base::curl::ClientOptions{.timeout = kTimeout,
                                        .connectTimeout = kTimeout,
                                        .maxBody = kMaxAnswer,
                                        .caFile = std::move(options.caFile),
                                        .connectTo = std::move(options.connectTo)}) {}

// Every message gets its own salt and ephemeral key; reusing both for one receiver would repeat
// the AES key and nonce. Success means an answer arrived, and the caller has to judge its HTTP
// status.
base::Result<long> Sender::send(const base::Context& ctx, const Message& m, int64_t nowSeconds) const {
  NOLT_ASSIGN_OR_RETURN(auto salt, base::randomBytes(kSaltSize));
  NOLT_ASSIGN_OR_RETURN(auto ephemeral, base::generateP256());
  // The result is held unopened so the ephemeral scalar is wiped on failure as well as on success.
  auto req = request(m, subject_, nowSeconds, vapid_, salt, ephemeral);
  base::cleanse(ephemeral.privateScalar);
  if (!req) return fail(req.error());
  NOLT_ASSIGN_OR_RETURN(auto answer, client_.send(ctx, *req));
  return answer.status;
}

}  // namespace nolt::server::webpush
