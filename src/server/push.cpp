#include "server/push.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/crypto.h"
#include "base/ec.h"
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

base::Result<std::string> readWhole(const std::string& path, bool& missing) {
  missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      missing = true;
      return std::string();
    }
    return failText("open " + path + ": " + std::strerror(errno));
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string e = std::strerror(errno);
      ::close(fd);
      return failText("read " + path + ": " + e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

base::Result<void> createKeyFile(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return failText("create " + path + ": " + std::strerror(errno));
  ssize_t n = ::write(fd, content.data(), content.size());
  bool ok = n == static_cast<ssize_t>(content.size());
  std::string e = ok ? "" : std::strerror(errno);
  if (::close(fd) != 0 && ok) {
    ok = false;
    e = std::strerror(errno);
  }
  if (!ok) return failText("write " + path + ": " + e);
  return {};
}

}  // namespace

base::Result<std::unique_ptr<PushService>> PushService::create(const std::string& dataDir) {
  const std::string path = (std::filesystem::path(dataDir) / "push-vapid.json").string();
  bool missing = false;
  auto text = readWhole(path, missing);
  if (!text) return fail(text.error());
  KeyFile keys;
  if (missing) {
    auto pair = base::generateP256();
    if (!pair) return fail(pair.error());
    keys = {base::base64URLEncode(pair->publicPoint), base::base64URLEncode(pair->privateScalar)};
    if (auto r = createKeyFile(path, base::json::encodeRecord(keys)); !r) return fail(r.error());
  } else {
    auto decoded = base::json::decode<KeyFile>(*text, base::json::Unknown::ignore);
    if (!decoded) return fail(decoded.error());
    keys = *decoded;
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
