// The page tokenizer over any UTF-8 text (the charset decoder only ever hands it valid UTF-8).
// Any crash or sanitizer report, a token that is not valid UTF-8, a tag name with an upper-case
// letter or a repeated attribute is a bug.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "media/html.h"

using nolt::media::HtmlTokenizer;
using nolt::media::HtmlTokenKind;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = nolt::base::toValidUTF8(std::string_view(reinterpret_cast<const char*>(data), size));
  HtmlTokenizer tokens(text);
  while (auto t = tokens.next()) {
    if (!nolt::base::validUTF8(t->data)) std::abort();
    if (t->kind != HtmlTokenKind::StartTag && t->kind != HtmlTokenKind::EndTag) continue;
    if (t->data.empty() || t->data.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos) std::abort();
    for (std::size_t i = 0; i < t->attributes.size(); ++i) {
      const auto& a = t->attributes[i];
      if (!nolt::base::validUTF8(a.name) || !nolt::base::validUTF8(a.value)) std::abort();
      for (std::size_t j = 0; j < i; ++j)
        if (t->attributes[j].name == a.name) std::abort();
    }
  }
  nolt::media::decodeReferences(text, true);
  return 0;
}
