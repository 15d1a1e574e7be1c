/*
 * Parses multipart/form-data step by step and hands each part to a sink. feed appends bytes to a
 * buffer and run moves through the states preamble, header and content, back to header for each
 * further part, until the closing delimiter leads to epilogue; an error leads to failed, which is
 * final. finish must follow the last feed, because it is what detects a body cut short. One sink
 * turns parts into views of a body in memory; the other collects streamed parts in memory or in
 * unlinked temporary files.
 */
#include "base/http/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/file.h"
#include "base/random.h"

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
  // The cast matters: std::tolower is undefined for negative char values.
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

bool isSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }

using Params = std::vector<std::pair<std::string, std::string>>;

// "type/sub; a=b; c=\"d\"": the lowercased value before the first ";" and the parameters with
// lowercased names. nullopt on a malformed parameter.
std::optional<std::pair<std::string, Params>> parseHeaderValue(std::string_view v) {
  // Without a ";", semi is npos and substr takes the whole value.
  std::size_t semi = v.find(';');
  std::pair<std::string, Params> out{lower(trim(v.substr(0, semi))), {}};
  if (semi == std::string_view::npos) return out;
  std::string_view rest = v.substr(semi + 1);
  for (;;) {
    rest = trim(rest);
    if (rest.empty()) break;
    // Empty parameters, as in "a;; b=c" or after a final ";", are skipped rather than refused.
    if (rest.front() == ';') {
      rest.remove_prefix(1);
      continue;
    }
    std::size_t i = 0;
    while (i < rest.size() && isTokenChar(rest[i])) ++i;
    // The "=" must come straight after the name; "a =b" is malformed.
    if (i == 0 || i >= rest.size() || rest[i] != '=') return std::nullopt;
    std::string name = lower(rest.substr(0, i));
    rest.remove_prefix(i + 1);
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      std::size_t j = 1;
      for (; j < rest.size() && rest[j] != '"'; ++j) {
        // A backslash escapes only a special character, so a Windows path sent as it is stays whole.
        if (rest[j] == '\\' && j + 1 < rest.size() && isSpecial(rest[j + 1])) ++j;
        value += rest[j];
      }
      // The loop ran off the end, so the closing quote is missing.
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
    // Only another parameter may follow a value: a="b"c is refused.
    if (!rest.empty() && rest.front() != ';') return std::nullopt;
    out.second.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

// The first of repeated parameters wins. The pointer leads into `ps` and lives no longer than it.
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
  // If the first quote is missing, q2 becomes npos as well, so one test covers both.
  // "UTF-8'en'a%20b" yields "a b"; the language is skipped and may be empty.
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
  // The extended name wins over a plain one wherever it stands. If its charset is not supported or
  // an escape is bad, the plain "filename" below is used instead.
  if (const auto* ext = param(disp->second, "filename*")) {
    if (auto v = extendedValue(*ext)) {
      part.filename = std::move(*v);
      return;
    }
  }
  if (const auto* f = param(disp->second, "filename")) part.filename = *f;
}

enum class Delim { No, Next, Final, Undecided };

// What follows "--boundary" on its line (`rest`, without the line break): "--" closes the body;
// else only padding may follow. `whole` tells whether the line is complete; otherwise bytes still
// to come may decide.
Delim delimiterKind(std::string_view rest, bool whole) {
  // Whatever follows the two dashes on the line is ignored.
  if (rest.starts_with("--")) return Delim::Final;
  if (whole) return trim(rest).empty() ? Delim::Next : Delim::No;
  // One more byte could turn this into the closing "--".
  if (rest == "-") return Delim::Undecided;
  // A final CR may be the first half of the line break, so it does not count as text after the
  // delimiter.
  if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  return trim(rest).empty() ? Delim::Undecided : Delim::No;
}

// The same, where a delimiter's padding longer than `cap` makes it content: a line that never
// ends is not waited for.
Delim delimiterKind(std::string_view rest, bool whole, std::size_t cap) {
  Delim kind = delimiterKind(rest, whole);
  // As above, a CR that may belong to the line break does not count towards the cap.
  if (!whole && !rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  if ((kind == Delim::Next || kind == Delim::Undecided) && rest.size() > cap) return Delim::No;
  return kind;
}

// The line at the start of `text`: its text without the break, and the length with it.
std::optional<std::pair<std::string_view, std::size_t>> firstLine(std::string_view text) {
  std::size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::pair{line, nl + 1};
}

}  // namespace

// The first matching part wins. The pointer is into `parts`, so changing that vector can leave it
// dangling.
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
  // A quoted parameter can carry line breaks, but delimiters are matched within single lines, so
  // such a boundary could not work.
  for (char c : *b)
    if (c == '\r' || c == '\n') return std::nullopt;
  return *b;
}

