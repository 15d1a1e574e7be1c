#include "server/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testing/testing.h"

namespace nolt::server {
namespace {

using testing::readFile;
using testing::writeFile;

mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Config, FirstStartWritesDefaultsAndSecondStartReadsThemBack) {
  testing::TempDir tmp;
  auto dir = tmp / "a" / "data";
  auto first = LoadConfig(dir.string());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir / "config.json"), 0600u);

  const std::string text = readFile(dir / "config.json");
  const auto& a = first->accounts;
  ASSERT_EQ(a.size(), 2u);
  EXPECT_NE(a[0].password, a[1].password);
  for (const auto& acc : a) {
    EXPECT_EQ(acc.password.size(), 20u) << acc.password;
    EXPECT_EQ(acc.password.find_first_not_of("0123456789abcdef"), std::string::npos) << acc.password;
  }
  const std::string expected = R"({
  "listen": "127.0.0.1:7321",
  "accounts": [
    {
      "username": "first",
      "name": "Вы",
      "password": ")" + a[0].password + R"("
    },
    {
      "username": "second",
      "name": "Друг",
      "password": ")" + a[1].password + R"("
    }
  ],
  "origins": [
    "nolt://nolt",
    "http://nolt.localhost",
    "nolt://nolt.localhost",
    "http://localhost:34115",
    "http://localhost:5173"
  ],
  "turnUrls": null,
  "turnSecret": "",
  "stunUrls": null
})";
  EXPECT_EQ(text, expected);

  auto second = LoadConfig(dir.string());
  ASSERT_TRUE(second);
  EXPECT_EQ(readFile(dir / "config.json"), text);
  EXPECT_EQ(second->accounts[1].password, a[1].password);
  EXPECT_EQ(second->origins, first->origins);
  EXPECT_FALSE(second->turnUrls.has_value());
  EXPECT_FALSE(second->smtp.has_value());
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
}

TEST(Config, ExistingFileIsNeverOverwritten) {
  testing::TempDir tmp;
  // A name that reads as missing but exists by the time the file is created (a dangling link
  // stands in for a file created by someone else meanwhile): the start fails and keeps it.
  std::filesystem::create_symlink(tmp / "elsewhere", tmp / "config.json");
  EXPECT_FALSE(LoadConfig(tmp.str()));
  EXPECT_TRUE(std::filesystem::is_symlink(tmp / "config.json"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "elsewhere"));
  // An unreadable one fails too.
  std::filesystem::remove(tmp / "config.json");
  std::filesystem::create_directory(tmp / "config.json");
  EXPECT_FALSE(LoadConfig(tmp.str()));
}

TEST(Config, Validation) {
  struct Case {
    const char* accounts;
    const char* error;  // empty: accepted
  } cases[] = {
      {R"([{"username":"a","name":"A","password":"12345678"},{"username":"a","name":"","password":""}])",
       "логины должны различаться"},
      {R"([{"username":"a","name":"A","password":"1234567"}])", "укажите логин, имя и пароль не короче 8 символов"},
      {R"([{"username":"a","name":"A","password":"абвгдеж"}])", "укажите логин, имя и пароль не короче 8 символов"},
      {R"([{"username":"a","name":"A","password":"абвгдежз"}])", ""},
      {R"([{"username":"","name":"A","password":"12345678"}])", "укажите логин, имя и пароль не короче 8 символов"},
      {R"([{"username":"a","name":"","password":"12345678"}])", "укажите логин, имя и пароль не короче 8 символов"},
      {R"([{"username":"Anna","name":"A","password":"12345678"}])", "*"},
      {R"([{"username":" anna","name":"A","password":"12345678"}])", "*"},
      {R"([{"username":"anna@пример.рф","name":"A","password":"12345678"}])", "*"},
      {R"([{"username":"anna@example.org","name":"A","password":"12345678"}])", ""},
  };
  for (const auto& c : cases) {
    testing::TempDir tmp;
    writeFile(tmp / "config.json", std::string(R"({"listen":"","extra":1,"accounts":)") + c.accounts + "}");
    auto r = LoadConfig(tmp.str());
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(r) << c.accounts << ": " << r.error().text();
      EXPECT_EQ(r->listen, "127.0.0.1:7321");
    } else {
      ASSERT_FALSE(r) << c.accounts;
      if (std::string(c.error) == "*") EXPECT_NE(r.error().message.find("не подходит для входа"), std::string::npos);
      else EXPECT_EQ(r.error().message, c.error) << c.accounts;
    }
  }
}

TEST(Config, SectionsAndBadJson) {
  testing::TempDir tmp;
  writeFile(tmp / "config.json", R"({"smtp":{"host":"h","port":25},"callReconnectSeconds":500,"accounts":[]})");
  auto r = LoadConfig(tmp.str());
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->smtp);
  EXPECT_EQ(r->smtp->port, 25);
  EXPECT_EQ(r->callReconnectSeconds, 500);
  EXPECT_FALSE(r->s3);

  struct Bound {
    const char* json;
    int64_t want;  // -1: refused
  } bounds[] = {{R"({"accounts":[]})", 0}, {R"({"accounts":[],"maxConnections":200})", 200},
                {R"({"accounts":[],"maxConnections":-1})", -1}, {R"({"accounts":[],"maxConnections":"many"})", -1}};
  for (const auto& b : bounds) {
    writeFile(tmp / "config.json", b.json);
    auto bound = LoadConfig(tmp.str());
    if (b.want < 0) {
      EXPECT_FALSE(bound) << b.json;
    } else {
      ASSERT_TRUE(bound) << b.json << ": " << bound.error().text();
      EXPECT_EQ(bound->maxConnections, b.want) << b.json;
    }
  }

  writeFile(tmp / "config.json", R"({"accounts":"nope"})");
  EXPECT_FALSE(LoadConfig(tmp.str()));
  writeFile(tmp / "config.json", R"({"accounts":[)");
  EXPECT_FALSE(LoadConfig(tmp.str()));
}

}  // namespace
}  // namespace nolt::server
