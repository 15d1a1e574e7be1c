// Writes a few valid pictures of every kind the decoders handle, as a starting corpus.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/image/fixtures.h"

namespace fx = nolt::base::image::fixtures;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: image_corpus DIR\n");
    return 2;
  }
  std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  // Names the files and ends as the printed total: twelve puts give input-0 to input-11, so
  // reordering them renumbers the corpus.
  int n = 0;
  auto put = [&](const std::string& bytes) {
    std::ofstream(dir / ("input-" + std::to_string(n++)), std::ios::binary) << bytes;
  };

  // Neither side is a multiple of 8, so JPEG's edge blocks are only partly covered.
  auto img = fx::pattern(17, 9);
  auto few = fx::solid(9, 5, {10, 20, 30, 255});
  // One pixel turns transparent but keeps its colour, giving the palette picture two entries that
  // differ only in alpha.
  few.at(1, 1)[3] = 0;
  put(fx::png(img));
  put(fx::png(img, {fx::PngColor::RGB, 16, true}));
  put(fx::png(img, {fx::PngColor::Gray, 2}));
  put(fx::png(img, {fx::PngColor::GrayAlpha, 8, true}));
  put(fx::png(few, {fx::PngColor::Palette, 4}));
  put(fx::png(few, {fx::PngColor::RGB, 8, false, std::array<uint8_t, 3>{10, 20, 30}}));
  put(fx::jpeg(img));
  put(fx::jpeg(img, {fx::JpegColor::RGB, true}));
  put(fx::jpeg(img, {fx::JpegColor::Gray, true}));
  put(fx::jpeg(img, {fx::JpegColor::AdobeCMYK, false}));
  std::vector<uint8_t> idx(6 * 5);
  // Indexes stay within the palette's three colours; as rows are 6 wide, each reads 0 1 2 0 1 2.
  for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = uint8_t(i % 3);
  fx::Palette pal = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}};
  put(fx::gif(8, 8, pal, {fx::GifFrame{1, 2, 6, 5, idx, 0}, fx::GifFrame{0, 0, 6, 5, idx}}));
  put(fx::gif(6, 5, pal, {fx::GifFrame{0, 0, 6, 5, idx, -1, true, pal}}));
  std::printf("%d inputs in %s\n", n, dir.c_str());
}
