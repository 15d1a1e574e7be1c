/*
 * Drives file serving end to end: the tests start an HttpServer on the loopback address, send
 * requests with a TestClient and compare status, headers and body. FileServing builds a folder,
 * with one link that stays inside it and one that leads out, and serves it through serveFile.
 * ServeContent fixes one ETag and one time so that each conditional header has a known outcome,
 * and EmbeddedTree repeats the main checks on files in memory. The content types are checked by
 * calling contentTypeByName directly, without a server.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/http/files.h"
#include "base/http/server.h"
#include "base/http/testclient.h"
#include "base/random.h"
#include "testing/testing.h"

namespace nolt::base::http {
namespace {

namespace fs = std::filesystem;
using nolt::testing::TempDir;
using nolt::testing::writeFile;

// 26 letters, so a byte position is the letter's place counted from 0: position 23 is x. The range
// tests rely on that.
const std::string kAlphabet = "abcdefghijklmnopqrstuvwxyz";  // a.txt

Headers hdr(std::initializer_list<std::pair<const char*, std::string>> kv) {
  Headers h;
  for (auto& [k, v] : kv) h.add(k, v);
  return h;
}

// A folder served as a tree, plus a file outside it that nothing may reach.
class FileServing : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "sub");
    fs::create_directories(root_ / "noindex");
    writeFile(root_ / "index.html", "<h1>home</h1>");
    writeFile(root_ / "a.txt", kAlphabet);
    writeFile(root_ / "sub" / "index.html", "<h1>sub</h1>");
    writeFile(root_ / "sub" / "style.css", "body{}");
    writeFile(root_ / "noindex" / "x.js", "1");
    writeFile(outside_ / "secret", "root:x:0:0");
    // Two links with opposite outcomes: escape leads out of the root and must be refused,
    // inside-link.txt stays in it and must be served.
    fs::create_symlink(outside_ / "secret", root_ / "escape");
    fs::create_symlink(root_ / "a.txt", root_ / "inside-link.txt");
    tree_ = std::make_unique<DirectoryTree>(root_);
    server_ = std::make_unique<HttpServer>([this](Request& req, Response& res) { serveFile(req, res, *tree_, req.path); });
    ASSERT_TRUE(server_->listen("127.0.0.1:0"));
    // After listen, since port 0 lets the system pick the port and address() is asked for the
    // result.
    client_ = std::make_unique<TestClient>(server_->address());
  }

  ClientResponse get(std::string target, const Headers& h = {}, std::string method = "GET") {
    auto r = client_->request(method, target, h);
    EXPECT_TRUE(r) << target << ": " << (r ? "" : r.error().text());
    return r ? *r : ClientResponse{};
  }

  // The order of the members matters. root_ and outside_ are built from the folders above them,
  // and destruction runs backwards: client, server, tree, then the folders, so the server is gone
  // before the tree its handler uses.
  TempDir dir_, outsideDir_;
  fs::path root_ = dir_.path() / "www";
  fs::path outside_ = outsideDir_.path();
  std::unique_ptr<DirectoryTree> tree_;
  std::unique_ptr<HttpServer> server_;
  std::unique_ptr<TestClient> client_;
};

TEST_F(FileServing, ServesFilesWithTypeLengthAndDate) {
  auto r = get("/a.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, kAlphabet);
  EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.headers.get("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.headers.get("Content-Length"), "26");
  auto mod = parseHTTPDate(r.headers.get("Last-Modified"));
  ASSERT_TRUE(mod);
  EXPECT_EQ(Clock::toUnixSeconds(*mod), Clock::toUnixSeconds(std::chrono::time_point_cast<Duration>(
                                                     std::chrono::file_clock::to_sys(fs::last_write_time(root_ / "a.txt")))));

  auto head = get("/a.txt", {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers.get("Content-Length"), "26");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(get("/sub/style.css").headers.get("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(get("/inside-link.txt").body, kAlphabet);
}

TEST_F(FileServing, ByteRanges) {
  struct Case {
    std::string range;
    int status;
    std::string contentRange;
    std::string body;
  };
  // A suffix of 3 starts at 26 - 3 = 23, and 24-100 is clipped to the last position, 25. "26-" and
  // "-0" are well formed but reach no byte, so their 416 names the size; "5-2" and "items=" are
  // malformed and get a 416 without Content-Range.
  const Case cases[] = {
      {"bytes=0-4", 206, "bytes 0-4/26", "abcde"},
      {"bytes=-3", 206, "bytes 23-25/26", "xyz"},
      {"bytes=20-", 206, "bytes 20-25/26", "uvwxyz"},
      {"bytes=24-100", 206, "bytes 24-25/26", "yz"},
      {"bytes=26-", 416, "bytes */26", ""},
      {"bytes=-0", 416, "bytes */26", ""},
      {"bytes=5-2", 416, "", ""},
      {"items=0-1", 416, "", ""},
      // Asking for more bytes than there are is ignored: the whole file.
      {"bytes=0-,0-,0-", 200, "", kAlphabet},
  };
  for (const auto& c : cases) {
    auto r = get("/a.txt", hdr({{"Range", c.range}}));
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.headers.get("Content-Range"), c.contentRange) << c.range;
    if (c.status != 416) {
      EXPECT_EQ(r.body, c.body) << c.range;
    }
  }
}

