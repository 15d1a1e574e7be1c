/*
 * Declares the error builders and the side check shared by the decoders, along with a header
 * reader and a full decoder per format, between which decodeHeader and decode choose after
 * sniffing.
 */
#pragma once
// Per-format decoders behind image.h.
#include <string>
#include <string_view>

#include "base/image/image.h"

namespace nolt::base::image::detail {

Error unsupported(std::string why);
// The GIF and JPEG decoders use this for failures after the header.
Error corrupt(std::string why);
// kErrSize unless both sides lie in 1..maxSide.
Result<void> checkSides(uint32_t width, uint32_t height, uint32_t maxSide);

Result<Header> pngHeader(std::string_view data);
Result<Image> pngDecode(std::string_view data, uint32_t maxSide);
Result<Header> jpegHeader(std::string_view data);
Result<Image> jpegDecode(std::string_view data, uint32_t maxSide);
Result<Header> gifHeader(std::string_view data);
Result<Image> gifDecode(std::string_view data, uint32_t maxSide);

}  // namespace nolt::base::image::detail
