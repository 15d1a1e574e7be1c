// Writes age objects to the fuzz identity (empty, short, one full chunk, several chunks) as a
// starting corpus for age_fuzz.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "fuzz/age_key.h"
#include "media/age.h"
#include "media/test_fixture.h"

namespace age = nolt::media::age;

using nolt::media::testing::StringWriter;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: age_corpus DIR\n");
    return 2;
  }
  std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  auto identity = age::Identity::parse(nolt::fuzz::kAgeFuzzKey).value();
  int n = 0;
  for (std::size_t size : {std::size_t{0}, std::size_t{5}, age::kChunkSize, age::kChunkSize + 3}) {
    StringWriter w;
    auto enc = age::Encryptor::start(w, {&identity.recipient(), 1}).value();
    (void)enc->write(std::string(size, 'x'));
    (void)enc->finish();
    std::ofstream(dir / ("object-" + std::to_string(n++)), std::ios::binary) << w.out;
  }
  return 0;
}
