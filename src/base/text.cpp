/*
 * Walks UTF-8 text through a single strict decoder that steps over a whole valid sequence or
 * exactly one invalid byte, so the scanning loops move forward and end on any input. Prefixing and
 * trimming return views into the caller's bytes, which must outlive them. Lower-casing and repair
 * build new strings with U+FFFD for each bad byte, while trimming and collapsing keep bad bytes as
 * they are. Hex encoding stands apart and works on raw bytes.
 */
#include "base/text.h"

#include <unicode/uchar.h>

#include <cstdint>

namespace nolt::base {
namespace {

// Lies above U+10FFFF, so no decoded code point can equal it.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one code point at s[i]; gives kInvalid and a length of 1 for an invalid sequence.
char32_t decode(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  len = 1;
  if (c < 0x80) return c;
  std::size_t n;
  char32_t cp;
  char32_t min;
  if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1F, min = 0x80;
  else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0F, min = 0x800;
  else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07, min = 0x10000;
  else return kInvalid;
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (i + n > s.size()) return kInvalid;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return kInvalid;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // min catches overlong forms: C0 AF decodes to 0x2F, below the 0x80 that two bytes must reach.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
  // Set only after all checks, so a bad sequence costs one byte: E2 82 41 gives two invalid bytes,
  // then 'A'.
  len = n;
  return cp;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool isSpace(char32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
      return true;
  }
  // A bad byte is not a space. Without the kInvalid test it would reach ICU as -1.
  return cp > 0xFF && cp != kInvalid && u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}

}  // namespace

std::size_t codePoints(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0, len; i < s.size(); i += len, ++n) decode(s, i, len);
  return n;
}

std::string_view firstCodePoints(std::string_view s, std::size_t n) {
  std::size_t i = 0, len;
  for (std::size_t k = 0; k < n && i < s.size(); ++k, i += len) decode(s, i, len);
  return s.substr(0, i);
}

std::string_view trimSpace(std::string_view s) {
  std::size_t start = 0, len;
  while (start < s.size()) {
    char32_t cp = decode(s, start, len);
    if (!isSpace(cp)) break;
    start += len;
  }
  std::size_t end = start;  // one past the last non-space code point
  // Scans forward because decode finds boundaries only in that direction. For " a b " end moves to
  // 2, then 4, giving "a b".
  for (std::size_t i = start; i < s.size(); i += len) {
    char32_t cp = decode(s, i, len);
    if (!isSpace(cp)) end = i + len;
  }
  return s.substr(start, end - start);
}

std::string collapseSpace(std::string_view s) {
  std::string out;
  bool gap = false;
  for (std::size_t i = 0, len; i < s.size(); i += len) {
    char32_t cp = decode(s, i, len);
    if (isSpace(cp)) {
      // Stays false while out is empty, so leading space vanishes; a trailing gap is never
      // written.
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out.append(s.substr(i, len));
  }
  return out;
}

std::string toLower(std::string_view s) {
  std::string out;
  // Only an estimate: U+FFFD takes three bytes where the bad byte took one.
  out.reserve(s.size());
  for (std::size_t i = 0, len; i < s.size(); i += len) {
    char32_t cp = decode(s, i, len);
    if (cp == kInvalid) append(out, 0xFFFD);
    else if (cp < 0x80) out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
    else append(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
  }
  return out;
}

bool validUTF8(std::string_view s) {
  for (std::size_t i = 0, len; i < s.size(); i += len)
    if (decode(s, i, len) == kInvalid) return false;
  return true;
}

std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0, len; i < s.size(); i += len) {
    if (decode(s, i, len) == kInvalid) append(out, 0xFFFD);
    else out.append(s.substr(i, len));
  }
  return out;
}

std::string hexEncode(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that c >> 4 stays within 0 to 15.
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  return out;
}

}  // namespace nolt::base
