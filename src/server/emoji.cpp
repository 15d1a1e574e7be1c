#include "server/emoji.h"

#include <cstdio>
#include <cstdlib>

#include "base/embedded.h"
#include "base/json.h"
#include "base/text.h"

namespace nolt::embedded {
std::span<const File> emojiAllowlist();
}  // namespace nolt::embedded

namespace nolt::server {

base::Result<EmojiSet> parseEmojiAllowlist(std::string_view json) {
  auto list = base::json::decode<std::vector<std::string>>(json, base::json::Unknown::refuse);
  if (!list || list->empty()) return base::failText("invalid embedded emoji allowlist");
  EmojiSet set;
  for (auto& e : *list) {
    if (e.empty() || e.size() > kMaxReactionBytes || !base::validUTF8(e))
      return base::failText("invalid embedded emoji sequence");
    set.insert(std::move(e));
  }
  return set;
}

const EmojiSet& loadEmojiAllowlist() {
  static const EmojiSet set = [] {
    auto files = embedded::emojiAllowlist();
    auto parsed = files.size() == 1
                      ? parseEmojiAllowlist({reinterpret_cast<const char*>(files[0].data), files[0].size})
                      : base::Result<EmojiSet>(base::failText("invalid embedded emoji allowlist"));
    if (!parsed) {
      std::fprintf(stderr, "%s\n", parsed.error().message.c_str());
      std::abort();
    }
    return std::move(*parsed);
  }();
  return set;
}

bool reactionAllowed(std::string_view emoji) {
  return emoji.size() <= kMaxReactionBytes && loadEmojiAllowlist().contains(emoji);
}

}  // namespace nolt::server
