#include "base/image/fixtures.h"

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

namespace nolt::base::image::fixtures {
namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "image fixture: %s\n", what);
  std::abort();
}

void appendPng(png_structp png, png_bytep data, std::size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}

void packBits(std::vector<uint8_t>& row, const std::vector<uint8_t>& values, int depth) {
  if (depth >= 8) {
    row = values;
    return;
  }
  row.assign((values.size() * depth + 7) / 8, 0);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::size_t bit = i * depth;
    row[bit / 8] |= uint8_t(values[i] << (8 - depth - bit % 8));
  }
}

void put32(std::string& s, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = char(v >> (24 - 8 * i));
}

}  // namespace

Image pattern(uint32_t width, uint32_t height) {
  Image img(width, height);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = img.at(x, y);
      p[0] = uint8_t(x * 7 + y);
      p[1] = uint8_t(y * 5 + x * 3);
      p[2] = uint8_t(x ^ y);
      p[3] = uint8_t(255 - (x + y) % 64);
    }
  return img;
}

Image solid(uint32_t width, uint32_t height, std::array<uint8_t, 4> rgba) {
  Image img(width, height);
  for (std::size_t i = 0; i < img.pixels.size(); i += 4) std::copy(rgba.begin(), rgba.end(), &img.pixels[i]);
  return img;
}

