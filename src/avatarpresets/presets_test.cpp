/*
 * Checks the preset catalogue from three sides: the ids, names and derived values, the random
 * choice, and the embedded PNGs. Expected values are computed again from the label and id, so a
 * change to the derivation, which would orphan stored avatars, fails here.
 */
#include "avatarpresets/presets.h"

#include <gtest/gtest.h>

#include <set>

#include "base/crypto.h"
#include "base/image/image.h"
#include "base/text.h"

namespace nolt::avatarpresets {
namespace {

TEST(Presets, CatalogueIdsNamesAndValues) {
  auto all = catalog();
  ASSERT_EQ(all.size(), 17u);
  EXPECT_EQ(all[0].id, "pigeon");
  EXPECT_EQ(all[0].name, "Почтальон");
  EXPECT_EQ(all[7].id, "pigeon-07");
  EXPECT_EQ(all[7].name, "В тёмных очках");
  EXPECT_EQ(all[16].id, "pigeon-16");
  EXPECT_EQ(all[16].name, "Озадаченный");
  std::set<std::string> values;
  for (const auto& p : all) {
    // Independent derivation: first 24 bytes of SHA-256 over label + id.
    std::string expected = base::sha256Hex("tamrel-avatar-preset-v1:" + p.id).substr(0, 48);
    EXPECT_EQ(p.avatar, expected) << p.id;
    // Comparing addresses proves that lookups return the catalogue's own element, not an equal
    // copy.
    EXPECT_EQ(byValue(p.avatar), &p);
    EXPECT_EQ(byID(p.id), &p);
    values.insert(p.avatar);
  }
  EXPECT_EQ(values.size(), 17u);
  // The last id is pigeon-16, as numbering starts at zero.
  EXPECT_EQ(byID("pigeon-17"), nullptr);
}

TEST(Presets, RandomAvatarAvoidsTheCurrentPreset) {
  const std::string current = catalog()[3].avatar;
  std::set<std::string> seen;
  // With 16 candidates, 400 uniform draws miss one with a chance of about 1 in 10 billion, so the
  // count below is steady.
  for (int i = 0; i < 400; ++i) {
    auto v = RandomAvatar(current);
    ASSERT_TRUE(v);
    EXPECT_NE(*v, current);
    ASSERT_NE(byValue(*v), nullptr);
    seen.insert(*v);
  }
  EXPECT_EQ(seen.size(), 16u);
  std::set<std::string> any;
  // An empty current value matches no preset, so nothing is left out and all 17 can appear.
  for (int i = 0; i < 600; ++i) any.insert(RandomAvatar("").value());
  EXPECT_EQ(any.size(), 17u);
}

TEST(Presets, EveryPresetHasItsPicture) {
  std::set<std::string_view> distinct;
  for (const auto& p : catalog()) {
    auto png = Image(p.avatar);
    ASSERT_TRUE(png) << p.id;
    auto header = base::image::decodeHeader(*png);
    ASSERT_TRUE(header) << p.id;
    EXPECT_EQ(header->format, base::image::Format::PNG);
    EXPECT_EQ(uint8_t((*png)[24]), 8) << p.id;  // IHDR: 8-bit
    EXPECT_EQ(uint8_t((*png)[25]), 6) << p.id;  // RGBA
    auto img = base::image::decode(*png, 4096);
    ASSERT_TRUE(img) << p.id << ": " << img.error().text();
    EXPECT_EQ(img->width, 256u);
    EXPECT_EQ(img->height, 256u);
    distinct.insert(*png);
  }
  // Views compare by content, so two presets with the same picture would lower this count.
  EXPECT_EQ(distinct.size(), 17u);
  EXPECT_FALSE(Image(""));
  EXPECT_FALSE(Image(std::string(48, 'a')));  // an upload id
  EXPECT_FALSE(Image(catalog()[0].id));
}

}  // namespace
}  // namespace nolt::avatarpresets
