#pragma once
// The preset pictures compiled into the program: images/<id>.png at the repository root, as
// paths "<id>.png" (see nolt_embed).
#include "base/embedded.h"

namespace nolt::embedded {

std::span<const File> avatarImages();

}  // namespace nolt::embedded
