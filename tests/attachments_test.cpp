// Attachment downloads over real sockets: ranges and conditional requests, the file name, the read
// rule, missing content, and the cleanup loop removing expired files.
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "fixture.h"
#include "media/media.h"

namespace nolt {
namespace {

namespace json = base::json;
using namespace std::chrono_literals;
using testing::errorOf;

// "1" and "2" are friends; "3" knows neither.
class Attachments : public testing::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    tokens_ = fillUsers({{"first", "Вы"}, {"second", "Друг"}, {"third", "Чужой"}},
                        "INSERT INTO friendships(low,high,requested_by,status) VALUES('1','2','1','accepted');");
    startServing();
  }

  // A reserved record of `uid` with its local copy; the id.
  std::string stored(const std::string& uid, const std::string& name, const std::string& bytes,
                     const std::string& remote = "") {
    const std::string id = fmt::format("{:048x}", ++ids_);
    if (remote.empty()) testing::writeFile(std::filesystem::path(server_->files()) / id, bytes);
    auto r = server_->store().media().Reserve(base::Context::background(), uid,
                                              {id, name, "application/pdf", int64_t(bytes.size()), "", "", remote});
    EXPECT_TRUE(r) << r.error().text();
    return id;
  }
  void sendTo(int from, const std::string& peer, const std::string& id) {
    auto res = call(
        from, "POST", "/api/messages",
        json::encode(json::object{
            {"peerId", peer}, {"text", ""}, {"attachments", json::array{json::value(id)}}, {"nonce", "nonce-" + id}}));
    ASSERT_EQ(res.status, 201) << res.body;
  }
  base::http::ClientResponse get(int user, const std::string& id, const std::string& header = "",
                                 const std::string& value = "") {
    auto h = testing::bearer(tokens_[user - 1]);
    if (!header.empty()) h.add(header, value);
    base::http::TestClient http(address());
    auto res = http.request("GET", "/api/attachments/" + id, h);
    EXPECT_TRUE(res) << res.error().text();
    return res ? *std::move(res) : base::http::ClientResponse{};
  }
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
  for (int i = 0; i < 1000; ++i) bytes.push_back(char('a' + i % 26));
  const auto id = stored("1", "doc.pdf", bytes);

  auto full = get(1, id);
  ASSERT_EQ(full.status, 200) << full.body;
  EXPECT_EQ(full.body, bytes);
  EXPECT_EQ(full.headers.get("Content-Type"), "application/pdf");
  EXPECT_EQ(full.headers.get("Accept-Ranges"), "bytes");
  EXPECT_EQ(full.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(full.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(full.headers.get("ETag"), "");
  const std::string modified(full.headers.get("Last-Modified"));
  ASSERT_FALSE(modified.empty());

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
    if (c.bodySize) {
      EXPECT_EQ(res.body, bytes.substr(c.offset, c.bodySize));
    }
  }
  auto multi = get(1, id, "Range", "bytes=0-9,20-29");
  EXPECT_NE(multi.body.find("Content-Range: bytes 20-29/1000"), std::string::npos) << multi.body;
  EXPECT_NE(multi.body.find(bytes.substr(20, 10)), std::string::npos);
}

TEST_F(Attachments, FileNameIsPercentEncodedForTheDisposition) {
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
  EXPECT_EQ(get(2, id).status, 403) << "not sent yet";
  sendTo(1, "2", id);

  auto peer = get(2, id);
  EXPECT_EQ(peer.status, 200);
  EXPECT_EQ(peer.body, "secret");
  auto stranger = get(3, id);
  EXPECT_EQ(stranger.status, 403);
  EXPECT_EQ(errorOf(stranger), "файл недоступен");

  ASSERT_TRUE(server_->store().db()->exec("DELETE FROM friendships WHERE low='1' AND high='2'"));
  auto former = get(2, id);
  EXPECT_EQ(former.status, 403);
  EXPECT_EQ(errorOf(former), "файл недоступен");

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
  std::filesystem::remove(std::filesystem::path(server_->files()) / id);
  auto gone = get(1, id);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(errorOf(gone), "файл не найден");

  auto remote = get(1, stored("1", "cat.gif", "", "https://media.example.test/cat.gif"));
  EXPECT_EQ(remote.status, 404);
  EXPECT_EQ(errorOf(remote), "GIF недоступна");
}

TEST_F(Attachments, RunningLoopRemovesExpiredFilesAndRows) {
  const auto local = stored("1", "old.pdf", "old bytes");
  const auto remote = stored("1", "cat.gif", "", "https://media.example.test/cat.gif");
  const auto missing = stored("1", "lost.pdf", "lost");
  const auto path = std::filesystem::path(server_->files()) / local;
  std::filesystem::remove(std::filesystem::path(server_->files()) / missing);
  clock_->advance(1s);
  const auto kept = stored("2", "fresh.pdf", "fresh");

  clock_->advance(24h - 2s);
  // A pass at this time must leave everything: it is not a day old yet.
  ASSERT_TRUE(server_->cleanupFilesOnce(base::Context::background(), clock_->now()));
  EXPECT_EQ(rows(local), 1);
  ASSERT_TRUE(std::filesystem::exists(path));
  clock_->advance(1s);

  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while ((rows(local) + rows(remote) + rows(missing)) != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rows(local), 0);
  EXPECT_EQ(rows(remote), 0);
  EXPECT_EQ(rows(missing), 0);
  EXPECT_FALSE(std::filesystem::exists(path));
  // Reserved later by a second: still within its day.
  EXPECT_EQ(rows(kept), 1);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(server_->files()) / kept));
}

}  // namespace
}  // namespace nolt
