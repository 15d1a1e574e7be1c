#pragma once
// The emoji that reactions may use: fully qualified sequences compiled into the program
// (assets/emoji/allowlist.json, written by scripts/emoji-allowlist).
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/error.h"

namespace nolt::server {

inline constexpr std::size_t kMaxReactionBytes = 128;

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using EmojiSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

// Reads a JSON array of emoji. Errors: "invalid embedded emoji allowlist" (not an array of
// strings, or empty) and "invalid embedded emoji sequence" (an entry empty, over 128 bytes or not
// UTF-8).
base::Result<EmojiSet> parseEmojiAllowlist(std::string_view json);

// The embedded list, read on first use; a bad list stops the program, which never runs without one.
const EmojiSet& loadEmojiAllowlist();

// The reaction filter: listed exactly, byte for byte; no normalisation.
bool reactionAllowed(std::string_view emoji);

}  // namespace nolt::server
