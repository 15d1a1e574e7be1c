#pragma once
// The age v1 file format with X25519 identities, raw (not armoured), encrypted and decrypted as
// streams: at most one 64 KiB chunk of plaintext is held at a time.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nolt::media::age {

using base::Result;

inline constexpr std::size_t kChunkSize = 64 * 1024;

// Where ciphertext goes and where it comes from. `read` returns 0 only at the end.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<void> write(std::string_view bytes) = 0;
};
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<std::size_t> read(std::span<char> into) = 0;
};

// An open file descriptor, not owned.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<void> write(std::string_view bytes) override;

 private:
  int fd_;
};
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<std::size_t> read(std::span<char> into) override;

 private:
  int fd_;
};

// A public key, written "age1…".
struct Recipient {
  std::string key;  // 32 raw bytes
  static Result<Recipient> parse(std::string_view text);
  std::string encode() const;
  bool operator==(const Recipient&) const = default;
};

// A secret key, written "AGE-SECRET-KEY-1…". The secret is cleansed when the identity goes.
class Identity {
 public:
  static Result<Identity> parse(std::string_view text);
  static Identity generate();
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;
  Identity(Identity&&) noexcept;
  Identity& operator=(Identity&&) noexcept;
  ~Identity();

  std::string encode() const;
  const Recipient& recipient() const { return recipient_; }
  // The X25519 shared secret with a peer's public key; fails for a low-order key.
  Result<std::string> agree(std::string_view peerPublicKey) const;

 private:
  Identity() = default;
  std::string secret_;
  Recipient recipient_;
};

// Writes the header at once, then the payload as plaintext is given; `finish` seals the last chunk.
// An encryptor that is not finished leaves a file without its last chunk, which never decrypts.
class Encryptor {
 public:
  static Result<std::unique_ptr<Encryptor>> start(Writer& out, std::span<const Recipient> recipients);
  ~Encryptor();
  Result<void> write(std::string_view plaintext);
  Result<void> finish();

 private:
  Encryptor(Writer& out, std::string payloadKey) : out_(out), key_(std::move(payloadKey)) {}
  Result<void> seal(bool last);
  Writer& out_;
  std::string key_;
  std::string buffer_;
  std::string sealed_;
  uint64_t counter_ = 0;
  bool finished_ = false;
};

// Reads and checks the header (the MAC included) in `open`, then hands out plaintext chunk by
// chunk, each only after its tag matched. No more than `readLimit` bytes are ever read from the
// source. Any failure is final: later reads fail too.
class Decryptor {
 public:
  static Result<std::unique_ptr<Decryptor>> open(Reader& in, const Identity& identity, uint64_t readLimit);
  ~Decryptor();
  // Returns 0 once the last chunk was read and authenticated.
  Result<std::size_t> read(std::span<char> into);
  // Fills `into` completely, failing at an earlier end.
  Result<void> readExactly(std::span<char> into);

  class Source;

 private:
  explicit Decryptor(std::unique_ptr<Source> source);
  Result<void> nextChunk();
  std::unique_ptr<Source> source_;
  std::string key_;
  std::string sealed_;
  std::string plain_;
  std::size_t served_ = 0;
  uint64_t counter_ = 0;
  bool last_ = false;
  bool failed_ = false;
};

// The stanza and header parsing alone, for the fuzz target: checks the grammar and the canonical
// encoding, not the keys.
struct Stanza {
  std::vector<std::string> args;  // the type first
  std::string body;
};
struct Header {
  std::vector<Stanza> stanzas;
  std::string macInput;  // the header through "---", which the MAC covers
  std::string mac;       // 32 bytes
};
Result<Header> parseHeader(Reader& in, uint64_t readLimit);

}  // namespace nolt::media::age
