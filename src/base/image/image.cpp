/*
 * Recognises a picture by its leading bytes and hands the data to the decoder for that format,
 * either for the size alone or for the pixels. Both paths go through sniff first and report
 * unknown data as unsupported. The error builders and the side check are shared with the
 * per-format decoders. The scaling half is independent of formats: fitWithin picks a target size
 * and resizeNearest fills it.
 */
#include "base/image/image.h"

#include <algorithm>

#include "base/image/internal.h"

namespace nolt::base::image {

namespace detail {

Error unsupported(std::string why) { return Error(std::string(kErrUnsupported), "unsupported image", std::move(why)); }

Error corrupt(std::string why) { return Error(std::string(kErrCorrupt), "cannot decode image", std::move(why)); }

// The bound is inclusive, and a bound of 0 refuses every size.
Result<void> checkSides(uint32_t width, uint32_t height, uint32_t maxSide) {
  if (width == 0 || height == 0 || width > maxSide || height > maxSide)
    return fail(
        Error(std::string(kErrSize), "image size out of bounds", std::to_string(width) + "x" + std::to_string(height)));
  return {};
}

}  // namespace detail

std::string_view formatName(Format f) {
  switch (f) {
    case Format::PNG:
      return "png";
    case Format::JPEG:
      return "jpeg";
    case Format::GIF:
      return "gif";
  }
  return "";
}

std::optional<Format> sniff(std::string_view data) {
  // All eight signature bytes must be present; starts_with is simply false for shorter or empty
  // data.
  if (data.starts_with("\x89PNG\r\n\x1a\n")) return Format::PNG;
  if (data.starts_with("\xff\xd8")) return Format::JPEG;
  if (data.starts_with("GIF87a") || data.starts_with("GIF89a")) return Format::GIF;
  return std::nullopt;
}

Result<Header> decodeHeader(std::string_view data) {
  auto f = sniff(data);
  if (!f) return fail(detail::unsupported("unknown format"));
  switch (*f) {
    case Format::PNG:
      return detail::pngHeader(data);
    case Format::JPEG:
      return detail::jpegHeader(data);
    case Format::GIF:
      return detail::gifHeader(data);
  }
  return fail(detail::unsupported("unknown format"));
}

Result<Image> decode(std::string_view data, uint32_t maxSide) {
  auto f = sniff(data);
  if (!f) return fail(detail::unsupported("unknown format"));
  switch (*f) {
    case Format::PNG:
      return detail::pngDecode(data, maxSide);
    case Format::JPEG:
      return detail::jpegDecode(data, maxSide);
    case Format::GIF:
      return detail::gifDecode(data, maxSide);
  }
  return fail(detail::unsupported("unknown format"));
}

std::pair<uint32_t, uint32_t> fitWithin(uint32_t width, uint32_t height, uint32_t maxSide) {
  if (width <= maxSide && height <= maxSide) return {width, height};
  uint64_t w, h;
  // The longer side becomes maxSide, and being above it cannot be 0 as a divisor. 4096 × 1 at 512
  // gives a height of 1 · 512 / 4096 = 0, which the return raises to 1.
  if (width < height) {
    h = maxSide;
    w = uint64_t(width) * maxSide / height;
  } else {
    w = maxSide;
    h = uint64_t(height) * maxSide / width;
  }
  return {uint32_t(std::max<uint64_t>(w, 1)), uint32_t(std::max<uint64_t>(h, 1))};
}

Image resizeNearest(const Image& src, uint32_t width, uint32_t height) {
  Image out(width, height);
  for (uint32_t y = 0; y < height; ++y) {
    // The product is taken in 64 bits so that it cannot wrap. Since y < height, the quotient stays
    // below src.height.
    uint32_t sy = uint32_t(uint64_t(src.height) * y / height);
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t sx = uint32_t(uint64_t(src.width) * x / width);
      std::copy_n(src.at(sx, sy), 4, out.at(x, y));
    }
  }
  return out;
}

}  // namespace nolt::base::image
