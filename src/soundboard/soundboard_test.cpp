/*
 * Checks parsing on small hand-written lists, the program exit on a broken one, and that the
 * compiled-in catalogue agrees with the web client's sound files on disk.
 */
#include "soundboard/soundboard.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace nolt::soundboard {
namespace {

// Only the id is required: "pad-b" passes without any other member, while a missing id counts as
// empty.
TEST(Catalogue, RefusesBrokenCatalogues) {
  struct Case {
    const char* name;
    const char* json;
    const char* error;  // empty: accepted
  } cases[] = {
      {"two sounds", R"([{"id":"pad-a","name":"А","emoji":"🅰","file":"pad-a.mp3"},{"id":"pad-b"}])", ""},
      {"repeated id", R"([{"id":"pad-a"},{"id":"pad-b"},{"id":"pad-a"}])", "duplicate or empty soundboard ID"},
      {"empty id", R"([{"id":"pad-a"},{"id":""}])", "duplicate or empty soundboard ID"},
      {"missing id", R"([{"name":"Без номера"}])", "duplicate or empty soundboard ID"},
      {"not an array", R"({"id":"pad-a"})", "invalid soundboard catalogue"},
      {"wrong type", R"([{"id":7}])", "invalid soundboard catalogue"},
      {"not JSON", "[", "invalid soundboard catalogue"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Catalogue::Parse(tc.json);
    if (std::string_view(tc.error).empty()) {
      ASSERT_TRUE(c) << c.error().text();
      EXPECT_EQ(c->sounds().size(), 2u);
      ASSERT_TRUE(c->find("pad-a"));
      EXPECT_EQ(c->find("pad-a")->file, "pad-a.mp3");
      EXPECT_FALSE(c->contains("pad-c"));
    } else {
      ASSERT_FALSE(c);
      // Compares the beginning only, because Parse appends the decoder's own text after "invalid
      // soundboard catalogue: ".
      EXPECT_TRUE(c.error().text().starts_with(tc.error)) << c.error().text();
    }
  }
}

// EXPECT_EXIT runs the statement in a child process, so the exit does not end the test run, and
// matches the text against its stderr.
TEST(CatalogueDeathTest, BrokenCatalogueStopsTheProgram) {
  EXPECT_EXIT(Catalogue::ParseOrExit(R"([{"id":"pad-a"},{"id":"pad-a"}])"), ::testing::ExitedWithCode(1),
              "duplicate or empty soundboard ID");
}

TEST(Catalogue, EmbeddedCatalogueAndItsFiles) {
  const Catalogue& c = Embedded();
  // The count is exact, so adding or dropping a sound means changing it here.
  ASSERT_EQ(c.sounds().size(), 45u);
  EXPECT_TRUE(Known("pad-bonk"));
  EXPECT_FALSE(Known("pad-nothing"));
  EXPECT_FALSE(Known(""));

  // The web client's folder holds exactly the catalogue's files, each a small MP3.
  const std::filesystem::path dir = NOLT_SOUNDBOARD_DIR;
  // Comparing whole sets catches both a sound without a file and a file without a sound.
  std::set<std::string> wanted, present;
  for (const auto& s : c.sounds()) {
    SCOPED_TRACE(s.id);
    EXPECT_TRUE(s.id.starts_with("pad-"));
    EXPECT_EQ(s.file, s.id + ".mp3");
    EXPECT_FALSE(s.name.empty());
    EXPECT_FALSE(s.emoji.empty());
    wanted.insert(s.file);
  }
  std::uintmax_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    present.insert(name);
    const auto size = entry.file_size();
    total += size;
    EXPECT_GT(size, 500u);
    EXPECT_LT(size, 32u * 1024);
    std::ifstream in(entry.path(), std::ios::binary);
    // Zeroed so that a file shorter than three bytes cannot match by leftover memory.
    unsigned char head[3] = {};
    in.read(reinterpret_cast<char*>(head), 3);
    const bool id3 = head[0] == 'I' && head[1] == 'D' && head[2] == '3';
    // A frame header opens with eleven set bits. For the bytes FF FB, FB & E0 is E0 and FB & 06 is
    // 02, so the test passes.
    const bool frameSync = head[0] == 0xFF && (head[1] & 0xE0) == 0xE0 && (head[1] & 0x06) == 0x02;  // layer III
    EXPECT_TRUE(id3 || frameSync) << "not an MP3";
  }
  EXPECT_EQ(present, wanted);
  EXPECT_LT(total, 1024u * 1024);
}

}  // namespace
}  // namespace nolt::soundboard