MultipartParser::MultipartParser(std::string_view boundary, MultipartLimits limits)
    : dash_("--" + std::string(boundary)), limits_(limits) {}

void MultipartParser::consume(std::size_t n) {
  // Moves every remaining byte, which invalidates views into the buffer. offset_ keeps the
  // position in the whole body of the buffer's first byte, and partBegin reports it.
  buf_.erase(0, n);
  offset_ += n;
}

Result<void> MultipartParser::feed(std::string_view bytes, MultipartSink& sink) {
  // Bytes after the closing delimiter are dropped without being buffered.
  if (state_ == State::epilogue) return {};
  buf_.append(bytes);
  return run(sink, false);
}

Result<void> MultipartParser::finish(MultipartSink& sink) {
  NOLT_RETURN_IF_ERROR(run(sink, true));
  if (state_ != State::epilogue) return fail(bad("body ends before the closing delimiter"));
  return {};
}

Result<void> MultipartParser::run(MultipartSink& sink, bool atEnd) {
  if (state_ == State::failed) return fail(bad("parse already failed"));
  // dash_ always starts with "--", so a length of 2 means the boundary was empty.
  if (dash_.size() == 2) {
    state_ = State::failed;
    return fail(bad("empty boundary"));
  }
  // A step clears `more` when it cannot go on without further bytes. Otherwise the loop calls the
  // step for the current state again, so one feed can pass through several parts.
  bool more = true;
  while (more && state_ != State::epilogue) {
    Result<void> step;
    if (state_ == State::preamble)
      step = preamble(sink, atEnd, more);
    else if (state_ == State::header)
      step = headerLine(sink, atEnd, more);
    else
      step = content(sink, atEnd, more);
    if (!step) {
      // Errors returned by the sink end up here too, so a refused part or a failed write ends the
      // parse for good.
      state_ = State::failed;
      buf_.clear();
      return step;
    }
  }
  if (state_ == State::epilogue) buf_.clear();
  return {};
}

Result<void> MultipartParser::startPart() {
  // Checked when a delimiter announces another part, while parts_ grows only once a header is
  // complete. With maxParts 2, the third part fails before its header is read.
  if (parts_ >= limits_.maxParts) return fail(bad("too many parts"));
  state_ = State::header;
  headerBytes_ = 0;
  fields_.clear();
  return {};
}

// The preamble runs up to the first line that is a delimiter.
Result<void> MultipartParser::preamble(MultipartSink&, bool atEnd, bool& more) {
  auto line = firstLine(buf_);
  if (!line) {
    more = false;
    const std::string_view text = buf_;
    if (!atEnd) {
      // The unfinished line may still become a delimiter, either because it is so far a prefix of
      // one ("--bo" of "--bound") or because only padding follows. Such a line is waited for;
      // other text counts against the limit at once.
      const bool mayBeDelimiter = std::string_view(dash_).starts_with(text) ||
                                  (text.starts_with(dash_) && delimiterKind(text.substr(dash_.size()), false,
                                                                            limits_.maxHeaderBytes) != Delim::No);
      if (!mayBeDelimiter && buf_.size() + headerBytes_ > limits_.maxHeaderBytes) return fail(bad("preamble too long"));
      return {};
    }
    if (!text.starts_with(dash_)) return fail(bad("no delimiter"));
    // At the end of the body the line counts as complete, so "--b--" without a line break is a
    // valid form with no parts.
    Delim kind = delimiterKind(text.substr(dash_.size()), true, limits_.maxHeaderBytes);
    if (kind == Delim::Final)
      state_ = State::epilogue;
    else if (kind == Delim::Next)
      return fail(bad("body ends after the first delimiter"));
    else
      return fail(bad("no delimiter"));
    return {};
  }
  auto [text, length] = *line;
  Delim kind =
      text.starts_with(dash_) ? delimiterKind(text.substr(dash_.size()), true, limits_.maxHeaderBytes) : Delim::No;
  if (kind == Delim::No) {
    // headerBytes_ adds up the preamble here; startPart resets it for the first part's header.
    headerBytes_ += length;
    if (headerBytes_ > limits_.maxHeaderBytes) return fail(bad("preamble too long"));
    consume(length);
    return {};
  }
  // Parts are separated by a line break followed by the delimiter; the break belongs to it.
  const bool crlf = length >= 2 && buf_[length - 2] == '\r';
  // The break after the first delimiter sets the one expected before all later ones. After CRLF, a
  // line "--b" preceded by a bare LF is content.
  sep_ = (crlf ? "\r\n" : "\n") + dash_;
  consume(length);
  if (kind == Delim::Final) {
    state_ = State::epilogue;
    return {};
  }
  return startPart();
}

