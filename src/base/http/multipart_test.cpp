/*
 * Checks the multipart parser at three levels: the one-shot functions that return views into a
 * body in memory, the incremental parser fed in pieces, and the form read from a body stream. The
 * first tests spell out expected names, data and errors for literal bodies. The piecewise test
 * instead compares runs with each other, using Recorder to flatten the parser's callbacks into one
 * string. The last test feeds StringStream through a request and checks where file contents end
 * up, in memory or in a descriptor, and that the spool folder stays empty on success and on
 * failure.
 */
#include "base/http/multipart.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "testing/testing.h"

namespace nolt::base::http {
namespace {

// The media type and the parameter name match in any letter case, and a quoted boundary may hold a
// space or a semicolon. Leading dashes belong to the boundary and must not be stripped. An empty
// or unterminated value gives nullopt, as does another multipart subtype.
TEST(Multipart, BoundaryFromContentType) {
  struct Case {
    std::string_view header;
    std::optional<std::string> want;
  } cases[] = {
      {"multipart/form-data; boundary=abc123", "abc123"},
      {"Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b;c\"", "a b;c"},
      {"multipart/form-data;boundary=----WebKitFormBoundary7MA4YWxk", "----WebKitFormBoundary7MA4YWxk"},
      {"multipart/form-data", std::nullopt},
      {"multipart/form-data; boundary=", std::nullopt},
      {"multipart/form-data; boundary=\"\"", std::nullopt},
      {"multipart/form-data; boundary=\"unterminated", std::nullopt},
      {"multipart/mixed; boundary=abc", std::nullopt},
      {"application/x-www-form-urlencoded", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(formBoundary(c.header), c.want) << c.header;
  // RFC 2046 allows a boundary of at most 70 characters, so 71 is refused and 70 is still
  // accepted.
  EXPECT_FALSE(formBoundary("multipart/form-data; boundary=" + std::string(71, 'x')));
  EXPECT_TRUE(formBoundary("multipart/form-data; boundary=" + std::string(70, 'x')));
}

TEST(Multipart, PartsWithHeadersNamesAndFiles) {
  // Binary content holding line breaks and the boundary text not at a line start of its own.
  const std::string binary = std::string("\x89PNG\r\n\x1a\n\0\r\n--XYZ", 17) + "-not-a-delimiter\r\n--XYZZY";
  // The pieces cover separate rules: blanks after a delimiter are ignored, a header line starting
  // with blanks continues the previous one, and the third part has no bytes between its blank line
  // and the next delimiter. The delimiter in the epilogue must not open a fourth part. In `binary`
  // the explicit length 17 carries the string past its embedded NUL and takes in the literal's
  // terminating NUL too, so the first "--XYZ" there is followed by a NUL and is content.
  const std::string body =
      "preamble to ignore\r\n"
      "--XYZ\r\n"
      "Content-Disposition: form-data; name=\"title\"\r\n"
      "\r\n"
      "hello\r\nworld\r\n"
      "--XYZ \t\r\n"
      "content-disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".png\"\r\n"
      "Content-Type:  image/png \r\n"
      "X-Folded: one\r\n"
      "  two\r\n"
      "\r\n" +
      binary +
      "\r\n--XYZ\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename*=UTF-8''%D0%B0%D0%B2.png; filename=\"av.png\"\r\n"
      "\r\n"
      "\r\n--XYZ--\r\n"
      "epilogue to ignore\r\n--XYZ\r\n";
  auto form = parseMultipart(body, "XYZ");
  ASSERT_TRUE(form) << form.error().text();
  ASSERT_EQ(form->parts.size(), 3u);

  const FormPart& title = form->parts[0];
  EXPECT_EQ(title.name, "title");
  EXPECT_FALSE(title.filename);
  // The line break inside the value stays, while the one before the delimiter belongs to the
  // delimiter and is dropped.
  EXPECT_EQ(title.data, "hello\r\nworld");
  EXPECT_EQ(form->value("title"), &title);
  EXPECT_EQ(form->file("title"), nullptr);

  const FormPart& file = form->parts[1];
  EXPECT_EQ(file.name, "file");
  EXPECT_EQ(file.filename, "a \"b\".png");
  EXPECT_EQ(file.contentType, "image/png");
  // Unfolding replaces the line break and the two blanks after it with a single space.
  EXPECT_EQ(file.headers.get("x-folded"), "one two");
  EXPECT_EQ(file.data, binary);
  EXPECT_EQ(form->file("file"), &file);

  // The extended parameter wins over the plain "av.png"; %D0%B0%D0%B2 decodes to two Cyrillic
  // letters in UTF-8.
  EXPECT_EQ(form->parts[2].filename, "ав.png");
  EXPECT_EQ(form->parts[2].data, "");
}

TEST(Multipart, BareLineFeedsAndEmptyForms) {
  // Bare line feeds end lines as CRLF does, and the closing delimiter counts even with no line
  // break after it.
  auto lf = parseMultipart("--b\nContent-Disposition: form-data; name=x\n\n1\n2\n--b--", "b");
  ASSERT_TRUE(lf) << lf.error().text();
  ASSERT_EQ(lf->parts.size(), 1u);
  EXPECT_EQ(lf->parts[0].name, "x");
  EXPECT_EQ(lf->parts[0].data, "1\n2");

  // A closing delimiter with no part before it is a valid form with zero parts.
  auto empty = parseMultipart("--b--\r\n", "b");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->parts.empty());

  // A field named like a file input but without a file name is not a file.
  auto field = parseMultipart("--b\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nx\r\n--b--", "b");
  ASSERT_TRUE(field);
  EXPECT_EQ(field->file("file"), nullptr);
  EXPECT_NE(field->value("file"), nullptr);
  // An empty file name is what a form sends when no file was chosen, so such a part counts as a
  // plain value.
  auto blank = parseMultipart("--b\r\nContent-Disposition: form-data; name=file; filename=\"\"\r\n\r\nx\r\n--b--", "b");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->file("file"), nullptr);
}

TEST(Multipart, MalformedBodiesAreErrors) {
  // Each part ends with the line break that leads into the next delimiter, so copies can be joined
  // directly and closed with "--b--".
  const std::string part = "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n";
  std::string many;
  for (int i = 0; i < 3; ++i) many += part;
  many += "--b--";
  // Limits are given as part count, then header bytes. The long header line has 203 characters
  // against a limit of 100, and three parts meet a limit of two. The cut of 3 bytes removes
  // "v\r\n", which leaves a part with its header complete and no content.
  struct Case {
    const char* name;
    std::string body;
    MultipartLimits limits;
  } cases[] = {
      {"empty body", "", {}},
      {"no delimiter", "just text\r\n", {}},
      {"no closing delimiter", part, {}},
      {"cut inside the content", part.substr(0, part.size() - 3), {}},
      {"cut inside the headers", "--b\r\nContent-Disposition: form", {}},
      {"header without colon", "--b\r\nnot a header\r\n\r\nv\r\n--b--", {}},
      {"continuation first", "--b\r\n folded\r\n\r\nv\r\n--b--", {}},
      {"header too large", "--b\r\nX: " + std::string(200, 'x') + "\r\n\r\nv\r\n--b--", {1000, 100}},
      {"too many parts", many, {2, 16 * 1024}},
      {"delimiter at the very end", "--b", {}},
  };
  for (const auto& c : cases) {
    auto r = parseMultipart(c.body, "b", c.limits);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(kErrMultipart)) << c.name;
  }
  // The part limit is inclusive: the same three parts pass when the limit is three.
  EXPECT_TRUE(parseMultipart(many, "b", {3, 16 * 1024}));
}

TEST(Multipart, FromTheRequest) {
  Request req;
  req.headers.set("Content-Type", "multipart/form-data; boundary=zz");
  req.body = "--zz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.gif\"\r\n\r\nGIF89a\r\n--zz--\r\n";
  auto form = parseMultipartForm(req);
  ASSERT_TRUE(form) << form.error().text();
  ASSERT_NE(form->file("file"), nullptr);
  EXPECT_EQ(form->file("file")->data, "GIF89a");

  // A request of another type fails with the same error code as malformed framing.
  req.headers.set("Content-Type", "application/json");
  EXPECT_TRUE(parseMultipartForm(req).error().is(kErrMultipart));
}

// What a parse fed in pieces reports, flattened to one text.
class Recorder final : public MultipartSink {
 public:
  Result<void> partBegin(FormPart part, uint64_t) override {
    log += "[" + part.name + "|" + part.filename.value_or("-") + "]";
    return {};
  }
  // Chunks are appended with no mark between them, so the log doesn't depend on how the parser
  // splits the content.
  Result<void> content(std::string_view bytes) override {
    log += bytes;
    return {};
  }
  Result<void> partEnd() override {
    log += "[end]";
    return {};
  }
  std::string log;
};

// `piece` must be above zero or the loop never advances. Feeding stops at the first error and
// finish() is then skipped, so the returned log holds what was reported up to the failure.
std::string fedInPieces(std::string_view body, std::string_view boundary, std::size_t piece, bool* ok) {
  MultipartParser parser(boundary);
  Recorder rec;
  *ok = true;
  for (std::size_t at = 0; at < body.size() && *ok; at += piece) *ok = bool(parser.feed(body.substr(at, piece), rec));
  if (*ok) *ok = bool(parser.finish(rec));
  return rec.log;
}

// A delimiter, its line break or a header line split between two pieces must read the same as
// the whole body in one piece, for good and bad bodies alike.
TEST(Multipart, PiecesOfAnySizeReadAlike) {
  // These are near misses and endings that need later bytes to settle: "--XYZ-x" has one dash too
  // few to close, "--XY" is cut short, "--XYZZ" runs on, and two bodies end right after a
  // delimiter or its blanks.
  const std::string bodies[] = {
      "pre\r\n--XYZ\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--XYZ-x\r\n--XYZ \t\r\n"
      "Content-Disposition: form-data; name=f; filename=x.bin\r\n\r\n\r\n--XY\r\n--XYZZ\r\n--XYZ--tail",
      "--b\nContent-Disposition: form-data; name=x\n\n1\n2\n--b--",
      "--XYZ\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--XYZ",
      "--XYZ\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--XYZ  ",
      "--XYZ\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--XYZ -\r\n--XYZ--",
  };
  for (const auto& body : bodies) {
    const std::string boundary = body.find("--b\n") == 0 ? "b" : "XYZ";
    bool wholeOK = false;
    const std::string whole = fedInPieces(body, boundary, body.size(), &wholeOK);
    auto viewed = parseMultipart(body, boundary);
    // No body is labelled good or bad here; the one-shot parse and the incremental one only have
    // to agree.
    EXPECT_EQ(wholeOK, bool(viewed)) << body;
    for (std::size_t piece = 1; piece < body.size(); ++piece) {
      bool ok = false;
      // The logs must match for failing bodies too, so the parser may not report more or less
      // before an error because of where a piece ended.
      EXPECT_EQ(fedInPieces(body, boundary, piece, &ok), whole) << piece << ": " << body;
      EXPECT_EQ(ok, wholeOK) << piece << ": " << body;
    }
  }
}

// The body as a stream, handed over in small reads.
class StringStream final : public BodyStream {
 public:
  explicit StringStream(std::string body, std::optional<Error> end = std::nullopt)
      : body_(std::move(body)), end_(std::move(end)) {}
  Result<std::size_t> read(std::span<char> out) override {
    // The error comes only once all bytes were handed over; without one, the same point gives a
    // read of 0 bytes, the end of the body.
    if (at_ == body_.size() && end_) return fail(*end_);
    std::size_t n = std::min({out.size(), body_.size() - at_, std::size_t(1000)});
    std::memcpy(out.data(), body_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string body_;
  std::size_t at_ = 0;
  std::optional<Error> end_;
};

TEST(Multipart, StreamedFormKeepsSmallFilesInMemoryAndSpoolsLargeOnes) {
  nolt::testing::TempDir spool;
  std::string big(5000, 'B'), small(300, 's');
  // A lone CR could begin a delimiter's line break, so it has to come back out as content.
  big[100] = '\r';
  Request req;
  req.headers.set("Content-Type", "multipart/form-data; boundary=zz");
  auto body = [&](const std::string& v) {
    return "--zz\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n" + v +
           "\r\n--zz\r\nContent-Disposition: form-data; name=\"small\"; filename=\"s.txt\"\r\n\r\n" + small +
           "\r\n--zz\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.bin\"\r\n"
           "Content-Type: audio/webm\r\n\r\n" +
           big + "\r\n--zz--\r\n";
  };
  req.bodyStream = std::make_shared<StringStream>(body("hello"));
  {
    // The budget is 1024 bytes in memory and 64 per value. The note and the small file take 5 +
    // 300 = 305 bytes and fit; the 5000 bytes of the large file don't.
    auto form = readStreamedForm(req, {spool.path(), 1024, 64});
    ASSERT_TRUE(form) << form.error().text();
    ASSERT_NE(form->value("note"), nullptr);
    EXPECT_EQ(form->value("note")->data, "hello");
    const StreamedFile* s = form->file("small");
    const StreamedFile* f = form->file("file");
    ASSERT_TRUE(s && f);
    EXPECT_EQ(s->fd, -1) << "within the memory budget";
    EXPECT_GE(f->fd, 0) << "past the memory budget";
    EXPECT_EQ(f->info.contentType, "audio/webm");
    ASSERT_EQ(f->size, big.size());
    // The buffer is 10 bytes longer than the file, so the count returned must come from the file's
    // size.
    std::string back(big.size() + 10, '\0');
    auto n = f->readAt(0, back);
    ASSERT_TRUE(n);
    EXPECT_EQ(back.substr(0, *n), big);
    // Only 10 of the 300 bytes lie past offset 290, so the read is short.
    n = s->readAt(290, back);
    EXPECT_EQ(back.substr(0, *n), small.substr(290));
    // The spooled file is in no folder, not even while the form is open.
    EXPECT_TRUE(std::filesystem::is_empty(spool.path()));
  }

  // The value is one byte over its cap of 64. In "stream too large" the whole form arrives before
  // the error, which must still win over a complete parse. The cut at 2000 bytes falls 1473 bytes
  // into the large file, when the contents already exceed the memory budget, so cleanup after
  // spooling is covered as well.
  struct Case {
    const char* name;
    std::string body;
    std::optional<Error> end;
    std::string_view code;
  } cases[] = {
      {"value over its cap", body(std::string(65, 'v')), std::nullopt, kErrMultipart},
      {"stream too large", body("x"), Error(std::string(kErrBodyTooLarge), "too large"), kErrBodyTooLarge},
      {"stream cut", body("x").substr(0, 2000), Error(std::string(kErrBodyCut), "cut"), kErrBodyCut},
      {"body ends early", body("x").substr(0, 2000), std::nullopt, kErrMultipart},
  };
  for (const auto& c : cases) {
    // A stream is used up by one read, so each case needs its own; the Content-Type set earlier
    // still applies.
    req.bodyStream = std::make_shared<StringStream>(c.body, c.end);
    auto form = readStreamedForm(req, {spool.path(), 1024, 64});
    ASSERT_FALSE(form) << c.name;
    EXPECT_TRUE(form.error().is(c.code)) << c.name << ": " << form.error().text();
    EXPECT_TRUE(std::filesystem::is_empty(spool.path())) << c.name;
  }
}

}  // namespace
}  // namespace nolt::base::http
