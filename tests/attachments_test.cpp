// Attachments over real sockets: uploads (limits, typing, naming, refusals that leave nothing
// behind), downloads with ranges and conditional requests, the file name, the read rule, missing
// content, and the cleanup loop removing expired files.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "base/image/fixtures.h"
#include "fixture.h"
#include "media/content.h"
#include "media/media.h"

namespace nolt {
namespace {

namespace json = base::json;
using namespace std::chrono_literals;
using testing::errorOf;
using testing::jsonOf;

// "1" and "2" are friends; "3" knows neither.
class Attachments : public testing::ServerFixture {
 protected:
  // The rows go in before the server starts. tokens_ is in the order of the users, so user n has
  // tokens_[n - 1]. The friendship row keeps the pair with the smaller id in low.
  void SetUp() override {
    ServerFixture::SetUp();
    tokens_ = fillUsers({{"first", "Вы"}, {"second", "Друг"}, {"third", "Чужой"}},
                        "INSERT INTO friendships(low,high,requested_by,status) VALUES('1','2','1','accepted');");
    startServing();
  }

  // A reserved record of `uid` with its local copy; the id.
  std::string stored(const std::string& uid, const std::string& name, const std::string& bytes,
                     const std::string& remote = "") {
    // The counter is written as 48 hex digits with leading zeros, a form the route accepts, and it
    // grows with each call, so ids do not repeat within a test.
    const std::string id = fmt::format("{:048x}", ++ids_);
    // A remote record gets no local copy. The record goes straight to the store, past the upload
    // route, so the content is not examined and its type is application/pdf whatever the bytes
    // are.
    if (remote.empty()) testing::writeFile(std::filesystem::path(server_->files()) / id, bytes);
    auto r = server_->store().media().Reserve(base::Context::background(), uid,
                                              {id, name, "application/pdf", int64_t(bytes.size()), "", "", remote});
    EXPECT_TRUE(r) << r.error().text();
    return id;
  }
  // The text is empty, so the attachment is all the message has. The nonce is built from the
  // attachment's id and thus differs between attachments.
  void sendTo(int from, const std::string& peer, const std::string& id) {
    auto res = call(
        from, "POST", "/api/messages",
        json::encode(json::object{
            {"peerId", peer}, {"text", ""}, {"attachments", json::array{json::value(id)}}, {"nonce", "nonce-" + id}}));
    ASSERT_EQ(res.status, 201) << res.body;
  }
  // user counts from 1. Without a header name it is a plain request; otherwise one extra header is
  // added.
  base::http::ClientResponse get(int user, const std::string& id, const std::string& header = "",
                                 const std::string& value = "") {
    auto h = testing::bearer(tokens_[user - 1]);
    if (!header.empty()) h.add(header, value);
    base::http::TestClient http(address());
    auto res = http.request("GET", "/api/attachments/" + id, h);
    EXPECT_TRUE(res) << res.error().text();
    return res ? *std::move(res) : base::http::ClientResponse{};
  }
  // Adds up both tables, with ?1 bound once for the two places. A row that moves from attachments
  // to attachment_cleanup still counts as 1, so 0 means that the cleanup is finished with it.
  int64_t rows(const std::string& id) {
    return server_->store()
        .db()
        ->queryRow(
            "SELECT (SELECT COUNT(*) FROM attachments WHERE id=?1)+(SELECT COUNT(*) FROM attachment_cleanup "
            "WHERE id=?1)",
            id)
        .value()
        .i64(0);
  }