Result<void> MultipartParser::headerLine(MultipartSink& sink, bool atEnd, bool& more) {
  auto line = firstLine(buf_);
  if (!line) {
    more = false;
    // The unfinished line is counted without being added to headerBytes_, so it is not counted
    // twice when the rest arrives, and a line that never ends still hits the limit.
    if (headerBytes_ + buf_.size() > limits_.maxHeaderBytes) return fail(bad("part header too large"));
    if (atEnd) return fail(bad("unterminated part header"));
    return {};
  }
  auto [text, length] = *line;
  headerBytes_ += length;
  if (headerBytes_ > limits_.maxHeaderBytes) return fail(bad("part header too large"));
  if (text.empty()) {
    // Consumed before partBegin so that offset_ is the position of the first content byte. The
    // fields are handed over only now because a folded line could still extend the last one.
    consume(length);
    FormPart part;
    for (const auto& [name, value] : fields_) part.headers.add(name, value);
    describe(part);
    ++parts_;
    state_ = State::content;
    searchFrom_ = 0;
    return sink.partBegin(std::move(part), offset_);
  }
  if (isSpace(text.front())) {
    // A folded continuation of the previous field.
    if (fields_.empty()) return fail(bad("continuation without a field"));
    fields_.back().second += " ";
    fields_.back().second += trim(text);
  } else {
    std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail(bad("malformed header line"));
    std::string_view name = text.substr(0, colon);
    for (char c : name)
      if (!isTokenChar(c)) return fail(bad("malformed header name"));
    // Copied, since `name` and `text` point into the buffer that consume is about to shift.
    fields_.emplace_back(std::string(name), std::string(trim(text.substr(colon + 1))));
  }
  consume(length);
  return {};
}

Result<void> MultipartParser::content(MultipartSink& sink, bool atEnd, bool& more) {
  std::size_t at = buf_.find(sep_, searchFrom_);
  if (at == std::string::npos) {
    more = false;
    if (atEnd) return fail(bad("no closing delimiter"));
    // The tail may be the start of a delimiter; everything before it is content.
    std::size_t safe = buf_.size() >= sep_.size() ? buf_.size() - sep_.size() + 1 : 0;
    if (safe > 0) {
      NOLT_RETURN_IF_ERROR(sink.content(std::string_view(buf_).substr(0, safe)));
      consume(safe);
    }
    // The tail left is shorter than a separator, so it cannot contain a match already rejected and
    // can be searched from its start.
    searchFrom_ = 0;
    return {};
  }
  const std::size_t after = at + sep_.size();
  std::string_view rest = std::string_view(buf_).substr(after);
  auto line = firstLine(rest);
  // Without a line break yet, `atEnd` decides whether the text counts as a whole line, so
  // Undecided cannot come up once the body has ended.
  Delim kind = line ? delimiterKind(line->first, true, limits_.maxHeaderBytes)
                    : delimiterKind(rest, atEnd, limits_.maxHeaderBytes);
  if (kind == Delim::No) {
    // The delimiter text inside the content, not at a line of its own.
    searchFrom_ = at + 1;
    return {};
  }
  if (at > 0) NOLT_RETURN_IF_ERROR(sink.content(std::string_view(buf_).substr(0, at)));
  // Drops the content just delivered but keeps the separator in front, so an undecided delimiter
  // is found again at 0 on the next feed and nothing is delivered twice. From here on line->first
  // is stale; only its length is used.
  consume(at);
  searchFrom_ = 0;
  if (kind == Delim::Undecided) {
    more = false;
    return {};
  }
  if (kind == Delim::Next && !line) return fail(bad("body ends after a delimiter"));
  NOLT_RETURN_IF_ERROR(sink.partEnd());
  if (kind == Delim::Final) {
    state_ = State::epilogue;
    return {};
  }
  // Takes the separator together with the rest of its line, so the buffer starts at the next
  // part's header.
  consume(sep_.size() + line->second);
  return startPart();
}

