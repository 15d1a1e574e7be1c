#pragma once
// The built-in avatar pictures. A preset's value is derived from its id, so a stored value keeps
// naming the same picture across restarts and installations.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nolt::avatarpresets {

struct Preset {
  std::string id;
  std::string name;    // Russian display name
  std::string avatar;  // 48 lowercase hexadecimal digits
};

// All 17 presets in catalogue order.
std::span<const Preset> catalog();
const Preset* byID(std::string_view id);
const Preset* byValue(std::string_view avatar);

// A preset value drawn uniformly from those that differ from `current`.
base::Result<std::string> RandomAvatar(std::string_view current);

// The avatar value of a preset id.
std::string presetValue(std::string_view id);

// The PNG of a preset value (256 × 256, 8-bit RGBA, compiled into the program); nullopt for any
// other value, such as an upload id.
std::optional<std::string_view> Image(std::string_view avatar);

}  // namespace nolt::avatarpresets
