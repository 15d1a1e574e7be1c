#pragma once
// The soundboard: a fixed catalogue of short sounds that the people of an active call may play
// for each other. The server keeps it only to accept known ids; the sound files belong to the web
// client (web/public/soundboard, made by scripts/soundboard-sounds).
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace nolt::soundboard {

using base::Result;

struct Sound {
  std::string id;     // "pad-" and a lowercase slug
  std::string name;   // shown to users
  std::string emoji;  // shown with the name
  std::string file;   // the id and ".mp3", in the web client's soundboard folder
  static constexpr auto jsonMembers() {
    namespace json = base::json;
    return std::tuple{json::member("id", &Sound::id), json::member("name", &Sound::name),
                      json::member("emoji", &Sound::emoji), json::member("file", &Sound::file)};
  }
};

class Catalogue {
 public:
  // A JSON array of sounds. Errors: "invalid soundboard catalogue" (not such an array) and
  // "duplicate or empty soundboard ID".
  static Result<Catalogue> Parse(std::string_view json);
  // As Parse, but a broken catalogue prints the error and ends the program.
  static Catalogue ParseOrExit(std::string_view json);

  const Sound* find(std::string_view id) const;
  bool contains(std::string_view id) const { return find(id) != nullptr; }
  // In catalogue order.
  const std::vector<Sound>& sounds() const { return sounds_; }

 private:
  std::vector<Sound> sounds_;
  std::map<std::string, std::size_t, std::less<>> byId_;
};

// The catalogue compiled into the program (assets/soundboard). The program loads it once at start,
// before the server is built, so that a broken one stops it there; later calls only read it.
const Catalogue& Embedded();

// Whether `id` names a sound of the embedded catalogue.
inline bool Known(std::string_view id) { return Embedded().contains(id); }

}  // namespace nolt::soundboard
