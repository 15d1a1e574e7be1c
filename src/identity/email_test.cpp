#include "identity/email.h"

#include <gtest/gtest.h>

#include <string>

namespace nolt::identity {
namespace {

std::string rep(char c, std::size_t n) { return std::string(n, c); }

// A domain of `n` bytes (n >= 133) of labels no longer than 63 bytes.
std::string domainOf(std::size_t n) { return rep('d', 63) + "." + rep('e', 63) + "." + rep('f', n - 132) + ".com"; }

std::string repeatLabel(const std::string& label, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += label + ".";
  return out + "com";
}

TEST(NormalizeEmail, Table) {
  struct Case {
    std::string in;
    std::string want;  // empty: refused
  } cases[] = {
      // accepted and canonicalised
      {"User@Example.COM", "user@example.com"},
      {"  a@b.cd \t\n", "a@b.cd"},
      {"\xC2\xA0o'brien+tag@sub.example.org\xE2\x80\x83", "o'brien+tag@sub.example.org"},
      {"a@пример.рф", "a@xn--e1afmkfd.xn--p1ai"},
      {"a@ПРИМЕР.РФ", "a@xn--e1afmkfd.xn--p1ai"},
      {"a@xn--e1afmkfd.xn--p1ai", "a@xn--e1afmkfd.xn--p1ai"},
      {"a@b\xE3\x80\x82" "cd", "a@b.cd"},                     // ideographic full stop is a dot
      {"a@" + rep('x', 70) + ".com", "a@" + rep('x', 70) + ".com"},  // no DNS label length check
      {rep('l', 64) + "@example.com", rep('l', 64) + "@example.com"},
      {rep('l', 64) + "@" + domainOf(189), rep('l', 64) + "@" + domainOf(189)},  // 254 bytes
      // refused
      {rep('l', 65) + "@example.com", ""},
      {rep('l', 64) + "@" + domainOf(190), ""},  // 255 bytes
      {"a@" + repeatLabel("ü", 40), ""},         // short as typed, over 254 bytes in ASCII form
      {"a@localhost", ""},
      {"a@b.cd.", ""},
      {"a@b..cd", ""},
      {"a@.b.cd", ""},
      {"a@", ""},
      {"@b.cd", ""},
      {"ab.cd", ""},
      {"", ""},
      {"a@b@c.d", ""},
      {"\"a b\"@c.de", ""},
      {"\"ab\"@c.de", ""},
      {"a(b)@c.de", ""},
      {"[a]@b.cd", ""},
      {"<a@b.cd>", ""},
      {"Name <a@b.cd>", ""},
      {"a b@c.de", ""},
      {"a,b@c.de", ""},
      {"a;b@c.de", ""},
      {"a\\b@c.de", ""},
      {"a@[192.0.2.1]", ""},
      {"a\r@b.cd", ""},
      {"a@b.c\nd", ""},
      {std::string("a\0b@c.de", 8), ""},
      {"a..b@c.de", ""},
      {".a@c.de", ""},
      {"a.@c.de", ""},
      {"é@b.cd", ""},
      {"a@-b.cd", ""},          // hyphen rules
      {"a@b-.cd", ""},
      {"a@b_c.de", ""},         // STD3
      {"a@a\xE2\x80\x8D" "b.com", ""},  // zero-width joiner outside its context
      {"a@a\xD7\x90.com", ""},  // Hebrew letter in a left-to-right label: bidi rule
      {"a@xn--zz.com", ""},     // broken punycode
  };
  for (const auto& c : cases) {
    auto got = NormalizeEmail(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << "accepted \"" << c.in << "\" as \"" << *got << "\"";
      EXPECT_TRUE(got.error().is(ErrInvalidEmail)) << c.in;
    } else {
      ASSERT_TRUE(got) << "refused \"" << c.in << "\"";
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace nolt::identity
