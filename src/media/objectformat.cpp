/*
 * Loads the store's private key and ties each object's plaintext to one attachment id. The key
 * file is opened first and judged through its descriptor, then read, trimmed, parsed and wiped
 * from memory. For objects, the same function that builds the header also gives the value it is
 * checked against, so the two cannot drift apart.
 */
#include "media/objectformat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/crypto.h"

namespace nolt::media {
namespace {

constexpr std::string_view kInnerMagic = "Morvalenta attachment v1";

// Closes the descriptor on every return path; a copy would close it twice.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The key file's white space: ASCII only, as a key is ASCII.
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

Result<age::Identity> readIdentityFile(const std::filesystem::path& path) {
  if (path.empty()) return base::fail(ErrKeyUnavailable);
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the S_ISREG test then
  // refuses it.
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (file.fd < 0) return base::fail(ErrKeyUnavailable.withCause(std::strerror(errno)));
  struct stat st {};
  // Asking the descriptor, not the path, means the file judged is the file read. Mode 0640 & 077
  // leaves 040, so it is refused.
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxKeyFile) ||
      (st.st_mode & 077) != 0)
    return base::fail(ErrKeyNotPrivate);
  // One byte more than allowed, in case the file grew after the status was read.
  std::string text(kMaxKeyFile + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(file.fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      base::cleanse(text);
      return base::fail(ErrKeyUnreadable.withCause(std::strerror(errno)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  std::string_view key = text;
  while (!key.empty() && space(key.front())) key.remove_prefix(1);
  while (!key.empty() && space(key.back())) key.remove_suffix(1);
  // The key is a view into text, so parsing must come before the wipe, and the wipe before the
  // early return.
  auto identity = age::Identity::parse(key);
  base::cleanse(text);
  if (!identity) return base::fail(ErrKeyInvalid);
  return identity;
}

std::string innerHeader(std::string_view id) {
  std::string h(kInnerMagic);
  h += '\0';
  h += id;
  h += '\n';
  return h;
}

// On success the decryptor stands at the first body byte, so this must be the first read from it.
Result<void> checkInnerHeader(age::Decryptor& plaintext, std::string_view id) {
  std::string got(kInnerHeaderSize, '\0');
  NOLT_RETURN_IF_ERROR(plaintext.readExactly(got));
  if (id.size() != 48 || got != innerHeader(id)) return base::failText("object belongs to another attachment");
  return {};
}

}  // namespace nolt::media
