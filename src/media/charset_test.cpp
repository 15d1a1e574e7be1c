/*
 * Runs tables of raw bytes through the choice of encoding and the decoding to UTF-8, comparing
 * exact encoding names and exact text. The first table sends each body and header through
 * sniffEncoding and again through decodeHTML, so the name and the text are checked on the same
 * input. The last one goes from a label to encodingForLabel to decode, with no sniffing in
 * between. The test between them holds the UTF-8 guess to its behaviour at the 1,024-byte limit.
 */
#include "media/charset.h"

#include <gtest/gtest.h>

namespace nolt::media {
namespace {

using namespace std::string_literals;

// Not valid UTF-8: 0xF0 opens a four-byte sequence and 0xD2 cannot continue it. The UTF-8 guess
// therefore cannot produce the expected text by accident.
const std::string kKoi8Privet = "\xf0\xd2\xc9\xd7\xc5\xd4";  // "Привет"
// The same word in windows-1251. Read as KOI8-R it gives other letters, so where header and meta
// disagree the text shows which one was followed.
const std::string kCp1251Privet = "\xcf\xf0\xe8\xe2\xe5\xf2";

// Exactly n bytes: the two tags take 3 + 4 = 7, so padded(1000) holds 993 letters. n must be at
// least 7, because n - 7 is unsigned and would wrap to a huge count.
std::string padded(std::size_t n) { return "<p>" + std::string(n - 7, 'x') + "</p>"; }

// The answers are what browsers report as document.characterSet for the same bytes and header.
TEST(Charset, ChoosesInOrderBomHeaderPrescanGuess) {
  struct Case {
    std::string name, body, contentType, encoding, text;
  };
  // The limit rows count bytes: the koi8-r meta tag has 21, so after padded(1000) it ends at
  // 1,021, within the prescan's reach, and after padded(1024) it starts beyond it. A lone 0x80
  // marks the fallback, since it is invalid UTF-8 and the euro sign in windows-1252.
  const Case cases[] = {
      {"BOM beats the header", "\xEF\xBB\xBF\xD0\x9F", "text/html; charset=koi8-r", "UTF-8", "П"},
      {"UTF-16LE BOM", "\xFF\xFEh\0i\0"s, "text/html", "UTF-16LE", "hi"},
      {"UTF-16BE BOM", "\xFE\xFF\0h\x04\x1F"s, "", "UTF-16BE", "hП"},
      {"header koi8-r", kKoi8Privet, "text/html; charset=koi8-r", "KOI8-R", "Привет"},
      {"header quoted, any case", kKoi8Privet, "text/html;Charset=\"KOI8-R\"", "KOI8-R", "Привет"},
      {"header beats meta", "<meta charset=koi8-r>" + kCp1251Privet, "text/html; charset=windows-1251", "windows-1251",
       "<meta charset=koi8-r>Привет"},
      {"unknown header label falls to the prescan", "<meta charset=windows-1251>" + kCp1251Privet,
       "text/html; charset=bogus", "windows-1251", "<meta charset=windows-1251>Привет"},
      {"latin1 is windows-1252", "\x80", "text/html; charset=latin1", "windows-1252", "€"},
      {"replacement", "abc", "text/html; charset=iso-2022-kr", "replacement", "\uFFFD"},
      {"meta charset", "<head><meta charset=\"koi8-r\">" + kKoi8Privet, "", "KOI8-R",
       "<head><meta charset=\"koi8-r\">Привет"},
      {"meta http-equiv", "<meta http-equiv=Content-Type content='text/html; charset=ISO-8859-5'>\xbc\xd8\xe0",
       "text/html", "ISO-8859-5", "<meta http-equiv=Content-Type content='text/html; charset=ISO-8859-5'>Мир"},
      {"content without http-equiv does not count", "<meta content='text/html; charset=koi8-r'>\x80", "",
       "windows-1252", "<meta content='text/html; charset=koi8-r'>€"},
      {"meta inside a comment", "<!-- <meta charset=koi8-r> -->\x80", "", "windows-1252",
       "<!-- <meta charset=koi8-r> -->€"},
      {"meta inside an attribute", "<a title='<meta charset=koi8-r>'>\x80", "", "windows-1252",
       "<a title='<meta charset=koi8-r>'>€"},
      {"meta utf-16 means UTF-8", "<meta charset=utf-16>\xD0\x9F", "", "UTF-8", "<meta charset=utf-16>П"},
      {"meta x-user-defined means windows-1252", "<meta charset=x-user-defined>\x80", "", "windows-1252",
       "<meta charset=x-user-defined>€"},
      {"meta inside the first 1,024 bytes", padded(1000) + "<meta charset=koi8-r>" + kKoi8Privet, "", "KOI8-R",
       padded(1000) + "<meta charset=koi8-r>Привет"},
      {"meta after the first 1,024 bytes", padded(1024) + "<meta charset=koi8-r>\x80", "", "windows-1252",
       padded(1024) + "<meta charset=koi8-r>€"},
      {"valid UTF-8 without a declaration", "<p>Привет", "", "UTF-8", "<p>Привет"},
      {"invalid UTF-8 falls to windows-1252", "<p>\xC3\x28", "", "windows-1252", "<p>Ã("},
      {"only ASCII is windows-1252", "<p>hi", "", "windows-1252", "<p>hi"},
      {"0x80 and 0x81", "\x80\x81\x9F", "", "windows-1252", "€\u0081Ÿ"},
  };
  for (const Case& c : cases) {
    Sniffed s = sniffEncoding(c.body, c.contentType);
    EXPECT_EQ(s.encoding->name, c.encoding) << c.name;
    // The body goes in with its byte-order mark; a mark that was not skipped would show up as a
    // leading U+FEFF.
    EXPECT_EQ(decodeHTML(c.body, c.contentType), c.text) << c.name;
  }
}

TEST(Charset, UTF8GuessSurvivesACharacterCutAtTheLimit) {
  // The first 1,024 bytes end in 0xD0, half of the letter. As the body goes on, the cut sequence
  // must still count as valid.
  std::string body = std::string(1023, 'a') + "Пx";  // "П" straddles byte 1,024
  EXPECT_EQ(sniffEncoding(body, "").encoding->name, "UTF-8");
  // Here the body itself ends after 0xD0, at exactly 1,024 bytes. Nothing was cut off, so the
  // sequence is really incomplete and the guess must fail.
  EXPECT_EQ(sniffEncoding(std::string(1023, 'a') + "\xD0", "").encoding->name, "windows-1252");
}

TEST(Charset, LabelsAndTheirDecoders) {
  struct Case {
    std::string label, name, bytes, text;
  };
  // In the utf-16 row the units are little-endian: D83D DE00 is a surrogate pair for 0x10000 +
  // 0x3D * 0x400 + 0x200 = U+1F600, and the D800 after it has no partner and becomes U+FFFD.
  const Case cases[] = {
      {" Shift_JIS\t", "Shift_JIS", "\x82\xa0", "あ"},
      {"windows-949", "EUC-KR", "\xb0\xa1", "가"},
      {"gb2312", "GBK", "\xc4\xe3", "你"},
      {"big5", "Big5", "\xa4\xa4", "中"},
      {"iso-2022-jp", "ISO-2022-JP", "\x1b$B$\"\x1b(B", "あ"},
      {"x-mac-cyrillic", "x-mac-cyrillic", "\x80", "А"},
      {"mac", "macintosh", "\x80", "Ä"},
      {"tis-620", "windows-874", "\x80", "€"},
      {"logical", "ISO-8859-8-I", "\xe0", "א"},
      {"cp1251", "windows-1251", kCp1251Privet, "Привет"},
      {"utf8", "UTF-8", "\xD0\x9F\xFF", "П\uFFFD"},
      {"x-user-defined", "x-user-defined", "a\x80", "a\uF780"},
      {"utf-16", "UTF-16LE", "\x3D\xD8\x00\xDE\x00\xD8"s, "😀\uFFFD"},
      // Bytes the encoding cannot map become U+FFFD, and decoding goes on.
      {"shift_jis", "Shift_JIS",
       "a\xa0"
       "b\x82",
       "a\uFFFDb\uFFFD"},
      {"euc-kr", "EUC-KR",
       "\xff"
       "a",
       "\uFFFDa"},
  };
  for (const Case& c : cases) {
    const Encoding* e = encodingForLabel(c.label);
    // An assertion that ends the test, because the lines below dereference e.
    ASSERT_NE(e, nullptr) << c.label;
    EXPECT_EQ(e->name, c.name) << c.label;
    EXPECT_EQ(decode(*e, c.bytes), c.text) << c.label;
  }
  // A label has to match as a whole: a known label with a letter added, one with an inner space
  // and two in a row are all unknown.
  for (std::string_view bad : {"", "utf-7", "koi8 r", "utf-8x", "windows-1252 windows-1252"})
    EXPECT_EQ(encodingForLabel(bad), nullptr) << bad;
}

}  // namespace
}  // namespace nolt::media
