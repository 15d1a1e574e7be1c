#pragma once
// The push service as the rest of the server sees it: built with the data directory (it owns the
// Web Push key file), asked to queue pushes, and closed. Delivery comes with the push subsystem.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace nolt::server {

struct PushKeys {
  std::string publicKey;   // base64url, 87 characters
  std::string privateKey;  // base64url, 43 characters
};

class PushService {
 public:
  // Reads push-vapid.json of the data directory, creating it with a fresh key pair when missing.
  static base::Result<std::unique_ptr<PushService>> create(const std::string& dataDir);

  const PushKeys& keys() const { return keys_; }

  // Stops the workers and waits for them; safe to call more than once.
  void close();

  std::atomic<uint64_t> suppressed{0};
  std::atomic<uint64_t> queueFailed{0};

 private:
  PushKeys keys_;
};

}  // namespace nolt::server