TEST_F(FileServing, SeveralRangesComeAsMultipart) {
  auto r = get("/a.txt", hdr({{"Range", "bytes=0-1, 24-"}}));
  ASSERT_EQ(r.status, 206);
  std::string ctype(r.headers.get("Content-Type"));
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(ctype.substr(0, prefix.size()), prefix);
  // The boundary is random, so it is read from the header and put into the expected body. The
  // blank after the comma in the request must be accepted too.
  std::string b = ctype.substr(prefix.size());
  std::string expected = "--" + b + "\r\nContent-Range: bytes 0-1/26\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nab" +
                         "\r\n--" + b + "\r\nContent-Range: bytes 24-25/26\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nyz" +
                         "\r\n--" + b + "--\r\n";
  EXPECT_EQ(r.body, expected);
  EXPECT_EQ(r.headers.get("Content-Length"), std::to_string(expected.size()));
  // HEAD announces the same length.
  auto head = get("/a.txt", hdr({{"Range", "bytes=0-1, 24-"}}), "HEAD");
  EXPECT_EQ(head.headers.get("Content-Length"), std::to_string(expected.size()));
}

TEST_F(FileServing, DirectoriesAndRedirects) {
  struct Case {
    std::string target;
    int status;
    std::string location;
    std::string body;
  };
  // An empty location expects no redirect; an empty body is not compared. "/noindex/" exists but
  // has no index.html, and folders are not listed, so it is a 404.
  const Case cases[] = {
      {"/", 200, "", "<h1>home</h1>"},
      {"/sub/", 200, "", "<h1>sub</h1>"},
      {"/index.html", 301, "/", ""},
      {"/sub/index.html?x=1", 301, "/sub/?x=1", ""},
      {"/sub", 301, "/sub/", ""},
      {"/sub?x=1", 301, "/sub/?x=1", ""},
      {"/a.txt/", 301, "/a.txt", ""},
      {"/missing", 404, "", "404 page not found\n"},
      {"/noindex/", 404, "", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.headers.get("Location"), c.location) << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
  }
  EXPECT_EQ(get("/").headers.get("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(FileServing, NothingOutsideTheRootIsReachable) {
  // Each target tries another way out: plain dots, %2e for a dot, %2f for a slash, %5c for a
  // backslash, %00 for a NUL, a link, a double slash. Which step refuses it is left open, hence
  // 400 or 404.
  for (std::string target : {"/../outside/secret", "/%2e%2e/%2e%2e/etc/passwd", "/sub/..%2f..%2fetc%2fpasswd",
                             "/sub/%2e%2e/a.txt", "/escape", "/sub%5c..%5ca.txt", "/a.txt%00.html", "//etc/passwd"}) {
    auto r = get(target);
    EXPECT_TRUE(r.status == 400 || r.status == 404) << target << " gave " << r.status;
    // Both the file outside the root and a usual passwd file start with this text, so finding it
    // would show that one of them was served.
    EXPECT_EQ(r.body.find("root:"), std::string::npos) << target;
  }
  // The tree refuses such paths by itself as well.
  for (std::string p : {std::string("../x"), std::string("sub/../a.txt"), std::string("./a.txt"),
                        std::string("sub//style.css"), std::string("sub\\style.css"), std::string("a.txt\0", 6),
                        std::string("escape")}) {
    // Called without serveFile, whose own check for ".." would answer first. "escape" passes the
    // test of its segments and is refused after the link is resolved. The length 6 keeps the NUL
    // after "a.txt" in the string.
    auto f = tree_->open(p);
    ASSERT_FALSE(f) << p;
    EXPECT_TRUE(f.error().is(kErrNotExist)) << p;
  }
}

TEST_F(FileServing, ALargeFileIsStreamedIntact) {
  // 20 << 20 is 20971520 bytes, 20 MiB. Random data shows lost, repeated or swapped blocks that a
  // uniform filling would hide.
  auto bytes = randomBytes(20 << 20);
  ASSERT_TRUE(bytes);
  writeFile(root_ / "big.bin", *bytes);
  auto r = get("/big.bin");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.body.size(), bytes->size());
  EXPECT_TRUE(r.body == *bytes);
  auto part = get("/big.bin", hdr({{"Range", "bytes=10000000-10999999"}}));
  EXPECT_EQ(part.status, 206);
  EXPECT_TRUE(part.body == bytes->substr(10000000, 1000000));
}

// Conditional requests against content with a known ETag and modification time.
TEST(ServeContent, ConditionalRequests) {
  // A whole second, so that modText stands for exactly this time and the equal-date cases are
  // exact.
  const TimePoint mod{std::chrono::seconds(1'700'000'000)};
  const std::string modText = formatHTTPDate(mod);
  const std::string older = formatHTTPDate(mod - std::chrono::hours(1));
  const std::string newer = formatHTTPDate(mod + std::chrono::hours(1));
  HttpServer server([&](Request& req, Response& res) {
    // The handler ignores the method and the path, which lets the POST case get as far as the
    // conditions and its 412.
    serveContent(req, res, "data.json", mod, Content::memory("0123456789"), "\"v1\"");
  });
  ASSERT_TRUE(server.listen("127.0.0.1:0"));
  TestClient client(server.address());

  struct Case {
    const char* name;
    std::string method;
    Headers headers;
    int status;
    std::string body;
  };
  // Weak tags satisfy If-None-Match but not If-Match, hence 304 in one case and 412 in the other.
  // A stale If-Range is no error: it drops the range and the answer is the full 200.
  const Case cases[] = {
      {"plain", "GET", {}, 200, "0123456789"},
      {"If-None-Match same", "GET", hdr({{"If-None-Match", "\"v1\""}}), 304, ""},
      {"If-None-Match weak", "GET", hdr({{"If-None-Match", "W/\"v1\""}}), 304, ""},
      {"If-None-Match list", "GET", hdr({{"If-None-Match", "\"v0\", \"v1\""}}), 304, ""},
      {"If-None-Match star", "HEAD", hdr({{"If-None-Match", "*"}}), 304, ""},
      {"If-None-Match other", "GET", hdr({{"If-None-Match", "\"v2\""}}), 200, "0123456789"},
      {"If-None-Match on POST", "POST", hdr({{"If-None-Match", "\"v1\""}}), 412, ""},
      // If-None-Match decides alone when present, even against a date that would say 304.
      {"If-None-Match over date", "GET", hdr({{"If-None-Match", "\"v2\""}, {"If-Modified-Since", newer}}), 200,
       "0123456789"},
      {"If-Modified-Since same", "GET", hdr({{"If-Modified-Since", modText}}), 304, ""},
      {"If-Modified-Since older", "GET", hdr({{"If-Modified-Since", older}}), 200, "0123456789"},
      {"If-Match other", "GET", hdr({{"If-Match", "\"v2\""}}), 412, ""},
      {"If-Match weak never matches", "GET", hdr({{"If-Match", "W/\"v1\""}}), 412, ""},
      {"If-Match same", "GET", hdr({{"If-Match", "\"v1\""}}), 200, "0123456789"},
      {"If-Unmodified-Since older", "GET", hdr({{"If-Unmodified-Since", older}}), 412, ""},
      {"If-Unmodified-Since newer", "GET", hdr({{"If-Unmodified-Since", newer}}), 200, "0123456789"},
      {"If-Range etag", "GET", hdr({{"Range", "bytes=0-2"}, {"If-Range", "\"v1\""}}), 206, "012"},
      {"If-Range stale etag", "GET", hdr({{"Range", "bytes=0-2"}, {"If-Range", "\"v0\""}}), 200, "0123456789"},
      {"If-Range date", "GET", hdr({{"Range", "bytes=0-2"}, {"If-Range", modText}}), 206, "012"},
      {"If-Range other date", "GET", hdr({{"Range", "bytes=0-2"}, {"If-Range", older}}), 200, "0123456789"},
  };
  for (const auto& c : cases) {
    auto r = client.request(c.method, "/", c.headers);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    // The ETag is enough to validate a copy, so with it Last-Modified is dropped from a 304.
    if (c.status == 304) {
      EXPECT_EQ(r->headers.get("ETag"), "\"v1\"") << c.name;
      EXPECT_FALSE(r->headers.has("Content-Type")) << c.name;
      EXPECT_FALSE(r->headers.has("Last-Modified")) << c.name;
    }
  }
}

TEST(EmbeddedTree, ServesCompiledInFiles) {
  static const char kIndex[] = "<p>app</p>";
  static const char kCss[] = "a{}";
  static const char kJs[] = "let x = 1;";
  // Listed unsorted; the tree sorts its own copy. sizeof counts the NUL that ends each literal,
  // and the - 1 takes it off so that it isn't served.
  const EmbeddedTree::Entry entries[] = {
      {"index.html", kIndex, sizeof kIndex - 1},
      {"assets/site.css", kCss, sizeof kCss - 1, "\"css1\""},
      {"app.js", kJs, sizeof kJs - 1},
  };
  EmbeddedTree tree(entries);
  HttpServer server([&](Request& req, Response& res) { serveFile(req, res, tree, req.path); });
  ASSERT_TRUE(server.listen("127.0.0.1:0"));
  TestClient client(server.address());

  auto index = client.get("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->body, "<p>app</p>");
  EXPECT_FALSE(index->headers.has("Last-Modified"));
  auto dir = client.get("/assets");
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->status, 301);
  EXPECT_EQ(dir->headers.get("Location"), "/assets/");
  auto css = client.get("/assets/site.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->headers.get("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(css->headers.get("ETag"), "\"css1\"");
  auto cached = client.get("/assets/site.css", hdr({{"If-None-Match", "\"css1\""}}));
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->status, 304);
  auto range = client.get("/app.js", hdr({{"Range", "bytes=4-4"}}));
  ASSERT_TRUE(range);
  // Position 4 of "let x = 1;" is the x.
  EXPECT_EQ(range->body, "x");
  EXPECT_EQ(range->headers.get("Content-Type"), "text/javascript; charset=utf-8");
  // "/ass" begins like "assets" but is no folder, because the tree looks for the name with a slash
  // after it.
  for (std::string missing : {"/nope", "/assets/nope.css", "/ass", "/../index.html"}) {
    auto r = client.get(missing);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->status == 404 || r->status == 400) << missing;
  }
}

TEST(ContentType, ByExtension) {
  // Case doesn't matter, and a dot in a folder name, as in "dir.d/noext", doesn't make an
  // extension.
  const std::pair<const char*, const char*> cases[] = {
      {"a.html", "text/html; charset=utf-8"},
      {"A.HTML", "text/html; charset=utf-8"},
      {"x/app.mjs", "text/javascript; charset=utf-8"},
      {"manifest.webmanifest", "application/manifest+json"},
      {"i.svg", "image/svg+xml"},
      {"f.woff2", "font/woff2"},
      {"s.wasm", "application/wasm"},
      {"v.webm", "video/webm"},
      {"noext", ""},
      {"dir.d/noext", ""},
      {"x.unknown", ""},
  };
  for (auto [name, type] : cases) EXPECT_EQ(contentTypeByName(name), type) << name;
}

}  // namespace
}  // namespace nolt::base::http
