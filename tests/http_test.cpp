// The server over real sockets: the engine, the middleware and the open routes together.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/http/testclient.h"
#include "base/json.h"
#include "server/serve.h"
#include "server/server.h"
#include "fixture.h"
#include "server_process.h"

namespace nolt {
namespace {

using base::http::ClientOptions;
using base::http::Headers;
using base::http::TestClient;

using testing::headers;

class WholeServer : public testing::ServerFixture {
 protected:
  // The download settings must be in config_ before the server is created. Serving is left to each
  // test, since one of them needs a certificate first.
  void SetUp() override {
    ServerFixture::SetUp();
    download_ = (data_.path() / "nolt-setup.bin").string();
    std::string big(300'000, '\0');
    // The byte at offset i is 'a' + i % 26, so the content of a requested range can be worked out
    // from its offsets alone.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    testing::writeFile(download_, big);
    // The manifest lies beside the download under the same name plus a suffix, and only
    // downloadFile is configured.
    testing::writeFile(download_ + ".manifest.json", R"({"version":"1.16.3"})");
    config_.downloadFile = download_;
  }
  std::string download_;
};

TEST_F(WholeServer, GuardsAndOpenRoutes) {
  startServing();
  TestClient client(address());
  // An unknown route or method under /api gets 404, while a wrong method on the page root gets
  // 405. The same OPTIONS request is tried with a configured and a foreign origin, so only the
  // origin can explain 204 against 403.
  struct Case {
    const char* method;
    const char* target;
    Headers headers;
    int status;
    const char* error;  // the JSON error text, when there is one
  } cases[] = {
      {"GET", "/api/health", {}, 200, nullptr},
      {"OPTIONS", "/api/messages", headers({{"Origin", "http://localhost:5173"}}), 204, nullptr},
      {"OPTIONS", "/api/messages", headers({{"Origin", "http://evil.example"}}), 403, "источник запроса не разрешён"},
      {"GET", "/api/health", headers({{"Origin", "http://" + address()}}), 200, nullptr},
      {"GET", "/api/me", headers({{"Authorization", "bearer abc"}}), 401, "войдите в аккаунт"},
      {"PUT", "/api/login", {}, 404, "метод не найден"},
      {"GET", "/api/no/such/route", {}, 404, "метод не найден"},
      {"POST", "/", {}, 405, "метод не поддерживается"},
  };
  for (auto& c : cases) {
    auto res = client.request(c.method, c.target, c.headers);
    ASSERT_TRUE(res) << c.target << ": " << res.error().text();
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.target;
    // Both protective headers are expected on refusals and on the empty 204 as well as on
    // successful answers, so they are checked before the error text.
    EXPECT_EQ(res->headers.get("X-Content-Type-Options"), "nosniff") << c.target;
    EXPECT_FALSE(res->headers.get("Content-Security-Policy").empty()) << c.target;
    if (c.error) {
      EXPECT_EQ(testing::errorOf(*res), c.error) << c.target;
    }
  }

  auto index = client.get("/index.html");
  ASSERT_TRUE(index);
  // The client hands back the redirect itself and does not follow it, which is why 301 and
  // Location can be compared.
  EXPECT_EQ(index->status, 301);
  EXPECT_EQ(index->headers.get("Location"), "/");
  EXPECT_EQ(index->headers.get("Cache-Control"), "no-cache, max-age=0, must-revalidate");
}

TEST_F(WholeServer, DecodeReadsExactly65536Bytes) {
  startServing();
  TestClient client(address());
  auto auth = testing::bearer(login("first", "password-one"));
  // A fatal assertion inside a helper returns only from that helper, so the test has to stop
  // itself if the login failed.
  ASSERT_FALSE(HasFailure());
  std::string prefix = R"({"name":"Аня")";
  // The padding stands between the value and the closing brace, where JSON allows spaces. The
  // prefix is 16 bytes, as each of its three Cyrillic letters takes two, so 65,519 spaces and the
  // brace bring the body to exactly 65,536.
  std::string exact = prefix + std::string(65'536 - prefix.size() - 1, ' ') + "}";
  EXPECT_EQ(client.request("PATCH", "/api/profile", auth, exact)->status, 200);
  // One more space makes 65,537 bytes. Trailing space is valid JSON, so only the size can cause
  // this refusal. The next two bodies are short and fail for their content: a second JSON value
  // and an unknown member.
  EXPECT_EQ(client.request("PATCH", "/api/profile", auth, exact + " ")->status, 400);
  EXPECT_EQ(client.request("PATCH", "/api/profile", auth, R"({"name":"a"}{"name":"b"})")->status, 400);
  EXPECT_EQ(client.request("PATCH", "/api/profile", auth, R"({"name":"a","x":1})")->status, 400);
}

TEST_F(WholeServer, DownloadAndManifestServeFilesByTheRules) {
  startServing();
  TestClient client(address());
  auto full = client.get("/download");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->status, 200);
  EXPECT_EQ(full->body, testing::readFile(download_));
  EXPECT_EQ(full->headers.get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(full->headers.get("Content-Disposition"), "attachment; filename=\"Tamrel.exe\"");
  // The date is kept because the conditional request further down sends it back to get 304.
  std::string modified(full->headers.get("Last-Modified"));
  ASSERT_FALSE(modified.empty());

  // Both ends of a range are inclusive, so 26-51 is 26 bytes. Offset 26 holds 'a' (26 % 26 = 0)
  // and offset 51 holds 'z' (51 % 26 = 25).
  auto part = client.get("/download", headers({{"Range", "bytes=26-51"}}));
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(part->headers.get("Content-Range"), "bytes 26-51/300000");
  // The range starts at 400,000, past the end of the 300,000 byte file, so nothing can satisfy it.
  EXPECT_EQ(client.get("/download", headers({{"Range", "bytes=400000-"}}))->status, 416);
  EXPECT_EQ(client.get("/download", headers({{"If-Modified-Since", modified}}))->status, 304);
  // The If-Range date does not match the file, so the range is dropped and the whole file comes
  // with 200, not one byte with 206.
  auto stale = client.get("/download", headers({{"Range", "bytes=0-0"}, {"If-Range", "Mon, 01 Jan 2001 00:00:00 GMT"}}));
  EXPECT_EQ(stale->status, 200);
  EXPECT_EQ(stale->body.size(), 300'000u);

  auto manifest = client.get("/api/updates");
  EXPECT_EQ(manifest->status, 200);
  EXPECT_EQ(manifest->body, R"({"version":"1.16.3"})");
  EXPECT_EQ(manifest->headers.get("Content-Type"), "application/json; charset=utf-8");
  // The file goes away while the server is running, so the 404 shows that a manifest served once
  // is not answered from memory.
  std::filesystem::remove(download_ + ".manifest.json");
  EXPECT_EQ(client.get("/api/updates")->status, 404);
}

TEST_F(WholeServer, RenewedCertificateIsUsedByTheNextHandshake) {
  auto cert = data_.path() / "cert.pem", key = data_.path() / "key.pem";
  ASSERT_TRUE(base::http::writeSelfSignedCert(cert, key));
  startServing(cert.string(), key.string());
  ClientOptions tls;
  tls.tls = true;
  // Each request uses a new client and so a new connection. A connection kept from before would
  // still show the certificate of its own handshake.
  auto first = TestClient(address(), tls).get("/api/health");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->peerCertificate, base::http::certificateDER(cert));

  // The new pair replaces the old one under the same paths, and the server is neither restarted
  // nor told about it.
  ASSERT_TRUE(base::http::writeSelfSignedCert(cert, key));
  auto second = TestClient(address(), tls).get("/api/health");
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->peerCertificate, base::http::certificateDER(cert));
  // Without this check, a second write that produced the same certificate would let the comparison
  // above pass and prove nothing.
  EXPECT_NE(second->peerCertificate, first->peerCertificate);
}

// The real program: it serves, and SIGTERM stops it cleanly within the shutdown limit.
TEST(ServerProgram, StopsOnSigtermWithExitZero) {
  // The directory is declared before the process, so it is destroyed after it, and the data is not
  // removed under a running server.
  testing::TempDir dir;
  testing::ServerProcess server(dir.path() / "data", R"([{"username":"first","name":"Вы","password":"password-one"}])");
  ASSERT_TRUE(server.up());
  auto t0 = std::chrono::steady_clock::now();
  server.kill(SIGTERM);
  // The wait allows 10 seconds although the stop must take less than 6. A slow stop is then
  // reported as slow, and a missing status means that the program did not end at all.
  auto status = server.wait(std::chrono::seconds(10));
  ASSERT_TRUE(status);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(6));
  // A process killed by the signal itself has no exit code, so a normal exit must be established
  // before WEXITSTATUS means anything.
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace
}  // namespace nolt
