#pragma once
// What an upload is stored as: the type found in its first bytes and the name shown for it.
#include <cstdint>
#include <string>
#include <string_view>

namespace nolt::media {

// Upload limits.
inline constexpr int64_t kMaxUploadBytes = 26'214'400;        // 25 MiB of content
inline constexpr uint64_t kMaxUploadBody = 27'262'976;        // the request: 26 MiB
inline constexpr std::size_t kUploadMemoryBytes = 1'048'576;  // of the form, before temporary files
inline constexpr std::size_t kSniffBytes = 512;
inline constexpr std::size_t kMaxNameBytes = 240;
inline constexpr int kUploadsPerMinute = 40;

// The type the first bytes of a file show (at most kSniffBytes are looked at):
// "application/octet-stream" when nothing matches, "text/plain; charset=utf-8" for text.
std::string SniffType(std::string_view prefix);

// The type to store: the sniffed one, except that the client's declared type (its Content-Type)
// tells audio from video for WebM, Ogg and MP4; anything HTML or XML is stored as
// "application/octet-stream", so it is never shown as a page.
std::string StoredType(std::string_view sniffed, std::string_view declared);

// The name to show: the last element of the sent file name (backslashes read as slashes,
// trailing slashes ignored); "attachment" when that is longer than kMaxNameBytes.
std::string UploadName(std::string_view filename);

}  // namespace nolt::media