  int ids_ = 0;
};

TEST_F(Attachments, ServesRangesAndConditionalRequests) {
  std::string bytes;
  // A repeating alphabet makes a wrong offset visible: byte 990 is 'c', since 990 % 26 is 2, and
  // the range "bytes=990-" has to begin with it.
  for (int i = 0; i < 1000; ++i) bytes.push_back(char('a' + i % 26));
  const auto id = stored("1", "doc.pdf", bytes);

  auto full = get(1, id);
  ASSERT_EQ(full.status, 200) << full.body;
  EXPECT_EQ(full.body, bytes);
  EXPECT_EQ(full.headers.get("Content-Type"), "application/pdf");
  EXPECT_EQ(full.headers.get("Accept-Ranges"), "bytes");
  EXPECT_EQ(full.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(full.headers.get("X-Content-Type-Options"), "nosniff");
  // A header that is absent reads as "". With no ETag, Last-Modified is what a conditional request
  // has to go by.
  EXPECT_EQ(full.headers.get("ETag"), "");
  const std::string modified(full.headers.get("Last-Modified"));
  ASSERT_FALSE(modified.empty());

  // One request header for each case, and the part of the answer that tells whether it was
  // understood. The content is 1000 bytes, so its last byte is 999 and "bytes=1000-" starts just
  // past the end: 416.
  struct Case {
    const char* header;
    std::string value;
    int status;
    const char* checked;  // a header of the answer
    std::string startsWith;
    std::size_t offset, bodySize;  // the part of the content that is the body, when bodySize > 0
  } cases[] = {
      {"Range", "bytes=0-99", 206, "Content-Range", "bytes 0-99/1000", 0, 100},
      {"Range", "bytes=990-", 206, "Content-Range", "bytes 990-999/1000", 990, 10},
      {"Range", "bytes=0-9,20-29", 206, "Content-Type", "multipart/byteranges; boundary=", 0, 0},
      {"Range", "bytes=1000-", 416, "Content-Range", "bytes */1000", 0, 0},
      {"If-Modified-Since", modified, 304, "Last-Modified", modified, 0, 0},
  };
  for (const auto& c : cases) {
    auto res = get(1, id, c.header, c.value);
    EXPECT_EQ(res.status, c.status) << c.header << ": " << c.value;
    EXPECT_TRUE(res.headers.get(c.checked).starts_with(c.startsWith)) << c.value << ": " << res.headers.get(c.checked);
    // Zero marks the answers whose body is not the plain content: the multipart one, 416 and 304.
    if (c.bodySize) {
      EXPECT_EQ(res.body, bytes.substr(c.offset, c.bodySize));
    }
  }
  // The boundary is the server's choice, so the body is searched and not compared whole. Bytes 20
  // to 29 are "uvwxyzabcd", which the first range, "abcdefghij", cannot supply.
  auto multi = get(1, id, "Range", "bytes=0-9,20-29");
  EXPECT_NE(multi.body.find("Content-Range: bytes 20-29/1000"), std::string::npos) << multi.body;
  EXPECT_NE(multi.body.find(bytes.substr(20, 10)), std::string::npos);
}

TEST_F(Attachments, FileNameIsPercentEncodedForTheDisposition) {
  // Encoding goes byte by byte over the UTF-8 name: the first Cyrillic letter becomes %D0%BE and
  // the space %20. The second name holds characters that pass unchanged. In the third, the quote,
  // semicolon, space, slash, backslash and percent sign are encoded and '=' is not, so the name
  // cannot start a parameter of its own.
  struct Case {
    std::string name, encoded;
  } cases[] = {
      {"отчёт 1.pdf", "%D0%BE%D1%82%D1%87%D1%91%D1%82%201.pdf"},
      {"a-b_c.d~$&+:=@Z9", "a-b_c.d~$&+:=@Z9"},
      {"x\"; filename=evil/..\\%", "x%22%3B%20filename=evil%2F..%5C%25"},
  };
  for (const auto& c : cases) {
    auto res = get(1, stored("1", c.name, "data"));
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.headers.get("Content-Disposition"), "attachment; filename*=UTF-8''" + c.encoded) << c.name;
  }
}

TEST_F(Attachments, OnlyTheConversationMayRead) {
  const auto id = stored("1", "shared.pdf", "secret");
  // Friendship alone gives no access: until a message carries the file, only its uploader may read
  // it.
  EXPECT_EQ(get(2, id).status, 403) << "not sent yet";
  sendTo(1, "2", id);

  auto peer = get(2, id);
  EXPECT_EQ(peer.status, 200);
  EXPECT_EQ(peer.body, "secret");
  auto stranger = get(3, id);
  EXPECT_EQ(stranger.status, 403);
  EXPECT_EQ(errorOf(stranger), "файл недоступен");

  // The message stays and only the friendship goes, which shows that the right to read is judged
  // at each request and is not granted for good by the sending.
  ASSERT_TRUE(server_->store().db()->exec("DELETE FROM friendships WHERE low='1' AND high='2'"));
  auto former = get(2, id);
  EXPECT_EQ(former.status, 403);
  EXPECT_EQ(errorOf(former), "файл недоступен");

  // An id of 47 digits, one with letters outside hex, and a well-formed id that was never
  // reserved. All three give 404 with the same text as a refused read.
  for (const std::string& bad : {id.substr(1), std::string(48, 'g'), fmt::format("{:048x}", 999)}) {
    auto res = get(1, bad);
    EXPECT_EQ(res.status, 404) << bad;
    EXPECT_EQ(errorOf(res), "файл недоступен");
  }
  base::http::TestClient anonymous(address());
  auto res = anonymous.request("GET", "/api/attachments/" + id);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401);
}

TEST_F(Attachments, MissingContentAndRemoteRecords) {
  const auto id = stored("1", "gone.pdf", "bytes");
  // Only the file goes; its record stays, so the request passes the access rule and fails when the
  // content is looked for.
  std::filesystem::remove(std::filesystem::path(server_->files()) / id);
  auto gone = get(1, id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(errorOf(gone), "файл не найден");

  // A remote record has an address in place of a local copy, and this route answers 404 for it
  // with a text of its own.
  auto remote = get(1, stored("1", "cat.gif", "", "https://media.example.test/cat.gif"));
  EXPECT_EQ(remote.status, 404);
  EXPECT_EQ(errorOf(remote), "GIF недоступна");
}

// Let T be the time of the first three records; kept is made at T+1s. The clock then stands at
// T+24h-1s, where nothing may go, and after one more second at T+24h, where the first three are
// due and kept is 23:59:59 old.
TEST_F(Attachments, RunningLoopRemovesExpiredFilesAndRows) {
  const auto local = stored("1", "old.pdf", "old bytes");
  const auto remote = stored("1", "cat.gif", "", "https://media.example.test/cat.gif");
  const auto missing = stored("1", "lost.pdf", "lost");
  const auto path = std::filesystem::path(server_->files()) / local;
  // A file that is already gone must not stop the cleanup from dropping its row.
  std::filesystem::remove(std::filesystem::path(server_->files()) / missing);
  clock_->advance(1s);
  const auto kept = stored("2", "fresh.pdf", "fresh");

  clock_->advance(24h - 2s);
  // A pass at this time must leave everything: it is not a day old yet.
  ASSERT_TRUE(server_->cleanupFilesOnce(base::Context::background(), clock_->now()));
  EXPECT_EQ(rows(local), 1);
  ASSERT_TRUE(std::filesystem::exists(path));
  clock_->advance(1s);

  // The deadline is real time, because the loop runs on its own while clock_ moves only by hand.
  // The wait ends as soon as the three are gone; 30 seconds is just the limit for a failing run.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while ((rows(local) + rows(remote) + rows(missing)) != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  // Read again one by one, so that a timeout shows which record was left.
  EXPECT_EQ(rows(local), 0);
  EXPECT_EQ(rows(remote), 0);
  EXPECT_EQ(rows(missing), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
  // Reserved later by a second: still within its day.
  EXPECT_EQ(rows(kept), 1);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(server_->files()) / kept));
}

// In a body each delimiter line puts two more dashes before this, and the closing one puts two
// after it as well.
constexpr const char* kBoundary = "----nolt-upload";

// One form part; without a file name it is a plain field.
std::string part(const std::string& name, const std::optional<std::string>& filename, const std::string& type,
                 const std::string& content) {
  // The empty line ends the part's headers, and the line break after the content belongs to the
  // next delimiter, so the content may be empty or hold any bytes without the boundary. File names
  // go in unescaped, which lets a test send backslashes as they are.
  std::string p = std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
  if (filename) p += "; filename=\"" + *filename + "\"";
  p += "\r\n";
  // An empty type leaves the header out, as with a client that declares nothing.
  if (!type.empty()) p += "Content-Type: " + type + "\r\n";
  return p + "\r\n" + content + "\r\n";
}
std::string form(const std::string& parts) { return parts + "--" + kBoundary + "--\r\n"; }

// Media made by ffmpeg, or "" when it is not installed.
std::string ffmpegMedia(const std::string& args, const std::string& ext) {
  testing::TempDir dir;
  const auto out = dir.path() / ("media." + ext);
  const std::string cmd = "ffmpeg -nostdin -loglevel error -y " + args + " " + out.string() + " 2>/dev/null";
  // A failed command also gives "", for instance when ffmpeg lacks the encoder. Otherwise the file
  // is read into the result before dir is destroyed and its folder removed.
  if (std::system(cmd.c_str()) != 0) return "";
  return testing::readFile(out);
}

class Uploads : public Attachments {
 protected:
  base::http::ClientResponse upload(int user, const std::string& body, base::http::Headers extra = {}) {
    auto h = testing::bearer(tokens_[user - 1]);
    h.set("Content-Type", std::string("multipart/form-data; boundary=") + kBoundary);
    // Set after the defaults, so an extra Content-Type replaces the form's own.
    for (const auto& [k, v] : extra) h.set(k, v);
    base::http::TestClient http(address());
    auto res = http.request("POST", "/api/attachments", h, body);
    EXPECT_TRUE(res) << res.error().text();
    return res ? *std::move(res) : base::http::ClientResponse{};
  }
  base::http::ClientResponse uploadFile(int user, const std::string& filename, const std::string& type,
                                        const std::string& content) {
    return upload(user, form(part("file", filename, type, content)));
  }
  // What the files folder holds: stored copies and any temporary file alike.
  std::set<std::string> filesHeld() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(server_->files())) names.insert(e.path().filename());
    return names;
  }
  // A request sent by hand: its raw bytes, then the answer's status line and body.
  std::string raw(const std::string& head, const std::string& body, bool shutWrite) {
    auto conn = base::http::RawConnection::connect(address());
    EXPECT_TRUE(conn);
    if (!conn) return "";
    conn->send(head + body);
    // Closing only the sending side tells the server that no more bytes come, while its answer can
    // still be read.
    if (shutWrite) conn->shutdownWrite();
    return conn->readUntilClosed(30s);
  }
  // User 0 sends an empty bearer token. Each line in more must end with its own line break, since
  // the last one here closes the header block.
  std::string rawHead(int user, uint64_t length, const std::string& more = "") {
    return fmt::format(
        "POST /api/attachments HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {}\r\n"
        "Content-Type: multipart/form-data; boundary={}\r\nContent-Length: {}\r\n{}\r\n",
        user ? tokens_[user - 1] : "", kBoundary, length, more);
  }
};

