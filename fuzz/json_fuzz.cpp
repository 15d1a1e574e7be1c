// Strict decoding of a small record, as the API's request bodies are read. Any crash, sanitizer
// report, or a decoded record that does not come back the same through encoding is a bug.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"

namespace json = nolt::base::json;

namespace {

struct Inner {
  std::string text;
  bool flag = false;
  static constexpr auto jsonMembers() {
    return std::tuple{json::member("text", &Inner::text), json::optionalMember("flag", &Inner::flag)};
  }
};

struct Record {
  std::string username, password;
  std::optional<std::string> name;
  int64_t id = 0;
  std::vector<std::string> tags;
  std::optional<std::vector<int64_t>> ids;
  std::optional<Inner> inner;
  static constexpr auto jsonMembers() {
    return std::tuple{json::member("username", &Record::username), json::member("password", &Record::password),
                      json::optionalMember("name", &Record::name),  json::optionalMember("id", &Record::id),
                      json::optionalMember("tags", &Record::tags),  json::optionalMember("ids", &Record::ids),
                      json::optionalMember("inner", &Record::inner)};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = json::decode<Record>(text, json::Unknown::refuse);
  auto loose = json::decode<Record>(text, json::Unknown::ignore);
  // Refusing unknown members only ever refuses more.
  if (decoded && !loose) std::abort();
  if (!decoded) return 0;
  std::string once = json::encodeRecord(*decoded);
  auto again = json::decode<Record>(once, json::Unknown::refuse);
  if (!again || json::encodeRecord(*again) != once) std::abort();
  return 0;
}
