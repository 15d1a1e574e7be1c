#include "server/emoji.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/text.h"

namespace nolt::server {
namespace {

TEST(EmojiAllowlist, BadListsAreRefusedWithTheirMessage) {
  struct Case {
    std::string json, error;
  } cases[] = {
      {"", "invalid embedded emoji allowlist"},
      {"[]", "invalid embedded emoji allowlist"},
      {R"({"a":1})", "invalid embedded emoji allowlist"},
      {R"(["👍", 5])", "invalid embedded emoji allowlist"},
      {R"(["👍", ""])", "invalid embedded emoji sequence"},
      {"[\"" + std::string(129, 'a') + "\"]", "invalid embedded emoji sequence"},
      {"[\"\xff\"]", "invalid embedded emoji allowlist"},  // not UTF-8: no JSON text either
  };
  for (const auto& c : cases) {
    auto r = parseEmojiAllowlist(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message, c.error) << c.json;
  }
  auto twice = parseEmojiAllowlist(R"(["👍","👍","🔥"])");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->size(), 2u);
}

const char* const kTones[] = {"\U0001F3FB", "\U0001F3FC", "\U0001F3FD", "\U0001F3FE", "\U0001F3FF"};

TEST(EmojiAllowlist, TheEmbeddedListHoldsFullyQualifiedSequencesOnly) {
  const auto& set = loadEmojiAllowlist();
  EXPECT_GT(set.size(), 3000u);
  std::size_t keycaps = 0, flags = 0, tags = 0, toned = 0, joined = 0;
  for (const auto& e : set) {
    ASSERT_GE(e.size(), 3u) << e;
    ASSERT_LE(e.size(), 35u) << e;
    ASSERT_LE(base::codePoints(e), 10u) << e;
    keycaps += e.find("\u20e3") != std::string::npos;
    flags += e.size() == 8 && e.compare(0, 3, "\xF0\x9F\x87") == 0 && e.compare(4, 3, "\xF0\x9F\x87") == 0;
    tags += e.find("\U000E007F") != std::string::npos;
    for (const char* tone : kTones) {
      EXPECT_NE(e, tone) << "a skin tone alone";
    }
    toned += std::any_of(std::begin(kTones), std::end(kTones),
                         [&](const char* tone) { return e.find(tone) != std::string::npos; });
    joined += e.find("\u200d") != std::string::npos;
    // Never listed both with and without the presentation selector.
    std::string bare = e;
    for (auto at = bare.find("\uFE0F"); at != std::string::npos; at = bare.find("\uFE0F")) bare.erase(at, 3);
    if (bare != e) {
      EXPECT_FALSE(set.contains(bare)) << e;
    }
  }
  EXPECT_EQ(keycaps, 12u);
  EXPECT_GT(flags, 250u);
  EXPECT_EQ(tags, 3u);
  EXPECT_GT(toned, 1500u);
  EXPECT_GT(joined, 1000u);
  EXPECT_FALSE(set.contains("\U0001F9B0")) << "a hair component alone";
}

TEST(ReactionFilter, ExactBytesOnly) {
  EXPECT_TRUE(reactionAllowed("👍"));
  EXPECT_TRUE(reactionAllowed("❤️"));
  EXPECT_TRUE(reactionAllowed("👍🏽"));
  EXPECT_TRUE(reactionAllowed("1️⃣"));
  EXPECT_FALSE(reactionAllowed("❤"));  // without U+FE0F
  EXPECT_FALSE(reactionAllowed("👍 "));
  EXPECT_FALSE(reactionAllowed(""));
  EXPECT_FALSE(reactionAllowed(std::string(200, 'a')));
}

}  // namespace
}  // namespace nolt::server