namespace {

// Parts as views into a body held in memory.
class ViewSink final : public MultipartSink {
 public:
  explicit ViewSink(std::string_view body) : body_(body) {}
  Result<void> partBegin(FormPart part, uint64_t offset) override {
    form.parts.push_back(std::move(part));
    start_ = offset;
    size_ = 0;
    return {};
  }
  Result<void> content(std::string_view bytes) override {
    // Only lengths are added up: the bytes passed in belong to the parser's buffer, which soon
    // changes.
    size_ += bytes.size();
    return {};
  }
  Result<void> partEnd() override {
    // Content arrives without gaps from the start offset, so start and total length describe it
    // fully. This relies on body_ being the very bytes fed to the parser.
    form.parts.back().data = body_.substr(start_, size_);
    return {};
  }
  MultipartForm form;

 private:
  std::string_view body_;
  uint64_t start_ = 0, size_ = 0;
};

// Pieces fed to the parser at a time, so that a large body is not copied whole into it.
constexpr std::size_t kFeedBytes = 64 * 1024;

}  // namespace

// The parts' data are views into `body`, which must outlive the form and stay unchanged. An empty
// body is an error, reported by finish as having no delimiter.
Result<MultipartForm> parseMultipart(std::string_view body, std::string_view boundary, MultipartLimits limits) {
  if (boundary.empty()) return fail(bad("empty boundary"));
  MultipartParser parser(boundary, limits);
  ViewSink sink(body);
  for (std::size_t at = 0; at < body.size(); at += kFeedBytes)
    NOLT_RETURN_IF_ERROR(parser.feed(body.substr(at, kFeedBytes), sink));
  NOLT_RETURN_IF_ERROR(parser.finish(sink));
  return std::move(sink.form);
}

Result<MultipartForm> parseMultipartForm(const Request& req, MultipartLimits limits) {
  auto boundary = formBoundary(req.header("Content-Type"));
  if (!boundary) return fail(bad("not multipart/form-data"));
  // The resulting views point into req.body, so the form must not be used after the request is
  // gone.
  return parseMultipart(req.body, *boundary, limits);
}

}  // namespace nolt::base::http

namespace nolt::base::http {
namespace {

// Keeps values and small files in memory and moves a file to an unlinked temporary file once the
// memory budget cannot hold it.
class StoringSink final : public MultipartSink {
 public:
  explicit StoringSink(const FormStorage& storage) : storage_(storage), left_(storage.memoryBytes) {}

  Result<void> partBegin(FormPart part, uint64_t) override {
    isFile_ = part.isFile();
    if (isFile_) {
      form.files.emplace_back();
      form.files.back().info = std::move(part);
    } else {
      form.values.push_back(std::move(part));
      value_.clear();
    }
    return {};
  }

  Result<void> content(std::string_view bytes) override {
    if (!isFile_) {
      // A value has its own limit and also draws on the budget shared by the whole form. Unlike a
      // file it has no way out to disk, so running out of either is an error.
      if (value_.size() + bytes.size() > storage_.maxValueBytes || bytes.size() > left_)
        return fail(Error(std::string(kErrMultipart), "form value too large"));
      value_.append(bytes);
      left_ -= bytes.size();
      return {};
    }
    StreamedFile& f = form.files.back();
    f.size += bytes.size();
    if (f.fd < 0 && f.memory.size() + bytes.size() <= left_) {
      f.memory.append(bytes);
      left_ -= bytes.size();
      return {};
    }
    if (f.fd < 0) {
      NOLT_ASSIGN_OR_RETURN(f.fd, spoolFile());
      // What was gathered so far goes first, so positions in the file equal positions in the
      // content. Later pieces see the open descriptor and go straight to the file.
      if (!writeAll(f.fd, f.memory)) return errnoError("write form spool file");
      // Returns this file's share of the budget to the parts that follow.
      left_ += f.memory.size();
      // Swapping with an empty string releases the storage; clear() could keep the capacity
      // allocated.
      std::string().swap(f.memory);
    }
    if (!writeAll(f.fd, bytes)) return errnoError("write form spool file");
    return {};
  }

