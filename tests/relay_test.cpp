// The media relay over real sockets: joining a call's media, voice states in presence, relayed
// signalling, leaving, screen-share viewers and the soundboard.
#include "call_fixture.h"
#include "server/hub.h"

namespace nolt {
namespace {

namespace json = base::json;
using namespace std::chrono_literals;
using testing::WsClient;

// Users 1, 2 and 3 are friends of each other; 3 and 4 are friends too.
class Relay : public testing::CallFixture {
 protected:
  void SetUp() override {
    CallFixture::SetUp();
    startWithFriends(
        "('1','2','1','accepted'),('1','3','1','accepted'),('2','3','2','accepted'),('3','4','3','accepted')");
  }

  // Inviting into a running call comes with group calls: seat the user's newest socket directly.
  void seat(const std::string& callId, int user) {
    auto& hub = server_->hub();
    server::Transition t(hub.rt);
    const std::string uid = std::to_string(user);
    server::CallPtr call = hub.calls.calls.at(callId);
    server::ClientPtr newest;
    for (const auto& c : hub.registry.clientsLocked(t))
      if (c->uid == uid) newest = c;
    ASSERT_TRUE(call->Join(uid, newest));
    hub.calls.userCalls[uid] = call;
    hub.calls.updateCallLocked(t, call);
  }

