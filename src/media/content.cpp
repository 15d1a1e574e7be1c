/*
 * Decides the stored type and the shown name of an upload. SniffType tries HTML tags, a table of
 * signatures, the MP4 box and a second table, then tells text from binary by its control bytes;
 * the first hit ends the search, so the order of steps and rows settles overlaps. StoredType takes
 * that result and lets the declared type adjust it within narrow bounds. UploadName works on the
 * file name alone, and nothing is kept between calls.
 */
#include "media/content.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace nolt::media {
namespace {

// The vertical tab (0x0B) is left out: it is not skipped as leading space, and binaryByte counts
// it as binary.
bool isWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }

// The HTML tags a page may start with; letters match in either case and the tag must end with a
// space or ">".
constexpr std::array<std::string_view, 17> kHTMLTags = {
    "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
    "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};

// The tag must be given in upper case. Where it has a letter, clearing bit 0x20 folds the data,
// 'h' (0x68) to 'H' (0x48); other characters, such as the 1 of "<H1", are compared as they are.
bool htmlTag(std::string_view data, std::string_view tag) {
  // The extra byte is the one after the tag, read at the end; a file that is just "<html" does not
  // match.
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    auto d = static_cast<unsigned char>(data[i]);
    auto t = static_cast<unsigned char>(tag[i]);
    if (t >= 'A' && t <= 'Z') d &= 0xDF;
    if (d != t) return false;
  }
  // The closing byte keeps "<B" from matching "<body>", so the order of kHTMLTags does not affect
  // the result.
  return data[tag.size()] == ' ' || data[tag.size()] == '>';
}

// A byte pattern under a mask (an empty mask: exact); `skipWS` lets leading white space pass.
struct Signature {
  // A mask must be as long as its pattern, since matches indexes both with the same i. Only the
  // data is masked, so the pattern needs a zero wherever the mask has one. The sv suffix in the
  // tables keeps zero bytes that a plain char pointer would stop at.
  std::string_view pattern, mask;
  std::string_view type;
  bool skipWS = false;
};

using namespace std::string_view_literals;

// In the order they are tried; the first match wins.
constexpr Signature kSignatures[] = {
    {"<?xml"sv, ""sv, "text/xml; charset=utf-8"sv, true},
    {"%PDF-"sv, ""sv, "application/pdf"sv},
    {"%!PS-Adobe-"sv, ""sv, "application/postscript"sv},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"sv},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"sv},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"sv},
    {"\x00\x00\x01\x00"sv, ""sv, "image/x-icon"sv},
    {"\x00\x00\x02\x00"sv, ""sv, "image/x-icon"sv},
    {"BM"sv, ""sv, "image/bmp"sv},
    {"GIF87a"sv, ""sv, "image/gif"sv},
    {"GIF89a"sv, ""sv, "image/gif"sv},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"sv},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, ""sv, "image/png"sv},
    {"\xFF\xD8\xFF"sv, ""sv, "image/jpeg"sv},
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"sv},
    {"ID3"sv, ""sv, "audio/mpeg"sv},
    {"OggS\x00"sv, ""sv, "application/ogg"sv},
    {"MThd\x00\x00\x00\x06"sv, ""sv, "audio/midi"sv},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"sv},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"sv},
};

// After the MP4 check.
constexpr Signature kLaterSignatures[] = {
    {"\x1A\x45\xDF\xA3"sv, ""sv, "video/webm"sv},
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     "application/vnd.ms-fontobject"sv},
    {"\x00\x01\x00\x00"sv, ""sv, "font/ttf"sv},
    {"OTTO"sv, ""sv, "font/otf"sv},
    {"ttcf"sv, ""sv, "font/collection"sv},
    {"wOFF"sv, ""sv, "font/woff"sv},
    {"wOF2"sv, ""sv, "font/woff2"sv},
    {"\x1F\x8B\x08"sv, ""sv, "application/x-gzip"sv},
    {"PK\x03\x04"sv, ""sv, "application/zip"sv},
    {"Rar!\x1A\x07\x00"sv, ""sv, "application/x-rar-compressed"sv},
    {"Rar!\x1A\x07\x01\x00"sv, ""sv, "application/x-rar-compressed"sv},
    {"\x00\x61\x73\x6D"sv, ""sv, "application/wasm"sv},
};

