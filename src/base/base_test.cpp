/*
 * Exercises the base helpers through their public calls: text, time, random ids, cryptography,
 * JSON and SQLite. Cryptographic results are held against published vectors, while the JSON cases
 * pin the exact output bytes and error messages. The SQLite case runs one database through its
 * whole life, from opening to refusal after close, so its steps depend on one another.
 */
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/json.h"
#include "base/random.h"
#include "base/sqlite.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "testing/testing.h"

namespace nolt::base {
namespace {

TEST(Text, CodePointsTrimAndLower) {
  EXPECT_EQ(codePoints("абв"), 3u);
  // A byte that is not valid UTF-8 counts as one code point instead of failing.
  EXPECT_EQ(codePoints("a\xff"), 2u);
  // Unicode spaces (U+00A0, U+3000) are trimmed like ASCII ones, and the space between the letters
  // stays.
  EXPECT_EQ(trimSpace("\u00a0 \tx y\u3000\n"), "x y");
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(toLower(" First ÀБВ"), " first àбв");
  EXPECT_EQ(firstCodePoints("привет", 3), "при");
}

TEST(Time, FormatDropsTrailingZeros) {
  using namespace std::chrono;
  TimePoint t{seconds(1'700'000'000)};
  EXPECT_EQ(formatRFC3339(t), "2023-11-14T22:13:20Z");
  // 120 ms would be .120; the trailing zero goes, but the leading zeros of 5 ns below must stay.
  EXPECT_EQ(formatRFC3339(t + milliseconds(120)), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(formatRFC3339(t + nanoseconds(5)), "2023-11-14T22:13:20.000000005Z");
  auto back = parseRFC3339("2023-11-14T22:13:20.000000005Z");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t + nanoseconds(5));
  // 01:13:20 at +03:00 is 22:13:20 UTC on the day before, the same instant as t.
  EXPECT_EQ(*parseRFC3339("2023-11-15T01:13:20+03:00"), t);
  EXPECT_FALSE(parseRFC3339("2023-11-14 22:13:20Z"));
  // Ten fractional digits are one more than nanoseconds can hold, so the text is refused, not
  // rounded.
  EXPECT_FALSE(parseRFC3339("2023-11-14T22:13:20.1234567891Z"));
}

TEST(Random, IDsAreHex) {
  std::string a = randomID(), b = randomID();
  EXPECT_EQ(a.size(), 48u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Crypto, KnownAnswers) {
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 7914 test vector for PBKDF2-HMAC-SHA-256.
  EXPECT_EQ(hexEncode(pbkdf2Sha256("passwd", "salt", 1, 16)), "554dd37fe6a9693b2cee02541a3cf978");
  // The bits 11111011 11111111 split into 62, 63 and 60 (four bits and two zeros), which are '-',
  // '_' and '8'. The first two differ from the standard alphabet, so this input tells the two
  // apart.
  EXPECT_EQ(base64URLEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(base64Encode("ab"), "YWI=");
  EXPECT_EQ(*base64URLDecode("-_8"), "\xfb\xff");
  EXPECT_FALSE(base64Decode("YWI"));
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abcd"));
}

// Turns each pair of hex digits into one byte. An odd last digit is dropped, and std::stoi throws
// when a pair does not start with a number, so it suits only well-formed literals.
std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(Crypto, KeyAgreementDerivationAndSealing) {
  // RFC 5869 case 1 and RFC 7748 section 6.1.
  EXPECT_EQ(hexEncode(hkdfSha256(std::string(22, '\x0b'), unhex("000102030405060708090a0b0c"),
                                 unhex("f0f1f2f3f4f5f6f7f8f9"), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  std::string alice = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  EXPECT_EQ(hexEncode(x25519PublicKey(alice).value()),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(
      hexEncode(
          x25519SharedSecret(alice, unhex("de984d9bffbc3688e13f943d2feb4fe154474fb68a278d97b211313d53a00ac5")).value()),
      "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_FALSE(x25519SharedSecret(alice, std::string(32, '\0')));  // low-order point
  EXPECT_FALSE(x25519PublicKey("short"));

  std::string key(32, 'k'), nonce(12, 'n'), sealed, opened;
  chacha20Poly1305Seal(key, nonce, "secret text", sealed);
  ASSERT_EQ(sealed.size(), 11 + kChaChaPolyTag);
  ASSERT_TRUE(chacha20Poly1305Open(key, nonce, sealed, opened));
  EXPECT_EQ(opened, "secret text");
  // One flipped ciphertext bit must fail the tag check. opened still holds the text from the
  // successful call, so the emptiness check shows that a failed open clears old output too.
  sealed[3] ^= 1;
  EXPECT_FALSE(chacha20Poly1305Open(key, nonce, sealed, opened));
  EXPECT_TRUE(opened.empty());

  EXPECT_EQ(base64RawEncode("ab"), "YWI");
  EXPECT_EQ(*base64RawDecode("YWI"), "ab");
  EXPECT_FALSE(base64RawDecode("YWJ"));   // unused bits set
  EXPECT_FALSE(base64RawDecode("YWI="));  // padding
}

// Serves as the list element in Outer, so that nested paths such as items[1].name can be tested.
struct Inner {
  std::string name;
  static constexpr auto jsonMembers() { return std::tuple{json::member("name", &Inner::name)}; }
};
// Has one member of each kind under test. list and extra differ when unset: an empty optional is
// written as null, whereas an empty optionalMember is left out.
struct Outer {
  std::string text;
  int64_t count = 0;
  double ratio = 0;
  bool flag = false;
  std::optional<std::vector<std::string>> list;
  std::vector<Inner> items;
  std::string extra;
  static constexpr auto jsonMembers() {
    return std::tuple{json::member("text", &Outer::text), json::member("count", &Outer::count),
                      json::member("ratio", &Outer::ratio), json::member("flag", &Outer::flag),
                      json::member("list", &Outer::list), json::member("items", &Outer::items),
                      json::optionalMember("extra", &Outer::extra)};
  }
};

TEST(Json, EncodesLikeTheWire) {
  Outer o{.text = "<a&b>\u2028", .count = 3, .ratio = 15, .flag = true, .list = std::nullopt, .items = {{"x"}}};
  EXPECT_EQ(json::encodeRecord(o),
            R"({"text":"\u003ca\u0026b\u003e\u2028","count":3,"ratio":15,"flag":true,"list":null,"items":[{"name":"x"}]})");
  EXPECT_EQ(json::encode(json::value(1.5e-7)), "1.5e-7");
  EXPECT_EQ(json::encode(json::value(0.1)), "0.1");
  EXPECT_EQ(json::encode(json::value(1e21)), "1e+21");
  // Empty containers stay on one line even when indenting.
  EXPECT_EQ(json::encodeIndented(json::parse(R"({"a":[1,{}],"b":[]})").value()),
            "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": []\n}");
}

TEST(Json, DecodeStrictness) {
  // Space around the document is allowed, and members left out (ratio, flag, extra) are no error
  // even under Unknown::refuse.
  auto ok = json::decode<Outer>(R"( {"text":"t","count":2,"list":["a"],"items":[{"name":"n"}]} )",
                                json::Unknown::refuse);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->count, 2);
  EXPECT_EQ(ok->list->at(0), "a");
  EXPECT_EQ(ok->items.at(0).name, "n");
  // Unknown::refuse also reaches into list elements, as the third case shows. A null for text is
  // accepted, while a second document, a top-level array and an empty body are not.
  struct Case {
    const char* body;
    json::Unknown unknown;
    bool good;
  } cases[] = {
      {R"({"nope":1})", json::Unknown::refuse, false},
      {R"({"nope":1})", json::Unknown::ignore, true},
      {R"({"items":[{"nope":1}]})", json::Unknown::refuse, false},
      {R"({"count":1.5})", json::Unknown::refuse, false},
      {R"({"count":"1"})", json::Unknown::refuse, false},
      {R"({"text":null})", json::Unknown::refuse, true},
      {R"({} {})", json::Unknown::refuse, false},
      {R"([])", json::Unknown::refuse, false},
      {"", json::Unknown::refuse, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json::decode<Outer>(c.body, c.unknown).has_value(), c.good) << c.body;
}

// A decoding error says where it was found: line and column for a syntax error, the member's path
// and the wanted type for a wrong value.
TEST(Json, DecodeErrorsSayWhere) {
  // Lines and columns start at 1, and columns count characters, not bytes: in the second case ж
  // takes two bytes, yet the second comma is at column 13, not 14. Input that ends early is
  // reported one past its last character, so eight characters give column 9.
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {"{\"text\":\"t\"\n \"count\":2}", "json: syntax error at line 2, column 2"},
      {"{\"text\":\"ж\",,}", "json: syntax error at line 1, column 13"},
      {"{\"text\":", "json: incomplete JSON at line 1, column 9"},
      {"{} {}", "json: extra data at line 1, column 4"},
      {R"({"items":[{"name":"a"},{"name":7}]})", R"(json: wrong type for "items[1].name": want a string)"},
      {R"({"count":"2"})", R"(json: wrong type for "count": want a whole number)"},
      {R"({"list":{}})", R"(json: wrong type for "list": want a list)"},
      {R"({"flag":1})", R"(json: wrong type for "flag": want true or false)"},
      {R"([])", "json: wrong type: want an object"},
      {R"({"items":[{"name":"a","nope":1}]})", R"(json: unknown field "items[0].nope")"},
  };
  for (const auto& c : cases) {
    auto r = json::decode<Outer>(c.body, json::Unknown::refuse);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message, c.message) << c.body;
  }
}

TEST(Sqlite, ExecQueryAndTransactions) {
  // Declared before db so that it is destroyed after it, when the database handle is gone.
  testing::TempDir dir;
  auto db = sqlite::Db::open((dir / "t.db").string(), "PRAGMA journal_mode=WAL;");
  ASSERT_TRUE(db) << db.error().text();
  auto& d = **db;
  ASSERT_TRUE(d.script("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT UNIQUE, v REAL)"));
  ASSERT_TRUE(d.exec("INSERT INTO t(name, v) VALUES(?, ?)", "a", 1.5));
  // name is UNIQUE, so a second "a" must give kConstraint, which callers can tell from other
  // failures.
  auto dup = d.exec("INSERT INTO t(name, v) VALUES(?, ?)", "a", 2.0);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().is(sqlite::kConstraint));

  // The error returned from the callback undoes the insert of "b", which is why one row is left
  // below.
  auto failed = d.transaction([&](sqlite::Tx& tx) -> Result<void> {
    EXPECT_TRUE(tx.exec("INSERT INTO t(name) VALUES(?)", "b"));
    // The handle itself refuses instead of waiting for ever.
    EXPECT_FALSE(d.query("SELECT 1"));
    return failText("stop");
  });
  EXPECT_FALSE(failed);
  auto rows = d.query("SELECT name, v FROM t ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].text(0), "a");
  EXPECT_EQ((*rows)[0].real(1), 1.5);

  // A query for one row reports an empty result as the error kNoRows, not as an empty row.
  auto none = d.queryRow("SELECT name FROM t WHERE name=?", std::string("zz"));
  EXPECT_TRUE(none.error().is(sqlite::kNoRows));
  EXPECT_FALSE(d.exec("SELECT ?", 1, 2));  // wrong argument count

  d.close();
  EXPECT_TRUE(d.query("SELECT 1").error().is(sqlite::kClosed));
}

}  // namespace
}  // namespace nolt::base
