#include "base/http/multipart.h"

#include <gtest/gtest.h>

namespace nolt::base::http {
namespace {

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
  EXPECT_FALSE(formBoundary("multipart/form-data; boundary=" + std::string(71, 'x')));
  EXPECT_TRUE(formBoundary("multipart/form-data; boundary=" + std::string(70, 'x')));
}

TEST(Multipart, PartsWithHeadersNamesAndFiles) {
  // Binary content holding line breaks and the boundary text not at a line start of its own.
  const std::string binary = std::string("\x89PNG\r\n\x1a\n\0\r\n--XYZ", 17) + "-not-a-delimiter\r\n--XYZZY";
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
  EXPECT_EQ(title.data, "hello\r\nworld");
  EXPECT_EQ(form->value("title"), &title);
  EXPECT_EQ(form->file("title"), nullptr);

  const FormPart& file = form->parts[1];
  EXPECT_EQ(file.name, "file");
  EXPECT_EQ(file.filename, "a \"b\".png");
  EXPECT_EQ(file.contentType, "image/png");
  EXPECT_EQ(file.headers.get("x-folded"), "one two");
  EXPECT_EQ(file.data, binary);
  EXPECT_EQ(form->file("file"), &file);

  EXPECT_EQ(form->parts[2].filename, "ав.png");
  EXPECT_EQ(form->parts[2].data, "");
}

TEST(Multipart, BareLineFeedsAndEmptyForms) {
  auto lf = parseMultipart("--b\nContent-Disposition: form-data; name=x\n\n1\n2\n--b--", "b");
  ASSERT_TRUE(lf) << lf.error().text();
  ASSERT_EQ(lf->parts.size(), 1u);
  EXPECT_EQ(lf->parts[0].name, "x");
  EXPECT_EQ(lf->parts[0].data, "1\n2");

  auto empty = parseMultipart("--b--\r\n", "b");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->parts.empty());

  // A field named like a file input but without a file name is not a file.
  auto field = parseMultipart("--b\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nx\r\n--b--", "b");
  ASSERT_TRUE(field);
  EXPECT_EQ(field->file("file"), nullptr);
  EXPECT_NE(field->value("file"), nullptr);
  auto blank = parseMultipart("--b\r\nContent-Disposition: form-data; name=file; filename=\"\"\r\n\r\nx\r\n--b--", "b");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->file("file"), nullptr);
}

TEST(Multipart, MalformedBodiesAreErrors) {
  const std::string part = "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n";
  std::string many;
  for (int i = 0; i < 3; ++i) many += part;
  many += "--b--";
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

  req.headers.set("Content-Type", "application/json");
  EXPECT_TRUE(parseMultipartForm(req).error().is(kErrMultipart));
}

}  // namespace
}  // namespace nolt::base::http
