#pragma once
// A real server on 127.0.0.1 with a temporary data folder and a manual clock, and the requests
// and sockets of its users 1, 2, ... (whose tokens are tokens_[0], tokens_[1], ...).
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/http/testclient.h"
#include "base/json.h"
#include "identity/identity.h"
#include "server/serve.h"
#include "server/server.h"
#include "testing/testing.h"
#include "ws_client.h"

namespace nolt::testing {

inline base::http::Headers headers(std::initializer_list<std::pair<const char*, std::string>> list) {
  base::http::Headers h;
  for (const auto& [k, v] : list) h.add(k, v);
  return h;
}

inline base::http::Headers bearer(const std::string& token) { return headers({{"Authorization", "Bearer " + token}}); }

inline base::json::value jsonOf(const std::string& body) { return base::json::parse(body).value(); }

// The text of a refusal's {"error": ...}.
inline std::string errorOf(const base::http::ClientResponse& res) {
  return std::string(jsonOf(res.body).at("error").as_string());
}

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(web_.path() / "assets");
    writeFile(web_.path() / "index.html", "<!doctype html>");
    config_.accounts = {{"first", "Вы", "password-one"}, {"second", "Друг", "password-two"},
                        {"third", "Третий", "password-three"}};
    config_.origins = {"http://localhost:5173"};
  }
  void TearDown() override { stopServing(); }

  // Runs SQL on the database before the server opens it (after a first open made the schema).
  void fill(const std::string& sql) {
    {
      auto s = server::Server::New(data_.str(), nullptr, config_, {clock_});
      ASSERT_TRUE(s) << s.error().text();
      ASSERT_TRUE((*s)->store().db()->script(sql));
      (*s)->Close();
    }
  }

  // Users "1", "2", ... with one live session each, written straight into the database instead of
  // configured and signed in: every configured account and every login costs a full password
  // hash, which the sanitizer build makes slow. Clears the configured accounts; gives the tokens.
  std::vector<std::string> fillUsers(const std::vector<std::pair<std::string, std::string>>& usernameAndName,
                                     const std::string& moreSQL = "") {
    config_.accounts.clear();
    std::string sql;
    std::vector<std::string> tokens;
    for (std::size_t i = 0; i < usernameAndName.size(); ++i) {
      const std::string id = std::to_string(i + 1);
      std::string token = "session-token-of-user-" + id;
      token.resize(48, '.');
      sql += "INSERT INTO users(id,username,name,salt,hash) VALUES('" + id + "','" + usernameAndName[i].first + "','" +
             usernameAndName[i].second + "','','');INSERT INTO sessions(hash,user_id,expires) VALUES('" +
             identity::TokenHash(token) + "','" + id + "',4102444800);";
      tokens.push_back(std::move(token));
    }
    fill(sql + moreSQL);
    return tokens;
  }

  void startServing(std::string cert = "", std::string key = "") {
    auto s = server::Server::New(data_.str(), std::make_shared<base::http::DirectoryTree>(web_.path()), config_,
                                 {clock_, pushWorkers_});
    ASSERT_TRUE(s) << s.error().text();
    server_ = *s;
    auto serving =
        server::ServeTLS(stop_.get_token(), "127.0.0.1:0", server_->handler(), cert, key, 0, server_->bodyRules());
    ASSERT_TRUE(serving) << serving.error().text();
    serving_ = std::move(*serving);
  }
  void stopServing() {
    if (!serving_) return;
    stop_.request_stop();
    serving_->wait();
    server_->Close();
    serving_.reset();
    server_.reset();
  }
  std::string address() const { return serving_->address(); }

  // Signs in and gives the token.
  std::string login(const std::string& user, const std::string& password) {
    base::http::TestClient client(address());
    return stringOf(client.request("POST", "/api/login", {},
                                   R"({"username":")" + user + R"(","password":")" + password + R"("})"),
                    "token");
  }
  std::string ticket(const std::string& token) {
    base::http::TestClient client(address());
    return stringOf(client.request("POST", "/api/ws-ticket", bearer(token)), "ticket");
  }

  // One request as `user`, on a fresh connection; one that got no answer fails the test.
  base::http::ClientResponse call(int user, const std::string& method, const std::string& path,
                                  const std::string& body = "") {
    base::http::TestClient http(address());
    auto res = http.request(method, path, bearer(tokens_[user - 1]), body);
    EXPECT_TRUE(res) << method << " " << path << ": " << res.error().text();
    return res ? *std::move(res) : base::http::ClientResponse{};
  }

  // A WebSocket of `user`; `options` follow the ticket in the query ("protocol=2&heartbeat=app-v1"),
  // `receiveBuffer` shrinks the socket's kernel buffer.
  std::unique_ptr<WsClient> connect(int user, const std::string& options = "", int receiveBuffer = 0) {
    std::string query = "ticket=" + ticket(tokens_[user - 1]) + (options.empty() ? "" : "&" + options);
    auto ws = std::make_unique<WsClient>(address(), query, receiveBuffer);
    EXPECT_TRUE(ws->ok()) << ws->error().message();
    return ws;
  }
  // On protocol 2 and past its first presence snapshot: what comes next is what the test caused.
  std::unique_ptr<WsClient> open(int user) {
    auto ws = connect(user, "protocol=2");
    ws->nextOf("presence");
    return ws;
  }

  // The string `member` of an answer that must be a 200.
  static std::string stringOf(const base::Result<base::http::ClientResponse>& res, const char* member) {
    EXPECT_TRUE(res);
    if (!res) return "";
    EXPECT_EQ(res->status, 200) << res->body;
    return std::string(jsonOf(res->body).at(member).as_string());
  }

  TempDir data_, web_;
  server::Config config_;
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  bool pushWorkers_ = true;  // off: the test hands push rows on with PushService::work
  std::shared_ptr<server::Server> server_;
  std::stop_source stop_;
  std::unique_ptr<server::Serving> serving_;
  std::vector<std::string> tokens_;  // of users 1, 2, ...
};

}  // namespace nolt::testing
