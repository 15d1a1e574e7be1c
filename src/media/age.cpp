/*
 * Encrypts and decrypts age v1 streams for X25519 keys and converts those keys to and from their
 * Bech32 text. Encryptor::start writes a header that wraps a random file key for each recipient,
 * then write() and finish() seal the payload in numbered chunks. Decryptor::open reads that
 * header, unwraps the file key with one identity and checks the header MAC before it accepts any
 * payload, and read() hands out only chunks that passed authentication. The last chunk is sealed
 * with a flag in its nonce, so finish() must be called and a cut-off payload is refused. Header
 * and payload are read through one buffered, limited source, because header reads may run into the
 * payload.
 */
#include "media/age.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/crypto.h"
#include "base/file.h"
#include "base/random.h"

namespace nolt::media::age {
namespace {

using base::failText;

constexpr std::string_view kVersionLine = "age-encryption.org/v1";
// Used as the HKDF info when wrapping and unwrapping the file key; both sides must use the same
// bytes.
constexpr std::string_view kX25519Label = "age-encryption.org/v1/X25519";
constexpr std::size_t kFileKeySize = 16;
constexpr std::size_t kNonceSize = 16;
// A full chunk on the wire: its plaintext followed by the authentication tag.
constexpr std::size_t kSealedChunk = kChunkSize + base::kChaChaPolyTag;
// Also the rule that ends a stanza body: the first line shorter than this is the last one.
constexpr std::size_t kBodyColumns = 64;
// Our objects carry one short stanza; a header this long is no file of ours.
constexpr std::size_t kMaxHeader = 64 * 1024;

// Holds a secret and cleanses it when it goes out of scope.
struct Secret {
  std::string bytes;
  Secret() = default;
  explicit Secret(std::string b) : bytes(std::move(b)) {}
  // Not copyable, so no second copy of the secret is made that this destructor would not reach.
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { base::cleanse(bytes); }
};

// Throws instead of returning an error, unlike the rest of this code: without random bytes no key
// or nonce can be made.
std::string randomOrDie(std::size_t n) {
  auto r = base::randomBytes(n);
  if (!r) throw std::runtime_error("random source failed: " + r.error().text());
  return *std::move(r);
}

// 11-byte big-endian counter, then the last-chunk flag.
std::string chunkNonce(uint64_t counter, bool last) {
  std::string nonce(12, '\0');
  // Eight bytes hold the 64-bit counter, lowest at index 10, and bytes 0 to 2 stay zero. Counter
  // 258 on a last chunk gives nonce[9] = 1, nonce[10] = 2 and nonce[11] = 1.
  for (int i = 10; i >= 3; --i, counter >>= 8) nonce[i] = static_cast<char>(counter & 0xFF);
  nonce[11] = last ? 1 : 0;
  return nonce;
}

// ---- Bech32 (BIP 173), without the 90-character limit, as the key encoding uses it.

constexpr char kCharset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// The checksum state after the prefix and the data: first the high bits of the prefix characters,
// a zero, their low five bits, then the 5-bit data values. With the six checksum values at the end
// of `data`, a valid string gives 1.
uint32_t polymod(std::string_view hrp, const std::vector<uint8_t>& data) {
  static constexpr uint32_t gen[] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  uint32_t chk = 1;
  auto step = [&](uint8_t v) {
    // The state has 30 bits, so this takes the five that the next shift pushes out; each one set
    // folds in its generator.
    uint8_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ v;
    for (int i = 0; i < 5; ++i)
      if ((top >> i) & 1) chk ^= gen[i];
  };
  for (char c : hrp) step(static_cast<uint8_t>(c) >> 5);
  step(0);
  for (char c : hrp) step(static_cast<uint8_t>(c) & 31);
  for (uint8_t v : data) step(v);
  return chk;
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string bech32Encode(std::string_view hrp, std::string_view bytes, bool upper) {
  std::vector<uint8_t> data;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    // Old bits may run off the top of `acc`, which does no harm, as only the lowest `bits` are
    // still unread.
    acc = (acc << 8) | b;
    for (bits += 8; bits >= 5; bits -= 5) data.push_back((acc >> (bits - 5)) & 31);
  }
  // Pads the last group with zero bits on the right. The single byte 0xFF gives 31, then its three
  // remaining bits 111 become 11100, which is 28. A 32-byte key gives 52 values.
  if (bits) data.push_back((acc << (5 - bits)) & 31);
  std::string lowHrp;
  for (char c : hrp) lowHrp += asciiLower(c);
  // The checksum is computed with six zeros in its own place; XOR with 1 then picks the values
  // that make polymod of the whole string 1.
  std::vector<uint8_t> withPad = data;
  withPad.insert(withPad.end(), 6, 0);
  uint32_t mod = polymod(lowHrp, withPad) ^ 1;
  for (int i = 0; i < 6; ++i) data.push_back((mod >> (5 * (5 - i))) & 31);
  std::string out = lowHrp + "1";
  for (uint8_t v : data) out += kCharset[v];
  // Upper-casing comes last because the checksum and the character set are defined on lower case.
  if (upper) std::transform(out.begin(), out.end(), out.begin(), asciiUpper);
  return out;
}

// The decoded bytes when `text` is `hrp` (compared as written), "1", data and a valid checksum.
Result<std::string> bech32Decode(std::string_view text, std::string_view hrp) {
  bool hasLower = std::any_of(text.begin(), text.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  bool hasUpper = std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  if (hasLower && hasUpper) return failText("mixed case");
  // The last "1" is the separator: the data characters do not include "1", but a prefix might.
  std::size_t pos = text.rfind('1');
  // At least six characters must follow the separator, for the checksum. With it at index 3 the
  // text needs 10 characters or more, and dropping six values further down cannot underflow.
  if (pos == std::string_view::npos || pos < 1 || pos + 7 > text.size()) return failText("bad separator");
  if (text.substr(0, pos) != hrp) return failText("unexpected key type");
  std::string lowHrp;
  for (char c : hrp) lowHrp += asciiLower(c);
  std::vector<uint8_t> data;
  for (char c : text.substr(pos + 1)) {
    const char* at = std::strchr(kCharset, asciiLower(c));
    // strchr also finds the terminating zero, so a NUL character in the text would otherwise pass
    // as value 32.
    if (c == '\0' || at == nullptr) return failText("invalid character");
    data.push_back(static_cast<uint8_t>(at - kCharset));
  }
  if (polymod(lowHrp, data) != 1) return failText("invalid checksum");
  data.resize(data.size() - 6);
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t v : data) {
    acc = (acc << 5) | v;
    for (bits += 5; bits >= 8; bits -= 8) out += static_cast<char>((acc >> (bits - 8)) & 0xFF);
  }
  // Fewer than five bits may be left over, and they must be zero, so the same bytes have just one
  // accepted spelling. 52 values are 260 bits: 32 bytes and four zero bits.
  if (bits >= 5 || (acc & ((1u << bits) - 1))) return failText("invalid padding");
  return out;
}

// Printable ASCII without the space. Refusing an empty string also refuses doubled or trailing
// spaces between stanza arguments.
bool visibleArg(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

void appendBody(std::string& out, std::string_view body) {
  std::string text = base::base64RawEncode(body);
  // Runs up to and including the text's length, so a text that fills its last line is followed by
  // an empty one, as the reader needs a short line to stop. 48 bytes encode to 64 characters and
  // give a full line plus an empty one; 32 bytes give one line of 43.
  for (std::size_t i = 0; i <= text.size(); i += kBodyColumns) {
    out.append(text, i, kBodyColumns);
    out += '\n';
    if (text.size() - i < kBodyColumns) break;
  }
}

}  // namespace

// ---- Files

Result<void> FdWriter::write(std::string_view bytes) {
  if (!base::writeAll(fd_, bytes)) return failText(std::string("write failed: ") + std::strerror(errno));
  return {};
}

// May return fewer bytes than asked for; 0 means the end of the file when `into` is not empty. A
// read interrupted by a signal is repeated, not reported.
Result<std::size_t> FdReader::read(std::span<char> into) {
  for (;;) {
    ssize_t n = ::read(fd_, into.data(), into.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return failText(std::string("read failed: ") + std::strerror(errno));
  }
}

// ---- Keys

Result<Recipient> Recipient::parse(std::string_view text) {
  auto key = bech32Decode(text, "age");
  // Only the length is checked here. A key that cannot be used for agreement is reported by
  // Encryptor::start.
  if (!key || key->size() != 32) return failText("malformed recipient");
  return Recipient{*std::move(key)};
}

std::string Recipient::encode() const { return bech32Encode("age", key, false); }

Result<Identity> Identity::parse(std::string_view text) {
  auto secret = bech32Decode(text, "AGE-SECRET-KEY-");
  if (!secret || secret->size() != 32) {
    // A secret of the wrong length may still be part of a real key, so it is wiped before the
    // error returns.
    if (secret) base::cleanse(*secret);
    return failText("malformed secret key");
  }
  Identity id;
  id.secret_ = *std::move(secret);
  // The recipient is derived from the secret, never read from the text, so the two cannot
  // disagree.
  auto pub = base::x25519PublicKey(id.secret_);
  if (!pub) return failText("malformed secret key");
  id.recipient_.key = *std::move(pub);
  return id;
}

Identity Identity::generate() {
  Identity id;
  id.secret_ = randomOrDie(32);
  id.recipient_.key = base::x25519PublicKey(id.secret_).value();
  return id;
}

Identity::Identity(Identity&& o) noexcept : secret_(std::move(o.secret_)), recipient_(std::move(o.recipient_)) {
  // A moved-from string may hold anything, so it is emptied explicitly.
  o.secret_.clear();
}
Identity& Identity::operator=(Identity&& o) noexcept {
  // Without this check, moving an identity onto itself would wipe its own key. The old secret is
  // wiped before the new one replaces it.
  if (this != &o) {
    base::cleanse(secret_);
    secret_ = std::move(o.secret_);
    o.secret_.clear();
    recipient_ = std::move(o.recipient_);
  }
  return *this;
}
Identity::~Identity() { base::cleanse(secret_); }

std::string Identity::encode() const { return bech32Encode("AGE-SECRET-KEY-", secret_, true); }

Result<std::string> Identity::agree(std::string_view peer) const { return base::x25519SharedSecret(secret_, peer); }

// ---- Encryption

Result<std::unique_ptr<Encryptor>> Encryptor::start(Writer& out, std::span<const Recipient> recipients) {
  // Nobody could open such a file, since the file key would be stored nowhere.
  if (recipients.empty()) return failText("no recipients");
  Secret fileKey(randomOrDie(kFileKeySize));
  std::string header(kVersionLine);
  header += '\n';
  for (const Recipient& r : recipients) {
    // A fresh key pair for each recipient gives each stanza its own wrap key. That is why the
    // all-zero nonce below is acceptable: a wrap key seals only once.
    Secret ephemeral(randomOrDie(32));
    NOLT_ASSIGN_OR_RETURN(std::string share, base::x25519PublicKey(ephemeral.bytes));
    auto agreed = base::x25519SharedSecret(ephemeral.bytes, r.key);
    if (!agreed) return failText("unusable recipient key");
    Secret shared(*std::move(agreed));
    // The salt is the ephemeral share followed by the recipient's key; unwrapFileKey has to join
    // them in the same order.
    Secret wrapKey(base::hkdfSha256(shared.bytes, share + r.key, kX25519Label, 32));
    std::string body;
    base::chacha20Poly1305Seal(wrapKey.bytes, std::string(12, '\0'), fileKey.bytes, body);
    header += "-> X25519 " + base::base64RawEncode(share) + "\n";
    appendBody(header, body);
  }
  header += "---";
  Secret macKey(base::hkdfSha256(fileKey.bytes, "", "header", 32));
  // The MAC covers the header through "---" but not the space after it. The right side is
  // evaluated before anything is appended, so it sees exactly those bytes.
  header += " " + base::base64RawEncode(base::hmacSha256(macKey.bytes, header)) + "\n";
  // Salts the payload key, and goes out in the clear right after the header line because the
  // reader needs it to derive the same key.
  std::string nonce = randomOrDie(kNonceSize);
  header += nonce;
  NOLT_RETURN_IF_ERROR(out.write(header));
  auto enc = std::unique_ptr<Encryptor>(new Encryptor(out, base::hkdfSha256(fileKey.bytes, nonce, "payload", 32)));
  // Room for a full chunk up front keeps the buffer from growing later and leaving plaintext in
  // freed memory that the destructor cannot wipe.
  enc->buffer_.reserve(kChunkSize);
  return enc;
}

// Only wipes; it does not write what is still buffered. Without a successful finish() the output
// lacks its flagged last chunk, and decryption refuses it.
Encryptor::~Encryptor() {
  base::cleanse(key_);
  base::cleanse(buffer_);
}

Result<void> Encryptor::seal(bool last) {
  // The counter moves on with each seal, so no nonce is used twice under this key.
  base::chacha20Poly1305Seal(key_, chunkNonce(counter_++, last), buffer_, sealed_);
  buffer_.clear();
  return out_.write(sealed_);
}

Result<void> Encryptor::write(std::string_view plaintext) {
  if (finished_) return failText("encryption already finished");
  while (!plaintext.empty()) {
    // A full chunk is sealed only once more follows: the last chunk may be full, never empty
    // unless the whole payload is.
    if (buffer_.size() == kChunkSize) NOLT_RETURN_IF_ERROR(seal(false));
    std::size_t take = std::min(plaintext.size(), kChunkSize - buffer_.size());
    buffer_.append(plaintext.substr(0, take));
    plaintext.remove_prefix(take);
  }
  return {};
}

Result<void> Encryptor::finish() {
  if (finished_) return failText("encryption already finished");
  // Set before sealing, so even after a failed write a second last chunk cannot be produced. With
  // no data written, the payload is a single chunk holding just the tag.
  finished_ = true;
  return seal(true);
}

// ---- Decryption

// The ciphertext source with its read limit and a small buffer for the header's lines.
class Decryptor::Source {
 public:
  Source(Reader& in, uint64_t limit) : in_(in), left_(limit) {}

  // Reads up to `n` bytes, fewer only at the end of the input (or the limit).
  Result<std::size_t> readFull(char* into, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      // Bytes that readLine fetched beyond the header are used up first; after that, reads go
      // straight into the caller's memory.
      if (pos_ < buf_.size()) {
        std::size_t take = std::min(n - got, buf_.size() - pos_);
        std::memcpy(into + got, buf_.data() + pos_, take);
        pos_ += take;
        got += take;
        continue;
      }
      NOLT_ASSIGN_OR_RETURN(std::size_t r, pull(into + got, n - got));
      if (r == 0) break;
      got += r;
    }
    return got;
  }

  // One line without its "\n"; the header's bytes are counted against kMaxHeader.
  Result<std::string> readLine() {
    std::string line;
    for (;;) {
      if (pos_ == buf_.size()) {
        buf_.resize(4096);
        pos_ = 0;
        auto r = pull(buf_.data(), buf_.size());
        if (!r) return std::unexpected(r.error());
        // Trimmed before the end is tested, so at the end of input the buffer is empty and pos_
        // still equals its size.
        buf_.resize(*r);
        if (*r == 0) return failText(limited_ ? "input over the read limit" : "truncated header");
      }
      auto start = buf_.begin() + static_cast<std::ptrdiff_t>(pos_);
      auto nl = std::find(start, buf_.end(), '\n');
      line.append(start, nl);
      headerBytes_ += static_cast<std::size_t>(nl - start);
      pos_ = static_cast<std::size_t>(nl - buf_.begin());
      // Checked after each buffer, not after each line, so a header without line breaks cannot
      // grow `line` without bound.
      if (headerBytes_ > kMaxHeader) return failText("header too long");
      if (nl != buf_.end()) {
        ++pos_;
        ++headerBytes_;
        return line;
      }
    }
  }

  bool limited() const { return limited_; }

 private:
  Result<std::size_t> pull(char* into, std::size_t n) {
    // Set when a read is attempted with nothing left, even if the input ends at that very point. A
    // file exactly as long as the limit therefore sets it too and still decrypts, because callers
    // consult it only to word a failure.
    if (left_ == 0) {
      limited_ = true;
      return 0;
    }
    n = static_cast<std::size_t>(std::min<uint64_t>(n, left_));
    NOLT_ASSIGN_OR_RETURN(std::size_t r, in_.read({into, n}));
    // A larger count would wrap the unsigned left_ around and lift the limit.
    if (r > n) return failText("reader overran its buffer");
    left_ -= r;
    return r;
  }

  Reader& in_;
  uint64_t left_;
  bool limited_ = false;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t headerBytes_ = 0;
};

namespace {

Result<Header> parseHeaderFrom(Decryptor::Source& src) {
  NOLT_ASSIGN_OR_RETURN(std::string first, src.readLine());
  if (first != kVersionLine) return failText("not an age v1 file");
  Header h;
  // readLine drops the newline, so it is put back here and below: the MAC is computed over the
  // header's exact bytes.
  h.macInput = first + "\n";
  for (;;) {
    NOLT_ASSIGN_OR_RETURN(std::string line, src.readLine());
    if (line.starts_with("--- ")) {
      auto mac = base::base64RawDecode(std::string_view(line).substr(4));
      if (!mac || mac->size() != 32) return failText("malformed header MAC");
      // Without the space that follows, matching what Encryptor::start authenticates.
      h.macInput += "---";
      h.mac = *std::move(mac);
      return h;
    }
    if (!line.starts_with("-> ")) return failText("malformed header line");
    h.macInput += line + "\n";
    Stanza st;
    std::string_view rest = std::string_view(line).substr(3);
    for (;;) {
      std::size_t sp = rest.find(' ');
      // Without a further space, substr takes the rest of the line. "-> X25519 abc" gives the
      // arguments "X25519" and "abc". At least one is always stored and none is empty, so
      // unwrapFileKey may read args[0] unchecked.
      st.args.emplace_back(rest.substr(0, sp));
      if (!visibleArg(st.args.back())) return failText("malformed stanza");
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
    std::string text;
    for (;;) {
      NOLT_ASSIGN_OR_RETURN(std::string bodyLine, src.readLine());
      h.macInput += bodyLine + "\n";
      if (bodyLine.size() > kBodyColumns) return failText("stanza body line too long");
      text += bodyLine;
      // A short line ends the body, and it may be empty when the text fills its lines exactly.
      if (bodyLine.size() < kBodyColumns) break;
    }
    auto body = base::base64RawDecode(text);
    if (!body) return failText("non-canonical stanza body");
    st.body = *std::move(body);
    h.stanzas.push_back(std::move(st));
  }
}

// The file key from the first X25519 stanza that opens with this identity.
Result<std::string> unwrapFileKey(const Header& h, const Identity& identity) {
  for (const Stanza& st : h.stanzas) {
    // Other stanza types are skipped, but a malformed X25519 stanza fails the whole file, even if
    // a later one would have matched.
    if (st.args[0] != "X25519") continue;
    if (st.args.size() != 2) return failText("malformed X25519 stanza");
    auto share = base::base64RawDecode(st.args[1]);
    if (!share || share->size() != 32 || st.body.size() != kFileKeySize + base::kChaChaPolyTag)
      return failText("malformed X25519 stanza");
    auto agreed = identity.agree(*share);
    if (!agreed) return failText("malformed X25519 stanza");
    Secret shared(*std::move(agreed));
    Secret wrapKey(base::hkdfSha256(shared.bytes, *share + identity.recipient().key, kX25519Label, 32));
    std::string fileKey;
    // Failing to open is normal here: the stanza was meant for another recipient, so the next one
    // is tried. The key returns as a plain string, which the caller must wrap in a Secret.
    if (base::chacha20Poly1305Open(wrapKey.bytes, std::string(12, '\0'), st.body, fileKey)) return fileKey;
  }
  return failText("no identity matched any recipient");
}

}  // namespace

// Needs no key and therefore does not verify the MAC. The reader may end up past the header, since
// up to 4096 bytes are fetched at a time.
Result<Header> parseHeader(Reader& in, uint64_t readLimit) {
  Decryptor::Source src(in, readLimit);
  return parseHeaderFrom(src);
}

Decryptor::Decryptor(std::unique_ptr<Source> source) : source_(std::move(source)) {}

Decryptor::~Decryptor() {
  base::cleanse(key_);
  base::cleanse(plain_);
}

Result<std::unique_ptr<Decryptor>> Decryptor::open(Reader& in, const Identity& identity, uint64_t readLimit) {
  auto src = std::make_unique<Source>(in, readLimit);
  NOLT_ASSIGN_OR_RETURN(Header h, parseHeaderFrom(*src));
  NOLT_ASSIGN_OR_RETURN(std::string unwrapped, unwrapFileKey(h, identity));
  Secret fileKey(std::move(unwrapped));
  Secret macKey(base::hkdfSha256(fileKey.bytes, "", "header", 32));
  // Can be checked only after unwrapping, because the MAC key comes from the file key. It has to
  // pass before any payload is read.
  if (!base::constantTimeEqual(base::hmacSha256(macKey.bytes, h.macInput), h.mac)) return failText("bad header MAC");
  std::string nonce(kNonceSize, '\0');
  // Read through the source, not from `in`, because the nonce may already be in the header's
  // buffer.
  NOLT_ASSIGN_OR_RETURN(std::size_t got, src->readFull(nonce.data(), nonce.size()));
  if (got != kNonceSize) return failText(src->limited() ? "input over the read limit" : "truncated nonce");
  auto dec = std::unique_ptr<Decryptor>(new Decryptor(std::move(src)));
  dec->key_ = base::hkdfSha256(fileKey.bytes, nonce, "payload", 32);
  // One byte past a full chunk tells whether more follows.
  dec->sealed_.resize(kSealedChunk + 1);
  // Drops the size but keeps the capacity: there is no look-ahead byte before the first chunk.
  dec->sealed_.resize(0);
  return dec;
}

// Fetches, authenticates and decrypts one chunk into plain_. The state moves forward only after
// authentication has passed.
Result<void> Decryptor::nextChunk() {
  // sealed_ may already hold the look-ahead byte of the previous chunk.
  std::size_t have = sealed_.size();
  sealed_.resize(kSealedChunk + 1);
  // The first call asks for kSealedChunk + 1 bytes; later ones start with the one byte carried
  // over and ask for kSealedChunk.
  NOLT_ASSIGN_OR_RETURN(std::size_t got, source_->readFull(sealed_.data() + have, kSealedChunk + 1 - have));
  have += got;
  bool last = have <= kSealedChunk;
  std::size_t n = last ? have : kSealedChunk;
  auto truncated = [&] { return failText(source_->limited() ? "input over the read limit" : "truncated payload"); };
  if (n < base::kChaChaPolyTag) return truncated();
  // Encryptor makes a tag-only chunk for an empty payload alone, so only the first chunk may be
  // empty.
  if (last && n == base::kChaChaPolyTag && counter_ != 0) return failText("empty last chunk after data");
  // `last` is merely inferred from where the input ended, and the nonce confirms it. A payload cut
  // after an ordinary chunk makes that chunk look last, and it fails to open because it was sealed
  // without the flag.
  if (!base::chacha20Poly1305Open(key_, chunkNonce(counter_, last), std::string_view(sealed_).substr(0, n), plain_)) {
    if (last && source_->limited()) return truncated();
    return failText("payload chunk failed authentication");
  }
  ++counter_;
  last_ = last;
  served_ = 0;
  if (last) {
    sealed_.clear();
  } else {
    // Keeps the byte read past this chunk as the first byte of the next.
    sealed_[0] = sealed_[kSealedChunk];
    sealed_.resize(1);
  }
  return {};
}

Result<std::size_t> Decryptor::read(std::span<char> into) {
  // A failure is final, so a caller cannot read on past a bad chunk.
  if (failed_) return failText("decryption failed earlier");
  if (into.empty()) return 0;
  // A loop because a chunk may hold no plaintext: for an empty payload the second pass sees last_
  // and returns 0. Testing last_ before fetching keeps the normal end from being reported as a
  // truncated payload.
  while (served_ == plain_.size()) {
    if (last_) return 0;
    if (auto r = nextChunk(); !r) {
      failed_ = true;
      base::cleanse(plain_);
      served_ = 0;
      return std::unexpected(r.error());
    }
  }
  std::size_t take = std::min(into.size(), plain_.size() - served_);
  std::memcpy(into.data(), plain_.data() + served_, take);
  served_ += take;
  return take;
}

// Gathers short reads, as read() stops at chunk borders. On failure `into` may be partly filled.
// Success does not show that the plaintext ends here; for that, read() has to return 0.
Result<void> Decryptor::readExactly(std::span<char> into) {
  std::size_t got = 0;
  while (got < into.size()) {
    NOLT_ASSIGN_OR_RETURN(std::size_t n, read(into.subspan(got)));
    if (n == 0) return failText("plaintext ended early");
    got += n;
  }
  return {};
}

}  // namespace nolt::media::age
