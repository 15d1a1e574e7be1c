/*
 * Exercises the age implementation without outside tools: objects are encrypted in memory, then
 * damaged, rebuilt or cut at known offsets, and decrypted again. The offsets rest on the header of
 * a single X25519 recipient having a fixed length, with the payload found from the MAC line. Tests
 * that expect a refusal also check how much plaintext came out first, because chunks are released
 * one at a time as they authenticate. One test derives the keys by hand, to build streams that are
 * correctly sealed but wrongly arranged.
 */
#include "media/age.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "media/test_fixture.h"

namespace nolt::media {
namespace {

using testing::decryptAll;
using testing::encrypt;
using testing::patternBytes;
using testing::StringReader;

// A full chunk as stored, with its 16-byte Poly1305 tag: 65,552 bytes.
constexpr std::size_t kSealed = age::kChunkSize + 16;

// Where the first chunk begins: after the MAC line and the 16-byte nonce.
std::size_t payloadStart(const std::string& object) { return object.find('\n', object.find("\n--- ") + 1) + 1 + 16; }

TEST(AgeKeys, EncodingsRoundTripAndChecksumsBind) {
  auto id = age::Identity::generate();
  std::string text = id.encode();
  ASSERT_TRUE(text.starts_with("AGE-SECRET-KEY-1"));
  auto back = age::Identity::parse(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->recipient(), id.recipient());
  std::string r = id.recipient().encode();
  ASSERT_TRUE(r.starts_with("age1"));
  EXPECT_EQ(age::Recipient::parse(r)->key, id.recipient().key);

  // The last character belongs to the checksum. Q and P are both in the Bech32 alphabet, so the
  // checksum is what fails, not the character set.
  std::string badSum = text;
  badSum.back() = badSum.back() == 'Q' ? 'P' : 'Q';
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  std::string mixed = text;
  // The prefix "AGE-SECRET-KEY-1" is 16 characters, so the search starts in the data part.
  // Lowering one letter there mixes cases, which Bech32 forbids.
  std::size_t letter = mixed.find_first_not_of("0123456789", 16);
  mixed[letter] = static_cast<char>(::tolower(mixed[letter]));
  for (const std::string& bad : {badSum, lower, mixed, text.substr(0, text.size() - 1), r,
                                 std::string("AGE-SECRET-KEY-1"), text + "\n" + text}) {
    EXPECT_FALSE(age::Identity::parse(bad)) << bad;
  }
  // A well-formed key of the other kind must not pass as a recipient.
  EXPECT_FALSE(age::Recipient::parse(text));
  EXPECT_FALSE(age::Recipient::parse(r.substr(0, r.size() - 1) + (r.back() == 'q' ? 'p' : 'q')));
}

TEST(AgeStream, RoundTripsAtChunkEdges) {
  auto id = age::Identity::generate();
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, age::kChunkSize - 1, age::kChunkSize, age::kChunkSize + 1,
                        3 * age::kChunkSize}) {
    std::string plain = patternBytes(n, static_cast<unsigned>(n));
    std::string object = encrypt(plain, id.recipient());
    // Rounds up, except that an empty payload still takes one chunk. For 65,537 bytes: (65,537 +
    // 65,535) / 65,536 = 2.
    std::size_t chunks = n == 0 ? 1 : (n + age::kChunkSize - 1) / age::kChunkSize;
    // Each chunk adds one tag, so 65,537 bytes of plaintext become 65,569.
    EXPECT_EQ(object.size() - payloadStart(object), n + 16 * chunks) << n;
    auto got = decryptAll(object, id);
    ASSERT_TRUE(got.status) << n << ": " << got.status.error().text();
    EXPECT_EQ(got.plaintext, plain) << n;
  }
}

TEST(AgeStream, HeaderIsCanonicalText) {
  auto id = age::Identity::generate();
  std::string object = encrypt("x", id.recipient());
  // Keeps the newline before the MAC line, so the size checked below counts whole lines.
  std::string header = object.substr(0, object.find("\n--- ") + 1);
  ASSERT_TRUE(header.starts_with("age-encryption.org/v1\n-> X25519 "));
  // Version line, stanza line (share of 43 characters), one body line of 43, then the MAC line.
  EXPECT_EQ(header.size(), 22 + 10 + 43 + 1 + 43 + 1);
  // Taken without its newline: four characters of "--- " and 43 of base64, which is what 32 bytes
  // take without padding.
  std::string macLine = object.substr(header.size(), object.find('\n', header.size()) - header.size());
  EXPECT_EQ(macLine.size(), 4 + 43);
}

