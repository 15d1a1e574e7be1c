#pragma once
// Files compiled into the executable (see nolt_embed in cmake/nolt.cmake). Each tree is a table
// sorted by path; the data of every file is followed by one zero byte.
#include <cstddef>
#include <span>

namespace nolt::embedded {

struct File {
  const char* path;  // relative to the tree's root, "/" separated
  const unsigned char* data;
  std::size_t size;
};

// The web client's file tree.
std::span<const File> webClient();

}  // namespace nolt::embedded
