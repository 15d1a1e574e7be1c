#pragma once
// The benchmarks' "--name value" options: each program lists its names and what they set. A name
// that is not listed, or one without a value, prints the usage line and ends the program.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <string_view>

namespace nolt::bench {

struct Flag {
  std::string_view name;
  std::function<void(const char* value)> set;
};

inline void parseFlags(int argc, char** argv, std::string_view usage, std::initializer_list<Flag> flags) {
  for (int i = 1; i < argc; i += 2) {
    const Flag* found = nullptr;
    for (const auto& f : flags)
      if (f.name == argv[i]) found = &f;
    if (!found || i + 1 >= argc) {
      std::fprintf(stderr, "usage: %.*s\n", int(usage.size()), usage.data());
      std::exit(2);
    }
    found->set(argv[i + 1]);
  }
}

}  // namespace nolt::bench
