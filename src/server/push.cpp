#include "server/push.h"

#include <filesystem>

#include "base/crypto.h"
#include "base/ec.h"
#include "base/file.h"
#include "base/json.h"

namespace nolt::server {
namespace {

using base::fail;
using base::failText;

struct KeyFile {
  std::string publicKey, privateKey;
  static constexpr auto jsonMembers() {
    return std::tuple{base::json::member("public", &KeyFile::publicKey),
                      base::json::member("private", &KeyFile::privateKey)};
  }
};

}  // namespace

base::Result<std::unique_ptr<PushService>> PushService::create(const std::string& dataDir) {
  const std::string path = (std::filesystem::path(dataDir) / "push-vapid.json").string();
  auto text = base::readFile(path);
  const bool missing = !text && text.error().is(base::kFileMissing);
  if (!text && !missing) return fail(text.error());
  KeyFile keys;
  if (missing) {
    NOLT_ASSIGN_OR_RETURN(auto pair, base::generateP256());
    keys = {base::base64URLEncode(pair.publicPoint), base::base64URLEncode(pair.privateScalar)};
    // A secret: mode 0600, and a key file that appeared meanwhile is kept.
    NOLT_RETURN_IF_ERROR(base::createFileExclusive(path, base::json::encodeRecord(keys), 0600));
  } else {
    NOLT_ASSIGN_OR_RETURN(auto decoded, base::json::decode<KeyFile>(*text, base::json::Unknown::ignore));
    keys = decoded;
  }
  if (keys.publicKey.size() != 87 || keys.privateKey.size() != 43) return failText("invalid Web Push key file");
  auto service = std::unique_ptr<PushService>(new PushService());
  service->keys_ = {keys.publicKey, keys.privateKey};
  return service;
}

void PushService::close() {}

base::Result<void> PushService::queuePush(const std::string& uid, const notifications::Payload& push) {
  Sink sink;
  {
    std::lock_guard lock(mu_);
    sink = sink_;
  }
  if (!sink) return {};
  return sink(uid, push);
}

void PushService::setSink(Sink sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

}  // namespace nolt::server
