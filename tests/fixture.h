#pragma once
// A real server on 127.0.0.1 with a temporary data folder and a manual clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/http/testclient.h"
#include "base/json.h"
#include "identity/identity.h"
#include "server/serve.h"
#include "server/server.h"
#include "testing/testing.h"

namespace nolt::testing {

inline base::http::Headers headers(std::initializer_list<std::pair<const char*, std::string>> list) {
  base::http::Headers h;
  for (const auto& [k, v] : list) h.add(k, v);
  return h;
}

inline base::json::value jsonOf(const std::string& body) { return base::json::parse(body).value(); }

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
  void seed(const std::string& sql) {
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
  std::vector<std::string> seedUsers(const std::vector<std::pair<std::string, std::string>>& usernameAndName,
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
    seed(sql + moreSQL);
    return tokens;
  }

  void startServing(std::string cert = "", std::string key = "") {
    auto s = server::Server::New(data_.str(), std::make_shared<base::http::DirectoryTree>(web_.path()), config_,
                                 {clock_});
    ASSERT_TRUE(s) << s.error().text();
    server_ = *s;
    auto serving = server::ServeTLS(stop_.get_token(), "127.0.0.1:0", server_->handler(), cert, key);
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
    auto res = client.request("POST", "/api/login", {},
                              R"({"username":")" + user + R"(","password":")" + password + R"("})");
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    return std::string(jsonOf(res->body).at("token").as_string());
  }
  std::string ticket(const std::string& token) {
    base::http::TestClient client(address());
    auto res = client.request("POST", "/api/ws-ticket", headers({{"Authorization", "Bearer " + token}}));
    EXPECT_TRUE(res);
    EXPECT_EQ(res->status, 200) << res->body;
    return std::string(jsonOf(res->body).at("ticket").as_string());
  }

  TempDir data_, web_;
  server::Config config_;
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  std::shared_ptr<server::Server> server_;
  std::stop_source stop_;
  std::unique_ptr<server::Serving> serving_;
};

}  // namespace nolt::testing
