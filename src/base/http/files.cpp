/*
 * Turns a request for a file into a complete answer. serveFile settles the address first
 * (redirects, folder indexes, errors), opens the file through a FileTree and passes it on as a
 * Content; serveDiskFile reaches the same point from a path on disk. serveContent then writes the
 * validators into the response, lets checkPreconditions compare the request against them, and cuts
 * the content into pieces by the parsed ranges. That order is required, since the condition checks
 * read the ETag back from the response headers. The helpers keep no state of their own: all of it
 * travels in the Request, the Response and the arguments.
 */
#include "base/http/files.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "base/random.h"

namespace nolt::base::http {

namespace fs = std::filesystem;

namespace {

Error notExist(std::string_view path) {
  return Error(std::string(kErrNotExist), "file does not exist", std::string(path));
}

// The path as tree segments ("" for the root); nullopt when a segment could leave the tree.
std::optional<std::string_view> treePath(std::string_view p) {
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return p;
  // Some platforms take a backslash as a separator, and C file calls stop at a NUL, so a name with
  // either could be checked as one path and opened as another.
  if (p.find('\\') != std::string_view::npos || p.find('\0') != std::string_view::npos) return std::nullopt;
  std::string_view rest = p;
  for (;;) {
    std::size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return p;
}

// Compares whole components, so "/srv/www2" is not within "/srv/www", as it would be by string
// prefix. Links and ".." are not resolved here: both paths must already be canonical. The root
// counts as within itself.
bool within(const fs::path& root, const fs::path& p) {
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q) {
    if (q == p.end() || *r != *q) return false;
  }
  return true;
}

TimePoint toSystem(fs::file_time_type t) {
  return std::chrono::time_point_cast<Duration>(std::chrono::file_clock::to_sys(t));
}

bool containsDotDot(std::string_view v) {
  if (v.find("..") == std::string_view::npos) return false;
  for (;;) {
    std::size_t sep = v.find_first_of("/\\");
    if (v.substr(0, sep) == "..") return true;
    if (sep == std::string_view::npos) return false;
    v = v.substr(sep + 1);
  }
}

// --- conditional requests ---

enum class Cond { None, True, False };

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The first entity tag of s and what follows it; empty tag when s does not start with one.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  s = trimOWS(s);
  // The W/ stays part of the returned tag, because strongMatch has to see it: W/"v1", "v2" gives
  // the tag W/"v1" and leaves , "v2" as the rest. Two characters are the least that can hold both
  // quotes.
  std::size_t start = s.substr(0, 2) == "W/" ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = s[i];
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)) return {};
  }
  return {};
}

bool strongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a[0] == '"'; }

bool weakMatch(std::string_view a, std::string_view b) {
  if (a.substr(0, 2) == "W/") a.remove_prefix(2);
  if (b.substr(0, 2) == "W/") b.remove_prefix(2);
  return a == b;
}

// Walks a list of entity tags; `hit` decides whether a tag (or "*") satisfies the condition.
template <class F>
Cond scanList(std::string_view list, Cond onHit, Cond onMiss, F hit) {
  // Every pass shortens the list or leaves the loop. A malformed tag ends the walk as a miss, but
  // the tags before it have had their chance. A "*" counts as a hit without asking hit, so it
  // applies even when the response has no ETag.
  for (;;) {
    list = trimOWS(list);
    if (list.empty()) break;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return onHit;
    auto [tag, rest] = scanETag(list);
    if (tag.empty()) break;
    if (hit(tag)) return onHit;
    list = rest;
  }
  return onMiss;
}

bool zeroTime(const std::optional<TimePoint>& t) { return !t || t->time_since_epoch().count() == 0; }

// HTTP dates carry whole seconds, so times are rounded down before they are compared. Otherwise a
// file changed at 10.7 s would count as newer than a date of 10 s.
int64_t unixSeconds(TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }

Cond checkIfMatch(const Request& req, const Response& res) {
  std::string_view im = req.header("If-Match");
  if (im.empty()) return Cond::None;
  std::string_view etag = res.headers.get("ETag");
  return scanList(im, Cond::True, Cond::False, [&](std::string_view t) { return strongMatch(t, etag); });
}

Cond checkIfUnmodifiedSince(const Request& req, const std::optional<TimePoint>& mod) {
  std::string_view ius = req.header("If-Unmodified-Since");
  if (ius.empty() || zeroTime(mod)) return Cond::None;
  auto t = parseHTTPDate(ius);
  if (!t) return Cond::None;
  return unixSeconds(*mod) <= unixSeconds(*t) ? Cond::True : Cond::False;
}

