// Against Debian's age 1.1.1 (scripts/setup installs it): its objects open with ours and ours
// with it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "media/age.h"
#include "media/objectformat.h"
#include "media/test_fixture.h"
#include "testing/testing.h"

namespace nolt::media {
namespace {

namespace fs = std::filesystem;
using nolt::testing::readFile;
using nolt::testing::writeFile;

// Paths here are the test's own temporary files; quoting keeps the shell from splitting them.
int run(const std::string& command) { return std::system(command.c_str()); }
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

class AgeInterop : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so no test meets an empty identity_.
  void SetUp() override {
    ASSERT_EQ(run("command -v age >/dev/null && command -v age-keygen >/dev/null"), 0)
        << "age is missing: run scripts/setup";
    ASSERT_EQ(run("age-keygen -o " + q(dir_ / "generated") + " 2>/dev/null"), 0);
    std::istringstream in(readFile(dir_ / "generated"));
    std::string line, stripped;
    // getline drops the newline, so each kept line gets one back; what remains is the secret key
    // line with its line end.
    while (std::getline(in, line))
      if (!line.starts_with("#")) stripped += line + "\n";
    writeFile(keyPath_, stripped);
    // Both files get the same mode, so the two differ only in their comment lines.
    fs::permissions(keyPath_, fs::perms(0600));
    fs::permissions(dir_ / "generated", fs::perms(0600));
    auto id = readIdentityFile(keyPath_);
    ASSERT_TRUE(id) << id.error().text();
    identity_.emplace(*std::move(id));
  }

  nolt::testing::TempDir dir_;
  // Built from dir_, which must therefore stay declared above it: members are initialised in
  // declaration order.
  fs::path keyPath_ = dir_ / "key";
  std::optional<age::Identity> identity_;
};

TEST_F(AgeInterop, KeysMatchAgeKeygen) {
  // The recipient is derived from the stripped file, so age-keygen and our parser start from the
  // same bytes. Its output ends in a newline, which encode() does not add.
  ASSERT_EQ(run("age-keygen -y -o " + q(dir_ / "recipient") + " " + q(keyPath_)), 0);
  std::string theirs = readFile(dir_ / "recipient");
  EXPECT_EQ(theirs, identity_->recipient().encode() + "\n");
  EXPECT_EQ(identity_->encode() + "\n", readFile(keyPath_));
  // The file as age-keygen wrote it carries comment lines, which the key file does not allow.
  auto commented = readIdentityFile(dir_ / "generated");
  ASSERT_FALSE(commented);
  EXPECT_EQ(commented.error().message, "неверный ключ шифрования вложений");
}

TEST_F(AgeInterop, ObjectsOpenBothWays) {
  const std::string recipient = identity_->recipient().encode();
  // No bytes, one byte, each side of the 65,536-byte chunk edge, three whole chunks, and 5 MiB,
  // which is 80 chunks.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{65'535}, std::size_t{65'536}, std::size_t{65'537},
                        std::size_t{3 * 65'536}, std::size_t{5 << 20}}) {
    SCOPED_TRACE(n);
    std::string plain = testing::patternBytes(n, static_cast<unsigned>(n + 1));
    fs::path plainPath = dir_ / "plain", ours = dir_ / "ours.age", theirs = dir_ / "theirs.age", out = dir_ / "out";
    writeFile(plainPath, plain);

    // Ours, streamed from file to file, opened by age.
    {
      int src = ::open(plainPath.c_str(), O_RDONLY | O_CLOEXEC);
      int dst = ::open(ours.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(src, 0);
      ASSERT_GE(dst, 0);
      age::FdWriter w(dst);
      auto enc = age::Encryptor::start(w, {&identity_->recipient(), 1});
      ASSERT_TRUE(enc);
      // 50,000 does not divide the chunk size, so writes straddle chunk edges: 65,537 bytes arrive
      // as 50,000 and 15,537, and the second write crosses byte 65,536.
      std::string buf(50'000, '\0');
      for (ssize_t got; (got = ::read(src, buf.data(), buf.size())) > 0;)
        ASSERT_TRUE((*enc)->write(std::string_view(buf).substr(0, static_cast<std::size_t>(got))));
      // Must come before the close, since it writes the last chunk. With n = 0 the loop writes
      // nothing and this call alone produces the payload.
      ASSERT_TRUE((*enc)->finish());
      ::close(src);
      ::close(dst);
    }
    // Removes the previous round's output, so a stale file cannot pass the comparison. A missing
    // file is no error here.
    fs::remove(out);
    ASSERT_EQ(run("age -d -i " + q(keyPath_) + " -o " + q(out) + " " + q(ours)), 0);
    // Compared as a bool so that a mismatch does not print megabytes of binary.
    EXPECT_TRUE(readFile(out) == plain);

    // Theirs, to us and another recipient, opened by ours.
    std::string other = age::Identity::generate().recipient().encode();
    fs::remove(theirs);
    // The object also carries a stanza for a key we do not hold, so opening it has to get past one
    // that our identity cannot unwrap.
    ASSERT_EQ(run("age -r " + other + " -r " + recipient + " -o " + q(theirs) + " " + q(plainPath)), 0);
    std::string object = readFile(theirs);
    auto got = testing::decryptAll(object, *identity_, object.size());
    ASSERT_TRUE(got.status) << got.status.error().text();
    EXPECT_TRUE(got.plaintext == plain);
  }
}

}  // namespace
}  // namespace nolt::media
