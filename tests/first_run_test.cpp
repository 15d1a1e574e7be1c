// What a fresh data folder and the served web tree look like to a new user of the real program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fmt/format.h>

#include "avatarpresets/presets.h"
#include "base/http/testclient.h"
#include "base/image/image.h"
#include "server_process.h"

namespace nolt {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every file and folder below `dir` that anyone but the owner may read, write or enter.
std::vector<std::string> openToOthers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (lstat(e.path().c_str(), &st) != 0) continue;
    if (st.st_mode & 077) out.push_back(fmt::format("{} {:o}", e.path().string(), st.st_mode & 0777));
  }
  return out;
}

TEST(FirstRun, EveryFileOfAFreshDataFolderIsTheOwnersAlone) {
  testing::TempDir dir;
  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all);
  {
    testing::ServerProcess server(data, R"([{"username":"first","name":"Вы","password":"password-one"}])");
    ASSERT_TRUE(server.up());
    // A sign-in writes a session: the database and its journal exist now.
    base::http::TestClient client(server.address());
    auto res = client.request("POST", "/api/login", {}, R"({"username":"first","password":"password-one"})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    EXPECT_TRUE(fs::exists(data / "nolt.db-wal"));
    EXPECT_EQ(openToOthers(data), std::vector<std::string>{}) << "while serving";
    server.kill(SIGTERM);
    ASSERT_TRUE(server.wait(10s));
  }
  EXPECT_EQ(openToOthers(data), std::vector<std::string>{}) << "after stopping";
}

#ifndef NOLT_WEB_PLACEHOLDER
TEST(FirstRun, TheWebTreesPresetPicturesAreTheServersPixelForPixel) {
  testing::TempDir dir;
  testing::ServerProcess server(dir.path() / "data");
  ASSERT_TRUE(server.up());
  base::http::TestClient client(server.address());
  for (int n = 1; n <= 16; ++n) {
    const std::string id = fmt::format("pigeon-{:02}", n);
    SCOPED_TRACE(id);
    auto res = client.get("/brand/" + id + ".png");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    auto served = base::image::decode(res->body, 4096);
    auto preset = avatarpresets::Image(avatarpresets::presetValue(id));
    ASSERT_TRUE(served && preset);
    auto own = base::image::decode(*preset, 4096);
    ASSERT_TRUE(own);
    EXPECT_EQ(served->width, own->width);
    EXPECT_EQ(served->height, own->height);
    EXPECT_TRUE(served->pixels == own->pixels);
  }
}
#endif

}  // namespace
}  // namespace nolt
