#include "base/http/multipart.h"

#include <utility>

namespace nolt::base::http {
namespace {

Error bad(std::string why) { return Error(std::string(kErrMultipart), "malformed multipart body", std::move(why)); }

bool isSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

using Params = std::vector<std::pair<std::string, std::string>>;

// "type/sub; a=b; c=\"d\"": the lowercased value before the first ";" and the parameters with
// lowercased names. nullopt on a malformed parameter.
std::optional<std::pair<std::string, Params>> parseHeaderValue(std::string_view v) {
  std::size_t semi = v.find(';');
  std::pair<std::string, Params> out{lower(trim(v.substr(0, semi))), {}};
  if (semi == std::string_view::npos) return out;
  std::string_view rest = v.substr(semi + 1);
  for (;;) {
    rest = trim(rest);
    if (rest.empty()) break;
    if (rest.front() == ';') {
      rest.remove_prefix(1);
      continue;
    }
    std::size_t i = 0;
    while (i < rest.size() && isTokenChar(rest[i])) ++i;
    if (i == 0 || i >= rest.size() || rest[i] != '=') return std::nullopt;
    std::string name = lower(rest.substr(0, i));
    rest.remove_prefix(i + 1);
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      std::size_t j = 1;
      for (; j < rest.size() && rest[j] != '"'; ++j) {
        if (rest[j] == '\\' && j + 1 < rest.size()) ++j;
        value += rest[j];
      }
      if (j >= rest.size()) return std::nullopt;
      rest.remove_prefix(j + 1);
    } else {
      std::size_t j = 0;
      while (j < rest.size() && isTokenChar(rest[j])) ++j;
      if (j == 0) return std::nullopt;
      value = std::string(rest.substr(0, j));
      rest.remove_prefix(j);
    }
    rest = trim(rest);
    if (!rest.empty() && rest.front() != ';') return std::nullopt;
    out.second.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

const std::string* param(const Params& ps, std::string_view name) {
  for (const auto& [k, v] : ps)
    if (k == name) return &v;
  return nullptr;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An extended value "charset'language'percent-encoded", for UTF-8 and US-ASCII only.
std::optional<std::string> extendedValue(std::string_view v) {
  std::size_t q1 = v.find('\''), q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = lower(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  std::string out;
  for (std::size_t i = q2 + 1; i < v.size(); ++i) {
    if (v[i] != '%') {
      out += v[i];
      continue;
    }
    if (i + 2 >= v.size() || hexValue(v[i + 1]) < 0 || hexValue(v[i + 2]) < 0) return std::nullopt;
    out += char(hexValue(v[i + 1]) * 16 + hexValue(v[i + 2]));
    i += 2;
  }
  return out;
}

void describe(FormPart& part) {
  part.contentType = std::string(trim(part.headers.get("Content-Type")));
  // A malformed or non-form-data disposition leaves the part without a name, so no lookup finds it.
  auto disp = parseHeaderValue(part.headers.get("Content-Disposition"));
  if (!disp || disp->first != "form-data") return;
  if (const auto* n = param(disp->second, "name")) part.name = *n;
  if (const auto* ext = param(disp->second, "filename*")) {
    if (auto v = extendedValue(*ext)) {
      part.filename = std::move(*v);
      return;
    }
  }
  if (const auto* f = param(disp->second, "filename")) part.filename = *f;
}

struct Line {
  std::string_view text;
  std::size_t next;  // just after the line break
};

// The line that starts at `pos`, ended by "\r\n" or "\n"; nullopt when no break follows.
std::optional<Line> lineAt(std::string_view body, std::size_t pos) {
  std::size_t nl = body.find('\n', pos);
  if (nl == std::string_view::npos) return std::nullopt;
  std::size_t end = nl > pos && body[nl - 1] == '\r' ? nl - 1 : nl;
  return Line{body.substr(pos, end - pos), nl + 1};
}

enum class Delim { No, Next, Final };

// What follows "--boundary" on its line: "--" closes the body; else only padding may follow.
Delim delimiterKind(std::string_view rest) {
  if (rest.starts_with("--")) return Delim::Final;
  return trim(rest).empty() ? Delim::Next : Delim::No;
}

}  // namespace

const FormPart* MultipartForm::file(std::string_view name) const {
  for (const auto& p : parts)
    if (p.name == name && p.isFile()) return &p;
  return nullptr;
}

const FormPart* MultipartForm::value(std::string_view name) const {
  for (const auto& p : parts)
    if (p.name == name && !p.isFile()) return &p;
  return nullptr;
}

std::optional<std::string> formBoundary(std::string_view contentType) {
  auto v = parseHeaderValue(contentType);
  if (!v || v->first != "multipart/form-data") return std::nullopt;
  const std::string* b = param(v->second, "boundary");
  if (!b || b->empty() || b->size() > 70) return std::nullopt;
  for (char c : *b)
    if (c == '\r' || c == '\n') return std::nullopt;
  return *b;
}

Result<MultipartForm> parseMultipart(std::string_view body, std::string_view boundary, MultipartLimits limits) {
  if (boundary.empty()) return fail(bad("empty boundary"));
  const std::string dash = "--" + std::string(boundary);

  // The preamble runs up to the first line that is a delimiter.
  std::size_t pos = 0;
  Delim kind = Delim::No;
  bool crlf = true;
  for (;;) {
    auto line = lineAt(body, pos);
    std::string_view text = line ? line->text : body.substr(pos);
    if (text.starts_with(dash)) kind = delimiterKind(text.substr(dash.size()));
    if (kind != Delim::No) {
      if (kind == Delim::Next && !line) return fail(bad("body ends after the first delimiter"));
      if (line) crlf = line->next >= 2 && body[line->next - 2] == '\r';
      pos = line ? line->next : body.size();
      break;
    }
    if (!line) return fail(bad("no delimiter"));
    pos = line->next;
  }

  MultipartForm form;
  // Parts are separated by a line break followed by the delimiter; the break belongs to it.
  const std::string sep = (crlf ? "\r\n" : "\n") + dash;
  while (kind == Delim::Next) {
    if (form.parts.size() >= limits.maxParts) return fail(bad("too many parts"));
    FormPart part;
    std::vector<std::pair<std::string, std::string>> fields;
    const std::size_t headerStart = pos;
    for (;;) {
      auto line = lineAt(body, pos);
      if (!line) return fail(bad("unterminated part header"));
      if (line->next - headerStart > limits.maxHeaderBytes) return fail(bad("part header too large"));
      pos = line->next;
      if (line->text.empty()) break;
      if (isSpace(line->text.front())) {
        // A folded continuation of the previous field.
        if (fields.empty()) return fail(bad("continuation without a field"));
        fields.back().second += " ";
        fields.back().second += trim(line->text);
        continue;
      }
      std::size_t colon = line->text.find(':');
      if (colon == std::string_view::npos || colon == 0) return fail(bad("malformed header line"));
      std::string_view name = line->text.substr(0, colon);
      for (char c : name)
        if (!isTokenChar(c)) return fail(bad("malformed header name"));
      fields.emplace_back(std::string(name), std::string(trim(line->text.substr(colon + 1))));
    }
    for (const auto& [name, value] : fields) part.headers.add(name, value);

    std::size_t search = pos;
    for (;;) {
      std::size_t at = body.find(sep, search);
      if (at == std::string_view::npos) return fail(bad("no closing delimiter"));
      std::size_t after = at + sep.size();
      auto line = lineAt(body, after);
      std::string_view rest = line ? line->text : body.substr(after);
      kind = delimiterKind(rest);
      if (kind == Delim::No) {
        // The delimiter text inside the content, not at a line of its own.
        search = at + 1;
        continue;
      }
      if (kind == Delim::Next && !line) return fail(bad("body ends after a delimiter"));
      part.data = body.substr(pos, at - pos);
      pos = line ? line->next : body.size();
      break;
    }
    describe(part);
    form.parts.push_back(std::move(part));
  }
  return form;
}

Result<MultipartForm> parseMultipartForm(const Request& req, MultipartLimits limits) {
  auto boundary = formBoundary(req.header("Content-Type"));
  if (!boundary) return fail(bad("not multipart/form-data"));
  return parseMultipart(req.body, *boundary, limits);
}

}  // namespace nolt::base::http
