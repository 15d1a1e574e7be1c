/*
 * Turns Boost.JSON values into text and text back into values. Both encode functions go through
 * write, which recurses over arrays and objects, appends to one string and leaves strings and
 * doubles to their own writers. parse goes the other way and, after a syntax error, walks the text
 * again to work out the position. The detail functions word type errors from the Path chain that
 * fromValue builds as it descends. No state is shared between calls.
 */
#include "base/json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "base/text.h"

namespace nolt::base::json {
namespace {

void writeString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  // valid owns the repaired text and has to outlive the loop, since s then points into it;
  // well-formed input is not copied.
  std::string valid = validUTF8(s) ? std::string() : toValidUTF8(s);
  if (!valid.empty()) s = valid;
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '<': case '>': case '&':
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
        continue;
    }
    if (c < 0x20) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 0xF];
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals.
    if (c == 0xE2 && i + 2 < s.size() && uint8_t(s[i + 1]) == 0x80 &&
        (uint8_t(s[i + 2]) == 0xA8 || uint8_t(s[i + 2]) == 0xA9)) {
      out += uint8_t(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Together with the loop's own step this passes all three bytes of the character.
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  out += '"';
}

void writeDouble(std::string& out, double d) {
  // JSON has no form for infinity or NaN.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  // Zero is excluded because it would otherwise count as small and be written with an exponent.
  // The fixed form thus covers 1e-6 up to just below 1e21, which fits in buf.
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, d, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, r.ptr - buf);
  if (sci) {
    // "1e-07" → "1e-7"
    std::size_t n = text.size();
    // 1e-10 and 1e+21 fail this test and stay as they are.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      out.append(text.substr(0, n - 2));
      out += text[n - 1];
      return;
    }
  }
  out.append(text);
}

void write(std::string& out, const value& v, std::string_view indent, int depth) {
  auto newline = [&](int d) {
    if (indent.empty()) return;
    out += '\n';
    for (int k = 0; k < d; ++k) out.append(indent);
  };
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); break;
    case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); break;
    case boost::json::kind::double_: writeDouble(out, v.get_double()); break;
    case boost::json::kind::string: writeString(out, v.get_string()); break;
    case boost::json::kind::array: {
      const auto& a = v.get_array();
      out += '[';
      bool first = true;
      for (const auto& item : a) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        write(out, item, indent, depth + 1);
      }
      if (!a.empty()) newline(depth);
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      const auto& o = v.get_object();
      out += '{';
      bool first = true;
      for (const auto& kv : o) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        writeString(out, kv.key());
        out += indent.empty() ? ":" : ": ";
        write(out, kv.value(), indent, depth + 1);
      }
      if (!o.empty()) newline(depth);
      out += '}';
      break;
    }
  }
}

}  // namespace

namespace detail {

std::string describe(const Path* where) {
  // The chain leads from the innermost place outwards, so it is collected first and printed in
  // reverse.
  std::vector<const Path*> chain;
  for (; where; where = where->parent) chain.push_back(where);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if ((*it)->name.empty()) {
      out += '[' + std::to_string((*it)->index) + ']';
    } else {
      if (!out.empty()) out += '.';
      out += (*it)->name;
    }
  }
  return out;
}

Error typeError(const Path* where, std::string_view want) {
  std::string text = where ? "json: wrong type for \"" + describe(where) + "\"" : std::string("json: wrong type");
  text += ": want ";
  text += want;
  return Error::plain(std::move(text));
}

}  // namespace detail

std::string encode(const value& v) {
  std::string out;
  write(out, v, "", 0);
  return out;
}

std::string encodeIndented(const value& v, std::string_view indent) {
  std::string out;
  write(out, v, indent, 0);
  return out;
}

Result<value> parse(std::string_view text) {
  boost::json::parse_options opts;
  // Deeper nesting is refused as a parse error, which also bounds the recursion of write and
  // fromValue over parsed values.
  opts.max_depth = 64;
  boost::json::stream_parser p({}, opts);
  boost::system::error_code ec;
  std::size_t used = p.write(text.data(), text.size(), ec);
  if (!ec) {
    used = text.size();  // what is missing is missing at the end
    p.finish(ec);
  }
  if (!ec) return p.release();
  // Line and column of the character where parsing stopped.
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < used && i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column;
    }
  }
  return failText(fmt::format("json: {} at line {}, column {}", ec.message(), line, column));
}

}  // namespace nolt::base::json
