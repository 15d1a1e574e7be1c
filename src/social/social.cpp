/*
 * Brings id pairs and typed user names into one canonical form.
 */
#include "social/social.h"

#include "base/text.h"

namespace nolt::social {

std::pair<std::string, std::string> Pair(std::string_view a, std::string_view b) {
  if (b < a) std::swap(a, b);
  return {std::string(a), std::string(b)};
}

std::string NormalizeQuery(std::string_view text) {
  std::string_view s = base::trimSpace(text);
  // With nothing but "@" left the search returns npos; min caps it, so "@@@" becomes empty.
  s.remove_prefix(std::min(s.size(), s.find_first_not_of('@')));
  return base::toLower(s);
}

}  // namespace nolt::social
