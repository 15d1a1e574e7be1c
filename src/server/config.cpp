#include "server/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "base/random.h"
#include "base/text.h"
#include "identity/email.h"

namespace nolt::server {
namespace {

using base::fail;
using base::failText;
using base::Result;

std::string sysError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Creates the directory and its parents with mode 0700.
Result<void> makeDirs(const std::filesystem::path& dir) {
  std::filesystem::path built;
  for (const auto& part : dir) {
    built /= part;
    if (built.empty() || built == built.root_path()) continue;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return failText(sysError("mkdir", built.string()));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return failText(sysError("stat", dir.string()));
  if (!S_ISDIR(st.st_mode)) return failText("mkdir " + dir.string() + ": not a directory");
  return {};
}

// Writes the file under a temporary name and links it into place, so a crash never leaves a
// half-written config.json, and an existing one is never overwritten.
Result<void> createExclusive(const std::filesystem::path& path, const std::string& content) {
  std::string tmp = path.string() + ".tmp-" + base::randomID().substr(0, 12);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return failText(sysError("open", tmp));
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string e = sysError("write", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return failText(e);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    std::string e = sysError("close", tmp);
    ::unlink(tmp.c_str());
    return failText(e);
  }
  int linked = ::link(tmp.c_str(), path.c_str());
  std::string linkError = linked != 0 ? sysError("create", path.string()) : "";
  ::unlink(tmp.c_str());
  if (linked != 0) return failText(linkError);
  return {};
}

// Login trims and lower-cases what the user types (and normalises e-mail addresses), so a
// configured name that differs from that form could never sign in.
bool loginCanMatch(const std::string& username) {
  std::string typed = base::toLower(base::trimSpace(username));
  if (typed != username) return false;
  if (username.find('@') != std::string::npos) {
    auto normal = identity::NormalizeEmail(username);
    if (normal && *normal != username) return false;
  }
  return true;
}

}  // namespace

Config defaultConfig() {
  Config c;
  c.listen = std::string(kDefaultListen);
  c.accounts = {
      {"first", "Вы", base::randomID().substr(0, 20)},
      {"second", "Друг", base::randomID().substr(0, 20)},
  };
  const std::string word(kWebViewWord);
  c.origins = {word + "://" + word, "http://" + word + ".localhost", word + "://" + word + ".localhost",
               "http://localhost:34115", "http://localhost:5173"};
  return c;
}

Result<Config> LoadConfig(const std::string& dataDir) {
  if (auto r = makeDirs(dataDir); !r) return fail(r.error());
  const auto path = std::filesystem::path(dataDir) / "config.json";

  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) return failText(sysError("open", path.string()));
    Config c = defaultConfig();
    if (auto r = createExclusive(path, json::encodeIndented(json::toValue(c))); !r) return fail(r.error());
    return c;
  }
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string e = sysError("read", path.string());
      ::close(fd);
      return failText(e);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);

  auto decoded = json::decode<Config>(text, json::Unknown::ignore);
  if (!decoded) return fail(decoded.error());
  Config c = std::move(*decoded);

  std::set<std::string> names;
  for (const auto& a : c.accounts)
    if (!names.insert(a.username).second) return failText("логины должны различаться");
  for (const auto& a : c.accounts) {
    if (a.username.empty() || a.name.empty() || base::codePoints(a.password) < 8)
      return failText("укажите логин, имя и пароль не короче 8 символов");
    if (!loginCanMatch(a.username))
      return failText("логин «" + a.username + "» не подходит для входа: используйте строчные буквы без пробелов по краям");
  }
  if (c.listen.empty()) c.listen = std::string(kDefaultListen);
  return c;
}

}  // namespace nolt::server