  static void signal(WsClient& from, const std::string& to) {
    from.sendFrame("signal", json::object{{"to", to}, {"payload", json::object{{"sdp", "v=0 to " + to}}}});
  }
  // Sends a frame and waits until it was handled; gives what came to the sender meanwhile.
  static std::vector<json::object> act(WsClient& ws, std::string_view type, const json::value& data) {
    ws.sendFrame(type, data);
    return drain(ws);
  }
  // The data of the frames of one type among those that came so far.
  static std::vector<json::value> dataOf(WsClient& ws, std::string_view type) {
    std::vector<json::value> out;
    for (const auto& f : drain(ws))
      if (str(f.at("type")) == type) out.push_back(f.at("data"));
    return out;
  }
  // The voice list of the last presence frame that carried one; null when none did.
  static json::value lastVoice(WsClient& ws) {
    json::value voice;
    for (const auto& f : drain(ws))
      if (str(f.at("type")).starts_with("presence") && f.at("data").as_object().contains("voice"))
        voice = f.at("data").at("voice");
    return voice;
  }
};

TEST_F(Relay, Signalling) {
  auto a = sock(1), a2 = sock(1), b = sock(2), c = sock(3), d = sock(4);
  const std::string id = active(*a, 2, *b);

  // Nobody has joined the media: nothing is relayed.
  signal(*a, "2");
  drain(*a);
  EXPECT_EQ(dataOf(*b, "signal").size(), 0u) << "before voice:join";
  a->sendFrame("voice:join", nullptr);
  signal(*a, "2");
  drain(*a);
  EXPECT_EQ(dataOf(*b, "signal").size(), 0u) << "the receiver has not joined";

  b->sendFrame("voice:join", nullptr);
  drain(*b);  // B's join is handled before A's next frame: sockets are served independently
  signal(*a, "2");
  EXPECT_EQ(json::encode(frameOf(*b, "signal")), R"({"from":"1","payload":{"sdp":"v=0 to 2"}})");
  signal(*b, "1");
  EXPECT_EQ(str(frameOf(*a, "signal").at("from")), "2");

  // Only the voice connection sends; a second device has no seat to join from.
  signal(*a2, "2");
  a2->sendFrame("voice:join", nullptr);
  EXPECT_EQ(json::encode(json::toValue(dataOf(*a2, "error"))), R"(["Сначала примите звонок"])");
  signal(*a, "1");
  drain(*a);
  EXPECT_EQ(dataOf(*b, "signal").size(), 0u) << "from a second device, or to oneself";

  // Another call with its own media: no signals cross between the calls.
  const std::string other = active(*c, 4, *d);
  EXPECT_NE(other, id);
  c->sendFrame("voice:join", nullptr);
  d->sendFrame("voice:join", nullptr);
  drain(*d);
  signal(*c, "4");
  EXPECT_EQ(str(frameOf(*d, "signal").at("from")), "3");
  signal(*a, "3");
  drain(*a);
  EXPECT_EQ(dataOf(*c, "signal").size(), 0u);
  signal(*c, "1");
  drain(*c);
  EXPECT_EQ(dataOf(*a, "signal").size(), 0u);

  // Still ringing: no media to join, for the caller nor for the one rung.
  clock_->advance(2s);
  a->sendFrame("call:hangup", json::object{{"id", id}});
  frameOf(*a, "call:ended");
  b->sendFrame("call:hangup", json::object{{"id", id}});
  frameOf(*b, "call:ended");
  EXPECT_FALSE(ring(*a, 2, {b.get()}).empty());
  b->sendFrame("voice:join", nullptr);
  a->sendFrame("voice:join", nullptr);
  EXPECT_EQ(dataOf(*b, "error").size(), 1u);
  EXPECT_EQ(dataOf(*a, "error").size(), 1u);
}

TEST_F(Relay, VoiceStates) {
  auto a = sock(1), a2 = sock(1), b = sock(2), c = sock(3);
  active(*a, 2, *b);
  drain(*c);

  act(*a, "voice:join", nullptr);
  EXPECT_EQ(json::encode(lastVoice(*b)), R"([{"userId":"1","muted":false,"sharing":false,"deafened":false}])");
  act(*b, "voice:join", nullptr);
  json::value both = lastVoice(*a);
  ASSERT_EQ(both.as_array().size(), 2u);
  EXPECT_EQ(str(both.at(0).at("userId")), "1");
  EXPECT_EQ(str(both.at(1).at("userId")), "2");
  EXPECT_TRUE(lastVoice(*c).is_null()) << "not in the call: no voice list";

  // The server sets the user and the stream id; deafened means muted.
  act(*a, "voice:state",
      json::object{{"userId", "2"}, {"muted", false}, {"deafened", true}, {"sharing", false}, {"streamId", "x"}});
  EXPECT_EQ(json::encode(lastVoice(*b).at(0)), R"({"userId":"1","muted":true,"sharing":false,"deafened":true})");

  // The stream id of A's state as B sees it after A's next state.
  auto streamAfter = [&](json::object state) {
    act(*a, "voice:state", state);
    json::value voice = lastVoice(*b);
    if (voice.is_null()) return std::string("(no change)");
    const auto& mine = voice.at(0).as_object();
    return mine.contains("streamId") ? str(mine.at("streamId")) : "";
  };
  const std::string first = streamAfter({{"muted", false}, {"sharing", true}});
  EXPECT_EQ(first.size(), 48u);
  EXPECT_EQ(streamAfter({{"muted", true}, {"sharing", true}}), first) << "one id while sharing";
  EXPECT_EQ(streamAfter({{"muted", true}, {"sharing", false}}), "");
  const std::string second = streamAfter({{"muted", true}, {"sharing", true}});
  EXPECT_EQ(second.size(), 48u);
  EXPECT_NE(second, first) << "a new share, a new id";

  // Only from the voice connection, and only what decodes.
  act(*a2, "voice:state", json::object{{"muted", false}, {"sharing", false}});
  act(*a, "voice:state", json::object{{"muted", "yes"}});
  EXPECT_TRUE(lastVoice(*b).is_null());
}

TEST_F(Relay, VoiceLeave) {
  struct Case {
    const char* name;
    std::string frame;  // %ID% stands for the call's id
    bool fromSecondDevice;
    bool leaves;
  } cases[] = {
      {"no data", R"({"type":"voice:leave"})", false, true},
      {"null", R"({"type":"voice:leave","data":null})", false, true},
      {"empty object", R"({"type":"voice:leave","data":{}})", false, true},
      {"this call", R"({"type":"voice:leave","data":{"id":"%ID%"}})", false, true},
      {"another call", R"({"type":"voice:leave","data":{"id":"another"}})", false, false},
      {"not an object", R"({"type":"voice:leave","data":"%ID%"})", false, false},
      {"second device", R"({"type":"voice:leave","data":null})", true, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    clock_->advance(2s);
    auto a = sock(1), a2 = sock(1), b = sock(2);
    const std::string id = active(*a, 2, *b);
    std::string frame = tc.frame;
    if (auto at = frame.find("%ID%"); at != std::string::npos) frame.replace(at, 4, id);
    drain(*b);
    (tc.fromSecondDevice ? *a2 : *a).send(frame);
    drain(*a2);
    auto frames = drain(*a);
    if (tc.leaves) {
      ASSERT_EQ(typesOf(frames), std::vector<std::string>{"call:ended"});
      for (const auto& f : frames) {
        if (str(f.at("type")) == "call:ended") {
          EXPECT_EQ(json::encode(f.at("data")), R"({"id":")" + id + R"(","reason":"ended"})");
        }
      }
      EXPECT_TRUE(frameOf(*b, "call:updated").contains("waitingUntil")) << "B is left alone";
    } else {
      EXPECT_EQ(typesOf(frames), std::vector<std::string>{});
      a->sendFrame("call:hangup", json::object{{"id", id}});
      frameOf(*a, "call:ended");
    }
    b->sendFrame("call:hangup", json::object{{"id", id}});
    frameOf(*b, "call:ended");
  }
}

TEST_F(Relay, ScreenShareViewers) {
  // A and C receive shares selectively, B receives every share.
  auto a = sock(1, "streams=selective-v1"), b = sock(2), c = sock(3, "streams=selective-v2");
  const std::string id = active(*a, 2, *b);
  seat(id, 3);
  auto c2 = sock(3, "streams=selective-v1");
  drain(*c);
  uint64_t revision = 0;
  // The viewer frames ("+3": 3 came) and viewer lists among frames; every list that A gets
  // carries the revision after the one before, since A, selective, gets every list of the call.
  auto lists = [&](const std::vector<json::object>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) {
      const std::string type = str(f.at("type"));
      const auto& d = f.at("data");
      if (type == "stream:viewer") {
        EXPECT_EQ(str(d.at("callId")), id);
        out.push_back(std::string(d.at("joined").as_bool() ? "+" : "-") + str(d.at("userId")));
      } else if (type == "stream:subscribers") {
        EXPECT_EQ(str(d.at("callId")), id);
        const uint64_t r = d.at("revision").to_number<uint64_t>();
        EXPECT_EQ(r, revision + 1);
        revision = r;
        out.push_back(json::encode(d.at("viewers")));
      }
    }
    return out;
  };
  using V = std::vector<std::string>;
  auto watch = [&](WsClient& from, const std::string& owner) {
    return act(from, "stream:watch", json::object{{"callId", id}, {"ownerId", owner}});
  };
  auto share = [&](WsClient& from, bool on) {
    return act(from, "voice:state", json::object{{"muted", false}, {"sharing", on}});
  };

  EXPECT_EQ(lists(act(*a, "voice:join", nullptr)), V{"[]"}) << "B is seated but has not joined";
  act(*b, "voice:join", nullptr);
  EXPECT_EQ(lists(drain(*a)), V{R"(["2"])"});
  std::vector<std::string> theirs;
  for (const auto& f : act(*c, "voice:join", nullptr))
    if (str(f.at("type")) == "stream:subscribers") theirs.push_back(json::encode(f.at("data")));
  EXPECT_EQ(lists(drain(*a)), V{R"(["2"])"}) << "C is selective and watches nobody";
  auto list = [&](int r, const char* viewers) {
    return R"({"callId":")" + id + R"(","revision":)" + std::to_string(r) + R"(,"viewers":)" + viewers + "}";
  };
  EXPECT_EQ(revision, 3u);
  EXPECT_EQ(theirs, (V{list(1, "[]"), list(2, R"(["2"])"), list(3, R"(["2"])")})) << "C's own lists, of the same sends";

  watch(*c, "1");
  EXPECT_EQ(lists(drain(*a)), V{}) << "A does not share yet";
  EXPECT_EQ(lists(share(*a, true)), V{});
  watch(*c, "1");
  EXPECT_EQ(lists(drain(*a)), (V{"+3", R"(["2","3"])"}));
  watch(*c, "1");
  watch(*c, "3");
  EXPECT_EQ(lists(drain(*a)), V{}) << "a repeat, and oneself";

  // Switching from A to B: A hears C go, B hears C come, then the lists.
  share(*b, true);
  lists(drain(*a));
  watch(*c2, "2");
  EXPECT_EQ(lists(drain(*a)), V{}) << "C's second device";
  EXPECT_EQ(lists(drain(*b)), V{});
  watch(*c, "2");
  EXPECT_EQ(lists(drain(*a)), (V{"-3", R"(["2"])"}));
  EXPECT_EQ(lists(drain(*b)), V{"+3"}) << "B is not selective: no lists";

  // A share that stops loses its viewers without a word to them.
  watch(*c, "1");
  EXPECT_EQ(lists(drain(*a)), (V{"+3", R"(["2","3"])"}));
  EXPECT_EQ(lists(drain(*b)), V{"-3"});
  EXPECT_EQ(lists(share(*a, false)), V{R"(["2"])"});
  watch(*c, "");
  EXPECT_EQ(lists(drain(*a)), V{}) << "C already watches nobody";

  // C leaves the call: A hears C go, and A's list no longer names C.
  lists(share(*a, true));
  watch(*c, "1");
  EXPECT_EQ(lists(drain(*a)), (V{"+3", R"(["2","3"])"}));
  act(*c, "call:hangup", json::object{{"id", id}});
  EXPECT_EQ(lists(drain(*a)), (V{"-3", R"(["2"])"}));
}

TEST_F(Relay, SoundboardAndSharedCalls) {
  auto a = sock(1), b = sock(2), c = sock(3);
  const std::string id = active(*a, 2, *b);
  auto& calls = server_->hub().calls;
  EXPECT_TRUE(calls.ShareCall("1", "2"));
  EXPECT_TRUE(calls.ShareCall("2", "1"));
  EXPECT_FALSE(calls.ShareCall("1", "3"));
  EXPECT_FALSE(calls.ShareCall("3", "1"));

  auto sound = [&](WsClient& from, const char* id_) {
    from.sendFrame("call:sound", json::object{{"id", id}, {"sound", id_}});
  };
  for (int i = 0; i < 21; ++i) sound(*a, "pad-bonk");
  auto heard = dataOf(*a, "call:sound");
  EXPECT_EQ(heard.size(), 20u);
  if (!heard.empty()) {
    EXPECT_EQ(json::encode(heard[0]), R"({"callId":")" + id + R"(","userId":"1","sound":"pad-bonk"})");
  }
  EXPECT_EQ(dataOf(*b, "call:sound").size(), 20u);
  EXPECT_EQ(dataOf(*c, "call:sound").size(), 0u);

  clock_->advance(100ms);
  sound(*a, "pad-bonk");
  sound(*a, "pad-bonk");
  EXPECT_EQ(dataOf(*a, "call:sound").size(), 1u) << "one token 0.1 s later";
  EXPECT_EQ(dataOf(*b, "call:sound").size(), 1u);

  sound(*b, "pad-nothing");
  sound(*c, "pad-pop");
  drain(*b);
  drain(*c);
  EXPECT_EQ(dataOf(*a, "call:sound").size(), 0u) << "unknown id, or not seated";
}

}  // namespace
}  // namespace nolt