TEST_F(Uploads, StoresTypeNameAndBytes) {
  const std::string png = base::image::fixtures::png(base::image::fixtures::pattern(4, 4));
  // What the client sends, then what must be stored. A path is cut to its last component at either
  // kind of slash, and the name of 241 letters gives way to "attachment". HTML and XML become
  // application/octet-stream despite their declared types, and an empty file is accepted as plain
  // text.
  struct Case {
    std::string filename, declared, content;
    std::string mime, name;
  } cases[] = {
      {"C:\\Users\\me\\photo.png", "image/png", png, "image/png", "photo.png"},
      {"empty.txt", "", "", "text/plain; charset=utf-8", "empty.txt"},
      {"notes.txt", "text/plain", "просто текст\n", "text/plain; charset=utf-8", "notes.txt"},
      {"page.html", "text/html", "<!DOCTYPE html><html><script>alert(1)</script>", "application/octet-stream",
       "page.html"},
      {"feed.xml", "text/xml", "<?xml version=\"1.0\"?><a/>", "application/octet-stream", "feed.xml"},
      {std::string(241, 'n'), "", "x", "text/plain; charset=utf-8", "attachment"},
      {"dir/sub/отчёт.pdf", "application/pdf", "%PDF-1.4 ...", "application/pdf", "отчёт.pdf"},
  };
  const auto before = filesHeld();
  for (const auto& c : cases) {
    auto res = uploadFile(1, c.filename, c.declared, c.content);
    ASSERT_EQ(res.status, 201) << c.filename << ": " << res.body;
    // Unknown::refuse makes the decoding fail on a field that Attachment does not have, so the
    // shape of the answer is checked as well.
    auto a = base::json::decode<media::Attachment>(res.body, base::json::Unknown::refuse).value();
    EXPECT_EQ(a.mime, c.mime) << c.filename;
    EXPECT_EQ(a.name, c.name) << c.filename;
    EXPECT_EQ(a.size, int64_t(c.content.size())) << c.filename;
    EXPECT_TRUE(media::ValidID(a.id));
    // The file on disk is named by the id alone; the client's name lives only in the record.
    EXPECT_EQ(testing::readFile(std::filesystem::path(server_->files()) / a.id), c.content) << c.filename;
    auto back = get(1, a.id);
    EXPECT_EQ(back.status, 200);
    EXPECT_EQ(back.body, c.content);
    EXPECT_EQ(back.headers.get("Content-Type"), c.mime);
  }
  EXPECT_EQ(filesHeld().size(), before.size() + std::size(cases)) << "only the stored copies, no temporary files";
}

