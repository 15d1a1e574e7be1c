#pragma once
// Web Push requests: the "aes128gcm" message encryption of a browser subscription, the VAPID
// token that signs the request, and the client that posts it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/curl.h"
#include "base/ec.h"
#include "base/error.h"

namespace nolt::server::webpush {

inline constexpr std::size_t kRecordSize = 4096;
inline constexpr std::size_t kSaltSize = 16;
// The one record of a message: the header (salt, record size, key id length, 65-byte key id),
// the plaintext with its delimiter, and the tag, within kRecordSize bytes.
inline constexpr std::size_t kHeaderSize = kSaltSize + 4 + 1 + 65;
inline constexpr std::size_t kMaxPlaintext = kRecordSize - kHeaderSize - 16 - 1;  // 3,993
inline constexpr int64_t kTokenLifetimeSeconds = 12 * 3600;
inline constexpr auto kTimeout = std::chrono::seconds(8);
inline constexpr std::size_t kMaxAnswer = 4096;

// The subscription's keys, decoded: the browser's 65-byte point and its 16-byte auth secret.
struct Receiver {
  std::string p256dh, auth;
};

// Encrypts `plaintext` for the receiver with the sender's ephemeral key pair and the salt, padded
// so that the whole body is kRecordSize bytes. A plaintext over kMaxPlaintext is refused.
base::Result<std::string> encrypt(std::string_view plaintext, const Receiver& to, std::string_view salt,
                                  const base::P256KeyPair& ephemeral);

// The ES256 token for a request to `endpoint`: aud its scheme and host, exp now plus 12 hours,
// sub the subscriber address. `key` is the VAPID pair.
base::Result<std::string> vapidToken(std::string_view endpoint, std::string_view subject, int64_t nowSeconds,
                                     const base::P256KeyPair& key);

struct Message {
  std::string endpoint;
  Receiver to;
  std::string body;  // the JSON the browser reads
  int64_t ttl = 0;   // seconds
  std::string urgency;
};

// The whole POST, with the given salt and ephemeral key (fresh ones in send()).
base::Result<base::curl::Request> request(const Message& m, std::string_view subject, int64_t nowSeconds,
                                          const base::P256KeyPair& vapid, std::string_view salt,
                                          const base::P256KeyPair& ephemeral);

struct SenderOptions {
  std::string subject;  // https, ending in "/"
  std::string caFile;
  std::vector<std::string> connectTo;
};

// Posts messages: 8 s a request, no redirects followed, at most 4,096 answer bytes kept. Safe for
// concurrent use; each worker's request takes a handle (and its connections) of its own.
class Sender {
 public:
  Sender(base::P256KeyPair vapid, SenderOptions options);
  // The status of the answer; no answer, a time-out or an encryption failure is an error.
  base::Result<long> send(const base::Context& ctx, const Message& m, int64_t nowSeconds) const;

 private:
  base::P256KeyPair vapid_;
  std::string subject_;
  base::curl::Client client_;
};

}  // namespace nolt::server::webpush
