/*
 * Feeds tables of inputs to the sniffing, the choice of stored type and the naming of uploads,
 * comparing each result exactly. The three are tested apart: the rows for StoredType spell out a
 * sniffed type instead of calling SniffType.
 */
#include "media/content.h"

#include <gtest/gtest.h>

namespace nolt::media {
namespace {

using namespace std::string_literals;

TEST(Content, SniffTable) {
  // Some literals are split because a hex escape takes in every hex digit that follows: in
  // "\x10AIFF" the A would become part of the number.
  struct Case {
    // A string, not a char pointer, because many rows hold zero bytes; with the s suffix they keep
    // their full length.
    std::string bytes;
    const char* type;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"plain words\r\n", "text/plain; charset=utf-8"},
      {" \n<!doctype html><p>x", "text/html; charset=utf-8"},
      {"<html>", "text/html; charset=utf-8"},
      {"<a href=x>", "text/html; charset=utf-8"},
      {"<htmlx>", "text/plain; charset=utf-8"},
      {"<!-- note -->", "text/html; charset=utf-8"},
      {"\t<?xml version", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFE"
       "h\x00"s,
       "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {"\x00\x00\x01\x00\x01"s, "image/x-icon"},
      {"BM\x00\x00"s, "image/bmp"},
      {"GIF89a", "image/gif"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"\x89PNG\r\n\x1A\n", "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"FORM\x00\x00\x00\x10"
       "AIFF"s,
       "audio/aiff"},
      {"ID3\x04"s, "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"MThd\x00\x00\x00\x06\x00"s, "audio/midi"},
      {"RIFF\x10\x00\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"\x00\x00\x00\x18"
       "ftypisom\x00\x00\x02\x00"
       "isommp41"s,
       "video/mp4"},
      {"\x00\x00\x00\x14"
       "ftypqt  \x00\x00\x00\x00"
       "qt  "s,
       "application/octet-stream"},
      {"\x1A\x45\xDF\xA3\x01"s, "video/webm"},
      {std::string(34, '\0') + "LP", "application/vnd.ms-fontobject"},
      {"\x00\x01\x00\x00\x00"s, "font/ttf"},
      {"OTTO", "font/otf"},
      {"wOF2", "font/woff2"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"\x00"
       "asm\x01"s,
       "application/wasm"},
      {"text then \x01 binary"s, "application/octet-stream"},
      // Only the first 512 bytes count.
      {std::string(512, 'a') + "\x01", "text/plain; charset=utf-8"},
  };
  // PrintToString escapes unprintable bytes, so a failure names its row legibly.
  for (const auto& c : cases) EXPECT_EQ(SniffType(c.bytes), c.type) << testing::PrintToString(c.bytes);
}

// Both conditions are covered: the right declaration on the wrong content changes nothing, and
// neither does a declared type with a leading space. The HTML and XML rows show that no
// declaration is needed for, or prevents, the switch to application/octet-stream.
TEST(Content, DeclaredTypeOnlyTellsAudioFromVideo) {
  struct Case {
    const char* sniffed;
    const char* declared;
    const char* stored;
  } cases[] = {
      {"video/webm", "audio/webm;codecs=opus", "audio/webm"},
      {"video/webm", "Audio/WebM", "audio/webm"},
      {"video/webm", " audio/webm", "video/webm"},
      {"video/webm", "video/webm", "video/webm"},
      {"application/ogg", "audio/ogg", "audio/ogg"},
      {"application/ogg", "", "application/ogg"},
      {"video/mp4", "audio/mp4", "audio/mp4"},
      {"application/octet-stream", "audio/webm", "application/octet-stream"},
      {"image/png", "text/html", "image/png"},
      {"text/html; charset=utf-8", "image/png", "application/octet-stream"},
      {"text/xml; charset=utf-8", "", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(StoredType(c.sniffed, c.declared), c.stored) << c.sniffed << " " << c.declared;
}

TEST(Content, NameTable) {
  struct Case {
    // The rows of 240 and 241 letters stand on either side of kMaxNameBytes. The one with "dir/"
    // in front is sent as 244 bytes and still passes, as the limit applies after the directory is
    // cut. ".." holds no slash and comes back unchanged.
    std::string sent, stored;
  } cases[] = {
      {"photo.png", "photo.png"},
      {"C:\\Users\\me\\photo.png", "photo.png"},
      {"dir/sub/", "sub"},
      {"/abs/отчёт 1.pdf", "отчёт 1.pdf"},
      {"..", ".."},
      {std::string(240, 'n'), std::string(240, 'n')},
      {std::string(241, 'n'), "attachment"},
      {"dir/" + std::string(240, 'n'), std::string(240, 'n')},
  };
  for (const auto& c : cases) EXPECT_EQ(UploadName(c.sent), c.stored) << c.sent;
}

}  // namespace
}  // namespace nolt::media
