/*
 * Implements the header list, the query and path-parameter lookups of a request, the body
 * bookkeeping of a response, and the text formats around them: HTTP dates, percent-encoding, query
 * strings and path cleaning. Lookups are linear scans that take the first match; header names
 * ignore ASCII case, while query and path parameter names must match exactly. Query lookups go
 * through parseQuery on each call, so they follow the current rawQuery and keep no cache. Parsers
 * report bad input as nullopt, except parseQuery, which drops the bad pair and goes on.
 */
#include "base/http/http.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <ctime>

namespace nolt::base::http {

namespace {

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must be there: "%4" fails (0 + 2 >= 2), while "%41" passes (0 + 2 < 3) and
      // gives "A".
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(char(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over date text; every reader fails the whole parse on a mismatch.
struct Scanner {
  // The text not read yet; a successful read removes what it matched from the front.
  std::string_view s;
  // Once false it stays false, and literal, digits and month then do nothing. A caller can
  // therefore run a whole sequence of reads and test this once at the end.
  bool ok = true;

  bool literal(std::string_view lit) {
    if (!ok || s.substr(0, lit.size()) != lit) return ok = false;
    s.remove_prefix(lit.size());
    return true;
  }
  int digits(std::size_t n) {
    // The comma expression clears ok and returns 0, so a caller gets a harmless number until it
    // looks at ok.
    if (!ok || s.size() < n) return ok = false, 0;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (s[i] < '0' || s[i] > '9') return ok = false, 0;
      v = v * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    return v;
  }
  int month() {
    if (!ok || s.size() < 3) return ok = false, 0;
    for (int m = 0; m < 12; ++m) {
      if (s.substr(0, 3) == kMonths[m]) {
        s.remove_prefix(3);
        return m + 1;
      }
    }
    return ok = false, 0;
  }
  // "hh:mm:ss"
  void timeOfDay(int& h, int& mi, int& se) {
    h = digits(2);
    literal(":");
    mi = digits(2);
    literal(":");
    se = digits(2);
  }
  void word() {  // a day name, not checked against the date
    std::size_t n = 0;
    while (n < s.size() && ((s[n] >= 'A' && s[n] <= 'Z') || (s[n] >= 'a' && s[n] <= 'z'))) ++n;
    // Three letters at least, so both "Sun" and "Sunday" pass.
    if (n < 3) ok = false;
    s.remove_prefix(n);
  }
};

std::optional<TimePoint> makeTime(int y, int mo, int d, int h, int mi, int se) {
  using namespace std::chrono;
  year_month_day ymd{year(y), month(unsigned(mo)), day(unsigned(d))};
  // The calendar check turns down dates such as 31 February or day 0. Second 60 is let through for
  // leap seconds and carries over: 23:59:60 becomes 00:00:00 of the next day.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
  return TimePoint(sys_days(ymd)) + hours(h) + minutes(mi) + seconds(se);
}

// "<weekday>, dd<sep>Mon<sep>year hh:mm:ss GMT": IMF-fixdate (" ", four-digit year) and RFC 850
// ("-", two-digit year).
std::optional<TimePoint> scanWeekdayDate(std::string_view text, std::string_view sep, std::size_t yearDigits) {
  Scanner sc{text};
  sc.word();
  sc.literal(", ");
  int d = sc.digits(2);
  sc.literal(sep);
  int mo = sc.month();
  sc.literal(sep);
  int y = sc.digits(yearDigits);
  sc.literal(" ");
  int h = 0, mi = 0, se = 0;
  sc.timeOfDay(h, mi, se);
  sc.literal(" GMT");
  // Text left over after "GMT" fails the parse as well.
  if (!sc.ok || !sc.s.empty()) return std::nullopt;
  // Two-digit years pivot at 69: "94" is 1994, "69" is 1969 and "68" is 2068.
  if (yearDigits == 2) y = y >= 69 ? 1900 + y : 2000 + y;
  return makeTime(y, mo, d, h, mi, se);
}

}  // namespace

// Folds only A-Z, whatever the locale; bytes outside ASCII must be identical.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  return true;
}

// The view points into the stored field, so it is good only until the headers change. A field
// present with an empty value looks the same as an absent one here; has() tells them apart.
std::string_view Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (equalFold(k, name)) return v;
  return {};
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_)
    if (equalFold(k, name)) out.push_back(v);
  return out;
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return equalFold(f.first, name); });
}

void Headers::set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return equalFold(f.first, name); });
  if (it == fields_.end()) {
    fields_.emplace_back(std::string(name), std::string(value));
    return;
  }
  // The first match keeps its place and the spelling of its name; only its value changes. Later
  // fields of the same name are then removed, so one remains.
  it->second = std::string(value);
  fields_.erase(std::remove_if(it + 1, fields_.end(), [&](const Field& f) { return equalFold(f.first, name); }),
                fields_.end());
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalFold(f.first, name); });
}

std::string Request::query(std::string_view name) const {
  for (auto& [k, v] : parseQuery(rawQuery))
    if (k == name) return v;
  return {};
}

std::vector<std::string> Request::queryValues(std::string_view name) const {
  std::vector<std::string> out;
  for (auto& [k, v] : parseQuery(rawQuery))
    if (k == name) out.push_back(std::move(v));
  return out;
}

bool Request::hasQuery(std::string_view name) const {
  for (auto& kv : parseQuery(rawQuery))
    if (kv.first == name) return true;
  return false;
}

