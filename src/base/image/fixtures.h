#pragma once
// Encoders for tests: pictures in the colour types, bit depths and codings that uploads may use,
// made on the fly so that no binary fixture is committed. Failures abort.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/image/image.h"

namespace nolt::base::image::fixtures {

// A picture where neighbouring pixels differ, so that scaling mistakes show.
Image pattern(uint32_t width, uint32_t height);
Image solid(uint32_t width, uint32_t height, std::array<uint8_t, 4> rgba);

enum class PngColor { Gray, GrayAlpha, RGB, RGBA, Palette };

struct PngOptions {
  PngColor color = PngColor::RGBA;
  int depth = 8;  // 1, 2, 4 (gray, palette), 8 or 16 (not palette)
  bool interlace = false;
  // Gray/RGB: the 8-bit colour that a tRNS chunk declares transparent (gray takes R).
  std::optional<std::array<uint8_t, 3>> transparentKey;
};

// Gray takes R (its top `depth` bits below 8); 16 bits repeat each byte; a palette is built from
// the distinct colours (at most 2^depth), with a tRNS chunk when any is not opaque.
std::string png(const Image& img, PngOptions options = {});

enum class JpegColor { RGB, Gray, AdobeCMYK };

struct JpegOptions {
  JpegColor color = JpegColor::RGB;
  bool progressive = false;
  int quality = 95;
};

// Gray takes R; Adobe CMYK stores the inverted inks (R, G, B, 255) the way such files do.
std::string jpeg(const Image& img, JpegOptions options = {});

using Palette = std::vector<std::array<uint8_t, 3>>;

struct GifFrame {
  uint16_t left = 0, top = 0, width = 0, height = 0;
  std::vector<uint8_t> indices;  // width × height, rows top to bottom
  int transparent = -1;          // index, or -1 for none
  bool interlace = false;
  Palette local;  // empty: the global table
};

std::string gif(uint16_t screenWidth, uint16_t screenHeight, const Palette& global,
                const std::vector<GifFrame>& frames);

// The same file claiming another size in its header (PNG: IHDR with a fixed CRC; JPEG: the first
// SOF; GIF: the logical screen), for bombs that cannot be encoded for real.
std::string withDeclaredSize(std::string file, uint32_t width, uint32_t height);

}  // namespace nolt::base::image::fixtures
