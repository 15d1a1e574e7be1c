#pragma once
// An HTML tokenizer as far as reading a page's head needs: tags with lower-cased names and their
// attributes, text, comments and doctypes, character references decoded, and the raw-text and
// RCDATA elements (script, style, title, ...) read the way browsers read them. It builds no tree.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolt::media {

enum class HtmlTokenKind { Text, StartTag, EndTag, Comment, Doctype };

struct HtmlAttribute {
  std::string name, value;
};

struct HtmlToken {
  HtmlTokenKind kind = HtmlTokenKind::Text;
  std::string data;                       // text, comment, or the tag name
  std::vector<HtmlAttribute> attributes;  // in tag order; a repeated name keeps its first value
  bool selfClosing = false;
};

class HtmlTokenizer {
 public:
  // Over UTF-8 text; line breaks are normalised to LF and NUL becomes U+FFFD.
  explicit HtmlTokenizer(std::string_view html);

  // The next token; nullopt at the end (a tag cut off by the end is dropped).
  std::optional<HtmlToken> next();

 private:
  std::optional<HtmlToken> tag(bool end);
  HtmlToken comment(std::size_t from, std::size_t to, std::size_t resume);

  std::string in_;
  std::size_t pos_ = 0;
  std::string rawEnd_;  // inside raw text or RCDATA: the element whose end tag ends it
  bool rcdata_ = false;
  bool plaintext_ = false;
};

// Character references decoded as in text, or in an attribute value (where a legacy reference
// without ';' before '=' or an alphanumeric stays as written).
std::string decodeReferences(std::string_view text, bool attribute);

}  // namespace nolt::media
