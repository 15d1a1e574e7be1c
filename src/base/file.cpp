/*
 * Reads and writes whole files with POSIX calls and turns errno into error text. Both replaceFile
 * and createFileExclusive go through writeDurably, which fills and syncs a temporary file, puts it
 * under the final name, then syncs the folder. They differ only in that placing step: rename or
 * link. makeFolders builds a path by calling makeFolder for each of its prefixes.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/random.h"

namespace nolt::base {
namespace {

// Reads errno, so it must run before any cleanup call, such as close or unlink, that could change
// it.
std::string sysError(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// Makes a new or changed name in the folder survive a crash.
Result<void> syncFolder(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failText(sysError("open", dir.string()));
  // EINVAL: the file system has no way to sync a folder, so there is nothing to wait for.
  const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
  std::string e = ok ? "" : sysError("fsync", dir.string());
  ::close(fd);
  if (!ok) return failText(e);
  return {};
}

enum class Place { replace, exclusive };

Result<void> writeDurably(const std::filesystem::path& path, std::string_view content, mode_t mode, Place place) {
  // Built from the full target path, which keeps it in the same folder: neither rename nor link
  // works across file systems.
  const std::string tmp = path.string() + ".tmp-" + randomID().substr(0, 12);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return failText(sysError("open", tmp));
  std::string e;
  if (!writeAll(fd, content)) e = sysError("write", tmp);
  else if (::fsync(fd) != 0) e = sysError("fsync", tmp);
  // The descriptor is closed on failure too, but a close error is reported only when no earlier
  // one is.
  if (::close(fd) != 0 && e.empty()) e = sysError("close", tmp);
  if (!e.empty()) {
    ::unlink(tmp.c_str());
    return failText(e);
  }
  // link never replaces an existing name, rename always does.
  const bool placed = place == Place::exclusive ? ::link(tmp.c_str(), path.c_str()) == 0
                                                : ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!placed) e = sysError(place == Place::exclusive ? "create" : "replace", path.string());
  // link leaves the temporary name beside the new one, so it is removed even on success. After a
  // successful rename it is already gone.
  if (place == Place::exclusive || !placed) ::unlink(tmp.c_str());
  if (!placed) return failText(e);
  // The file is in place even when this fails; only its surviving a crash is in doubt.
  const std::filesystem::path dir = path.parent_path();
  // A bare name such as "f" has an empty parent, which stands for the current folder.
  return syncFolder(dir.empty() ? std::filesystem::path(".") : dir);
}

}  // namespace

Result<std::string> readFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return fail(kFileMissing.withCause(sysError("open", path.string())));
    return failText(sysError("open", path.string()));
  }
  std::string out;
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
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;  // no progress and no reason: retrying would spin
      return false;
    }
    // If write takes 4 of 10 bytes, the next round offers the remaining 6. Empty data succeeds
    // without a call.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Result<void> replaceFile(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  return writeDurably(path, content, mode, Place::replace);
}

Result<void> createFileExclusive(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  return writeDurably(path, content, mode, Place::exclusive);
}

Result<void> makeFolder(const std::filesystem::path& path, mode_t mode) {
  // An existing name of any kind passes here, even a plain file; makeFolders checks the type
  // itself at the end.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return failText(sysError("mkdir", path.string()));
  return {};
}

Result<void> makeFolders(const std::filesystem::path& path, mode_t mode) {
  std::filesystem::path built;
  for (const auto& part : path) {
    built /= part;
    // For "/a/b" the prefixes are "/", "/a" and "/a/b"; the root is skipped, as there is nothing
    // to create.
    if (built.empty() || built == built.root_path()) continue;
    if (auto r = makeFolder(built, mode); !r) return r;
  }
  struct stat st {};
  // stat follows links, so a link to a folder is accepted.
  if (::stat(path.c_str(), &st) != 0) return failText(sysError("stat", path.string()));
  if (!S_ISDIR(st.st_mode)) return failText("mkdir " + path.string() + ": not a directory");
  return {};
}

}  // namespace nolt::base