std::string_view Request::pathParam(std::string_view name) const {
  for (const auto& [k, v] : params_)
    if (k == name) return v;
  return {};
}

void Request::setPathParam(std::string name, std::string value) {
  // Overwriting in place keeps each name in the list once.
  for (auto& [k, v] : params_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  params_.emplace_back(std::move(name), std::move(value));
}

void Response::sendFile(std::string path, uint64_t offset, uint64_t length) {
  // Both are emptied so that the file range is the whole answer. Status and headers stay as the
  // handler set them, and the file is not opened here.
  body.clear();
  pieces.clear();
  pieces.emplace_back(FileSpan{std::move(path), offset, length});
}

uint64_t Response::bodySize() const {
  // Pieces take precedence over `body` as soon as there is one, even one of length zero.
  if (pieces.empty()) return body.size();
  uint64_t n = 0;
  for (const auto& p : pieces) {
    if (auto* s = std::get_if<std::string>(&p)) n += s->size();
    else if (auto* v = std::get_if<std::string_view>(&p)) n += v->size();
    else n += std::get<FileSpan>(p).length;
  }
  return n;
}

void textError(Response& res, int status, std::string_view text) {
  // A length set earlier for another body would no longer fit the text written below.
  res.headers.del("Content-Length");
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.headers.set("X-Content-Type-Options", "nosniff");
  res.status = status;
  res.pieces.clear();
  res.body.assign(text);
  res.body.push_back('\n');
}

void redirect(Response& res, std::string_view location, int status) {
  res.headers.set("Location", location);
  res.status = status;
  res.body.clear();
  res.pieces.clear();
}

// The reason phrase for a status line, or "" for a code not in the list, which a caller has to
// expect.
std::string_view statusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string formatHTTPDate(TimePoint t) {
  // Floor rounds towards the past on both sides of 1970: half a second before the epoch gives
  // 23:59:59, where truncation would give 00:00:00.
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  // The names come from the tables above rather than strftime, whose output depends on the locale.
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<TimePoint> parseHTTPDate(std::string_view text) {
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"; RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  if (auto t = scanWeekdayDate(text, " ", 4)) return t;
  if (auto t = scanWeekdayDate(text, "-", 2)) return t;
  // asctime: "Sun Nov  6 08:49:37 1994"
  {
    Scanner sc{text};
    sc.word();
    sc.literal(" ");
    int mo = sc.month();
    sc.literal(" ");
    int d = 0;
    // asctime pads a one-digit day with a space. After the separator, "Nov  6" still has a space
    // in front and takes one digit; "Nov 16" takes two.
    if (sc.ok && !sc.s.empty() && sc.s[0] == ' ') {
      sc.literal(" ");
      d = sc.digits(1);
    } else {
      d = sc.digits(2);
    }
    sc.literal(" ");
    int h = 0, mi = 0, se = 0;
    sc.timeOfDay(h, mi, se);
    sc.literal(" ");
    int y = sc.digits(4);
    if (sc.ok && sc.s.empty()) return makeTime(y, mo, d, h, mi, se);
  }
  return std::nullopt;
}

std::optional<std::string> pathUnescape(std::string_view s) { return unescape(s, false); }
std::optional<std::string> queryUnescape(std::string_view s) { return unescape(s, true); }

namespace {

// Letters, digits and the bytes of `kept` stay; every other byte becomes %XX.
std::string percentEscape(std::string_view s, const char* kept) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Unsigned, so that the shift below yields an index from 0 to 15 for bytes above 0x7F too: 0xE9
  // becomes "%E9".
  for (unsigned char c : s) {
    bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::strchr(kept, c) != nullptr;
    // strchr also finds the terminator of `kept`, so a zero byte would count as kept; the extra
    // test sends it to "%00".
    if (keep && c != 0) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

// Slashes survive here, so "a b/c" becomes "a%20b/c"; pathSegmentEscape would give "a%20b%2Fc".
std::string pathEscape(std::string_view path) { return percentEscape(path, "-_.~$&+,/:;=@"); }
std::string pathSegmentEscape(std::string_view segment) { return percentEscape(segment, "-_.~$&+:=@"); }

// Splitting comes before decoding, so an encoded "&" or "=" stays inside its key or value.
// "a=1&&b=x%2By&c" gives (a, 1), (b, x+y) and (c, "").
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view rawQuery) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!rawQuery.empty()) {
    std::size_t amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
    // A pair holding a raw ";" is dropped whole; an encoded "%3B" passes, since nothing is decoded
    // yet.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Only the first "=" splits: "a=b=c" is key "a" with value "b=c".
    std::size_t eq = pair.find('=');
    auto key = queryUnescape(pair.substr(0, eq));
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

// Works on segments as a stack, without touching the file system or decoding anything.
// "/a/./b//../c/" pushes a and b, pops b at "..", pushes c and gives "/a/c/".
std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view seg = p.substr(i, slash - i);
    if (seg == "..") {
      // With nothing left to pop, ".." is ignored, so the result cannot climb above the root:
      // "/../x" becomes "/x".
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = slash + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out.push_back('/');
    out.append(seg);
  }
  // Returning here keeps the root a single "/", which the trailing-slash step below would
  // otherwise double.
  if (out.empty()) return "/";
  if (p.back() == '/') out.push_back('/');  // a trailing slash names a directory: keep it
  return out;
}

}  // namespace nolt::base::http
