// Sniffing, header reading and decoding of arbitrary bytes, then the scaling and encoding that an
// upload goes through. Any crash, sanitizer report or inconsistent result is a bug.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/image/image.h"

namespace image = nolt::base::image;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // A smaller bound than uploads use keeps each run fast; the code paths are the same.
  constexpr uint32_t kMaxSide = 1024;
  auto header = image::decodeHeader(bytes);
  auto img = image::decode(bytes, kMaxSide);
  // Unknown formats are always refused as unsupported.
  if (!image::sniff(bytes) &&
      (header || !header.error().is(image::kErrUnsupported) || img || !img.error().is(image::kErrUnsupported)))
    std::abort();
  if (!img) return 0;
  if (!header || header->width != img->width || header->height != img->height) std::abort();
  if (img->pixels.size() != std::size_t(img->width) * img->height * 4) std::abort();
  auto [w, h] = image::fitWithin(img->width, img->height, 64);
  image::Image small = image::resizeNearest(*img, w, h);
  auto png = image::encodePNG(small);
  if (!png) std::abort();
  auto back = image::decode(*png, kMaxSide);
  if (!back || back->pixels != small.pixels) std::abort();
  return 0;
}
