#include "media/preview.h"

#include <gtest/gtest.h>

namespace nolt::media {
namespace {

TEST(PreviewURL, NormalisesOnlyPublicWebAddresses) {
  // IDNA rows agree with python3-idna (UTS #46, non-transitional).
  const std::pair<std::string, std::string> accepted[] = {
      {"example.com/a?b=1", "https://example.com/a?b=1"},
      {"HTTP://Example.COM:80/x#frag", "http://example.com:80/x"},
      {"https://example.com:443", "https://example.com:443"},
      {"https://example.com:/p", "https://example.com/p"},
      {"https://example.com./", "https://example.com/"},
      {"https://пример.рф/путь", "https://xn--e1afmkfd.xn--p1ai/%D0%BF%D1%83%D1%82%D1%8C"},
      {"https://Bücher.example/", "https://xn--bcher-kva.example/"},
      {"https://faß.de", "https://xn--fa-hia.de"},
      {"https://%D0%BF%D1%80%D0%B8%D0%BC%D0%B5%D1%80.%D1%80%D1%84/", "https://xn--e1afmkfd.xn--p1ai/"},
      {"https://8.8.8.8/", "https://8.8.8.8/"},
      {"https://example.com/?", "https://example.com/?"},
  };
  for (const auto& [raw, want] : accepted) {
    auto got = previewURL(raw);
    ASSERT_TRUE(got) << raw << ": " << got.error().text();
    EXPECT_EQ(got->buffer(), want) << raw;
  }
  const std::pair<std::string, std::string> refused[] = {
      {"https://example.com:8080/", "invalid URL"},
      {"https://user:pw@example.com/", "invalid URL"},
      {"https://@example.com/", "invalid URL"},
      {"ftp://example.com/", "invalid URL"},
      {"https:///path", "invalid URL"},
      {"https://example.com/" + std::string(7981, 'a'), "invalid URL"},
      {"https://example.com/a\rb", "invalid URL"},
      {"https://example.com/a\nb", "invalid URL"},
      {std::string("https://example.com/a\0b", 23), "invalid URL"},
      {"localhost:443", "private host"},
      {"https://a.localhost/", "private host"},
      {"https://printer.local/", "private host"},
      {"https://intranet/", "private host"},
      {"https://127.0.0.1/", "private address"},
      {"https://10.0.0.1/", "private address"},
      {"https://100.64.0.1/", "private address"},
      {"https://169.254.1.1/", "private address"},
      {"https://192.0.2.1/", "private address"},
      {"https://[::1]/", "invalid international name"},
      {"https://[v1.x]/", "invalid URL"},
      {"https://a\u200db.com/", "invalid international name"},
      {"https://-a.com/", "invalid international name"},
      {"https://ab--c.com/", "invalid international name"},
      {"https://exa mple.com/", "invalid international name"},
  };
  for (const auto& [raw, want] : refused) {
    auto got = previewURL(raw);
    ASSERT_FALSE(got) << raw << " gave " << got->buffer();
    EXPECT_EQ(got.error().message, want) << raw;
  }
  EXPECT_TRUE(previewURL("https://example.com/" + std::string(7980, 'a')));  // 8,000 bytes
}

TEST(PreviewIP, RefusesEveryNonPublicRange) {
  const char* refused[] = {
      "0.0.0.0",
      "0.1.2.3",
      "10.1.2.3",
      "127.0.0.1",
      "169.254.1.1",
      "172.16.0.1",
      "172.31.255.255",
      "192.168.1.1",
      "224.0.0.1",
      "239.255.255.255",
      "255.255.255.255",
      "100.64.0.1",
      "100.127.255.255",
      "192.0.0.8",
      "192.0.2.1",
      "198.18.0.1",
      "198.19.255.255",
      "198.51.100.1",
      "203.0.113.9",
      "240.0.0.1",
      "::",
      "::1",
      "ff02::1",
      "fe80::1",
      "fec0::1",
      "fc00::1",
      "fd12::1",
      "2001:db8::1",
      "2001::1",
      "2002:c000:0201::",
      "64:ff9b::808:808",
      "64:ff9b:1::1",
      "::127.0.0.1",
      "::8.8.8.8",
      "::ffff:127.0.0.1",
      "::ffff:10.0.0.1",
  };
  for (const char* a : refused) EXPECT_FALSE(publicPreviewIP(boost::asio::ip::make_address(a))) << a;
  const char* accepted[] = {"8.8.8.8",        "1.1.1.1",      "172.32.0.1",      "100.128.0.1", "198.20.0.1",
                            "::ffff:8.8.8.8", "2a00:1450::1", "2001:4860::8888", "2003::1",     "64:ff9b:2::1"};
  for (const char* a : accepted) EXPECT_TRUE(publicPreviewIP(boost::asio::ip::make_address(a))) << a;
}

TEST(PreviewText, CollapsesBlanksAndCountsCodePoints) {
  EXPECT_EQ(previewText("  Заголовок\n\t страницы\u00a0\u2003 тут ", 200), "Заголовок страницы тут");
  EXPECT_EQ(previewText("абвгд еж", 4), "абвг");
  EXPECT_EQ(previewText("ab cd", 3), "ab ");
  EXPECT_EQ(previewText(" \n ", 10), "");
}

}  // namespace
}  // namespace nolt::media
