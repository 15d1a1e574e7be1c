/*
 * Accepts an id only at exactly 48 characters, so an empty one fails before its digits are
 * scanned.
 */
#include "media/media.h"

#include <algorithm>

namespace nolt::media {

bool ValidID(std::string_view id) {
  return id.size() == 48 &&
         std::ranges::all_of(id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace nolt::media
