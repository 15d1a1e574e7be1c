#pragma once
// Calls over real sockets: a server whose users are friends as a test says, sockets that answer
// pings, and the reading helpers that call tests share.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fixture.h"

namespace nolt::testing {

class CallFixture : public ServerFixture {
 protected:
  // Users "1".."4" (Анна, Борис, Клара, Дмитрий), friends as `friendships` lists them
  // ("('1','2','1','accepted'),..."); no one can be reached by a call push.
  void startWithFriends(const std::string& friendships) {
    tokens_ = fillUsers({{"anna", "Анна"}, {"boris", "Борис"}, {"clara", "Клара"}, {"dmitri", "Дмитрий"}},
                        "INSERT INTO friendships(low,high,requested_by,status) VALUES" + friendships + ";");
    startServing();
    reachable_ = std::make_shared<std::atomic<bool>>(false);
    server_->hub().calls.setCallReachable([r = reachable_](const std::string&) { return r->load(); });
  }

  // A socket past its first frames that answers pings, so that a test can see everything that
  // was sent to it up to a point; `options` are more query options ("streams=selective-v1").
  std::unique_ptr<WsClient> sock(int user, const std::string& options = "") {
    auto ws = connect(user, "protocol=2&heartbeat=app-v1" + (options.empty() ? "" : "&" + options));
    EXPECT_TRUE(ws->nextOf("call:elsewhere"));
    return ws;
  }
  static std::string str(const base::json::value& v) { return std::string(v.as_string()); }
  // Every frame that came before the answer to a fresh ping. Frames of one socket are handled in
  // order, so draining the sender first makes sure its frames were handled.
  static std::vector<base::json::object> drain(WsClient& ws) {
    static std::atomic<int> n = 0;
    const std::string id = "mark-" + std::to_string(++n);
    ws.sendFrame("transport:ping", base::json::object{{"id", id}});
    std::vector<base::json::object> out;
    while (auto m = ws.next()) {
      if (str(m->at("type")) == "transport:pong" && str(m->at("data").at("id")) == id) return out;
      out.push_back(*m);
    }
    ADD_FAILURE() << "no pong";
    return out;
  }
  // The types of the frames whose type begins with `prefix`, other than "call:elsewhere".
  static std::vector<std::string> typesOf(const std::vector<base::json::object>& frames,
                                          std::string_view prefix = "call:") {
    std::vector<std::string> out;
    for (const auto& f : frames)
      if (auto t = str(f.at("type")); t.starts_with(prefix) && t != "call:elsewhere") out.push_back(t);
    return out;
  }
  static base::json::object frameOf(WsClient& ws, std::string_view type) {
    auto m = ws.nextOf(type);
    EXPECT_TRUE(m) << "no " << type;
    return m ? m->at("data").as_object() : base::json::object{};
  }
  // A rings B; gives the call's id after both sides saw it.
  std::string ring(WsClient& from, int to, std::vector<WsClient*> callee) {
    from.sendFrame("call:start", base::json::object{{"peerId", std::to_string(to)}});
    auto out = frameOf(from, "call:outgoing");
    for (auto* ws : callee) frameOf(*ws, "call:incoming");
    return out.contains("id") ? str(out.at("id")) : "";
  }
  // A rings B, B accepts; gives the call's id once A saw the update.
  std::string active(WsClient& from, int to, WsClient& callee) {
    const std::string id = ring(from, to, {&callee});
    callee.sendFrame("call:accept", base::json::object{{"id", id}});
    frameOf(from, "call:updated");
    return id;
  }

  std::shared_ptr<std::atomic<bool>> reachable_;
};

}  // namespace nolt::testing