std::string png(const Image& img, PngOptions o) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) die("png");
  png_set_write_fn(png, &out, appendPng, nullptr);

  int type = 0, channels = 0;
  switch (o.color) {
    case PngColor::Gray:
      type = PNG_COLOR_TYPE_GRAY, channels = 1;
      break;
    case PngColor::GrayAlpha:
      type = PNG_COLOR_TYPE_GRAY_ALPHA, channels = 2;
      break;
    case PngColor::RGB:
      type = PNG_COLOR_TYPE_RGB, channels = 3;
      break;
    case PngColor::RGBA:
      type = PNG_COLOR_TYPE_RGBA, channels = 4;
      break;
    case PngColor::Palette:
      type = PNG_COLOR_TYPE_PALETTE, channels = 1;
      break;
  }
  png_set_IHDR(png, info, img.width, img.height, o.depth, type, o.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);

  std::map<std::array<uint8_t, 4>, uint8_t> index;
  if (o.color == PngColor::Palette) {
    std::vector<png_color> colors;
    std::vector<png_byte> alphas;
    bool anyAlpha = false;
    for (std::size_t i = 0; i < img.pixels.size(); i += 4) {
      std::array<uint8_t, 4> c{img.pixels[i], img.pixels[i + 1], img.pixels[i + 2], img.pixels[i + 3]};
      if (index.count(c)) continue;
      if (index.size() >= (1u << o.depth)) die("too many colours for the palette");
      index[c] = uint8_t(colors.size());
      colors.push_back({c[0], c[1], c[2]});
      alphas.push_back(c[3]);
      anyAlpha |= c[3] != 255;
    }
    png_set_PLTE(png, info, colors.data(), int(colors.size()));
    if (anyAlpha) png_set_tRNS(png, info, alphas.data(), int(alphas.size()), nullptr);
  } else if (o.transparentKey) {
    const auto& k = *o.transparentKey;
    auto scale = [&](uint8_t v) -> png_uint_16 {
      return o.depth == 16 ? v * 257 : o.depth < 8 ? v >> (8 - o.depth) : v;
    };
    png_color_16 key{};
    key.gray = scale(k[0]);
    key.red = scale(k[0]), key.green = scale(k[1]), key.blue = scale(k[2]);
    png_set_tRNS(png, info, nullptr, 0, &key);
  }
  png_write_info(png, info);
  if (o.depth == 16) png_set_swap(png);  // rows below hold 16-bit samples in host order

  int passes = png_set_interlace_handling(png);
  std::vector<uint8_t> values, row;
  for (int pass = 0; pass < passes; ++pass)
    for (uint32_t y = 0; y < img.height; ++y) {
      values.clear();
      for (uint32_t x = 0; x < img.width; ++x) {
        const uint8_t* p = img.at(x, y);
        uint8_t px[4] = {p[0], p[1], p[2], p[3]};
        if (o.color == PngColor::Palette) {
          values.push_back(index[{p[0], p[1], p[2], p[3]}]);
          continue;
        }
        const uint8_t* chans = px;
        uint8_t ga[2] = {p[0], p[3]};
        if (o.color == PngColor::GrayAlpha) chans = ga;
        for (int c = 0; c < channels; ++c) {
          uint8_t v = chans[c];
          if (o.depth == 16) {
            uint16_t wide = uint16_t(v * 257);
            values.push_back(uint8_t(wide & 0xff));
            values.push_back(uint8_t(wide >> 8));
          } else {
            values.push_back(o.depth < 8 ? uint8_t(v >> (8 - o.depth)) : v);
          }
        }
      }
      packBits(row, values, o.depth);
      png_write_row(png, row.data());
    }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::string jpeg(const Image& img, JpegOptions o) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);  // exits the process on error
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = img.width;
  c.image_height = img.height;
  c.input_components = o.color == JpegColor::Gray ? 1 : o.color == JpegColor::RGB ? 3 : 4;
  c.in_color_space = o.color == JpegColor::Gray ? JCS_GRAYSCALE : o.color == JpegColor::RGB ? JCS_RGB : JCS_CMYK;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, o.quality, TRUE);
  if (o.progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> row(std::size_t(img.width) * 4);
  while (c.next_scanline < c.image_height) {
    const uint8_t* p = img.at(0, c.next_scanline);
    for (uint32_t x = 0; x < img.width; ++x) {
      switch (o.color) {
        case JpegColor::Gray:
          row[x] = p[x * 4];
          break;
        case JpegColor::RGB:
          std::copy_n(p + x * 4, 3, &row[x * 3]);
          break;
        case JpegColor::AdobeCMYK:
          std::copy_n(p + x * 4, 3, &row[x * 4]);
          row[x * 4 + 3] = 255;
          break;
      }
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  std::string out(reinterpret_cast<const char*>(buf), size);
  jpeg_destroy_compress(&c);
  std::free(buf);
  return out;
}

namespace {

int appendGif(GifFileType* gif, const GifByteType* data, int n) {
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(data), std::size_t(n));
  return n;
}

ColorMapObject* makeMap(const Palette& p) {
  int size = 2;
  while (size < int(p.size())) size *= 2;
  std::vector<GifColorType> colors(std::size_t(size), GifColorType{0, 0, 0});
  for (std::size_t i = 0; i < p.size(); ++i) colors[i] = {p[i][0], p[i][1], p[i][2]};
  return GifMakeMapObject(size, colors.data());
}

}  // namespace

std::string gif(uint16_t sw, uint16_t sh, const Palette& global, const std::vector<GifFrame>& frames) {
  std::string out;
  int err = 0;
  GifFileType* g = EGifOpen(&out, appendGif, &err);
  if (!g) die("gif open");
  EGifSetGifVersion(g, true);
  ColorMapObject* gmap = global.empty() ? nullptr : makeMap(global);
  if (EGifPutScreenDesc(g, sw, sh, 8, 0, gmap) == GIF_ERROR) die("gif screen");
  for (const auto& f : frames) {
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSAL_UNSPECIFIED;
    gcb.DelayTime = 10;
    gcb.TransparentColor = f.transparent;
    GifByteType ext[4];
    EGifGCBToExtension(&gcb, ext);
    if (EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, 4, ext) == GIF_ERROR) die("gif gcb");
    ColorMapObject* lmap = f.local.empty() ? nullptr : makeMap(f.local);
    if (EGifPutImageDesc(g, f.left, f.top, f.width, f.height, f.interlace, lmap) == GIF_ERROR) die("gif desc");
    GifFreeMapObject(lmap);
    static constexpr int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < (f.interlace ? 4 : 1); ++pass)
      for (int y = f.interlace ? kStart[pass] : 0; y < f.height; y += f.interlace ? kStep[pass] : 1) {
        std::vector<GifPixelType> line(f.indices.begin() + std::ptrdiff_t(y) * f.width,
                                       f.indices.begin() + std::ptrdiff_t(y + 1) * f.width);
        if (EGifPutLine(g, line.data(), f.width) == GIF_ERROR) die("gif line");
      }
  }
  if (EGifCloseFile(g, &err) == GIF_ERROR) die("gif close");
  GifFreeMapObject(gmap);
  return out;
}

std::string withDeclaredSize(std::string file, uint32_t width, uint32_t height) {
  if (file.starts_with("\x89PNG")) {
    // Signature, then the IHDR chunk: length, type, width, height, ..., CRC over type and data.
    put32(file, 16, width);
    put32(file, 20, height);
    put32(file, 29, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(file.data() + 12), 17)));
  } else if (file.starts_with("\xff\xd8")) {
    for (std::size_t i = 2; i + 9 < file.size(); ++i) {
      auto m = uint8_t(file[i + 1]);
      if (uint8_t(file[i]) == 0xff && (m == 0xc0 || m == 0xc1 || m == 0xc2)) {
        file[i + 5] = char(height >> 8), file[i + 6] = char(height);
        file[i + 7] = char(width >> 8), file[i + 8] = char(width);
        break;
      }
    }
  } else {
    file[6] = char(width), file[7] = char(width >> 8);
    file[8] = char(height), file[9] = char(height >> 8);
  }
  return file;
}

}  // namespace nolt::base::image::fixtures