// Each row changes a valid three-chunk object; `served` is how much plaintext may still come out
// (the chunks before the damage).
TEST(AgeStream, RefusesTamperedObjects) {
  auto id = age::Identity::generate();
  auto other = age::Identity::generate();
  std::string plain = patternBytes(2 * age::kChunkSize + 100);
  const std::string object = encrypt(plain, id.recipient());
  const std::size_t payload = payloadStart(object);
  // Skips the newline and "--- " to reach the first character of the MAC.
  const std::size_t macAt = object.find("\n--- ") + 5;
  // Takes the string by value, so every row starts from the undamaged object.
  auto flip = [](std::string s, std::size_t at) {
    s[at] ^= 0x01;
    return s;
  };
  struct Case {
    const char* name;
    std::string object;
    std::size_t served;
    // Null stands for the identity the object was encrypted to.
    const age::Identity* identity = nullptr;
  };
  // The two chunks have equal sizes, so the swap keeps all offsets. Each is sealed under its own
  // position, so the first one read already fails and nothing is served.
  std::string swapped = object;
  std::copy_n(object.begin() + static_cast<long>(payload), kSealed,
              swapped.begin() + static_cast<long>(payload + kSealed));
  std::copy_n(object.begin() + static_cast<long>(payload + kSealed), kSealed,
              swapped.begin() + static_cast<long>(payload));
  std::string macChanged = object;
  // Another base64 character, so the line still parses and the MAC comparison has to catch it.
  macChanged[macAt] = macChanged[macAt] == 'A' ? 'B' : 'A';
  std::string emptyStanza = object;
  // A well-formed stanza with an empty body, put just before the MAC line: the grammar accepts it,
  // and the MAC is what refuses it.
  emptyStanza.insert(object.find("\n--- ") + 1, "-> other-kind arg\n\n");
  // The share starts at 22 + 10 = 32 and the wrapped key at 32 + 43 + 1 = 76, so offsets 33 and 80
  // fall inside them. With the last chunk missing, chunk 1 ends the input though it was not sealed
  // as last, so only chunk 0 is served.
  const Case cases[] = {
      {"version line", flip(object, 3), 0},
      {"share", flip(object, 33), 0},
      {"wrapped key", flip(object, 80), 0},
      {"stanza added", emptyStanza, 0},
      {"MAC", macChanged, 0},
      {"nonce", flip(object, payload - 3), 0},
      {"chunk 0", flip(object, payload + 10), 0},
      {"chunk 1", flip(object, payload + kSealed + 10), age::kChunkSize},
      {"chunk 2", flip(object, payload + 2 * kSealed + 10), 2 * age::kChunkSize},
      {"tag of chunk 2", flip(object, object.size() - 1), 2 * age::kChunkSize},
      {"last chunk cut", object.substr(0, object.size() - 1), 2 * age::kChunkSize},
      {"last chunk missing", object.substr(0, payload + 2 * kSealed), age::kChunkSize},
      {"nonce cut", object.substr(0, payload - 1), 0},
      {"one byte appended", object + "x", 2 * age::kChunkSize},
      {"chunks swapped", swapped, 0},
      {"another identity", object, 0, &other},
  };
  for (const Case& c : cases) {
    auto got = decryptAll(c.object, c.identity ? *c.identity : id);
    EXPECT_FALSE(got.status) << c.name;
    EXPECT_EQ(got.plaintext.size(), c.served) << c.name;
    EXPECT_EQ(got.plaintext, plain.substr(0, c.served)) << c.name;
  }
}

TEST(AgeStream, EmptyFinalChunkOnlyForEmptyPayload) {
  auto id = age::Identity::generate();
  std::string plain = patternBytes(age::kChunkSize);
  std::string object = encrypt(plain, id.recipient());
  const std::size_t payload = payloadStart(object);
  // Rebuild the payload as a full non-last chunk followed by an empty last one, with the real key:
  // it authenticates, but a stream must not end that way.
  std::string stanza = object.substr(22, object.find("\n--- ") - 22);
  // Within the stanza the share follows the 10 characters of "-> X25519 ", and the body starts
  // after the share and a newline, at 10 + 43 + 1 = 54.
  auto share = base::base64RawDecode(stanza.substr(10, 43));
  auto wrapped = base::base64RawDecode(stanza.substr(54, 43));
  ASSERT_TRUE(share && wrapped);
  std::string shared = id.agree(*share).value();
  // Repeats the recipient's unwrapping: the salt is the ephemeral share followed by the
  // recipient's public key.
  std::string wrap = base::hkdfSha256(shared, *share + id.recipient().key, "age-encryption.org/v1/X25519", 32);
  std::string fileKey;
  ASSERT_TRUE(base::chacha20Poly1305Open(wrap, std::string(12, '\0'), *wrapped, fileKey));
  // The salt is the 16-byte nonce that stands right before the first chunk.
  std::string key = base::hkdfSha256(fileKey, object.substr(payload - 16, 16), "payload", 32);
  // An 11-byte big-endian counter followed by the last-chunk flag. Setting the counter's lowest
  // byte is enough for chunks 0 and 1.
  auto nonce = [](int counter, bool last) {
    std::string n(12, '\0');
    n[10] = static_cast<char>(counter);
    n[11] = last ? 1 : 0;
    return n;
  };
  std::string first, empty;
  base::chacha20Poly1305Seal(key, nonce(0, false), plain, first);
  base::chacha20Poly1305Seal(key, nonce(1, true), "", empty);
  // The original header and nonce are kept, so the payload key derived above still fits.
  auto got = decryptAll(object.substr(0, payload) + first + empty, id);
  EXPECT_FALSE(got.status);
  EXPECT_EQ(got.plaintext.size(), age::kChunkSize);

  // Other stanza types are passed over once the MAC covers them.
  std::string header = object.substr(0, object.find("\n--- ") + 1) + "-> other-kind a b\nAAAA\n---";
  // The MAC key comes from the file key, which the added stanza leaves unchanged, so the header
  // can be authenticated anew and the old payload still opens.
  std::string macKey = base::hkdfSha256(fileKey, "", "header", 32);
  std::string remade =
      header + " " + base::base64RawEncode(base::hmacSha256(macKey, header)) + "\n" + object.substr(payload - 16);
  auto passed = decryptAll(remade, id);
  ASSERT_TRUE(passed.status) << passed.status.error().text();
  EXPECT_EQ(passed.plaintext, plain);
}

