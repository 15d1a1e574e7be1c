#pragma once
// Still pictures in the three formats users upload: sniffing, header-only size reading, decoding
// to 8-bit non-premultiplied RGBA, nearest-neighbour scaling, and PNG and JPEG encoding. Decoders never
// allocate for pixels before the declared size has been checked against the caller's bound, so a
// small file cannot make us allocate gigabytes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace nolt::base::image {

// Error codes.
inline constexpr std::string_view kErrUnsupported = "image.unsupported";  // unknown format or unreadable header
inline constexpr std::string_view kErrSize = "image.size";                // a side of 0 or over the bound
inline constexpr std::string_view kErrCorrupt = "image.corrupt";          // pixel data cannot be decoded
inline constexpr std::string_view kErrEncode = "image.encode";

enum class Format { PNG, JPEG, GIF };

std::string_view formatName(Format f);

// The format by its leading magic bytes; nullopt for anything else (BMP, WebP, ...).
std::optional<Format> sniff(std::string_view data);

struct Header {
  Format format;
  uint32_t width = 0;  // for GIF the logical screen
  uint32_t height = 0;
};

// Reads only as far as the size: kErrUnsupported when the format is unknown or the header cannot
// be read.
Result<Header> decodeHeader(std::string_view data);

struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // rows top to bottom, 4 bytes R G B A per pixel, alpha not premultiplied

  Image() = default;
  Image(uint32_t w, uint32_t h) : width(w), height(h), pixels(std::size_t(w) * h * 4) {}
  uint8_t* at(uint32_t x, uint32_t y) { return pixels.data() + (std::size_t(y) * width + x) * 4; }
  const uint8_t* at(uint32_t x, uint32_t y) const { return pixels.data() + (std::size_t(y) * width + x) * 4; }
};

// Decodes the whole picture (a GIF: its first frame on a transparent canvas of the logical
// screen). Sides must lie in 1..maxSide (kErrSize, checked from the header before any pixel is
// decoded); kErrUnsupported as for decodeHeader; kErrCorrupt for damaged or truncated data.
Result<Image> decode(std::string_view data, uint32_t maxSide);

// The size that fits within maxSide × maxSide keeping the aspect ratio, rounding down, never
// below 1; unchanged when it already fits.
std::pair<uint32_t, uint32_t> fitWithin(uint32_t width, uint32_t height, uint32_t maxSide);

// Nearest-neighbour sampling: target (x, y) takes source (w·x/tw, h·y/th), divisions rounding
// down. Both target sides must be at least 1.
Image resizeNearest(const Image& src, uint32_t width, uint32_t height);

// 8-bit RGBA PNG, zlib's default compression, not interlaced.
Result<std::string> encodePNG(const Image& img);

// Baseline JPEG, 4:2:0, at quality 1..100; alpha is laid over white.
Result<std::string> encodeJPEG(const Image& img, int quality);

}  // namespace nolt::base::image
