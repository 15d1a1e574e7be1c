#pragma once
// Character sets of fetched pages: the encoding labels browsers know, the choice of encoding for
// an HTML body (byte-order mark, header, the standard's prescan, a UTF-8 guess) and decoding to
// UTF-8 with U+FFFD for bytes the encoding cannot map.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nolt::media {

struct Encoding {
  std::string_view name;   // as browsers report it ("UTF-8", "windows-1252", "KOI8-R")
  std::string_view iconv;  // glibc's name; empty where we decode ourselves
};

// The encoding a label names, compared without case and surrounding ASCII white space; nullptr
// for an unknown label.
const Encoding* encodingForLabel(std::string_view label);

// The charset parameter of a MIME type when it names a known encoding, else nullptr.
const Encoding* encodingFromContentType(std::string_view contentType);

// The encoding a <meta> declaration within the first 1,024 bytes names, or nullptr.
const Encoding* prescanEncoding(std::string_view body);

struct Sniffed {
  const Encoding* encoding;
  std::size_t bom;  // bytes of byte-order mark to skip
};

// In order: a byte-order mark, the content type's charset, the prescan, UTF-8 when the first
// 1,024 bytes hold non-ASCII and are valid UTF-8, else windows-1252.
Sniffed sniffEncoding(std::string_view body, std::string_view contentType);

// Bytes to UTF-8; every byte sequence the encoding cannot map becomes U+FFFD.
std::string decode(const Encoding& encoding, std::string_view bytes);

// sniffEncoding, then decode without the byte-order mark.
std::string decodeHTML(std::string_view body, std::string_view contentType);

void appendUTF8(std::string& out, uint32_t cp);

// The code point windows-1252 gives a byte (0x81, 0x8D, 0x8F, 0x90 and 0x9D: the C1 control).
uint32_t windows1252(uint8_t byte);

}  // namespace nolt::media
