// age encryption and decryption throughput over one 25 MiB object, in memory (no disk), the
// largest an attachment gets.
//   age_bench [--rounds N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "flags.h"
#include "media/age.h"
#include "media/test_fixture.h"

namespace age = nolt::media::age;
using nolt::media::testing::StringReader;
using nolt::media::testing::StringWriter;

// Each round encrypts the object into a new string and then decrypts that string, with set-up and
// finish inside the timed spans. A read error or a plaintext of the wrong length ends the program
// with 1.
int main(int argc, char** argv) {
  using Steady = std::chrono::steady_clock;
  int rounds = 5;
  nolt::bench::parseFlags(argc, argv, "age_bench [--rounds N]",
                          {{"--rounds", [&](const char* v) { rounds = std::atoi(v); }}});
  const std::size_t size = 25u << 20;
  std::string plain(size, '\0');
  // The product is 64 bits wide and the cast keeps its bits 13 to 20, so neighbouring bytes differ
  // without a random generator; i = 1 gives 187.
  for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<char>(i * 2654435761u >> 13);
  auto identity = age::Identity::generate();
  const std::size_t piece = 32 * 1024;  // what a file copy hands over at a time
  std::string buf(piece, '\0');
  double encSeconds = 0, decSeconds = 0;
  for (int r = 0; r < rounds; ++r) {
    StringWriter w;
    // Reserved before the clock starts, so that growing the string is not timed. age adds a
    // 16-byte tag to each 64 KiB chunk: 400 chunks make 6400 bytes, which is size / 4096.
    w.out.reserve(size + size / 4096 + 256);
    auto t0 = Steady::now();
    auto enc = age::Encryptor::start(w, {&identity.recipient(), 1}).value();
    for (std::size_t i = 0; i < size; i += piece) (void)enc->write(std::string_view(plain).substr(i, piece));
    if (!enc->finish()) return 1;
    auto t1 = Steady::now();
    StringReader in(w.out, SIZE_MAX);
    auto dec = age::Decryptor::open(in, identity, w.out.size()).value();
    std::size_t total = 0;
    for (;;) {
      auto n = dec->read(buf);
      if (!n) {
        std::fprintf(stderr, "decrypt: %s\n", n.error().text().c_str());
        return 1;
      }
      if (*n == 0) break;
      total += *n;
    }
    auto t2 = Steady::now();
    if (total != size) return 1;
    encSeconds += std::chrono::duration<double>(t1 - t0).count();
    decSeconds += std::chrono::duration<double>(t2 - t1).count();
  }
  // Decimal megabytes over all rounds: five rounds make 131.072.
  const double mb = double(size) * rounds / 1e6;
  std::printf("age 25 MiB x %d: encrypt %.0f MB/s, decrypt %.0f MB/s\n", rounds, mb / encSeconds, mb / decSeconds);
  return 0;
}
