#include <gtest/gtest.h>

#include "base/http/server.h"
#include "base/http/testclient.h"
#include "testing/testing.h"

namespace nolt::base::http {
namespace {

using nolt::testing::TempDir;

class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(writeSelfSignedCert(cert_, key_));
    ServerOptions opt;
    opt.tlsCertFile = cert_.string();
    opt.tlsKeyFile = key_.string();
    server_ = std::make_unique<HttpServer>(
        [](Request& req, Response& res) { res.body = req.tls ? "secure" : "plain"; }, opt);
    auto r = server_->listen("127.0.0.1:0");
    ASSERT_TRUE(r) << r.error().text();
  }

  // A new connection, so a new handshake.
  Result<ClientResponse> fetch(ClientOptions opt = {}) {
    opt.tls = true;
    TestClient client(server_->address(), opt);
    return client.get("/");
  }

  TempDir dir_;
  std::filesystem::path cert_ = dir_ / "cert.pem", key_ = dir_ / "key.pem";
  std::unique_ptr<HttpServer> server_;
};

TEST_F(Tls, ServesOverTlsWithTheConfiguredCertificate) {
  EXPECT_TRUE(server_->tls());
  auto r = fetch();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "secure");
  EXPECT_EQ(r->peerCertificate, certificateDER(cert_));
  ClientOptions verified;
  verified.caFile = cert_.string();
  auto v = fetch(verified);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->body, "secure");
  // Plain HTTP on the TLS port gets nowhere.
  TestClient plain(server_->address(), ClientOptions{.timeout = std::chrono::seconds(10)});
  auto p = plain.get("/");
  EXPECT_TRUE(!p || p->status != 200);
}

TEST_F(Tls, EachHandshakeLoadsTheKeyPairAgain) {
  auto before = fetch();
  ASSERT_TRUE(before);
  std::string oldDer = certificateDER(cert_);
  ASSERT_TRUE(writeSelfSignedCert(cert_, key_, "renewed"));
  std::string newDer = certificateDER(cert_);
  ASSERT_NE(oldDer, newDer);
  auto after = fetch();
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->peerCertificate, newDer);
}

TEST_F(Tls, ABrokenKeyPairFailsOnlyThatHandshake) {
  std::string goodKey = nolt::testing::readFile(key_);
  nolt::testing::writeFile(key_, "-----BEGIN PRIVATE KEY-----\nbroken\n-----END PRIVATE KEY-----\n");
  EXPECT_FALSE(fetch());
  // A key of another pair does not match the certificate.
  ASSERT_TRUE(writeSelfSignedCert(dir_ / "other.pem", dir_ / "other-key.pem"));
  nolt::testing::writeFile(key_, nolt::testing::readFile(dir_ / "other-key.pem"));
  EXPECT_FALSE(fetch());
  nolt::testing::writeFile(key_, goodKey);
  auto r = fetch();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->body, "secure");
}

TEST(TlsListen, AnUnloadableKeyPairIsAnError) {
  TempDir dir;
  ASSERT_TRUE(writeSelfSignedCert(dir / "c.pem", dir / "k.pem"));
  struct Case {
    std::string cert, key;
  };
  for (const Case& c : {Case{(dir / "missing.pem").string(), (dir / "k.pem").string()},
                        Case{(dir / "c.pem").string(), (dir / "c.pem").string()}}) {
    ServerOptions opt;
    opt.tlsCertFile = c.cert;
    opt.tlsKeyFile = c.key;
    HttpServer s([](Request&, Response&) {}, opt);
    EXPECT_FALSE(s.listen("127.0.0.1:0")) << c.cert << " " << c.key;
    EXPECT_EQ(s.address(), "");
  }
}

}  // namespace
}  // namespace nolt::base::http
