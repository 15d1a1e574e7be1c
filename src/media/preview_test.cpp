/*
 * Checks the link preview code stage by stage: an address is normalised or refused, an IP is
 * judged public or not, a page's HTML yields card text and a picture address, and picture bytes
 * become a small JPEG in a data address. The stages are tested apart, so no test feeds one stage's
 * output to the next. Pictures are decoded again and judged by size and colour, not by their exact
 * bytes.
 */
#include "media/preview.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "base/crypto.h"
#include "base/image/fixtures.h"
#include "base/image/image.h"

namespace nolt::media {
namespace {

// The result is compared byte for byte, so what must stay counts as much as what changes: an
// explicit port 80 or 443, an empty query and a missing path are kept as given.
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
  // The long row's prefix is 20 bytes, so 7,981 more make 8,001, one over the limit that the last
  // check of this test meets exactly. The NUL row gives its length, 23, because a plain literal
  // would end at the NUL.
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
  // The limit counts code points: these four letters take eight bytes in UTF-8, so a byte limit
  // would leave two.
  EXPECT_EQ(previewText("абвгд еж", 4), "абвг");
  // The cut comes after trimming, so a space that lands on the limit stays.
  EXPECT_EQ(previewText("ab cd", 3), "ab ");
  EXPECT_EQ(previewText(" \n ", 10), "");
}

// Parses html as if it had been found at finalURL, which must be a valid absolute address because
// the parsed result is used directly. The default path has two directories for relative picture
// addresses to climb.
ParsedPreview parse(std::string_view html, std::string_view finalURL = "https://example.com/a/b/page?q=1",
                    std::string_view contentType = "text/html; charset=utf-8") {
  return parsePreview(html, *boost::urls::parse_uri(finalURL), contentType);
}

TEST(ParsePreview, StartsFromTheAddressAndReadsTheHead) {
  ParsedPreview empty = parse("", "https://example.com:443/a/b/page?q=1");
  EXPECT_EQ(empty.card, (LinkPreview{.url = "https://example.com:443/a/b/page?q=1", .site = "example.com"}));
  EXPECT_EQ(empty.picture, "");

  // The rows compete for the same fields. The empty og:title is passed over, the twitter title
  // loses although it comes earlier, and the first filled og:title, matched without regard to
  // case, beats the later one. A secure_url would win over og:image, so the one in the body shows
  // that reading has stopped by then.
  ParsedPreview p = parse(R"(<!doctype html><html><head>
    <title>Element title</title>
    <meta property="og:title" content="">
    <meta name="twitter:title" content="Twitter title">
    <meta property="OG:Title" content="  Open   Graph
      title ">
    <meta property="og:title" content="Later title">
    <meta name="description" property="og:description" content="Tom &amp; Jerry &quot;1&quot; &#x41;">
    <meta name="description" content="plain">
    <meta property="og:site_name" content="Сайт">
    <meta property="og:image" content="../img/p.png?x=1#f">
    <meta content="no name">
  </head><body><meta property="og:image:secure_url" content="https://cdn.example.net/late.png">)");
  EXPECT_EQ(p.card.url, "https://example.com/a/b/page?q=1");
  EXPECT_EQ(p.card.title, "Open Graph title");
  EXPECT_EQ(p.card.description, "Tom & Jerry \"1\" A");
  EXPECT_EQ(p.card.site, "Сайт");
  // Resolved against /a/b/: one step up gives /a/, then img/p.png. The query stays and the
  // fragment goes.
  EXPECT_EQ(p.picture, "https://example.com/a/img/p.png?x=1");
  EXPECT_EQ(p.card.image, "");
  EXPECT_FALSE(p.card.available);
}

TEST(ParsePreview, TitleElementAndWhatIsNotRead) {
  // Blanks collapse before the limit of 200 applies: 150 letters, one space and 49 letters make
  // 200.
  const std::string longTitle = "<title>\n  " + std::string(150, 'a') + "\n\n   " + std::string(100, 'b') + "</title>";
  EXPECT_EQ(parse(longTitle).card.title, std::string(150, 'a') + " " + std::string(49, 'b'));

  struct Case {
    std::string name, html, title, description, picture;
  };
  // A refused picture address leaves the field empty and does not fail the parse. Inside a title,
  // entities are decoded but a tag stays as text.
  const Case cases[] = {
      {"meta after <body>", "<title>T</title><BODY><meta property=og:title content=X><title>U</title>", "T", "", ""},
      {"meta inside a script", "<script>'<meta property=\"og:title\" content=X>'</script><title>T</title>", "T", "",
       ""},
      {"meta inside a comment", "<!-- <meta name=description content=X> --><title>T</title>", "T", "", ""},
      {"self-closing body stops", "<body/><title>T</title>", "", "", ""},
      {"title in parts", "<title>A &amp; <b>B</title>", "A & <b>B", "", ""},
      {"twitter description over description",
       "<meta name=description content=D><meta name=twitter:description content=TD>", "", "TD", ""},
      {"protocol-relative picture", "<meta name=twitter:image content=//cdn.example.org/x.jpg>", "", "",
       "https://cdn.example.org/x.jpg"},
      {"secure_url over og:image",
       "<meta property=og:image content=/a.png><meta property=og:image:secure_url content=/b.png>", "", "",
       "https://example.com/b.png"},
      {"picture on a private address", "<meta property=og:image content=http://127.0.0.1/x.png>", "", "", ""},
      {"picture that is not a web address", "<meta property=og:image content=data:image/png;base64,AAAA>", "", "", ""},
      {"picture on another port", "<meta property=og:image content=https://example.com:8443/x.png>", "", "", ""},
      {"picture with a Cyrillic path", "<meta property=og:image content='/фото 1.png'>", "", "",
       "https://example.com/%D1%84%D0%BE%D1%82%D0%BE%201.png"},
  };
  for (const Case& c : cases) {
    ParsedPreview p = parse(c.html);
    EXPECT_EQ(p.card.title, c.title) << c.name;
    EXPECT_EQ(p.card.description, c.description) << c.name;
    EXPECT_EQ(p.picture, c.picture) << c.name;
  }
}

TEST(ParsePreview, DecodesTheBodyCharset) {
  const std::string koi8 = "<title>\xf0\xd2\xc9\xd7\xc5\xd4</title>";  // "Привет"
  // The content type's charset is used here; the next row has only a meta charset. With neither,
  // the lone byte 0xE9, which is not valid UTF-8, reads as é, as in Latin-1.
  EXPECT_EQ(parse(koi8, "https://example.ru/", "text/html; charset=koi8-r").card.title, "Привет");
  EXPECT_EQ(parse("<meta charset=koi8-r>" + koi8, "https://example.ru/", "text/html").card.title, "Привет");
  EXPECT_EQ(parse("<title>caf\xe9</title>", "https://example.fr/", "").card.title, "café");
}

// The picture of a data address, decoded again.
base::image::Image pictureOf(const std::string& data) {
  const std::string prefix = "data:image/jpeg;base64,";
  EXPECT_TRUE(data.starts_with(prefix)) << data.substr(0, 40);
  // A function that returns a value cannot use ASSERT, so the code runs on after a failed prefix
  // check. The min keeps substr from throwing when data is shorter than the prefix, as the empty
  // string of a refused picture is.
  auto jpeg = base::base64Decode(std::string_view(data).substr(std::min(prefix.size(), data.size())));
  EXPECT_TRUE(jpeg);
  EXPECT_LE(jpeg->size(), 250'000u);
  EXPECT_EQ(base::image::sniff(*jpeg), base::image::Format::JPEG);
  auto img = base::image::decode(*jpeg, 1000);
  EXPECT_TRUE(img) << img.error().text();
  return img ? *img : base::image::Image{};
}

TEST(PreviewImage, ShrinksWithWholeNumberArithmetic) {
  namespace fx = base::image::fixtures;
  struct Case {
    uint32_t w, h, wantW, wantH;
  };
  // The box is 720 by 480 and the tighter side sets the scale. For 2000x100 the height is
  // 100*720/2000 = 36; for 7999x1 the division gives 0 and the height is held at 1. A picture that
  // fits is not enlarged.
  const Case cases[] = {{1440, 960, 720, 480}, {2000, 100, 720, 36}, {100, 1000, 48, 480},
                        {7999, 1, 720, 1},     {1, 7000, 1, 480},    {300, 200, 300, 200}};
  for (const Case& c : cases) {
    std::string data = previewImage(fx::png(fx::pattern(c.w, c.h)));
    base::image::Image img = pictureOf(data);
    EXPECT_EQ(img.width, c.wantW) << c.w << "x" << c.h;
    EXPECT_EQ(img.height, c.wantH) << c.w << "x" << c.h;
  }
}

TEST(PreviewImage, BoundsFromTheHeader) {
  namespace fx = base::image::fixtures;
  // Exactly 16,000,000 pixels is accepted.
  base::image::Image big = pictureOf(previewImage(fx::jpeg(fx::solid(4000, 4000, {0, 128, 255, 255}))));
  EXPECT_EQ(big.width, 480u);
  EXPECT_EQ(big.height, 480u);

  // Only the size declared in the header changes, so no huge picture has to be built. 4001x4000 is
  // 16,004,000 pixels, over the limit; 8001x1 has few pixels, so its refusal rests on a limit for
  // one side.
  const std::string small = fx::png(fx::pattern(4, 4));
  for (auto [w, h] : {std::pair{4001u, 4000u}, {8001u, 1u}, {1u, 8001u}, {0u, 5u}})
    EXPECT_EQ(previewImage(fx::withDeclaredSize(small, w, h)), "") << w << "x" << h;
  for (std::string bad : {std::string(), std::string("not a picture"), small.substr(0, small.size() / 2),
                          std::string("RIFF\0\0\0\0WEBPVP8 ")})
    EXPECT_EQ(previewImage(bad), "");
}

TEST(PreviewImage, FirstFrameOfAGifOverWhite) {
  namespace fx = base::image::fixtures;
  const fx::Palette palette = {{255, 0, 0}, {0, 0, 255}};
  fx::GifFrame first{.left = 0, .top = 0, .width = 8, .height = 8, .indices = std::vector<uint8_t>(64, 0)};
  // An index is y*8+x, so these four are the 2x2 block at the top left.
  for (int i : {0, 1, 8, 9}) first.indices[i] = 1;  // a transparent corner
  // Without this the corner would show index 1 of the palette, which is blue.
  first.transparent = 1;
  fx::GifFrame second{.left = 0, .top = 0, .width = 8, .height = 8, .indices = std::vector<uint8_t>(64, 1)};
  base::image::Image img = pictureOf(previewImage(fx::gif(8, 8, palette, {first, second})));
  ASSERT_EQ(img.width, 8u);
  const uint8_t* mid = img.at(4, 4);
  EXPECT_GT(mid[0], 200);  // red, not the second frame's blue
  EXPECT_LT(mid[2], 60);
  const uint8_t* corner = img.at(0, 0);  // transparent: white
  // Green tells white from red, blue and black, which have none; the margin allows for JPEG loss.
  EXPECT_GT(corner[1], 150);
}

}  // namespace
}  // namespace nolt::media