TEST_F(Uploads, AudioAndVideoMediaFromFfmpeg) {
  const std::string webm = ffmpegMedia("-f lavfi -i sine=frequency=440:duration=0.3 -c:a libopus", "webm");
  const std::string ogg = ffmpegMedia("-f lavfi -i sine=frequency=440:duration=0.3 -c:a libopus", "ogg");
  const std::string mp4 = ffmpegMedia("-f lavfi -i color=c=red:s=32x32:d=0.3 -pix_fmt yuv420p -c:v mpeg4", "mp4");
  if (webm.empty() || ogg.empty() || mp4.empty()) GTEST_SKIP() << "ffmpeg cannot make the media";
  // The container does not settle whether it is audio or video, so the declared type decides: the
  // same WebM bytes come back as audio/webm or video/webm. Parameters such as codecs are dropped,
  // and Ogg without a declared type becomes application/ogg.
  struct Case {
    std::string content, declared, mime;
  } cases[] = {
      {webm, "audio/webm;codecs=opus", "audio/webm"},
      {webm, "video/webm", "video/webm"},
      {ogg, "audio/ogg", "audio/ogg"},
      {ogg, "", "application/ogg"},
      {mp4, "video/mp4", "video/mp4"},
      {mp4, "audio/mp4", "audio/mp4"},
  };
  for (const auto& c : cases) {
    auto res = uploadFile(1, "clip", c.declared, c.content);
    ASSERT_EQ(res.status, 201) << res.body;
    EXPECT_EQ(std::string(jsonOf(res.body).at("mime").as_string()), c.mime) << c.declared;
  }
}