bool matches(const Signature& s, std::string_view data, std::size_t firstNonWS) {
  // Shortens the local view only. firstNonWS must not exceed data.size().
  if (s.skipWS) data.remove_prefix(firstNonWS);
  // Masked bytes count towards the length too: a file of just FF FE does not match the four-byte
  // UTF-16 row.
  if (data.size() < s.pattern.size()) return false;
  for (std::size_t i = 0; i < s.pattern.size(); ++i) {
    auto d = static_cast<unsigned char>(data[i]);
    if (!s.mask.empty()) d &= static_cast<unsigned char>(s.mask[i]);
    if (d != static_cast<unsigned char>(s.pattern[i])) return false;
  }
  return true;
}

// Needs at least four bytes. The casts matter where char is signed: a byte from 0x80 up would
// otherwise widen to a negative number and set the bits above it.
uint32_t bigEndian32(std::string_view d) {
  return uint32_t(static_cast<unsigned char>(d[0])) << 24 | uint32_t(static_cast<unsigned char>(d[1])) << 16 |
         uint32_t(static_cast<unsigned char>(d[2])) << 8 | uint32_t(static_cast<unsigned char>(d[3]));
}

// An "ftyp" box whose major or a compatible brand starts with "mp4".
bool mp4(std::string_view data) {
  if (data.size() < 12) return false;
  const uint64_t boxSize = bigEndian32(data);
  // The whole box must lie within the sniffed bytes, which keeps each position in the loop inside
  // data. A size of 0 passes, but then the loop has nothing to read and the answer is false.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes each. With a size of 24 the loop reads offsets 8, 16 and 20, so "isom",
  // "isom", "mp41" matches at 20.
  for (uint64_t at = 8; at < boxSize; at += 4) {
    if (at == 12) continue;  // the minor version
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// Control bytes other than tab, line feed, form feed, carriage return and escape (0x1B). Bytes
// from 0x80 up are not binary, so UTF-8 and other eight-bit text passes.
bool binaryByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

std::string lowered(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, hence the cast.
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string SniffType(std::string_view data) {
  data = data.substr(0, kSniffBytes);
  // Equals data.size() when there is only white space; substr and remove_prefix then yield an
  // empty view.
  std::size_t firstNonWS = 0;
  while (firstNonWS < data.size() && isWS(static_cast<unsigned char>(data[firstNonWS]))) ++firstNonWS;
  for (auto tag : kHTMLTags)
    if (htmlTag(data.substr(firstNonWS), tag)) return "text/html; charset=utf-8";
  for (const auto& s : kSignatures)
    if (matches(s, data, firstNonWS)) return std::string(s.type);
  // Comes before the second table because its font row masks the first 34 bytes and would also
  // claim an MP4 file with "LP" at offset 34.
  if (mp4(data)) return "video/mp4";
  for (const auto& s : kLaterSignatures)
    if (matches(s, data, firstNonWS)) return std::string(s.type);
  // none_of is true for an empty range, so an empty file is text.
  if (std::none_of(data.begin(), data.end(), [](char c) { return binaryByte(static_cast<unsigned char>(c)); }))
    return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

std::string StoredType(std::string_view sniffed, std::string_view declared) {
  // Cut at the parameters and lowered, but not trimmed: " audio/webm" is not audio/webm.
  const std::string base = lowered(declared.substr(0, declared.find(';')));
  std::string type(sniffed);
  // The declared type counts only when the sniffed container agrees: a PNG declared as audio/webm
  // stays image/png.
  if (sniffed == "video/webm" && base == "audio/webm")
    type = "audio/webm";
  else if (sniffed == "application/ogg" && base == "audio/ogg")
    type = "audio/ogg";
  else if (sniffed == "video/mp4" && base == "audio/mp4")
    type = "audio/mp4";
  // A substring search, since the sniffed types carry "; charset=utf-8" behind the name. It runs
  // on the final type, after the audio choice.
  if (type.find("html") != std::string::npos || type.find("xml") != std::string::npos)
    return "application/octet-stream";
  return type;
}

std::string UploadName(std::string_view filename) {
  std::string name(filename);
  // Done first, so that the steps below have one separator to deal with.
  std::replace(name.begin(), name.end(), '\\', '/');
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  // Trailing slashes are gone by now; otherwise "dir/sub/" would leave an empty name instead of
  // "sub". A name made only of slashes has shrunk to "/" and is kept.
  if (auto slash = name.rfind('/'); slash != std::string::npos && name != "/") name.erase(0, slash + 1);
  // Counts bytes, not characters, and only those of the last element, so a long directory part
  // does no harm.
  if (name.size() > kMaxNameBytes) return "attachment";
  return name;
}

}  // namespace nolt::media