// The results are reversed against If-Match: a hit is False, since the client already holds this
// version. Weak comparison is enough, so W/"v1" matches "v1".
Cond checkIfNoneMatch(const Request& req, const Response& res) {
  std::string_view inm = req.header("If-None-Match");
  if (inm.empty()) return Cond::None;
  std::string_view etag = res.headers.get("ETag");
  return scanList(inm, Cond::False, Cond::True, [&](std::string_view t) { return weakMatch(t, etag); });
}

bool getOrHead(const Request& req) { return req.method == "GET" || req.method == "HEAD"; }

Cond checkIfModifiedSince(const Request& req, const std::optional<TimePoint>& mod) {
  if (!getOrHead(req)) return Cond::None;
  std::string_view ims = req.header("If-Modified-Since");
  if (ims.empty() || zeroTime(mod)) return Cond::None;
  auto t = parseHTTPDate(ims);
  if (!t) return Cond::None;
  return unixSeconds(*mod) <= unixSeconds(*t) ? Cond::False : Cond::True;
}

Cond checkIfRange(const Request& req, const Response& res, const std::optional<TimePoint>& mod) {
  if (!getOrHead(req)) return Cond::None;
  std::string_view ir = req.header("If-Range");
  if (ir.empty()) return Cond::None;
  auto [tag, rest] = scanETag(ir);
  if (!tag.empty()) return strongMatch(tag, res.headers.get("ETag")) ? Cond::True : Cond::False;
  // Otherwise a date, which must equal the modification time exactly (to the second).
  if (zeroTime(mod)) return Cond::False;
  // Here an unreadable date is a mismatch, where the other date checks ignore it: the range is
  // then dropped and the client gets the whole content instead of a part that may not fit its
  // copy.
  auto t = parseHTTPDate(ir);
  return t && unixSeconds(*t) == unixSeconds(*mod) ? Cond::True : Cond::False;
}

void writeNotModified(Response& res) {
  res.headers.del("Content-Type");
  res.headers.del("Content-Length");
  res.headers.del("Content-Encoding");
  if (!res.headers.get("ETag").empty()) res.headers.del("Last-Modified");
  res.status = 304;
  res.body.clear();
  res.pieces.clear();
}

// True when the answer is complete; `range` keeps the Range header when it still applies.
bool checkPreconditions(const Request& req, Response& res, const std::optional<TimePoint>& mod,
                        std::string_view& range) {
  // The order decides which header rules: If-Match shuts out If-Unmodified-Since, and
  // If-None-Match shuts out If-Modified-Since. A tag identifies the version more exactly than a
  // date in seconds.
  Cond c = checkIfMatch(req, res);
  if (c == Cond::None) c = checkIfUnmodifiedSince(req, mod);
  if (c == Cond::False) {
    res.status = 412;
    return true;
  }
  switch (checkIfNoneMatch(req, res)) {
    case Cond::False:
      if (getOrHead(req)) writeNotModified(res);
      else res.status = 412;
      return true;
    case Cond::None:
      if (checkIfModifiedSince(req, mod) == Cond::False) {
        writeNotModified(res);
        return true;
      }
      break;
    case Cond::True:
      break;
  }
  range = req.header("Range");
  if (!range.empty() && checkIfRange(req, res, mod) == Cond::False) range = {};
  return false;
}

// --- ranges ---

struct ByteRange {
  // The length is at least 1, or the last position would wrap around; parseRange keeps to this.
  // {23, 3} of 26 bytes prints as "bytes 23-25/26", both ends included.
  uint64_t start, length;
  std::string contentRange(uint64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size);
  }
};

enum class RangeError { None, Invalid, NoOverlap };

std::optional<uint64_t> parseNumber(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > uint64_t(INT64_MAX)) return std::nullopt;
  return v;
}

