// Choosing and applying a page's character set. The first input byte picks a content type, the
// rest is the body. Any crash or sanitizer report, or output that is not valid UTF-8, is a bug.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "media/charset.h"

namespace {

constexpr std::string_view kTypes[] = {
    "",
    "text/html",
    "text/html; charset=utf-8",
    "text/html; charset=koi8-r",
    "text/html; charset=\"Shift_JIS\"",
    "text/html; charset=euc-kr",
    "text/html; charset=gb18030",
    "text/html; charset=big5",
    "text/html; charset=euc-jp",
    "text/html; charset=iso-2022-jp",
    "text/html; charset=utf-16be",
    "text/html; charset=utf-16le",
    "text/html; charset=x-user-defined",
    "text/html; charset=iso-2022-kr",
    "text/html; charset=windows-1255",
    "text/html; charset=x-mac-cyrillic",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view type = kTypes[data[0] % std::size(kTypes)];
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  if (!nolt::base::validUTF8(nolt::media::decodeHTML(body, type))) std::abort();
  // The body's own declarations, with no header to override them.
  if (!nolt::base::validUTF8(nolt::media::decodeHTML(body, ""))) std::abort();
  return 0;
}