  Result<void> partEnd() override {
    if (!isFile_) {
      // Each value gets its own heap string because `data` is a view of it. Growing `owned` or
      // moving the form then leaves the characters where they are, which short strings stored
      // inline would not guarantee.
      form.owned.push_back(std::make_unique<std::string>(std::move(value_)));
      form.values.back().data = *form.owned.back();
    }
    return {};
  }

  StreamedForm form;

 private:
  static Result<void> errnoError(std::string_view what) {
    return failText(std::string(what) + ": " + std::strerror(errno));
  }

  // Made exclusively and removed from the folder at once: the open descriptor is all that is
  // left, so it goes when the form does, however the request ends.
  Result<int> spoolFile() const {
    const auto path = storage_.spoolDir / ("spool-" + randomID());
    // Opened for reading as well, since readAt uses the same descriptor. O_CLOEXEC keeps it from
    // being inherited by a program started with exec.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(Error("", "cannot create a form spool file", path.string() + ": " + std::strerror(errno)));
    ::unlink(path.c_str());
    return fd;
  }

  const FormStorage& storage_;
  std::size_t left_;
  bool isFile_ = false;
  std::string value_;
};

constexpr std::size_t kStreamReadBytes = 64 * 1024;

}  // namespace

// The source gives up its descriptor and holds -1, so its destructor does not close the file the
// new object now owns. This matters whenever the vector of files grows.
StreamedFile::StreamedFile(StreamedFile&& o) noexcept
    : info(std::move(o.info)), size(o.size), memory(std::move(o.memory)), fd(std::exchange(o.fd, -1)) {}

StreamedFile::~StreamedFile() {
  if (fd >= 0) ::close(fd);
}

Result<std::size_t> StreamedFile::readAt(uint64_t offset, std::span<char> out) const {
  if (offset >= size) return std::size_t(0);
  // Limited to what is left: with size 10, offset 8 and room for 4 bytes, n is 2.
  std::size_t n = std::size_t(std::min<uint64_t>(out.size(), size - offset));
  if (fd < 0) {
    std::memcpy(out.data(), memory.data() + offset, n);
    return n;
  }
  for (;;) {
    // pread takes an explicit offset and leaves the file position alone. It may return fewer than
    // n bytes, so a caller reads on until it gets 0. A call interrupted by a signal is repeated.
    ssize_t got = ::pread(fd, out.data(), n, off_t(offset));
    if (got >= 0) return std::size_t(got);
    if (errno != EINTR) return failText(std::string("read form spool file: ") + std::strerror(errno));
  }
}

const FormPart* StreamedForm::value(std::string_view name) const {
  for (const auto& p : values)
    if (p.name == name) return &p;
  return nullptr;
}

const StreamedFile* StreamedForm::file(std::string_view name) const {
  for (const auto& f : files)
    if (f.info.name == name) return &f;
  return nullptr;
}

// Blocks while the body arrives if the route is streamed. On any error the sink goes out of scope,
// and the files gathered so far are closed with it.
Result<StreamedForm> readStreamedForm(const Request& req, const FormStorage& storage, MultipartLimits limits) {
  auto boundary = formBoundary(req.header("Content-Type"));
  if (!boundary) return fail(bad("not multipart/form-data"));
  MultipartParser parser(*boundary, limits);
  StoringSink sink(storage);
  if (!req.bodyStream) {
    // A route that is not streamed: the body is in memory already.
    for (std::size_t at = 0; at < req.body.size(); at += kFeedBytes)
      NOLT_RETURN_IF_ERROR(parser.feed(std::string_view(req.body).substr(at, kFeedBytes), sink));
  } else {
    std::string chunk(kStreamReadBytes, '\0');
    for (;;) {
      NOLT_ASSIGN_OR_RETURN(std::size_t n, req.bodyStream->read(chunk));
      // Reading goes on to the end of the stream even after the closing delimiter; feed ignores
      // those bytes. The chunk can be reused because feed copies it into the parser's buffer.
      if (n == 0) break;
      NOLT_RETURN_IF_ERROR(parser.feed(std::string_view(chunk).substr(0, n), sink));
    }
  }
  NOLT_RETURN_IF_ERROR(parser.finish(sink));
  return std::move(sink.form);
}

}  // namespace nolt::base::http
