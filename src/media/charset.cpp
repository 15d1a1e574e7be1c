/*
 * Finds out which encoding an HTML body is in and converts it to UTF-8, following the rules
 * browsers use. sniffEncoding tries the evidence from strongest to weakest and returns a pointer
 * to one of the constant Encoding objects below, with the length of the byte order mark to skip.
 * decode then picks a converter by that object's address: a few encodings are handled by hand and
 * the others go through iconv. Malformed input does not fail; it turns into U+FFFD. Labels from
 * every source go through encodingForLabel, so they share one table.
 */
#include "media/charset.h"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <initializer_list>
#include <memory>
#include <vector>

#include "base/text.h"

namespace nolt::media {
namespace {

// How many leading bytes are searched for a declaration and tested for UTF-8.
constexpr std::size_t kPrescan = 1024;

// decode recognises these six by address and does not use their iconv name. A copy of one would
// miss those branches and end up in iconv, so pass the objects on by reference or pointer.
const Encoding kUTF8{"UTF-8", ""};
const Encoding kWindows1252{"windows-1252", ""};
const Encoding kUTF16BE{"UTF-16BE", ""};
const Encoding kUTF16LE{"UTF-16LE", ""};
const Encoding kXUserDefined{"x-user-defined", ""};
const Encoding kReplacement{"replacement", ""};

// Labels must be in lower case and at most 20 characters long, or encodingForLabel cannot match
// them.
struct Labels {
  const Encoding* encoding;
  std::initializer_list<std::string_view> labels;
};

// The name browsers use and the name iconv knows are kept apart because they often differ:
// ISO-8859-8-I, for one, is decoded as plain ISO-8859-8.
#define NOLT_ICONV(var, name, iconvName) const Encoding var{name, iconvName};
NOLT_ICONV(kIBM866, "IBM866", "IBM866")
NOLT_ICONV(kISO2, "ISO-8859-2", "ISO-8859-2")
NOLT_ICONV(kISO3, "ISO-8859-3", "ISO-8859-3")
NOLT_ICONV(kISO4, "ISO-8859-4", "ISO-8859-4")
NOLT_ICONV(kISO5, "ISO-8859-5", "ISO-8859-5")
NOLT_ICONV(kISO6, "ISO-8859-6", "ISO-8859-6")
NOLT_ICONV(kISO7, "ISO-8859-7", "ISO-8859-7")
NOLT_ICONV(kISO8, "ISO-8859-8", "ISO-8859-8")
NOLT_ICONV(kISO8I, "ISO-8859-8-I", "ISO-8859-8")
NOLT_ICONV(kISO10, "ISO-8859-10", "ISO-8859-10")
NOLT_ICONV(kISO13, "ISO-8859-13", "ISO-8859-13")
NOLT_ICONV(kISO14, "ISO-8859-14", "ISO-8859-14")
NOLT_ICONV(kISO15, "ISO-8859-15", "ISO-8859-15")
NOLT_ICONV(kISO16, "ISO-8859-16", "ISO-8859-16")
NOLT_ICONV(kKOI8R, "KOI8-R", "KOI8-R")
NOLT_ICONV(kKOI8U, "KOI8-U", "KOI8-U")
NOLT_ICONV(kMacintosh, "macintosh", "MACINTOSH")
NOLT_ICONV(kWindows874, "windows-874", "CP874")
NOLT_ICONV(kWindows1250, "windows-1250", "CP1250")
NOLT_ICONV(kWindows1251, "windows-1251", "CP1251")
NOLT_ICONV(kWindows1253, "windows-1253", "CP1253")
NOLT_ICONV(kWindows1254, "windows-1254", "CP1254")
NOLT_ICONV(kWindows1255, "windows-1255", "CP1255")
NOLT_ICONV(kWindows1256, "windows-1256", "CP1256")
NOLT_ICONV(kWindows1257, "windows-1257", "CP1257")
NOLT_ICONV(kWindows1258, "windows-1258", "CP1258")
NOLT_ICONV(kMacCyrillic, "x-mac-cyrillic", "MAC-CYRILLIC")
// Browsers decode GBK with the GB18030 decoder, Big5 with its HKSCS extension, Shift_JIS and
// EUC-KR as the Windows code pages.
NOLT_ICONV(kGBK, "GBK", "GB18030")
NOLT_ICONV(kGB18030, "gb18030", "GB18030")
NOLT_ICONV(kBig5, "Big5", "BIG5-HKSCS")
NOLT_ICONV(kEUCJP, "EUC-JP", "EUC-JP")
NOLT_ICONV(kISO2022JP, "ISO-2022-JP", "ISO-2022-JP")
NOLT_ICONV(kShiftJIS, "Shift_JIS", "CP932")
NOLT_ICONV(kEUCKR, "EUC-KR", "CP949")
#undef NOLT_ICONV

const Labels kLabels[] = {
    {&kUTF8, {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"}},
    {&kIBM866, {"866", "cp866", "csibm866", "ibm866"}},
    {&kISO2,
     {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592", "iso_8859-2", "iso_8859-2:1987", "l2",
      "latin2"}},
    {&kISO3,
     {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593", "iso_8859-3", "iso_8859-3:1988", "l3",
      "latin3"}},
    {&kISO4,
     {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594", "iso_8859-4", "iso_8859-4:1988", "l4",
      "latin4"}},
    {&kISO5,
     {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5", "iso88595", "iso_8859-5",
      "iso_8859-5:1988"}},
    {&kISO6,
     {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic", "ecma-114", "iso-8859-6", "iso-8859-6-e",
      "iso-8859-6-i", "iso-ir-127", "iso8859-6", "iso88596", "iso_8859-6", "iso_8859-6:1987"}},
    {&kISO7,
     {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7", "iso-ir-126", "iso8859-7", "iso88597",
      "iso_8859-7", "iso_8859-7:1987", "sun_eu_greek"}},
    {&kISO8,
     {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e", "iso-ir-138", "iso8859-8", "iso88598",
      "iso_8859-8", "iso_8859-8:1988", "visual"}},
    {&kISO8I, {"csiso88598i", "iso-8859-8-i", "logical"}},
    {&kISO10, {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910", "l6", "latin6"}},
    {&kISO13, {"iso-8859-13", "iso8859-13", "iso885913"}},
    {&kISO14, {"iso-8859-14", "iso8859-14", "iso885914"}},
    {&kISO15, {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15", "l9"}},
    {&kISO16, {"iso-8859-16"}},
    {&kKOI8R, {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
    {&kKOI8U, {"koi8-ru", "koi8-u"}},
    {&kMacintosh, {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
    {&kWindows874, {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620", "windows-874"}},
    {&kWindows1250, {"cp1250", "windows-1250", "x-cp1250"}},
    {&kWindows1251, {"cp1251", "windows-1251", "x-cp1251"}},
    {&kWindows1252,
     {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100", "iso8859-1",
      "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252", "x-cp1252"}},
    {&kWindows1253, {"cp1253", "windows-1253", "x-cp1253"}},
    {&kWindows1254,
     {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9", "iso88599", "iso_8859-9", "iso_8859-9:1989",
      "l5", "latin5", "windows-1254", "x-cp1254"}},
    {&kWindows1255, {"cp1255", "windows-1255", "x-cp1255"}},
    {&kWindows1256, {"cp1256", "windows-1256", "x-cp1256"}},
    {&kWindows1257, {"cp1257", "windows-1257", "x-cp1257"}},
    {&kWindows1258, {"cp1258", "windows-1258", "x-cp1258"}},
    {&kMacCyrillic, {"x-mac-cyrillic", "x-mac-ukrainian"}},
    {&kGBK, {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk", "iso-ir-58", "x-gbk"}},
    {&kGB18030, {"gb18030"}},
    {&kBig5, {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
    {&kEUCJP, {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
    {&kISO2022JP, {"csiso2022jp", "iso-2022-jp"}},
    {&kShiftJIS, {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis", "windows-31j", "x-sjis"}},
    {&kEUCKR,
     {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean", "ks_c_5601-1987", "ks_c_5601-1989", "ksc5601",
      "ksc_5601", "windows-949"}},
    {&kReplacement, {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext", "iso-2022-kr", "replacement"}},
    {&kUTF16BE, {"unicodefffe", "utf-16be"}},
    {&kUTF16LE, {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"}},
    {&kXUserDefined, {"x-user-defined"}},
};

// 0x80..0x9F of windows-1252 as browsers map it: the five holes are the C1 controls.
constexpr std::array<uint16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Does not depend on the locale, and leaves out the vertical tab, which isspace would accept.
bool asciiSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Bytes outside A to Z pass unchanged, including those of multibyte characters.
char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// The result points into the caller's bytes.
std::string_view trimASCII(std::string_view s) {
  while (!s.empty() && asciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && asciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

// `word` must be in lower case, as only `s` is folded. The min keeps the subtraction from wrapping
// when `at` lies past the end: with size 5 and at 7 it gives 0 remaining bytes.
bool startsWithNoCase(std::string_view s, std::size_t at, std::string_view word) {
  if (s.size() - std::min(at, s.size()) < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (lowerASCII(s[at + i]) != word[i]) return false;
  return true;
}

// A declaration found by reading single ASCII bytes cannot stand in UTF-16 text, so such a label
// is taken to mean UTF-8.
const Encoding* forPrescan(const Encoding* e) {
  if (e == &kUTF16BE || e == &kUTF16LE) return &kUTF8;
  if (e == &kXUserDefined) return &kWindows1252;
  return e;
}

// The encoding named by a meta element's content ("text/html; charset=koi8-r").
const Encoding* fromMetaContent(std::string_view s) {
  std::size_t pos = 0;
  for (;;) {
    std::size_t at = std::string_view::npos;
    for (std::size_t i = pos; i + 7 <= s.size(); ++i)
      if (startsWithNoCase(s, i, "charset")) {
        at = i;
        break;
      }
    if (at == std::string_view::npos) return nullptr;
    std::size_t i = at + 7;
    while (i < s.size() && asciiSpace(s[i])) ++i;
    // The word without an equals sign is not a declaration, so the search goes on behind it:
    // "charset x; charset=koi8-r" still yields koi8-r.
    if (i >= s.size() || s[i] != '=') {
      pos = i;
      continue;
    }
    ++i;
    while (i < s.size() && asciiSpace(s[i])) ++i;
    if (i >= s.size()) return nullptr;
    // A quoted value ends at the same kind of quote; without one, the whole content names no
    // encoding.
    if (s[i] == '"' || s[i] == '\'') {
      std::size_t close = s.find(s[i], i + 1);
      if (close == std::string_view::npos) return nullptr;
      return encodingForLabel(s.substr(i + 1, close - i - 1));
    }
    // An unquoted value ends at whitespace or a semicolon.
    std::size_t end = i;
    while (end < s.size() && !asciiSpace(s[end]) && s[end] != ';') ++end;
    return encodingForLabel(s.substr(i, end - i));
  }
}

// The prescan's byte cursor; reading past the end leaves `pos` at the end and yields 0.
struct Cursor {
  std::string_view s;
  std::size_t pos = 0;
  // A real NUL byte also reads as 0 from at(), so loops must ask done() to detect the end.
  bool done() const { return pos >= s.size(); }
  char at() const { return done() ? '\0' : s[pos]; }
};

// getAttribute fills both in lower case, so they can be compared directly.
struct Attribute {
  std::string name, value;
};

// "Get an attribute" of the prescan; false when the tag ends (or the input does) first.
bool getAttribute(Cursor& c, Attribute& a) {
  while (!c.done() && (asciiSpace(c.at()) || c.at() == '/')) ++c.pos;
  // The cursor stays on '>', which lets the caller tell a finished tag from input that ran out.
  if (c.done() || c.at() == '>') return false;
  a = {};
  for (;;) {
    if (c.done()) return false;
    char b = c.at();
    // A leading '=' has no name before it and becomes part of the name instead.
    if (b == '=' && !a.name.empty()) {
      ++c.pos;
      break;
    }
    if (asciiSpace(b)) {
      while (!c.done() && asciiSpace(c.at())) ++c.pos;
      // Whitespace after a name may still lead to '='. If another character follows, the attribute
      // has no value and the cursor is already on the start of the next one.
      if (c.at() != '=') return !c.done();
      ++c.pos;
      break;
    }
    // The character is left in place, so the next call skips the slash or ends at '>'.
    if (b == '/' || b == '>') return true;
    a.name += lowerASCII(b);
    ++c.pos;
  }
  while (!c.done() && asciiSpace(c.at())) ++c.pos;
  if (c.done()) return false;
  char b = c.at();
  // Inside quotes '>' and whitespace are ordinary characters, so only the matching quote ends the
  // value.
  if (b == '"' || b == '\'') {
    for (++c.pos; !c.done(); ++c.pos) {
      if (c.at() == b) {
        ++c.pos;
        return true;
      }
      a.value += lowerASCII(c.at());
    }
    return false;
  }
  // A tag that closes right after '=' gives the attribute an empty value.
  if (b == '>') return true;
  // A slash does not end an unquoted value, so "a=b/c" keeps all of "b/c".
  for (; !c.done(); ++c.pos) {
    if (asciiSpace(c.at()) || c.at() == '>') return true;
    a.value += lowerASCII(c.at());
  }
  return false;
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The declaration of one <meta> tag, the cursor just past "<meta".
const Encoding* metaDeclaration(Cursor& c) {
  std::vector<std::string> seen;
  bool gotPragma = false;
  enum { Unset, Yes, No } needPragma = Unset;
  const Encoding* charset = nullptr;
  Attribute a;
  while (getAttribute(c, a)) {
    // The first of several attributes with the same name counts.
    if (std::find(seen.begin(), seen.end(), a.name) != seen.end()) continue;
    seen.push_back(a.name);
    if (a.name == "http-equiv") {
      if (a.value == "content-type") gotPragma = true;
    } else if (a.name == "content") {
      const Encoding* e = fromMetaContent(a.value);
      // Content does not displace an encoding already found, while a charset attribute below
      // replaces one that content gave. So charset wins in either order.
      if (e && !charset) {
        charset = e;
        needPragma = Yes;
      }
    } else if (a.name == "charset") {
      charset = encodingForLabel(a.value);
      needPragma = No;
    }
  }
  // A tag cut off by the prescan limit does not count. An encoding from content needs
  // http-equiv="content-type" in the same tag; one from charset does not.
  if (c.done() || needPragma == Unset || (needPragma == Yes && !gotPragma) || !charset) return nullptr;
  return forPrescan(charset);
}

// Whether the first bytes, which may stop inside a character when the body goes on, are UTF-8
// holding something beyond ASCII.
bool looksUTF8(std::string_view head, bool cut) {
  // Pure ASCII is no evidence for UTF-8. The caller then falls back to windows-1252, which decodes
  // ASCII to the same text.
  if (std::all_of(head.begin(), head.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; }))
    return false;
  if (cut) {
    // Drop a sequence the cut split: its lead byte is among the last three.
    for (std::size_t back = 1; back <= 3 && back <= head.size(); ++back) {
      // If the head ends in E2 82, the second step back finds the lead E2, which needs 3 bytes and
      // has 2, so both are dropped. With E2 82 AC the third step finds the sequence complete and
      // keeps it.
      auto b = static_cast<unsigned char>(head[head.size() - back]);
      if (b < 0x80) break;
      if (b >= 0xC0) {
        std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
        if (need > back) head.remove_suffix(back);
        break;
      }
    }
  }
  return base::validUTF8(head);
}

std::string decodeWindows1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char b : bytes) {
    if (b < 0x80)
      out += static_cast<char>(b);
    else
      appendUTF8(out, windows1252(b));
  }
  return out;
}

// Bytes from 0x80 up map to the private range U+F780 to U+F7FF, so the original byte can be
// recovered from the text.
std::string decodeUserDefined(std::string_view bytes) {
  std::string out;
  for (unsigned char b : bytes) {
    if (b < 0x80)
      out += static_cast<char>(b);
    else
      appendUTF8(out, 0xF780 + b - 0x80);
  }
  return out;
}

std::string decodeUTF16(std::string_view bytes, bool bigEndian) {
  std::string out;
  out.reserve(bytes.size());
  // Needs two bytes at i; the callers check that first.
  auto unit = [&](std::size_t i) {
    auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
    return bigEndian ? uint32_t(a << 8 | b) : uint32_t(b << 8 | a);
  };
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    uint32_t u = unit(i);
    // Without four bytes left there is no second unit to read, and the lone surrogate is replaced
    // below.
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      uint32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        appendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        // Together with the loop's own step this passes all four bytes of the pair.
        i += 2;
        continue;
      }
    }
    // An unpaired surrogate uses up just its own unit, so the one after it is still decoded on its
    // own.
    appendUTF8(out, u >= 0xD800 && u <= 0xDFFF ? 0xFFFD : u);
  }
  // An odd byte at the end is half a unit.
  if (i < bytes.size()) appendUTF8(out, 0xFFFD);
  return out;
}

struct IconvCloser {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};

std::string decodeIconv(const Encoding& e, std::string_view bytes) {
  std::unique_ptr<void, IconvCloser> cd(iconv_open("UTF-8", std::string(e.iconv).c_str()));
  // iconv_open reports failure as -1, which is not null, so the pointer would pass it to
  // iconv_close unless released first. An encoding this system's iconv lacks is read as
  // windows-1252.
  if (cd.get() == reinterpret_cast<void*>(-1)) {
    cd.release();
    return decodeWindows1252(bytes);
  }
  std::string out;
  std::array<char, 4096> buf;
  // iconv's signature asks for a mutable pointer, but it does not write to the input.
  char* in = const_cast<char*>(bytes.data());
  std::size_t inLeft = bytes.size();
  for (;;) {
    char* o = buf.data();
    std::size_t oLeft = buf.size();
    // Advances `in` and `inLeft` past what it converted, even when it stops with an error, so each
    // round resumes where the last one ended.
    std::size_t r = iconv(static_cast<iconv_t>(cd.get()), inLeft ? &in : nullptr, &inLeft, &o, &oLeft);
    // Saved at once, because the append below may allocate and change errno.
    int err = errno;
    // What was converted before an error is valid output and must be kept.
    out.append(buf.data(), buf.size() - oLeft);
    if (r != static_cast<std::size_t>(-1)) {
      if (inLeft == 0) {
        // Flush a stateful encoding's pending output.
        o = buf.data();
        oLeft = buf.size();
        iconv(static_cast<iconv_t>(cd.get()), nullptr, nullptr, &o, &oLeft);
        out.append(buf.data(), buf.size() - oLeft);
        return out;
      }
      continue;
    }
    // The output buffer was full; it has just been emptied, so carry on.
    if (err == E2BIG) continue;
    appendUTF8(out, 0xFFFD);
    if (err != EILSEQ) return out;  // EINVAL: the input ends inside a character
    // Skips one byte, not a whole sequence, as the next byte may start a valid character. Each
    // skipped byte therefore leaves its own U+FFFD.
    ++in;
    --inLeft;
    if (inLeft == 0) return out;
  }
}

}  // namespace

// Surrogates and values above U+10FFFF have no UTF-8 form, and writing them would make the output
// invalid, so they become U+FFFD.
void appendUTF8(std::string& out, uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC is written E2 82 AC: 0x2, then 0x02, then 0x2C, each under its marker bits.
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// From 0xA0 up the byte equals its code point, as in Latin-1; 0x80 gives U+20AC from the table.
uint32_t windows1252(uint8_t byte) { return byte >= 0x80 && byte < 0xA0 ? kWindows1252High[byte - 0x80] : byte; }

const Encoding* encodingForLabel(std::string_view label) {
  label = trimASCII(label);
  // No label in the table is longer than 20 characters, so longer input is turned away before it
  // is copied.
  if (label.empty() || label.size() > 20) return nullptr;
  std::string lower(label);
  for (char& ch : lower) ch = lowerASCII(ch);
  for (const Labels& l : kLabels)
    for (std::string_view name : l.labels)
      if (name == lower) return l.encoding;
  return nullptr;
}

// Walks the parameters after the first semicolon. Null means no charset was given or its label is
// unknown; an unknown label ends the search, so a later charset parameter is not tried.
const Encoding* encodingFromContentType(std::string_view type) {
  std::size_t i = type.find(';');
  const std::size_t n = type.size();
  // With no semicolon, i is npos and the loop does not run.
  while (i < n) {
    ++i;  // past ';'
    while (i < n && asciiSpace(type[i])) ++i;
    std::size_t nameStart = i;
    while (i < n && type[i] != ';' && type[i] != '=') ++i;
    std::string_view name = type.substr(nameStart, i - nameStart);
    // A parameter without '=' is passed over, leaving i on the semicolon that starts the next one.
    if (i >= n || type[i] == ';') continue;
    ++i;  // past '='
    std::string value;
    if (i < n && type[i] == '"') {
      // A semicolon inside quotes belongs to the value, and a backslash takes the next character
      // literally. Whatever follows the closing quote is skipped up to the next semicolon.
      for (++i; i < n && type[i] != '"'; ++i) {
        if (type[i] == '\\' && i + 1 < n) ++i;
        value += type[i];
      }
      while (i < n && type[i] != ';') ++i;
    } else {
      std::size_t valueStart = i;
      while (i < n && type[i] != ';') ++i;
      value = trimASCII(type.substr(valueStart, i - valueStart));
    }
    // The first charset parameter with a value counts.
    if (name.size() == 7 && startsWithNoCase(name, 0, "charset") && !value.empty()) return encodingForLabel(value);
  }
  return nullptr;
}

const Encoding* prescanEncoding(std::string_view body) {
  // substr clamps to shorter bodies, and a declaration that reaches past the limit is not seen.
  Cursor c{body.substr(0, kPrescan)};
  const std::string_view& s = c.s;
  while (!c.done()) {
    if (s.substr(c.pos).starts_with("<!--")) {
      // The comment ends at the first "-->" whose '>' comes after "<!".
      std::size_t end = s.find("-->", c.pos + 2);
      if (end == std::string_view::npos) return nullptr;
      // Lands on the '>' of "-->"; like the other branches, it leaves the last step to the
      // increment at the loop's end.
      c.pos = end + 2;
    } else if (startsWithNoCase(s, c.pos, "<meta") && c.pos + 5 < s.size() &&
               (asciiSpace(s[c.pos + 5]) || s[c.pos + 5] == '/')) {
      c.pos += 5;
      if (const Encoding* e = metaDeclaration(c)) return e;
      // The input ran out inside the tag. Otherwise the cursor is on its '>' and the scan goes on
      // to later tags.
      if (c.done()) return nullptr;
    } else if (c.at() == '<' && c.pos + 1 < s.size() &&
               (isAlpha(s[c.pos + 1]) || (s[c.pos + 1] == '/' && c.pos + 2 < s.size() && isAlpha(s[c.pos + 2])))) {
      while (!c.done() && !asciiSpace(c.at()) && c.at() != '>') ++c.pos;
      Attribute a;
      // Attributes are parsed just to find the real end of the tag, so a '>' or "<meta" inside a
      // quoted value is not mistaken for markup.
      while (getAttribute(c, a)) {
      }
      if (c.done()) return nullptr;
    } else if (c.at() == '<' && c.pos + 1 < s.size() &&
               (s[c.pos + 1] == '!' || s[c.pos + 1] == '/' || s[c.pos + 1] == '?')) {
      // Doctypes, processing instructions and odd closing tags have no attributes to respect and
      // end at the first '>'.
      std::size_t end = s.find('>', c.pos + 1);
      if (end == std::string_view::npos) return nullptr;
      c.pos = end;
    }
    ++c.pos;
  }
  return nullptr;
}

// A byte order mark beats the Content-Type header, which beats a declaration in the body. A header
// with an unknown charset counts as none, so the body is still searched.
Sniffed sniffEncoding(std::string_view body, std::string_view contentType) {
  if (body.starts_with("\xEF\xBB\xBF")) return {&kUTF8, 3};
  if (body.starts_with("\xFE\xFF")) return {&kUTF16BE, 2};
  if (body.starts_with("\xFF\xFE")) return {&kUTF16LE, 2};
  if (const Encoding* e = encodingFromContentType(contentType)) return {e, 0};
  if (const Encoding* e = prescanEncoding(body)) return {e, 0};
  // Only a body longer than the prescan can have been cut inside a character.
  if (looksUTF8(body.substr(0, kPrescan), body.size() > kPrescan)) return {&kUTF8, 0};
  return {&kWindows1252, 0};
}

std::string decode(const Encoding& e, std::string_view bytes) {
  if (&e == &kUTF8) return base::toValidUTF8(bytes);
  if (&e == &kWindows1252) return decodeWindows1252(bytes);
  if (&e == &kUTF16BE || &e == &kUTF16LE) return decodeUTF16(bytes, &e == &kUTF16BE);
  if (&e == &kXUserDefined) return decodeUserDefined(bytes);
  // Encodings mapped here are not decoded at all: any non-empty body becomes a single U+FFFD.
  if (&e == &kReplacement) return bytes.empty() ? "" : "\uFFFD";
  return decodeIconv(e, bytes);
}

std::string decodeHTML(std::string_view body, std::string_view contentType) {
  Sniffed s = sniffEncoding(body, contentType);
  // The byte order mark is cut off first, so it does not show up as a character in the text.
  return decode(*s.encoding, body.substr(s.bom));
}

}  // namespace nolt::media