// One malformed entry makes the whole header Invalid, even after good ones. An entry that is well
// formed but past the end is just left out: "bytes=0-1,30-" on 26 bytes yields the single range
// {0, 2}, and NoOverlap is reported when nothing else remains.
RangeError parseRange(std::string_view s, uint64_t size, std::vector<ByteRange>& out) {
  out.clear();
  if (s.empty()) return RangeError::None;
  constexpr std::string_view kBytes = "bytes=";
  if (s.substr(0, kBytes.size()) != kBytes) return RangeError::Invalid;
  s.remove_prefix(kBytes.size());
  bool noOverlap = false;
  while (true) {
    std::size_t comma = s.find(',');
    std::string_view ra = trimOWS(s.substr(0, comma));
    if (!ra.empty()) {
      std::size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeError::Invalid;
      std::string_view first = trimOWS(ra.substr(0, dash)), last = trimOWS(ra.substr(dash + 1));
      if (first.empty()) {
        // A suffix: the last N bytes.
        auto n = parseNumber(last);
        if (!n) return RangeError::Invalid;
        if (*n == 0) {
          noOverlap = true;
        } else {
          uint64_t len = std::min(*n, size);
          if (len == 0) noOverlap = true;
          else out.push_back({size - len, len});
        }
      } else {
        auto start = parseNumber(first);
        if (!start) return RangeError::Invalid;
        // With empty content every start ends up here, so size - 1 below can't wrap around.
        if (*start >= size) {
          noOverlap = true;
        } else if (last.empty()) {
          out.push_back({*start, size - *start});
        } else {
          auto end = parseNumber(last);
          if (!end || *start > *end) return RangeError::Invalid;
          // The last position is included: "24-100" on 26 bytes is clipped to 25, and 25 - 24 + 1
          // gives 2 bytes.
          uint64_t e = std::min(*end, size - 1);
          out.push_back({*start, e - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (noOverlap && out.empty()) return RangeError::NoOverlap;
  return RangeError::None;
}

void contentPiece(Response& res, const Content& content, uint64_t offset, uint64_t length) {
  if (!content.diskPath.empty()) res.pieces.emplace_back(FileSpan{content.diskPath, offset, length});
  else res.pieces.emplace_back(content.data.substr(offset, length));
}

void serveError(Response& res, int status, std::string_view text) {
  // These headers describe the file, not the error text, which must not be kept under the file's
  // ETag. Content-Range is left alone, since serveContent may have just set it.
  res.headers.del("ETag");
  res.headers.del("Last-Modified");
  res.headers.del("Content-Encoding");
  textError(res, status, text);
}

void localRedirect(const Request& req, Response& res, std::string location) {
  if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
  redirect(res, location, 301);
}

std::string_view baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  std::size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

void serveOpenError(Response& res, const Error& e) {
  if (e.is(kErrNotExist)) textError(res, 404, "404 page not found");
  else if (e.is(kErrPermission)) textError(res, 403, "403 Forbidden");
  else textError(res, 500, "500 Internal Server Error");
}

Content contentOf(const OpenedFile& f) {
  if (!f.diskPath.empty()) return Content::file(f.diskPath, f.info.size);
  return Content::memory(f.data.substr(0, f.info.size));
}

}  // namespace

// --- trees ---

DirectoryTree::DirectoryTree(fs::path root) : root_(std::move(root)) {}

Result<OpenedFile> DirectoryTree::open(std::string_view path) const {
  auto rel = treePath(path);
  if (!rel) return fail(notExist(path));
  std::error_code ec;
  // Resolved anew on each call, so a root folder that appears or is relinked after construction is
  // picked up.
  fs::path root = fs::canonical(root_, ec);
  if (ec) return fail(Error("", "file tree root is missing", root_.string() + ": " + ec.message()));
  // canonical needs the target to exist and follows every link, so within compares real places.
  // Checking before this step would let a link inside the root lead outside it.
  fs::path full = fs::canonical(rel->empty() ? root : root / fs::path(std::string(*rel)), ec);
  if (ec) {
    if (ec == std::errc::permission_denied) return fail(Error(std::string(kErrPermission), "permission denied"));
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return fail(notExist(path));
    return fail(Error("", "cannot open file", ec.message()));
  }
  if (!within(root, full)) return fail(notExist(path));
  auto st = fs::status(full, ec);
  if (ec) return fail(Error("", "cannot open file", ec.message()));
  OpenedFile f;
  f.info.isDir = fs::is_directory(st);
  if (!f.info.isDir && !fs::is_regular_file(st)) return fail(notExist(path));
  if (::access(full.c_str(), R_OK) != 0) {
    if (errno == EACCES) return fail(Error(std::string(kErrPermission), "permission denied"));
    return fail(Error("", "cannot open file", std::error_code(errno, std::generic_category()).message()));
  }
  if (!f.info.isDir) {
    f.info.size = fs::file_size(full, ec);
    if (ec) return fail(Error("", "cannot open file", ec.message()));
  }
  auto mt = fs::last_write_time(full, ec);
  if (!ec) f.info.modTime = toSystem(mt);
  // The resolved path is handed out, so what gets streamed is the path that was checked and not
  // the link.
  f.diskPath = full.string();
  return f;
}

EmbeddedTree::EmbeddedTree(std::span<const Entry> entries, std::optional<TimePoint> modTime)
    : entries_(entries.begin(), entries.end()), modTime_(modTime) {
  // open finds entries by binary search, which needs this order. The entries are copied, but their
  // paths, tags and data are still views of the caller's memory and must outlive the tree.
  std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
}

Result<OpenedFile> EmbeddedTree::open(std::string_view path) const {
  auto rel = treePath(path);
  if (!rel) return fail(notExist(path));
  auto byPath = [](const Entry& e, std::string_view p) { return e.path < p; };
  OpenedFile f;
  f.info.modTime = modTime_;
  if (rel->empty()) {
    f.info.isDir = true;
    return f;
  }
  auto it = std::lower_bound(entries_.begin(), entries_.end(), *rel, byPath);
  if (it != entries_.end() && it->path == *rel) {
    f.info.size = it->size;
    f.info.etag = std::string(it->etag);
    f.data = std::string_view(static_cast<const char*>(it->data), it->size);
    return f;
  }
  // A folder exists when some path starts with its name and a slash. The first entry not below
  // "assets/" is such a path if there is one; the slash keeps "ass" from matching
  // "assets/site.css".
  std::string dir = std::string(*rel) + "/";
  it = std::lower_bound(entries_.begin(), entries_.end(), dir, byPath);
  if (it != entries_.end() && it->path.substr(0, dir.size()) == dir) {
    f.info.isDir = true;
    return f;
  }
  return fail(notExist(path));
}

// --- serving ---

std::string_view contentTypeByName(std::string_view name) {
  std::string_view base = baseName(name);
  std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(base.substr(dot + 1));
  for (auto& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"txt", "text/plain; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},
      {"xml", "text/xml; charset=utf-8"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"ico", "image/vnd.microsoft.icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},
      {"opus", "audio/ogg"},
      {"m4a", "audio/mp4"},
      {"webm", "video/webm"},
      {"mp4", "video/mp4"},
      {"wasm", "application/wasm"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
  };
  for (auto [e, type] : kTypes)
    if (e == ext) return type;
  return {};
}

void serveContent(const Request& req, Response& res, std::string_view name, std::optional<TimePoint> modTime,
                  const Content& content, std::optional<std::string_view> etag) {
  res.body.clear();
  res.pieces.clear();
  // Must come before checkPreconditions, which compares with the headers in res. Without a given
  // tag, one set by the handler stays and takes part in the checks.
  if (etag) res.headers.set("ETag", *etag);
  if (!zeroTime(modTime)) res.headers.set("Last-Modified", formatHTTPDate(*modTime));

  std::string_view range;
  if (checkPreconditions(req, res, modTime, range)) return;

  // A copy, since each part of a multipart answer names this type while the header itself changes
  // to multipart/byteranges.
  std::string ctype;
  if (!res.headers.has("Content-Type")) {
    ctype = contentTypeByName(name);
    if (ctype.empty()) ctype = "application/octet-stream";
    res.headers.set("Content-Type", ctype);
  } else {
    ctype = res.headers.get("Content-Type");
  }

  const uint64_t size = content.size;
  std::vector<ByteRange> ranges;
  switch (parseRange(range, size, ranges)) {
    case RangeError::None:
      break;
    case RangeError::NoOverlap:
      if (size == 0) {
        // Some clients send a Range with every request; an empty file is simply sent whole.
        ranges.clear();
        break;
      }
      res.headers.set("Content-Range", "bytes */" + std::to_string(size));
      serveError(res, 416, "invalid range: failed to overlap");
      return;
    case RangeError::Invalid:
      serveError(res, 416, "invalid range");
      return;
  }
  uint64_t total = 0;
  // Overlapping ranges can add up to more than the file: "0-,0-,0-" on 26 bytes makes 78, so the
  // list is dropped and one plain 200 follows.
  for (auto& r : ranges) total += r.length;
  if (total > size) ranges.clear();  // more bytes asked than there are: an attack or a broken client

  res.status = 200;
  uint64_t sendSize = size;
  bool head = req.method == "HEAD";
  if (ranges.size() == 1) {
    res.status = 206;
    sendSize = ranges[0].length;
    res.headers.set("Content-Range", ranges[0].contentRange(size));
    if (!head) contentPiece(res, content, ranges[0].start, ranges[0].length);
  } else if (ranges.size() > 1) {
    res.status = 206;
    std::string boundary = randomID();
    sendSize = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      // The line break before a later boundary belongs to the boundary, not to the data of the
      // part before; the first one has nothing to end. The sizes are added up even for HEAD, which
      // thus announces the length GET would send.
      std::string part = (i == 0 ? "--" : "\r\n--") + boundary + "\r\nContent-Range: " + ranges[i].contentRange(size) +
                         "\r\nContent-Type: " + ctype + "\r\n\r\n";
      sendSize += part.size() + ranges[i].length;
      if (!head) {
        res.pieces.emplace_back(std::move(part));
        contentPiece(res, content, ranges[i].start, ranges[i].length);
      }
    }
    std::string closing = "\r\n--" + boundary + "--\r\n";
    sendSize += closing.size();
    if (!head) res.pieces.emplace_back(std::move(closing));
    res.headers.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  } else if (!head && size > 0) {
    contentPiece(res, content, 0, size);
  }
  res.headers.set("Accept-Ranges", "bytes");
  if (res.headers.get("Content-Encoding").empty()) res.headers.set("Content-Length", std::to_string(sendSize));
}

void serveFile(const Request& req, Response& res, const FileTree& tree, std::string_view path) {
  // path may differ from the request path, when a handler strips a prefix for instance, so both
  // are checked, before cleanPath rewrites the one that is opened.
  if (containsDotDot(path) || containsDotDot(req.path)) {
    textError(res, 400, "invalid URL path");
    return;
  }
  const std::string& url = req.path;
  constexpr std::string_view kIndex = "/index.html";
  if (url.size() >= kIndex.size() && url.substr(url.size() - kIndex.size()) == kIndex) {
    // To the folder itself, so that a page has one address.
    std::string_view raw = req.rawPath;
    // The raw path keeps the client's escapes. 10 is the length of "index.html": "/sub/index.html"
    // is cut to "/sub/". If the name was spelled with escapes, the raw path doesn't end in it, and
    // the relative "./" leads to the folder instead.
    if (raw.size() >= 10 && raw.substr(raw.size() - 10) == "index.html") localRedirect(req, res, std::string(raw.substr(0, raw.size() - 10)));
    else localRedirect(req, res, "./");
    return;
  }
  std::string name = cleanPath(path);
  if (name.size() > 1 && name.back() == '/') name.pop_back();

  auto f = tree.open(name);
  if (!f) {
    serveOpenError(res, f.error());
    return;
  }
  std::string raw = req.rawPath.empty() ? pathEscape(url) : req.rawPath;
  if (f->info.isDir) {
    // Without the slash a browser would resolve "style.css" in the page at "/sub" to "/style.css"
    // instead of "/sub/style.css".
    if (url.empty() || url.back() != '/') {
      localRedirect(req, res, raw + "/");
      return;
    }
    // The root is a case of its own: "//index.html" has an empty segment, which the trees refuse.
    std::string index = name == "/" ? "/index.html" : name + "/index.html";
    auto idx = tree.open(index);
    if (!idx || idx->info.isDir) {
      // No listings of folders.
      if (!idx && !idx.error().is(kErrNotExist)) serveOpenError(res, idx.error());
      else textError(res, 404, "404 page not found");
      return;
    }
    f = std::move(idx);
    name = index;
  } else if (!url.empty() && url.back() == '/') {
    while (raw.size() > 1 && raw.back() == '/') raw.pop_back();
    localRedirect(req, res, raw);
    return;
  }
  std::optional<std::string_view> etag;
  // A tag set by the handler wins over the tree's. The view points into f, which lives until
  // serveContent returns.
  if (!f->info.etag.empty() && !res.headers.has("ETag")) etag = f->info.etag;
  serveContent(req, res, baseName(name), f->info.modTime, contentOf(*f), etag);
}

// path is used as it stands, with no root to keep it in, so choosing it is the caller's job.
// status follows links; folders and devices give 404. No tag is passed, so unless the handler set
// one, a client can revalidate by date alone.
void serveDiskFile(const Request& req, Response& res, const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || !fs::is_regular_file(st)) {
    textError(res, 404, "404 page not found");
    return;
  }
  uint64_t size = fs::file_size(path, ec);
  if (ec) {
    textError(res, 500, "500 Internal Server Error");
    return;
  }
  std::optional<TimePoint> mod;
  auto mt = fs::last_write_time(path, ec);
  if (!ec) mod = toSystem(mt);
  serveContent(req, res, path.filename().string(), mod, Content::file(path.string(), size));
}

}  // namespace nolt::base::http
