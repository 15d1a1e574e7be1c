/*
 * Exercises the key file rules against real files in a temporary directory, and the inner header
 * against objects that are really encrypted and decrypted. Each refused key file is built to break
 * one rule while the rest hold, so the expected error points at that rule. The header test runs
 * the same steps for good and bad objects and looks only at whether the body comes out.
 */
#include "media/objectformat.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "media/test_fixture.h"
#include "testing/testing.h"

namespace nolt::media {
namespace {

namespace fs = std::filesystem;

TEST(IdentityFile, AcceptsOnlyAPrivateFileWithOneKey) {
  nolt::testing::TempDir dir;
  auto id = age::Identity::generate();
  std::string key = id.encode();
  auto other = age::Identity::generate().encode();
  // The mode is set after writing, so the umask has no say in it and a 0400 file can still be
  // filled.
  auto file = [&](const std::string& name, const std::string& content, fs::perms mode = fs::perms(0600)) {
    fs::path p = dir / name;
    nolt::testing::writeFile(p, content);
    fs::permissions(p, mode);
    return p;
  };
  fs::create_directory(dir / "folder", dir.path());
  // With 0700 the folder passes the permission test, leaving its file type as the reason for
  // refusal.
  fs::permissions(dir / "folder", fs::perms(0700));
  fs::create_symlink(file("target", key + "\n"), dir / "link");
  std::string badSum = key;
  // Picks a letter that differs from the present one, so the key changes whatever it ended in.
  badSum.back() = badSum.back() == 'Q' ? 'P' : 'Q';

  struct Case {
    const char* name;
    fs::path path;
    const Error* want;  // null: accepted
  };
  // The 5,000-byte file is a good key padded with line feeds, which trimming would accept, so its
  // size is what refuses it. The dangling case uses the comma operator to create the link before
  // yielding its path.
  const Case cases[] = {
      {"0600", file("a", key), nullptr},
      {"0400 with white space around", file("b", " \n\t" + key + "\r\n\n", fs::perms(0400)), nullptr},
      {"link to 0600", dir / "link", nullptr},
      {"0640", file("c", key, fs::perms(0640)), &ErrKeyNotPrivate},
      {"0644", file("d", key, fs::perms(0644)), &ErrKeyNotPrivate},
      {"0602", file("e", key, fs::perms(0602)), &ErrKeyNotPrivate},
      {"directory", dir / "folder", &ErrKeyNotPrivate},
      {"5,000 bytes", file("f", key + std::string(5000 - key.size(), '\n')), &ErrKeyNotPrivate},
      {"empty path", fs::path(), &ErrKeyUnavailable},
      {"missing", dir / "missing", &ErrKeyUnavailable},
      {"dangling link", (fs::create_symlink(dir / "gone", dir / "dangling"), dir / "dangling"), &ErrKeyUnavailable},
      {"two identities", file("g", key + "\n" + other + "\n"), &ErrKeyInvalid},
      {"comment line", file("h", "# created: today\n" + key + "\n"), &ErrKeyInvalid},
      {"bad checksum", file("i", badSum), &ErrKeyInvalid},
      {"empty file", file("j", ""), &ErrKeyInvalid},
      {"a recipient", file("k", id.recipient().encode()), &ErrKeyInvalid},
  };
  for (const Case& c : cases) {
    auto got = readIdentityFile(c.path);
    if (!c.want) {
      // ASSERT ends the test here because the next line reads the identity, which a failed result
      // does not hold.
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(got->recipient(), id.recipient()) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().is(*c.want)) << c.name << ": " << got.error().text();
      EXPECT_EQ(got.error().message, c.want->message) << c.name;
    }
  }
}

TEST(InnerHeader, BindsThePlaintextToItsId) {
  const std::string id(48, 'a'), otherId(48, 'b');
  std::string h = innerHeader(id);
  ASSERT_EQ(h.size(), kInnerHeaderSize);
  EXPECT_EQ(h.substr(0, 25), std::string("Morvalenta attachment v1") + '\0');
  EXPECT_EQ(h.back(), '\n');

  auto identity = age::Identity::generate();
  // The macros return the first error from the lambda, so a failure in opening, header check or
  // reading gives a failed result. The read starts after the header and returns at most 100 bytes
  // of body.
  auto open = [&](const std::string& plaintext, const std::string& want) -> base::Result<std::string> {
    std::string object = testing::encrypt(plaintext, identity.recipient());
    testing::StringReader r(object);
    NOLT_ASSIGN_OR_RETURN(auto dec, age::Decryptor::open(r, identity, kObjectReadLimit));
    NOLT_RETURN_IF_ERROR(checkInnerHeader(*dec, want));
    std::string rest(100, '\0');
    NOLT_ASSIGN_OR_RETURN(std::size_t n, dec->read(rest));
    return rest.substr(0, n);
  };
  EXPECT_EQ(open(h + "body", id).value(), "body");
  EXPECT_FALSE(open(h + "body", otherId));
  // 73 bytes are one short of the header, so the exact read fails before any comparison.
  EXPECT_FALSE(open(h.substr(0, 73), id));
  // The header is whole here, but a five-character id fails the length test.
  EXPECT_FALSE(open(h, "short"));
}

}  // namespace
}  // namespace nolt::media
