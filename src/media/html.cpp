/*
 * Splits HTML into text, tags, comments and doctypes. The constructor copies the input into in_
 * with line breaks and zero bytes normalised, and each call of next() reads one token at pos_ and
 * moves pos_ past it, until it returns nullopt. Start tags steer the calls that follow: tag() sets
 * rawEnd_ or plaintext_, and next() then reads text up to the matching end tag or to the end of
 * the input. decodeReferences replaces character references in ordinary text and attribute values,
 * and can also be called alone.
 */
#include "media/html.h"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "media/charset.h"

namespace nolt::media {
namespace {

struct Entity {
  std::string_view name, value;
};

// Must be sorted by name, byte by byte with any ';' as part of the name, or the binary search in
// findEntity misses entries. A name that is also valid without ';' needs an entry of its own in
// that form.
constexpr Entity kEntities[] = {
#include "media/html_entities.inc"
};

// Caps the letters and digits tried after '&', the ';' not counted. A longer name in the table
// could not be found.
constexpr std::size_t kLongestEntity = 32;

// Tags inside these elements are plain text, but references are decoded.
constexpr std::string_view kRcdata[] = {"textarea", "title"};
// Here references stay as written too. Both lists are in lower case because tag() lowers names
// before looking them up.
constexpr std::string_view kRawText[] = {"iframe", "noembed", "noframes", "noscript", "script", "style", "xmp"};

// No carriage return: the constructor has already turned each into a line feed.
bool space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == ' '; }
// ASCII only, in any locale. A byte from 0x80 up is no letter whether char is signed or not, so
// UTF-8 sequences pass through whole.
bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool alnum(char c) { return alpha(c) || digit(c); }
bool hex(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

const Entity* findEntity(std::string_view name) {
  auto it = std::lower_bound(std::begin(kEntities), std::end(kEntities), name,
                             [](const Entity& e, std::string_view n) { return e.name < n; });
  // lower_bound stops at the first name not below the wanted one, which for an unknown name is a
  // neighbour or the end; hence both checks.
  return it != std::end(kEntities) && it->name == name ? it : nullptr;
}

uint32_t numericValue(uint32_t cp, bool overflow) {
  // Zero, surrogates and values past the last code point have no usable character.
  if (overflow || cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  // Numbers in this range are read as windows-1252 bytes: "&#128;" gives the euro sign, not a
  // control character.
  if (cp >= 0x80 && cp < 0xA0) return windows1252(uint8_t(cp));
  return cp;
}

// A reference at s[i] == '&': appends its value and returns the bytes it took, or 0 when it is
// not one (the '&' is then literal).
std::size_t reference(std::string_view s, std::size_t i, bool attribute, std::string& out) {
  std::size_t j = i + 1;
  if (j < s.size() && s[j] == '#') {
    ++j;
    bool isHex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
    if (isHex) ++j;
    std::size_t start = j;
    uint32_t cp = 0;
    bool overflow = false;
    while (j < s.size() && (isHex ? hex(s[j]) : digit(s[j]))) {
      char c = s[j++];
      uint32_t d = digit(c) ? uint32_t(c - '0') : uint32_t(lower(c) - 'a' + 10);
      cp = cp * (isHex ? 16 : 10) + d;
      // Pinning cp just past the limit keeps the next step within 32 bits (0x110000 * 16 + 15 =
      // 0x110000F), while the loop goes on to consume the remaining digits.
      if (cp > 0x10FFFF) {
        overflow = true;
        cp = 0x110000;
      }
    }
    // "&#" or "&#x" without a digit is not a reference, and nothing has been appended yet.
    if (j == start) return 0;
    // The ';' is optional: "&#65 b" takes four bytes and gives "A".
    if (j < s.size() && s[j] == ';') ++j;
    appendUTF8(out, numericValue(cp, overflow));
    return j - i;
  }
  std::size_t run = 0;
  while (j + run < s.size() && alnum(s[j + run]) && run < kLongestEntity) ++run;
  if (run == 0) return 0;
  const bool semicolon = j + run < s.size() && s[j + run] == ';';
  // Longest match: with ';' only for the whole run, legacy names (no ';') for any prefix.
  for (std::size_t k = run; k > 0; --k) {
    const Entity* e = nullptr;
    if (k == run && semicolon) e = findEntity(std::string(s.substr(j, k)) + ";");
    if (e) {
      out += e->value;
      return k + 2;
    }
    e = findEntity(s.substr(j, k));
    if (!e) continue;
    std::size_t after = j + k;
    // Keeps query strings in attributes whole: in "?a=1&copy=2" the '=' after "copy" makes the '&'
    // literal. Returning here also rules out shorter names.
    if (attribute && after < s.size() && (s[after] == '=' || alnum(s[after]))) return 0;
    out += e->value;
    return k + 1;
  }
  return 0;
}

HtmlToken token(HtmlTokenKind kind, std::string data) {
  HtmlToken t;
  t.kind = kind;
  t.data = std::move(data);
  return t;
}

bool inList(std::string_view name, std::span<const std::string_view> list) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

std::string decodeReferences(std::string_view text, bool attribute) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    // Appends to out itself when it succeeds. The scan resumes behind the reference, so its value
    // is not decoded again: "&amp;lt;" gives "&lt;".
    std::size_t took = reference(text, amp, attribute, out);
    if (took == 0) {
      out += '&';
      // Steps over the literal '&'; with 0 the loop would find the same one for ever.
      took = 1;
    }
    i = amp + took;
  }
  return out;
}

HtmlTokenizer::HtmlTokenizer(std::string_view html) {
  in_.reserve(html.size());
  for (std::size_t i = 0; i < html.size(); ++i) {
    char c = html[i];
    // "\r\n" and a lone "\r" each become one line feed, so "a\r\r\nb" has two.
    if (c == '\r') {
      in_ += '\n';
      if (i + 1 < html.size() && html[i + 1] == '\n') ++i;
    } else if (c == '\0') {
      // One byte becomes three, so in_ can outgrow html, and positions count in in_, not in the
      // input.
      in_ += "\uFFFD";
    } else {
      in_ += c;
    }
  }
}

HtmlToken HtmlTokenizer::comment(std::size_t from, std::size_t to, std::size_t resume) {
  // Callers may pass a resume one past the end when the closing '>' is missing; the cap keeps pos_
  // within in_.
  pos_ = std::min(resume, in_.size());
  return token(HtmlTokenKind::Comment, in_.substr(from, to - from));
}

std::optional<HtmlToken> HtmlTokenizer::next() {
  const std::string_view s = in_;
  while (pos_ < s.size()) {
    // The flag is not reset: all that remains, tags included, is one undecoded text token.
    if (plaintext_) {
      HtmlToken t = token(HtmlTokenKind::Text, std::string(s.substr(pos_)));
      pos_ = s.size();
      return t;
    }
    if (!rawEnd_.empty()) {
      // The text runs to "</name" followed by a blank, '/' or '>'.
      std::size_t end = pos_;
      for (;; ++end) {
        end = s.find("</", end);
        if (end == std::string_view::npos) break;
        std::size_t after = end + 2 + rawEnd_.size();
        // No byte follows the name, so this is not an end tag: "</title" at the very end stays
        // text. The check also keeps the comparison below inside s.
        if (after >= s.size()) continue;
        bool same = true;
        for (std::size_t k = 0; k < rawEnd_.size() && same; ++k) same = lower(s[end + 2 + k]) == rawEnd_[k];
        if (same && (space(s[after]) || s[after] == '/' || s[after] == '>')) break;
      }
      if (end == std::string_view::npos) end = s.size();
      std::string_view text = s.substr(pos_, end - pos_);
      pos_ = end;
      bool rcdata = rcdata_;
      // Cleared before returning, so that the next pass reads the "</" at pos_ as a normal end
      // tag.
      rawEnd_.clear();
      // An empty element such as "<script></script>" gives no text token; the loop goes straight
      // on to its end tag.
      if (!text.empty()) return token(HtmlTokenKind::Text, rcdata ? decodeReferences(text, false) : std::string(text));
      continue;
    }
    // '<' opens markup only before a letter, '/', '!' or '?'; otherwise it is text.
    auto markup = [&](std::size_t i) {
      if (i + 1 >= s.size()) return false;
      char c = s[i + 1];
      return alpha(c) || c == '/' || c == '!' || c == '?';
    };
    if (s[pos_] != '<' || !markup(pos_)) {
      // The byte at pos_ is known to be text, even if it is '<'. In "1 < 2<b>" the first '<'
      // stands before a space, so the token is "1 < 2".
      std::size_t end = pos_ + 1;
      while ((end = s.find('<', end)) != std::string_view::npos && !markup(end)) ++end;
      if (end == std::string_view::npos) end = s.size();
      std::string_view text = s.substr(pos_, end - pos_);
      pos_ = end;
      return token(HtmlTokenKind::Text, decodeReferences(text, false));
    }
    char c = s[pos_ + 1];
    if (alpha(c)) {
      pos_ += 1;
      // tag() fails only when the input ends inside the tag, with pos_ at the end. The unfinished
      // tag is dropped and later calls return nullopt too.
      if (auto t = tag(false)) return t;
      return std::nullopt;
    }
    if (c == '/') {
      if (pos_ + 2 >= s.size()) {
        pos_ = s.size();
        return token(HtmlTokenKind::Text, "</");
      }
      char d = s[pos_ + 2];
      // "</>" yields no token at all.
      if (d == '>') {
        pos_ += 3;
        continue;
      }
      if (alpha(d)) {
        pos_ += 2;
        if (auto t = tag(true)) return t;
        return std::nullopt;
      }
      // Any other character after "</" makes a comment up to '>': "</ b>" gives " b".
      std::size_t close = s.find('>', pos_ + 2);
      if (close == std::string_view::npos) return comment(pos_ + 2, s.size(), s.size());
      return comment(pos_ + 2, close, close + 1);
    }
    if (c == '!') {
      std::size_t start = pos_ + 2;
      if (s.substr(start).starts_with("--")) {
        start += 2;
        // "<!-->" and "<!--->" are complete, empty comments, so they are tested before the search
        // for an end.
        if (s.substr(start).starts_with(">")) return comment(start, start, start + 1);
        if (s.substr(start).starts_with("->")) return comment(start, start, start + 2);
        std::size_t a = s.find("-->", start), b = s.find("--!>", start);
        if (a == std::string_view::npos && b == std::string_view::npos) return comment(start, s.size(), s.size());
        // npos is the largest size_t, so the comparison also holds when only one of the two
        // endings exists. "<!--a--!>b-->" ends at the first, with the text "a".
        if (b < a) return comment(start, b, b + 4);
        return comment(start, a, a + 3);
      }
      std::size_t close = s.find('>', start);
      std::size_t to = close == std::string_view::npos ? s.size() : close;
      // start is at most s.size(), as the '!' has been read, so the subtraction cannot wrap. Other
      // declarations stay comments: "<![CDATA[x]]>" gives "[CDATA[x]]".
      bool doctype = s.size() - start >= 7;
      for (std::size_t k = 0; doctype && k < 7; ++k) doctype = lower(s[start + k]) == "doctype"[k];
      HtmlToken t = comment(start, to, to + 1);
      if (doctype) t.kind = HtmlTokenKind::Doctype;
      return t;
    }
    // "<?": a bogus comment up to '>'.
    std::size_t close = s.find('>', pos_ + 1);
    if (close == std::string_view::npos) return comment(pos_ + 1, s.size(), s.size());
    // The text begins at the '?', which stays part of the comment.
    return comment(pos_ + 1, close, close + 1);
  }
  return std::nullopt;
}

// A tag from its name (pos_ at its first letter); nullopt when the input ends inside it.
std::optional<HtmlToken> HtmlTokenizer::tag(bool end) {
  const std::string_view s = in_;
  HtmlToken t = token(end ? HtmlTokenKind::EndTag : HtmlTokenKind::StartTag, "");
  std::size_t i = pos_;
  while (i < s.size() && !space(s[i]) && s[i] != '/' && s[i] != '>') t.data += lower(s[i++]);
  for (;;) {
    while (i < s.size() && space(s[i])) ++i;
    if (i >= s.size()) {
      pos_ = s.size();
      return std::nullopt;
    }
    if (s[i] == '>') {
      ++i;
      break;
    }
    // A '/' not followed by '>' only separates: "<a/b>" has the attribute "b".
    if (s[i] == '/') {
      ++i;
      if (i < s.size() && s[i] == '>') {
        t.selfClosing = true;
        ++i;
        break;
      }
      continue;
    }
    HtmlAttribute a;
    // Taking the first character unchecked guarantees progress and makes "<a =b>" an attribute
    // named "=b".
    a.name += lower(s[i++]);  // may be '='
    while (i < s.size() && !space(s[i]) && s[i] != '/' && s[i] != '>' && s[i] != '=') a.name += lower(s[i++]);
    // Looks ahead with j and leaves i alone, so blanks are allowed before '=' and a name without a
    // value ends where it stood.
    std::size_t j = i;
    while (j < s.size() && space(s[j])) ++j;
    if (j < s.size() && s[j] == '=') {
      i = j + 1;
      while (i < s.size() && space(s[i])) ++i;
      if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
        // A '>' inside quotes does not end the tag. Without a closing quote the rest of the input
        // belongs to the value, and the tag is dropped.
        std::size_t close = s.find(s[i], i + 1);
        if (close == std::string_view::npos) {
          pos_ = s.size();
          return std::nullopt;
        }
        a.value = decodeReferences(s.substr(i + 1, close - i - 1), true);
        i = close + 1;
      } else {
        // Only a blank or '>' ends an unquoted value: "href=/x/>" gives "/x/" and the tag is not
        // self-closing.
        std::size_t start = i;
        while (i < s.size() && !space(s[i]) && s[i] != '>') ++i;
        a.value = decodeReferences(s.substr(start, i - start), true);
      }
    }
    auto same = [&](const HtmlAttribute& b) { return b.name == a.name; };
    // Of attributes with the same name, the first is kept.
    if (std::none_of(t.attributes.begin(), t.attributes.end(), same)) t.attributes.push_back(std::move(a));
  }
  pos_ = i;
  if (!end) {
    // selfClosing plays no part: "<script/>" starts raw text as well. End tags leave the state
    // alone.
    if (inList(t.data, kRcdata) || inList(t.data, kRawText)) {
      rawEnd_ = t.data;
      rcdata_ = inList(t.data, kRcdata);
    } else if (t.data == "plaintext") {
      plaintext_ = true;
    }
  }
  return t;
}

}  // namespace nolt::media