TEST_F(Uploads, TwentyFiveMebibytesAndNotOneByteMore) {
  std::string content(media::kMaxUploadBytes, '\0');
  // A fixed seed gives the same bytes on every run.
  std::mt19937 rng(7);
  for (auto& ch : content) ch = char(rng());
  auto ok = uploadFile(1, "big.bin", "", content);
  ASSERT_EQ(ok.status, 201) << ok.body;
  auto a = base::json::decode<media::Attachment>(ok.body, base::json::Unknown::refuse).value();
  EXPECT_EQ(a.size, media::kMaxUploadBytes);
  EXPECT_EQ(std::filesystem::file_size(std::filesystem::path(server_->files()) / a.id), content.size());

  const auto before = filesHeld();
  // Exactly one byte over the limit; the same content without it was accepted above.
  content.push_back('x');
  auto over = uploadFile(1, "big.bin", "", content);
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(errorOf(over), "максимальный размер файла — 25 МБ");
  EXPECT_EQ(filesHeld(), before);
}

TEST_F(Uploads, RefusalsLeaveNothingBehind) {
  const auto before = filesHeld();
  const std::string good = form(part("file", "a.txt", "", "hello"));
  // A form that can be read but has no file gives 400. A body that cannot be read as a form to its
  // end, or a plain value past its cap, gives 413 with the size text, even when the body is short.
  struct Case {
    const char* name;
    std::string body, contentType;
    int status;
    const char* error;
  } cases[] = {
      {"no file part", form(part("other", "a.txt", "", "x")), "", 400, "файл не найден"},
      {"file field without a file name", form(part("file", std::nullopt, "", "x")), "", 400, "файл не найден"},
      {"cut before the closing delimiter", good.substr(0, good.size() - 10), "", 413,
       "максимальный размер файла — 25 МБ"},
      {"not a form", "hello", "application/octet-stream", 413, "максимальный размер файла — 25 МБ"},
      {"value over its cap",
       form(part("note", std::nullopt, "", std::string(70'000, 'v')) + part("file", "a", "", "x")), "", 413,
       "максимальный размер файла — 25 МБ"},
  };
  for (const auto& c : cases) {
    base::http::Headers extra;
    if (!c.contentType.empty()) extra.set("Content-Type", c.contentType);
    auto res = upload(1, c.body, extra);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    EXPECT_EQ(errorOf(res), c.error) << c.name;
    // Compared after each case, so a leftover is blamed on the request that made it.
    EXPECT_EQ(filesHeld(), before) << c.name;
  }

  // Declared past the body limit: refused with the route's own answer before anything is read.
  auto tooLarge = raw(rawHead(1, media::kMaxUploadBody + 1), "", false);
  EXPECT_TRUE(tooLarge.starts_with("HTTP/1.1 413")) << tooLarge;
  EXPECT_NE(tooLarge.find("максимальный размер файла — 25 МБ"), std::string::npos) << tooLarge;
  // A large body that stops half-way: the client is gone, nothing stays. A spooled part (past the
  // form's memory) was on its way to disk when the body broke.
  const std::string big = form(part("file", "big.bin", "", std::string(3 << 20, 'b')));
  // Declares the whole form, with its 3 MiB of content, sends the first 2 MiB and closes the
  // sending side.
  auto cut = raw(rawHead(1, big.size()), big.substr(0, 2 << 20), true);
  EXPECT_TRUE(cut.starts_with("HTTP/1.1 413")) << cut;
  // Without a session nothing of the body is asked for: no 100 Continue, just the refusal.
  auto anonymous = raw(rawHead(0, big.size(), "Expect: 100-continue\r\n"), "", false);
  EXPECT_TRUE(anonymous.starts_with("HTTP/1.1 401")) << anonymous;
  EXPECT_NE(anonymous.find("войдите в аккаунт"), std::string::npos);
  EXPECT_EQ(filesHeld(), before);
  // The files are one half of it: no refused upload may leave a record either.
  EXPECT_EQ(server_->store().db()->queryRow("SELECT COUNT(*) FROM attachments").value().i64(0), 0);
}

TEST_F(Uploads, FortyAMinute) {
  const std::string body = form(part("file", "a.txt", "", "x"));
  // The manual clock does not move during the loop, so all these uploads fall at one instant of
  // the window.
  for (int i = 0; i < media::kUploadsPerMinute; ++i) ASSERT_EQ(upload(1, body).status, 201) << i;
  const auto before = filesHeld();
  auto refused = upload(1, body);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(errorOf(refused), "Слишком много загрузок, подождите минуту");
  EXPECT_EQ(refused.headers.get("Retry-After"), "");
  EXPECT_EQ(upload(2, body).status, 201) << "each user has a window of their own";
  // Times from the first upload: refused at 0s and at 30s, accepted at 61s. The refusal at 30s did
  // not start a new minute, or the last upload, 31 seconds after it, would be refused too.
  clock_->advance(30s);
  EXPECT_EQ(upload(1, body).status, 429) << "refused calls count, the window stays";
  // The one new file is user 2's; the refused uploads stored nothing.
  EXPECT_EQ(filesHeld().size(), before.size() + 1);
  clock_->advance(31s);
  EXPECT_EQ(upload(1, body).status, 201);
}

// Sends a form written by another program, with a space and Cyrillic letters in the file name.
TEST_F(Uploads, CurlUploads) {
  if (std::system("curl --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no curl";
  testing::TempDir dir;
  testing::writeFile(dir.path() / "отчёт 1.pdf", "%PDF-1.4 curl");
  const auto out = dir.path() / "answer.json";
  // The answer's body goes to one file and the status, printed by -w, to another. The doubled
  // braces are fmt's way to write single ones, and the quotes keep the name with its space in one
  // argument.
  const std::string cmd = fmt::format(
      "curl -sS -o {} -w '%{{http_code}}' -H 'Authorization: Bearer {}' -F 'file=@{};type=application/pdf' "
      "http://{}/api/attachments > {}",
      out.string(), tokens_[0], (dir.path() / "отчёт 1.pdf").string(), address(), (dir.path() / "code").string());
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // Without -f curl exits with 0 on an HTTP error as well, so the status needs its own check.
  EXPECT_EQ(testing::readFile(dir.path() / "code"), "201");
  auto a = base::json::decode<media::Attachment>(testing::readFile(out), base::json::Unknown::refuse).value();
  EXPECT_EQ(a.name, "отчёт 1.pdf");
  EXPECT_EQ(a.mime, "application/pdf");
  EXPECT_EQ(get(1, a.id).body, "%PDF-1.4 curl");
}

// The avatar route reads its bodies past the JSON cap, up to its own limit.
TEST_F(Uploads, AvatarOfOneMebibyte) {
  // Random pixels hardly compress, so the PNG stays about as large as the raw image.
  base::image::Image noise(512, 512);
  std::mt19937 rng(3);
  for (auto& b : noise.pixels) b = uint8_t(rng());
  const std::string png = base::image::fixtures::png(noise);
  // Guards the premise: a smaller picture would not show that the route reads past one mebibyte.
  ASSERT_GT(png.size(), std::size_t(1 << 20));
  // Uses its own client because upload() posts to the attachments route.
  base::http::TestClient http(address());
  auto h = testing::bearer(tokens_[0]);
  h.set("Content-Type", std::string("multipart/form-data; boundary=") + kBoundary);
  auto res = http.request("POST", "/api/profile/avatar", h, form(part("file", "a.png", "image/png", png)));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
}

}  // namespace
}  // namespace nolt
