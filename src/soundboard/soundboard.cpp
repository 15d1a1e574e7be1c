/*
 * Parses a JSON list of sounds into an ordered vector with an index by id, and builds the
 * compiled-in catalogue on first use.
 */
#include "soundboard/soundboard.h"

#include <cstdio>
#include <cstdlib>

#include "base/embedded.h"

namespace nolt::embedded {
std::span<const File> soundboardCatalogue();
}  // namespace nolt::embedded

namespace nolt::soundboard {

Result<Catalogue> Catalogue::Parse(std::string_view json) {
  auto list = base::json::decode<std::vector<Sound>>(json, base::json::Unknown::ignore);
  if (!list) return base::failText("invalid soundboard catalogue: " + list.error().text());
  Catalogue c;
  for (auto& s : *list) {
    // A sound without an "id" member arrives with an empty one and is refused here too.
    if (s.id.empty() || c.byId_.contains(s.id)) return base::failText("duplicate or empty soundboard ID");
    // Must precede the push: the current size is the new sound's position, and the push moves s.id
    // away. Positions also stay valid when the vector grows.
    c.byId_.emplace(s.id, c.sounds_.size());
    c.sounds_.push_back(std::move(s));
  }
  return c;
}

Catalogue Catalogue::ParseOrExit(std::string_view json) {
  auto c = Parse(json);
  if (!c) {
    std::fprintf(stderr, "soundboard: %s\n", c.error().text().c_str());
    std::exit(1);
  }
  return std::move(*c);
}

const Sound* Catalogue::find(std::string_view id) const {
  auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : &sounds_[it->second];
}

const Catalogue& Embedded() {
  // A local static is initialised once, even if several threads arrive together.
  static const Catalogue catalogue = [] {
    auto files = embedded::soundboardCatalogue();
    if (files.size() != 1) return Catalogue::ParseOrExit("");
    return Catalogue::ParseOrExit({reinterpret_cast<const char*>(files[0].data), files[0].size});
  }();
  return catalogue;
}

}  // namespace nolt::soundboard