TEST(AgeStream, NeverReadsPastTheLimit) {
  auto id = age::Identity::generate();
  std::string plain = patternBytes(age::kChunkSize + 5);
  std::string object = encrypt(plain, id.recipient());
  // The limits fall inside the version line, shortly after the header and nonce (184 bytes), and
  // one byte short of the end.
  for (uint64_t limit : {uint64_t{10}, uint64_t{200}, uint64_t(object.size() - 1)}) {
    StringReader r(object);
    auto dec = age::Decryptor::open(r, id, limit);
    // Either opening or a later read may hit the limit, and both count as refusal.
    bool failed = !dec;
    if (dec) {
      std::string buf(object.size(), '\0');
      for (;;) {
        auto n = (*dec)->read(buf);
        if (!n) {
          failed = true;
          EXPECT_EQ(n.error().message, "input over the read limit") << limit;
          break;
        }
        if (*n == 0) break;
      }
    }
    EXPECT_TRUE(failed) << limit;
    EXPECT_LE(r.consumed, limit);
  }
  // A limit equal to the object's size is enough; finding the end needs no spare byte.
  EXPECT_TRUE(decryptAll(object, id, object.size()).status);
}

TEST(AgeHeader, RefusesNonCanonicalText) {
  auto id = age::Identity::generate();
  std::string object = encrypt("", id.recipient());
  std::string valid = object.substr(0, object.find('\n', object.find("\n--- ") + 1) + 1);
  auto parse = [](const std::string& text) {
    StringReader r(text);
    return age::parseHeader(r, 1 << 20);
  };
  auto h = parse(valid);
  ASSERT_TRUE(h);
  ASSERT_EQ(h->stanzas.size(), 1u);
  EXPECT_EQ(h->stanzas[0].args.size(), 2u);
  EXPECT_EQ(h->stanzas[0].body.size(), 32u);
  // Changes the first occurrence only. The text must be present, or replace throws.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string s = valid;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Searching from 23 passes the version line's newline at 21, so it finds the end of the stanza
  // line.
  std::string body = valid.substr(valid.find('\n', 23) + 1, 43);
  std::string full64 = "-> x\n" + std::string(64, 'A') + "\n";
  // For the unused bits: 43 characters carry 258 bits for 256 of data, so the last character's low
  // two bits must be zero. B (1) and C (2) both set one of them.
  const std::pair<const char*, std::string> bad[] = {
      {"other version", replaced("org/v1", "org/v2")},
      {"carriage return", replaced("\n", "\r\n")},
      {"padding", replaced(body, body + "=")},
      {"unused bits set", replaced(body, body.substr(0, 42) + (body[42] == 'A' ? "B" : "C"))},
      {"double space", replaced("-> X25519 ", "-> X25519  ")},
      {"body line over 64", replaced(body, std::string(65, 'A'))},
      {"full line without its end", replaced("---", full64 + "---")},
      {"MAC too long", replaced("--- ", "--- AA")},
      {"no MAC line", valid.substr(0, valid.find("---"))},
      {"stanza without type", replaced("-> X25519 ", "-> \n")},
  };
  for (const auto& [name, text] : bad) EXPECT_FALSE(parse(text)) << name;
  // A body of exactly 64 columns ends with an empty line.
  EXPECT_TRUE(parse(replaced("---", full64 + "\n---")));
}

}  // namespace
}  // namespace nolt::media
