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
  // The iterator yields what lies below the folder, not the folder itself.
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    // A running server may remove a file between the listing and this call, so a failed lstat is
    // skipped. For a link, lstat reads the mode of the link and not of its target.
    if (lstat(e.path().c_str(), &st) != 0) continue;
    // The mask keeps the group and other bits: 0644 leaves 044 and is listed with 644, while 0600
    // leaves 0 and is not.
    if (st.st_mode & 077) out.push_back(fmt::format("{} {:o}", e.path().string(), st.st_mode & 0777));
  }
  return out;
}

TEST(FirstRun, EveryFileOfAFreshDataFolderIsTheOwnersAlone) {
  testing::TempDir dir;
  const fs::path data = dir.path() / "data";
  fs::create_directories(data);
  // The folder's own mode is set here, so the checks below speak only for what the server creates
  // inside it.
  fs::permissions(data, fs::perms::owner_all);
  {
    testing::ServerProcess server(data, R"([{"username":"first","name":"Вы","password":"password-one"}])");
    ASSERT_TRUE(server.up());
    // A sign-in writes a session: the database and its journal exist now.
    base::http::TestClient client(server.address());
    auto res = client.request("POST", "/api/login", {}, R"({"username":"first","password":"password-one"})");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    // Without the journal on disk the next check would pass without having looked at it.
    EXPECT_TRUE(fs::exists(data / "nolt.db-wal"));
    // Comparing with an empty list, instead of asking for emptiness, makes a failure print the
    // offending paths and modes.
    EXPECT_EQ(openToOthers(data), std::vector<std::string>{}) << "while serving";
    server.kill(SIGTERM);
    ASSERT_TRUE(server.wait(10s));
  }
  EXPECT_EQ(openToOthers(data), std::vector<std::string>{}) << "after stopping";
}

// A configuration that cannot be used stops the start with a message that says where, and the file
// stays as it was; an empty account list is a valid configuration.
TEST(FirstRun, ConfigurationFilesAndWhatEachGives) {
  struct Case {
    std::string name, text, message;
  } cases[] = {
      {"a missing comma", "{\n  \"listen\": \"127.0.0.1:1\"\n  \"accounts\": []\n}\n",
       "config: json: syntax error at line 3, column 3"},
      {"a string for the account list", R"({"accounts":"first"})",
       R"(config: json: wrong type for "accounts": want a list)"},
      {"a number for a password", R"({"accounts":[{"username":"first","name":"Вы","password":12345678}]})",
       R"(config: json: wrong type for "accounts[0].password": want a string)"},
      {"a short password", R"({"accounts":[{"username":"first","name":"Вы","password":"short"}]})",
       "config: укажите логин, имя и пароль не короче 8 символов"},
      {"null", "null", "config: json: wrong type: want an object"},
      {"two mail senders",
       R"({"accounts":[],"smtp":{"host":"mail.example.com","port":465,"from":"a@example.com","mode":"tls"},)"
       R"("resend":{"apiKey":"re_0123456789","from":"a@example.com"}})",
       "почта: настройте один способ отправки — Resend или SMTP"},
      {"an empty smtp section", R"({"accounts":[],"smtp":{}})", "SMTP: укажите host, port и mode tls/starttls"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::ServerProcess server(dir.path() / "data", testing::ServerProcess::ConfigText{c.text});
    // The process is expected to end by itself, so there is no up() and no signal before the wait.
    auto status = server.wait(10s);
    ASSERT_TRUE(status);
    // The exit code has a meaning only after a normal exit; death by a signal must fail here.
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_NE(server.log().find(c.message), std::string::npos) << server.log();
    EXPECT_EQ(testing::readFile(dir.path() / "data" / "config.json"), c.text);
  }

  testing::TempDir dir;
  testing::ServerProcess server(dir.path() / "data");  // no accounts
  ASSERT_TRUE(server.up()) << server.log();
  // Read while the server runs and compared again after the stop, so a rewrite during shutdown
  // would show.
  const std::string written = testing::readFile(dir.path() / "data" / "config.json");
  server.kill(SIGTERM);
  auto status = server.wait(10s);
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_EQ(testing::readFile(dir.path() / "data" / "config.json"), written);
}

#ifndef NOLT_WEB_PLACEHOLDER
TEST(FirstRun, TheWebTreesPresetPicturesAreTheServersPixelForPixel) {
  testing::TempDir dir;
  testing::ServerProcess server(dir.path() / "data");
  ASSERT_TRUE(server.up());
  base::http::TestClient client(server.address());
  for (int n = 1; n <= 16; ++n) {
    // Two digits with a leading zero: pigeon-01 up to pigeon-16.
    const std::string id = fmt::format("pigeon-{:02}", n);
    SCOPED_TRACE(id);
    auto res = client.get("/brand/" + id + ".png");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    // Both pictures are decoded first, so files that differ only in how the PNG was compressed
    // still count as equal.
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
