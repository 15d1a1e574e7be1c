/*
 * Checks the image functions through their public interface, on files that the fixtures build from
 * known pixels. PNG and GIF results are compared exactly, JPEG results within a tolerance because
 * the format is lossy. Refused input is checked by error code, which separates an unreadable
 * header, a size over the bound and broken pixel data. Small helpers read single pixels, predict
 * what a PNG variant must decode to, and edit GIF bytes to make broken files.
 */
#include "base/image/image.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "base/image/fixtures.h"

namespace nolt::base::image {
namespace {

using fixtures::GifFrame;
using fixtures::JpegColor;
using fixtures::PngColor;
using RGBA = std::array<uint8_t, 4>;

// Returns the four channels as one array, so a single comparison covers colour and alpha.
RGBA px(const Image& img, uint32_t x, uint32_t y) {
  const uint8_t* p = img.at(x, y);
  return {p[0], p[1], p[2], p[3]};
}

// Quadrants of four colours, on 8-pixel blocks so that JPEG keeps them nearly exact.
Image quadrants(uint32_t w, uint32_t h) {
  static constexpr RGBA kColors[] = {{230, 40, 40, 255}, {40, 200, 60, 255}, {40, 60, 220, 255}, {240, 240, 240, 255}};
  Image img(w, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // The comparisons count as 0 or 1. In a 48 × 32 picture, (40, 6) gives index 1, (6, 26)
      // gives 2 and (40, 26) gives 3.
      const RGBA& c = kColors[(x >= w / 2) + 2 * (y >= h / 2)];
      std::copy(c.begin(), c.end(), img.at(x, y));
    }
  return img;
}

TEST(ImageSniff, MagicBytesDecideTheFormat) {
  struct Case {
    std::string data;
    std::optional<Format> want;
  } cases[] = {
      {"\x89PNG\r\n\x1a\n....", Format::PNG},
      {"\xff\xd8\xff\xe0", Format::JPEG},
      {"GIF87a..", Format::GIF},
      {"GIF89a..", Format::GIF},
      {"GIF88a..", std::nullopt},
      {"BM\x36\x00\x00\x00\x00\x00", std::nullopt},
      {"RIFF\x24\x00\x00\x00WEBPVP8 ", std::nullopt},
      {"\x89PNG", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sniff(c.data), c.want) << c.data;
    // Only the refused samples go on to the decoders: the others hold little more than magic bytes
    // and are not whole files.
    if (!c.want) {
      auto h = decodeHeader(c.data);
      ASSERT_FALSE(h);
      EXPECT_TRUE(h.error().is(kErrUnsupported));
      EXPECT_TRUE(decode(c.data, 4096).error().is(kErrUnsupported));
    }
  }
}

TEST(ImageHeader, ReportsFormatAndSize) {
  // The sides differ, so swapped width and height would show.
  Image img = fixtures::pattern(37, 23);
  std::vector<uint8_t> idx(37 * 23, 1);
  struct Case {
    std::string file;
    Format format;
  } cases[] = {
      {fixtures::png(img), Format::PNG},
      {fixtures::jpeg(img), Format::JPEG},
      {fixtures::gif(37, 23, {{0, 0, 0}, {9, 9, 9}}, {GifFrame{0, 0, 37, 23, idx}}), Format::GIF},
  };
  for (const auto& c : cases) {
    auto h = decodeHeader(c.file);
    ASSERT_TRUE(h) << h.error().text();
    EXPECT_EQ(h->format, c.format);
    EXPECT_EQ(h->width, 37u);
    EXPECT_EQ(h->height, 23u);
  }
}

// What a PNG of these options must decode to, from the source pixel the fixture encoded.
RGBA expectedPng(RGBA s, const fixtures::PngOptions& o) {
  auto gray = [&](uint8_t v) -> uint8_t {
    if (o.depth >= 8) return v;
    // Keeps the top bits of the value, as a low-depth file does, and stretches them back to
    // 0..255. At depth 4, 200 becomes 12, and 12 · 255 / 15 = 204.
    unsigned max = (1u << o.depth) - 1, q = v >> (8 - o.depth);
    return uint8_t(q * 255 / max);
  };
  switch (o.color) {
    case PngColor::RGBA:
    case PngColor::Palette:
      return s;
    case PngColor::RGB:
      // The key matches on colour alone and changes only the alpha; the colour channels stay as
      // they were.
      if (o.transparentKey && s[0] == (*o.transparentKey)[0] && s[1] == (*o.transparentKey)[1] &&
          s[2] == (*o.transparentKey)[2])
        return {s[0], s[1], s[2], 0};
      return {s[0], s[1], s[2], 255};
    case PngColor::Gray: {
      uint8_t g = gray(s[0]);
      // Compared after reduction to the file's depth, since several 8-bit grays share one sample
      // there: at depth 4, 200 and 207 are both 12. The min keeps the shift from going negative at
      // depth 16.
      bool key = o.transparentKey &&
                 (s[0] >> (8 - std::min(o.depth, 8))) == ((*o.transparentKey)[0] >> (8 - std::min(o.depth, 8)));
      return {g, g, g, uint8_t(key ? 0 : 255)};
    }
    case PngColor::GrayAlpha:
      return {s[0], s[0], s[0], s[3]};
  }
  return {};
}

TEST(ImagePng, EveryColourTypeDecodesToRGBA) {
  // Nineteen pixels do not fill whole bytes at 1, 2 or 4 bits each, so rows of low-depth files end
  // inside a byte.
  Image full = fixtures::pattern(19, 13);
  // Few colours for palettes and low depths.
  Image few(19, 13);
  // Four colours fit a 2-bit palette, and two of them are not opaque, so palette transparency is
  // covered as well.
  static constexpr RGBA kFew[] = {{0, 0, 0, 255}, {255, 255, 255, 255}, {200, 30, 30, 128}, {0, 90, 255, 0}};
  for (uint32_t y = 0; y < 13; ++y)
    for (uint32_t x = 0; x < 19; ++x) std::copy_n(kFew[(x + 2 * y) % 4].begin(), 4, few.at(x, y));
  Image bw(19, 13);
  for (uint32_t y = 0; y < 13; ++y)
    for (uint32_t x = 0; x < 19; ++x) {
      // A checkerboard of 0 and 255, the two grays that one bit can hold without loss.
      uint8_t v = (x + y) % 2 ? 255 : 0;
      RGBA c{v, v, v, 255};
      std::copy_n(c.begin(), 4, bw.at(x, y));
    }
  struct Case {
    const char* name;
    const Image& src;
    fixtures::PngOptions o;
  } cases[] = {
      {"rgba8", full, {PngColor::RGBA, 8}},
      {"rgba16", full, {PngColor::RGBA, 16}},
      {"rgba8 interlaced", full, {PngColor::RGBA, 8, true}},
      {"rgb8", full, {PngColor::RGB, 8}},
      {"rgb16", full, {PngColor::RGB, 16}},
      {"rgb8 colour key", few, {PngColor::RGB, 8, false, std::array<uint8_t, 3>{255, 255, 255}}},
      {"gray8", full, {PngColor::Gray, 8}},
      {"gray16 interlaced", full, {PngColor::Gray, 16, true}},
      {"gray4", full, {PngColor::Gray, 4}},
      {"gray1", bw, {PngColor::Gray, 1}},
      {"gray8 colour key", bw, {PngColor::Gray, 8, false, std::array<uint8_t, 3>{0, 0, 0}}},
      {"gray+alpha8", full, {PngColor::GrayAlpha, 8}},
      {"gray+alpha16", full, {PngColor::GrayAlpha, 16}},
      {"palette8 with alpha", few, {PngColor::Palette, 8}},
      {"palette2 interlaced", few, {PngColor::Palette, 2, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = decode(fixtures::png(c.src, c.o), 64);
    ASSERT_TRUE(img) << img.error().text();
    ASSERT_EQ(img->width, 19u);
    ASSERT_EQ(img->height, 13u);
    // Raised only on a mismatch, so each case reports its first three wrong pixels and not all
    // 247.
    int wrong = 0;
    for (uint32_t y = 0; y < 13; ++y)
      for (uint32_t x = 0; x < 19; ++x)
        if (px(*img, x, y) != expectedPng(px(c.src, x, y), c.o) && wrong++ < 3)
          ADD_FAILURE() << "pixel " << x << "," << y;
  }
}

TEST(ImageJpeg, BaselineProgressiveGrayAndCMYK) {
  Image src = quadrants(48, 32);
  struct Case {
    const char* name;
    fixtures::JpegOptions o;
  } cases[] = {
      {"baseline", {JpegColor::RGB, false}},
      {"progressive", {JpegColor::RGB, true}},
      {"gray", {JpegColor::Gray, false}},
      {"gray progressive", {JpegColor::Gray, true}},
      {"adobe cmyk", {JpegColor::AdobeCMYK, false}},
      {"adobe cmyk progressive", {JpegColor::AdobeCMYK, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = decode(fixtures::jpeg(src, c.o), 64);
    ASSERT_TRUE(img) << img.error().text();
    ASSERT_EQ(img->width, 48u);
    ASSERT_EQ(img->height, 32u);
    // One point in each quadrant, at least 10 pixels from the borders at x = 24 and y = 16, where
    // JPEG blurs neighbouring colours.
    for (auto [x, y] : {std::pair{6u, 6u}, {40u, 6u}, {6u, 26u}, {40u, 26u}}) {
      RGBA want = px(src, x, y), got = px(*img, x, y);
      // The gray expectation is the red channel of the source, not a luminance.
      if (c.o.color == JpegColor::Gray) want = {want[0], want[0], want[0], 255};
      for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], want[i], 6) << x << "," << y << " channel " << i;
    }
  }
}

TEST(ImageGif, FirstFrameOnlyWithItsTransparencyOnTheScreenCanvas) {
  const fixtures::Palette pal = {{0, 0, 0}, {255, 0, 0}, {0, 0, 255}, {0, 255, 0}};
  // One palette index per pixel: 1 is red and 2 is blue in the table above.
  std::vector<uint8_t> red(6 * 4, 1), blue(10 * 8, 2);
  red[0] = 0;  // the transparent index of the first frame
  // Frame 1: 6×4 red at (3, 2) on a 10×8 screen; frame 2 covers the screen in blue.
  std::string anim = fixtures::gif(10, 8, pal, {GifFrame{3, 2, 6, 4, red, 0}, GifFrame{0, 0, 10, 8, blue}});
  auto img = decode(anim, 64);
  ASSERT_TRUE(img) << img.error().text();
  ASSERT_EQ(img->width, 10u);
  ASSERT_EQ(img->height, 8u);
  // Screen (4, 3) is pixel (1, 1) of the frame, and (8, 5) below is its last pixel, (5, 3).
  // Together they show that the offset is applied.
  EXPECT_EQ(px(*img, 4, 3), (RGBA{255, 0, 0, 255}));
  EXPECT_EQ(px(*img, 8, 5), (RGBA{255, 0, 0, 255}));
  EXPECT_EQ(px(*img, 3, 2), (RGBA{0, 0, 0, 0}));  // transparent pixel of the frame
  EXPECT_EQ(px(*img, 0, 0), (RGBA{0, 0, 0, 0}));  // outside the frame
  EXPECT_EQ(px(*img, 9, 7), (RGBA{0, 0, 0, 0}));

  // Interlaced rows land where they belong; a local table wins over the global one.
  std::vector<uint8_t> rows(3 * 11);
  // Each row holds one index, y % 4, so a row put in the wrong place usually shows in its colour.
  // Eleven rows are enough for all four interlace passes to carry data.
  for (int y = 0; y < 11; ++y)
    for (int x = 0; x < 3; ++x) rows[std::size_t(y * 3 + x)] = uint8_t(y % 4);
  fixtures::Palette local = {{10, 10, 10}, {20, 20, 20}, {30, 30, 30}, {40, 40, 40}};
  GifFrame inter{0, 0, 3, 11, rows, -1, true, local};
  auto lines = decode(fixtures::gif(3, 11, pal, {inter}), 64);
  ASSERT_TRUE(lines) << lines.error().text();
  // Row 5 has index 1: red is 20 in the local table but 255 in the global one, so using the wrong
  // table fails too.
  for (uint32_t y = 0; y < 11; ++y) EXPECT_EQ(px(*lines, 1, y)[0], 10 * (y % 4 + 1)) << "row " << y;
}

// The encoder refuses frames outside the screen, so such files are made by moving a frame.
std::string moveFirstFrame(std::string file, uint16_t left, uint16_t top) {
  // The control block takes 8 bytes: the three searched for, four of data and a terminator. The
  // fixture must therefore write one even for a frame without transparency.
  std::size_t at = file.find("\x21\xf9\x04") + 8;  // the image descriptor follows the control block
  // EXPECT and not ASSERT, because ASSERT can only be used in functions that return void.
  EXPECT_EQ(file[at], ',');
  // The descriptor stores left and then top as 16-bit little-endian numbers right after the comma.
  // The width and height that follow stay untouched.
  file[at + 1] = char(left), file[at + 2] = char(left >> 8);
  file[at + 3] = char(top), file[at + 4] = char(top >> 8);
  return file;
}

std::string dropGlobalTable(std::string file) {
  // The low three bits n of byte 10 stand for 2^(n+1) entries of 3 bytes. Two colours give n = 0
  // and 6 bytes.
  std::size_t size = 3u << ((file[10] & 7) + 1);
  // The table begins after the 6-byte signature and the 7-byte screen descriptor.
  file.erase(13, size);
  // Clears the flag that announces the table; left set, the reader would take the records that
  // follow for colours.
  file[10] = char(file[10] & 0x7f);
  return file;
}

TEST(ImageGif, BrokenFramesAreErrors) {
  const fixtures::Palette pal = {{0, 0, 0}, {255, 0, 0}};
  std::vector<uint8_t> idx(4 * 4, 1);
  const std::string fits = fixtures::gif(6, 6, pal, {GifFrame{0, 0, 4, 4, idx}});
  // At (2, 2) the 4 × 4 frame ends exactly on both edges of the 6 × 6 screen and must still
  // decode. This shows that the moved files below fail for their position and not for the edit
  // itself.
  ASSERT_TRUE(decode(moveFirstFrame(fits, 2, 2), 64));
  struct Case {
    const char* name;
    std::string file;
  } cases[] = {
      {"frame past the right edge", moveFirstFrame(fits, 3, 0)},
      {"frame past the bottom", moveFirstFrame(fits, 0, 3)},
      {"frame far outside", moveFirstFrame(fits, 65535, 65535)},
      {"index outside the table", fixtures::gif(4, 4, pal, {GifFrame{0, 0, 4, 4, std::vector<uint8_t>(16, 3)}})},
      {"no colour table", dropGlobalTable(fits)},
      {"no image", fixtures::gif(4, 4, pal, {})},
  };
  // The screens are within the bound, so each refusal has to come from reading the records and not
  // from the size check.
  for (const auto& c : cases) {
    auto r = decode(c.file, 64);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(kErrCorrupt)) << c.name << ": " << r.error().text();
  }
}

TEST(ImageBounds, SidesAreCheckedFromTheHeaderBeforeDecoding) {
  Image small = fixtures::pattern(8, 8);
  std::vector<uint8_t> idx(64, 1);
  const std::string files[] = {fixtures::png(small), fixtures::jpeg(small),
                               fixtures::gif(8, 8, {{0, 0, 0}, {1, 2, 3}}, {GifFrame{0, 0, 8, 8, idx}})};
  // Claims that would need gigabytes of pixels if decoded.
  const std::pair<uint32_t, uint32_t> sizes[] = {{4097, 10}, {10, 4097}, {60000, 60000}};
  for (const auto& file : files) {
    for (auto [w, h] : sizes) {
      std::string bomb = fixtures::withDeclaredSize(file, w, h);
      // decodeHeader takes no bound: it reports even 60000 × 60000, whose pixels would need 14.4
      // GB, and leaves the refusal to decode.
      auto header = decodeHeader(bomb);
      ASSERT_TRUE(header) << header.error().text();
      EXPECT_EQ(header->width, w);
      EXPECT_EQ(header->height, h);
      auto img = decode(bomb, 4096);
      ASSERT_FALSE(img);
      EXPECT_TRUE(img.error().is(kErrSize)) << img.error().text();
    }
  }
  // The GIF is used here because its header is read without complaint about a zero side, so the
  // size check decides. libjpeg rejects such a size itself while reading the header.
  auto zero = decode(fixtures::withDeclaredSize(files[2], 0, 8), 4096);
  ASSERT_FALSE(zero);
  EXPECT_TRUE(zero.error().is(kErrSize));

  // The bound itself is accepted.
  auto wide = decode(fixtures::png(fixtures::solid(4096, 1, {1, 2, 3, 255}), {PngColor::RGB, 8}), 4096);
  ASSERT_TRUE(wide) << wide.error().text();
  EXPECT_EQ(wide->width, 4096u);
}

TEST(ImageDamage, TruncatedAndMangledFilesFailCleanly) {
  Image src = fixtures::pattern(24, 20);
  std::vector<uint8_t> idx(24 * 20);
  // Cycles through all four palette entries, so the undamaged file has no index outside its table.
  for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = uint8_t(i % 4);
  const std::string files[] = {
      fixtures::png(src),
      fixtures::png(quadrants(24, 20), {PngColor::Palette, 8, true}),
      fixtures::jpeg(src),
      fixtures::jpeg(src, {JpegColor::RGB, true}),
      fixtures::gif(24, 20, {{0, 0, 0}, {9, 9, 9}, {90, 90, 90}, {200, 0, 0}}, {GifFrame{0, 0, 24, 20, idx}}),
  };
  for (const auto& file : files) {
    // The whole file must decode first, otherwise the failures of its prefixes would prove
    // nothing.
    ASSERT_TRUE(decode(file, 64));
    // Every proper prefix is refused: as an unreadable header when decodeHeader fails on it too,
    // else as broken pixel data.
    for (std::size_t n = 0; n < file.size(); ++n) {
      std::string prefix = file.substr(0, n);
      auto r = decode(prefix, 64);
      // A GIF needs nothing after its last pixel block but the trailer.
      if (r && sniff(file) == Format::GIF && n >= file.size() - 2) continue;
      ASSERT_FALSE(r) << "prefix " << n << " of " << file.size();
      // The same prefix decides which code is due. The empty prefix has no header and must be
      // unsupported; once the size can be read, the cut must count as corrupt.
      std::string_view want = decodeHeader(prefix) ? kErrCorrupt : kErrUnsupported;
      EXPECT_TRUE(r.error().is(want)) << n << " of " << file.size() << ": " << r.error().text();
    }
    // Random byte damage may or may not decode, but never crashes (the sanitizers watch).
    std::mt19937 rng(42);
    // The generator restarts from the same seed for every file, so a failing round can be
    // repeated.
    for (int i = 0; i < 300; ++i) {
      std::string bad = file;
      // Bytes 0 to 7 are spared. They cover the magic of all three formats, so the damage reaches
      // the decoder instead of being turned away by sniff.
      for (int k = 0; k < 4; ++k) bad[8 + rng() % (bad.size() - 8)] = char(rng());
      auto r = decode(bad, 64);
      if (r) {
        // Measured against the decoded sides and not 24 × 20, because the damage may have changed
        // the declared size.
        EXPECT_EQ(r->pixels.size(), std::size_t(r->width) * r->height * 4);
      }
    }
  }
}

// The cases cover rounding down (100 × 1000 has width 100 · 512 / 1000 = 51.2, so 51), the floor
// of 1 for thin pictures, and sizes that already fit and must not grow.
TEST(ImageResize, TargetSizes) {
  struct Case {
    uint32_t w, h, tw, th;
  } cases[] = {
      {513, 100, 512, 99},  {100, 1000, 51, 512},   {4096, 1, 512, 1},    {1, 4096, 1, 512},      {1, 1, 1, 1},
      {512, 512, 512, 512}, {4096, 4096, 512, 512}, {300, 200, 300, 200}, {1000, 1000, 512, 512},
  };
  for (auto c : cases) {
    EXPECT_EQ(fitWithin(c.w, c.h, 512), std::pair(c.tw, c.th)) << c.w << "x" << c.h;
  }
}

TEST(ImageResize, NearestNeighbourTakesTheFlooredSourcePixel) {
  for (auto [w, h] : {std::pair{513u, 100u}, {100u, 1000u}, {7u, 3u}}) {
    Image src = fixtures::pattern(w, h);
    // The small picture gets a bound of 5, since 512 would leave it unscaled: 7 × 3 becomes 5 × 2.
    auto [tw, th] = fitWithin(w, h, w == 7 ? 5 : 512);
    Image out = resizeNearest(src, tw, th);
    ASSERT_EQ(out.width, tw);
    ASSERT_EQ(out.height, th);
    // For 7 columns scaled to 5, targets 0 to 4 take source columns 0, 1, 2, 4 and 5.
    for (uint32_t y = 0; y < th; ++y)
      for (uint32_t x = 0; x < tw; ++x)
        ASSERT_EQ(px(out, x, y), px(src, w * x / tw, h * y / th)) << w << "x" << h << " at " << x << "," << y;
  }
}

TEST(ImagePngEncode, RoundTripsAsEightBitRGBA) {
  Image src = fixtures::pattern(33, 17);
  auto file = encodePNG(src);
  ASSERT_TRUE(file) << file.error().text();
  ASSERT_EQ(sniff(*file), Format::PNG);
  // The signature takes 8 bytes, the chunk length and type 4 each, and width and height 4 each,
  // which puts the depth at offset 24.
  EXPECT_EQ(uint8_t((*file)[24]), 8);  // IHDR bit depth
  EXPECT_EQ(uint8_t((*file)[25]), 6);  // colour type RGBA
  auto back = decode(*file, 64);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->width, 33u);
  // Exact equality is right here: PNG is lossless and the alpha is stored without premultiplying.
  EXPECT_EQ(back->pixels, src.pixels);

  // A default image has sides of 0, which the encoder must refuse.
  Image empty;
  EXPECT_TRUE(encodePNG(empty).error().is(kErrEncode));
}

TEST(ImageJpegEncode, RoundTripsNearTheColoursWithAlphaOverWhite) {
  Image src = quadrants(64, 48);
  std::fill_n(src.at(0, 0), 4, uint8_t(0));  // a transparent black pixel
  // Clears the alpha of the whole 8 × 8 corner but leaves the red beneath it, apart from the first
  // pixel. Both hidden black and hidden colour must vanish.
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 8; ++x) src.at(x, y)[3] = 0;
  auto file = encodeJPEG(src, 82);
  ASSERT_TRUE(file) << file.error().text();
  ASSERT_EQ(sniff(*file), Format::JPEG);
  auto back = decode(*file, 64);
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_EQ(back->width, 64u);
  ASSERT_EQ(back->height, 48u);
  // The last point, (20, 4), is still in the red quadrant but clear of the transparent corner.
  for (auto [x, y] : {std::pair{40u, 4u}, {4u, 40u}, {40u, 40u}, {20u, 4u}}) {
    RGBA want = px(src, x, y), got = px(*back, x, y);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], 12) << x << "," << y;
    // JPEG stores no alpha, so decoding gives opaque pixels.
    EXPECT_EQ(got[3], 255);
  }
  // Pixel (2, 2) still has a green value of 40 under its zero alpha, so an encoder that ignored
  // alpha would fail here.
  for (int k = 0; k < 3; ++k) EXPECT_GT(px(*back, 2, 2)[k], 240);  // transparent became white

  EXPECT_TRUE(encodeJPEG(Image{}, 82).error().is(kErrEncode));
  // The same picture was encoded above at 82, so only the quality, below the range 1..100, can be
  // the reason.
  EXPECT_TRUE(encodeJPEG(src, 0).error().is(kErrEncode));
}

}  // namespace
}  // namespace nolt::base::image
