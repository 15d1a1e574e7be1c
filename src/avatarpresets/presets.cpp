/*
 * Builds the fixed list of avatar presets once, on first use, and answers lookups from it by id or
 * by value. The pictures sit in a second list that runs parallel to the first, so a preset's
 * position finds its PNG among the embedded files. Both lists live until exit, which keeps the
 * returned pointers and views usable.
 */
#include "avatarpresets/presets.h"

#include <algorithm>
#include <array>
#include <vector>

#include "avatarpresets/images.h"
#include "base/crypto.h"
#include "base/random.h"
#include "base/text.h"

namespace nolt::avatarpresets {
namespace {

// The position here sets the id, so reordering would put these names on other presets' values and
// pictures.
constexpr std::array<std::string_view, 17> kNames = {
    "Почтальон",  "Радостный",   "В очках",        "Весельчак", "Сонный",  "В шапочке",
    "Удивлённый", "В тёмных очках", "В платочке",  "Лётчик",    "С цветком", "В наушниках",
    "Герой",      "С бабочкой",  "В шарфе",        "Моряк",     "Озадаченный",
};

std::vector<Preset> build() {
  std::vector<Preset> out;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    // Index 0 has no number; 7 gives "pigeon-07" and 12 gives "pigeon-12".
    std::string id = i == 0 ? "pigeon" : (i < 10 ? "pigeon-0" : "pigeon-") + std::to_string(i);
    out.push_back({id, std::string(kNames[i]), presetValue(id)});
  }
  return out;
}

const std::vector<Preset>& presets() {
  static const std::vector<Preset> all = build();
  return all;
}

// The picture of each preset, in catalogue order; a missing file is a build mistake.
const std::vector<std::string_view>& pictures() {
  static const std::vector<std::string_view> all = [] {
    std::vector<std::string_view> out;
    auto files = embedded::avatarImages();
    for (const auto& p : presets()) {
      std::string name = p.id + ".png";
      auto it = std::find_if(files.begin(), files.end(), [&](const embedded::File& f) { return f.path == name; });
      // The empty view holds the place, keeping later pictures at their preset's index.
      out.push_back(it == files.end() ? std::string_view()
                                      : std::string_view(reinterpret_cast<const char*>(it->data), it->size));
    }
    return out;
  }();
  return all;
}

}  // namespace

std::string presetValue(std::string_view id) {
  std::string label = "tamrel-avatar-preset-v1:";
  label += id;
  // 24 digest bytes make 48 hex digits.
  return base::hexEncode(base::sha256(label).substr(0, 24));
}

std::span<const Preset> catalog() { return presets(); }

const Preset* byID(std::string_view id) {
  for (const auto& p : presets())
    if (p.id == id) return &p;
  return nullptr;
}

const Preset* byValue(std::string_view avatar) {
  for (const auto& p : presets())
    if (p.avatar == avatar) return &p;
  return nullptr;
}

std::optional<std::string_view> Image(std::string_view avatar) {
  const Preset* p = byValue(avatar);
  if (!p) return std::nullopt;
  // byValue points into the vector behind presets(), so the subtraction yields its index.
  std::string_view png = pictures()[std::size_t(p - presets().data())];
  if (png.empty()) return std::nullopt;
  return png;
}

base::Result<std::string> RandomAvatar(std::string_view current) {
  std::vector<const Preset*> choices;
  for (const auto& p : presets())
    if (p.avatar != current) choices.push_back(&p);
  // Values are distinct, so 16 or 17 choices remain, never zero.
  NOLT_ASSIGN_OR_RETURN(auto pick, base::randomBelow(choices.size()));
  return choices[pick]->avatar;
}

}  // namespace nolt::avatarpresets
