// Calls over real sockets: ringing, accepting, the ways a call ends, the lone timer, the refusals
// of a start, and what the friend graph and presence make of calls.
#include <future>
#include <thread>

#include "call_fixture.h"

namespace nolt {
namespace {

namespace json = base::json;
using namespace std::chrono_literals;
using testing::WsClient;

// Users 1, 2 and 3 are friends of each other; 4 is nobody's friend.
class Calls : public testing::CallFixture {
 protected:
  // The server starts here, with its friendships already stored, so a test body only opens
  // sockets. User 4 appears in no pair, which StartRefusals uses for "not_friends".
  void SetUp() override {
    CallFixture::SetUp();
    startWithFriends("('1','2','1','accepted'),('1','3','1','accepted'),('2','3','2','accepted')");
  }
};

TEST_F(Calls, RingAndAccept) {
  auto a1 = sock(1), a2 = sock(1), b1 = sock(2), b2 = sock(2);
  // Only the first of user 1's two sockets starts the call. The second stays open to show that the
  // caller's other devices get neither "call:outgoing" nor "call:accepted".
  a1->sendFrame("call:start", json::object{{"peerId", "2"}});
  auto outgoing = frameOf(*a1, "call:outgoing");
  EXPECT_EQ(str(outgoing.at("state")), "ringing");
  EXPECT_EQ(json::encode(outgoing.at("invited")), R"(["2"])");
  ASSERT_EQ(outgoing.at("members").as_array().size(), 1u);
  const auto& me = outgoing.at("members").at(0);
  EXPECT_EQ(str(me.at("name")), "Анна");
  EXPECT_EQ(str(me.at("username")), "anna");
  const std::string id = str(outgoing.at("id"));
  std::string invitationId;
  for (auto* ws : {b1.get(), b2.get()}) {
    auto in = frameOf(*ws, "call:incoming");
    EXPECT_EQ(str(in.at("id")), id);
    EXPECT_EQ(str(in.at("from")), "1");
    EXPECT_EQ(str(in.at("to")), "2");
    invitationId = str(in.at("invitationId"));
    // The invitation id is its own expiry time written as a decimal number. Divided by a million
    // it gives invitationExpires, so the id is finer than the expiry by that factor.
    EXPECT_EQ(std::stoll(invitationId) / 1'000'000, in.at("invitationExpires").as_int64());
  }
  // The manual clock has not moved since the start, so the 40 s lifetime can be compared exactly,
  // without a tolerance.
  EXPECT_EQ(std::stoll(invitationId), (clock_->now() + 40s).time_since_epoch().count());
  EXPECT_EQ(typesOf(drain(*a2)), std::vector<std::string>{}) << "only the calling socket hears of it";

  // A stale invitation id is ignored; the current one accepts.
  b1->sendFrame("call:accept", json::object{{"id", id}, {"invitationId", "123"}});
  // The ping of this drain follows the stale accept on the same socket, so the pong proves that
  // the accept was handled and answered with nothing. Without it the check could pass before the
  // server had read the frame.
  EXPECT_EQ(typesOf(drain(*b1)), std::vector<std::string>{});
  b1->sendFrame("call:accept", json::object{{"id", id}, {"invitationId", invitationId}});
  auto accepted = frameOf(*b1, "call:accepted");
  EXPECT_EQ(str(accepted.at("invitationId")), invitationId);
  EXPECT_EQ(str(accepted.at("state")), "active");
  auto callerSide = frameOf(*a1, "call:accepted");
  // The invitation id goes to the callee's sockets: the accepting one in "call:accepted" and the
  // other in "call:dismissed". The caller's copy of the same frame leaves it out.
  EXPECT_FALSE(callerSide.contains("invitationId"));
  EXPECT_EQ(callerSide.at("members").as_array().size(), 2u);
  EXPECT_TRUE(callerSide.contains("startedAt"));
  EXPECT_EQ(str(frameOf(*b2, "call:dismissed").at("invitationId")), invitationId);
  // A frame with a null call may be read first, so the loop below goes on until one names a call.
  auto elsewhere = frameOf(*b2, "call:elsewhere");
  while (elsewhere.empty() || elsewhere.at("call").is_null()) elsewhere = frameOf(*b2, "call:elsewhere");
  EXPECT_EQ(str(elsewhere.at("call").at("id")), id);
  EXPECT_EQ(frameOf(*a1, "call:updated").at("members").as_array().size(), 2u);
  EXPECT_EQ(typesOf(drain(*a2)), std::vector<std::string>{});

  // Accepting from the second device: told where the call is.
  b2->sendFrame("call:accept", json::object{{"id", id}});
  // The refusal is a plain "error" frame whose data is a string, not an object, so frameOf can't
  // read it. It has to be the last frame before the pong, and the check for emptiness must come
  // before back().
  auto frames = drain(*b2);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(str(frames.back().at("type")), "error");
  EXPECT_EQ(str(frames.back().at("data")),
            "Звонок открыт на другом устройстве. Нажмите «Переключиться на это устройство».");
}

// Leaving the invitation id out is not the same as sending a wrong one: RingAndAccept shows "123"
// ignored, while here the call id alone is enough to accept.
TEST_F(Calls, AcceptWithoutInvitationId) {
  auto a = sock(1), b = sock(2);
  const std::string id = ring(*a, 2, {b.get()});
  b->sendFrame("call:accept", json::object{{"id", id}});
  EXPECT_EQ(str(frameOf(*b, "call:accepted").at("id")), id);
}

// Each case ends a ringing call in its own way through `act`, then names the "call:" frames the
// caller must get, in order, and the reason both sides must see. A declined or unanswered
// invitation gives the caller "call:invite-result" before "call:ended"; when the caller stops the
// call there is only "call:ended".
TEST_F(Calls, RingingEnds) {
  struct Case {
    const char* name;
    std::function<void(base::ManualClock&, WsClient& a, WsClient& b, const std::string& id)> act;
    std::vector<std::string> callerFrames;
    std::string reason;
  } cases[] = {
      {"decline",
       [](base::ManualClock&, WsClient&, WsClient& b, const std::string& id) {
         b.sendFrame("call:decline", json::object{{"id", id}});
       },
       {"call:invite-result", "call:ended"},
       "declined"},
      {"cancel",
       [](base::ManualClock&, WsClient& a, WsClient&, const std::string& id) {
         a.sendFrame("call:cancel", json::object{{"id", id}});
       },
       {"call:ended"},
       "cancelled"},
      {"hangup",
       [](base::ManualClock&, WsClient& a, WsClient&, const std::string& id) {
         a.sendFrame("call:hangup", json::object{{"id", id}});
       },
       {"call:ended"},
       "ended"},
      {"no answer",
       [](base::ManualClock& clock, WsClient&, WsClient& b, const std::string&) {
         // 39.9 s and 0.1 s add up to the 40 s life of an invitation. The drain between the two
         // steps shows that the timer does not fire early.
         clock.advance(39'900ms);
         EXPECT_EQ(typesOf(drain(b)), std::vector<std::string>{}) << "39.9 s";
         clock.advance(100ms);
       },
       {"call:invite-result", "call:ended"},
       "no_answer"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto a = sock(1), b = sock(2);
    const std::string id = ring(*a, 2, {b.get()});
    tc.act(*clock_, *a, *b, id);
    auto callee = frameOf(*b, "call:ended");
    EXPECT_EQ(str(callee.at("reason")), tc.reason);
    EXPECT_FALSE(str(callee.at("invitationId")).empty());
    // Frames are gathered one by one instead of with frameOf, because the test needs the order and
    // the absence of others, not just the last one. ring has already read "call:outgoing", so it
    // is not among them.
    std::vector<json::object> seen;
    // The caller's frames, up to its "call:ended".
    while (auto m = a->next()) {
      seen.push_back(*m);
      if (str(m->at("type")) == "call:ended") break;
    }
    EXPECT_EQ(typesOf(seen), tc.callerFrames);
    EXPECT_EQ(str(seen.back().at("data").at("reason")), tc.reason);
    EXPECT_EQ(str(seen.back().at("data").at("id")), id);
    // The caller can call again: the call is gone from both sides.
    clock_->advance(2s);
    EXPECT_FALSE(ring(*a, 2, {b.get()}).empty());
  }
}

TEST_F(Calls, CalleeLosesLastSocket) {
  for (bool reachable : {false, true}) {
    SCOPED_TRACE(reachable ? "reachable" : "unreachable");
    // The hub's callback reads this shared flag each time it is asked, so changing it affects the
    // server that is already running.
    reachable_->store(reachable);
    auto a = sock(1);
    auto b = sock(2);
    const std::string id = ring(*a, 2, {b.get()});
    // This was user 2's only socket. With no push to reach the user the call ends as "offline";
    // with the flag set it goes on ringing without any socket on the callee's side.
    b.reset();
    if (!reachable) {
      EXPECT_EQ(str(frameOf(*a, "call:invite-result").at("reason")), "offline");
      EXPECT_EQ(str(frameOf(*a, "call:ended").at("reason")), "offline");
      continue;
    }
    // Still rung: a new socket hears of it at once.
    auto again = connect(2, "protocol=2");
    // The socket was opened with connect because sock reads up to "call:elsewhere" before handing
    // it over, and the frame awaited here belongs to the first ones.
    auto in = frameOf(*again, "call:incoming");
    EXPECT_EQ(str(in.at("id")), id);
    EXPECT_EQ(str(in.at("from")), "1");
    again->sendFrame("call:decline", json::object{{"id", id}});
    EXPECT_EQ(str(frameOf(*a, "call:ended").at("reason")), "declined");
  }
}

TEST_F(Calls, CallerSocketClosing) {
  auto a = sock(1), b = sock(2);
  ring(*a, 2, {b.get()});
  a.reset();
  EXPECT_EQ(str(frameOf(*b, "call:ended").at("reason")), "offline");
}

TEST_F(Calls, AloneTimeoutAndRejoin) {
  auto a = sock(1), b = sock(2);
  const std::string id = ring(*a, 2, {b.get()});
  b->sendFrame("call:accept", json::object{{"id", id}});
  // The update caused by the accept is read here so that the next "call:updated" is the one caused
  // by B's hangup, which carries waitingUntil.
  frameOf(*a, "call:updated");
  // B leaves: A waits alone.
  b->sendFrame("call:hangup", json::object{{"id", id}});
  EXPECT_EQ(str(frameOf(*b, "call:ended").at("reason")), "ended");
  auto alone = frameOf(*a, "call:updated");
  EXPECT_EQ(str(alone.at("waitingUntil")), base::formatRFC3339(clock_->now() + 180s));

  // B comes back before the lone timer: the timer is disarmed and waitingUntil cleared.
  clock_->advance(100s);
  // B uses "call:start", not an accept, yet lands in the existing call because A is sitting in it
  // alone. The id stays the same, and from and to still name the original caller and callee,
  // although B dialled this time.
  b->sendFrame("call:start", json::object{{"peerId", "1"}});
  auto joined = frameOf(*b, "call:accepted");
  EXPECT_EQ(str(joined.at("id")), id);
  EXPECT_EQ(str(joined.at("from")), "1");
  EXPECT_EQ(str(joined.at("to")), "2");
  EXPECT_FALSE(joined.contains("waitingUntil"));
  EXPECT_FALSE(frameOf(*a, "call:updated").contains("waitingUntil"));
  // 100 s and 200 s make 300 s since A was left alone, well past the first 180 s deadline. A timer
  // still armed from then would show up as "call:ended" in the drain.
  clock_->advance(200s);
  EXPECT_EQ(typesOf(drain(*a)), std::vector<std::string>{});

  // Alone again, for the whole 180 s this time.
  b->sendFrame("call:hangup", json::object{{"id", id}});
  // Reading the update before moving the clock makes sure the server has handled the hangup, so
  // the new 180 s count from the present time. 179 s must then pass quietly and one more second
  // ends the call.
  frameOf(*a, "call:updated");
  clock_->advance(179s);
  EXPECT_EQ(typesOf(drain(*a)), std::vector<std::string>{});
  clock_->advance(1s);
  auto ended = frameOf(*a, "call:ended");
  EXPECT_EQ(str(ended.at("reason")), "alone_timeout");
}

TEST_F(Calls, StartRefusals) {
  auto a = sock(1), b = sock(2), c = sock(3), d = sock(4);
  auto refusal = [](WsClient& ws) { return frameOf(ws, "call:ended"); };

  a->sendFrame("call:start", json::object{{"peerId", "4"}});
  // Comparing the encoded text checks the whole answer: which fields there are, their order, and
  // that a refused start carries no call id.
  EXPECT_EQ(json::encode(refusal(*a)), R"({"reason":"not_friends","peerId":"4"})");

  // A rings B: a start 1.5 s later is rate-limited; B, being rung, and A, ringing, are busy.
  clock_->advance(2s);
  const std::string id = ring(*a, 2, {b.get()});
  clock_->advance(1500ms);
  a->sendFrame("call:start", json::object{{"peerId", "3"}});
  // A is also busy at this moment, so this answer shows that the rate limit is checked before the
  // busy state. It names no peer, unlike the other refusals.
  EXPECT_EQ(json::encode(refusal(*a)), R"({"reason":"rate_limited"})");
  c->sendFrame("call:start", json::object{{"peerId", "2"}});
  EXPECT_EQ(json::encode(refusal(*c)), R"({"reason":"busy","peerId":"2"})");
  // The gap puts C's second start outside the interval that gave "rate_limited" above, so the
  // answer can only be about A being busy.
  clock_->advance(2s);
  c->sendFrame("call:start", json::object{{"peerId", "1"}});
  EXPECT_EQ(json::encode(refusal(*c)), R"({"reason":"busy","peerId":"1"})");

  // In a two-person call B is rung by C (call waiting), and the caller A may not start another.
  b->sendFrame("call:accept", json::object{{"id", id}});
  frameOf(*a, "call:updated");
  clock_->advance(2s);
  const std::string waiting = ring(*c, 2, {b.get()});
  EXPECT_NE(waiting, id);
  clock_->advance(2s);
  a->sendFrame("call:start", json::object{{"peerId", "3"}});
  EXPECT_EQ(json::encode(refusal(*a)), R"({"reason":"busy","peerId":"3"})");

  // B takes the waiting call: it leaves A's call "switched", which leaves A alone.
  b->sendFrame("call:accept", json::object{{"id", waiting}});
  auto left = frameOf(*b, "call:ended");
  // Only B leaves. The first call lives on with A alone in it, which is why C can join it under
  // the same id at the end of the test.
  EXPECT_EQ(json::encode(left), R"({"id":")" + id + R"(","reason":"switched"})");
  EXPECT_EQ(str(frameOf(*b, "call:accepted").at("id")), waiting);
  EXPECT_TRUE(frameOf(*a, "call:updated").contains("waitingUntil"));

  // A start to a peer sitting alone is never rate-limited: C joins A at once.
  c->sendFrame("call:hangup", json::object{{"id", waiting}});
  frameOf(*c, "call:ended");
  c->sendFrame("call:start", json::object{{"peerId", "1"}});
  EXPECT_EQ(str(frameOf(*c, "call:accepted").at("id")), id);
}

TEST_F(Calls, UnfriendingEndsTheCallAndPresenceShowsIt) {
  // A plain connect keeps the first "presence" frame for the test, since sock would read on to
  // "call:elsewhere". That frame is taken before ringing, so the later "presence:update" frames
  // describe changes.
  auto a = connect(1, "protocol=2");
  auto b = sock(2);
  frameOf(*a, "presence");
  const std::string id = ring(*a, 2, {b.get()});
  b->sendFrame("call:accept", json::object{{"id", id}});
  // Not every presence update carries "calls", so the loop skips those without it. An ended call
  // is later reported as an empty list, not as a missing field.
  json::object update = frameOf(*a, "presence:update");
  while (!update.contains("calls")) update = frameOf(*a, "presence:update");
  ASSERT_EQ(update.at("calls").as_array().size(), 1u);
  EXPECT_EQ(str(update.at("calls").at(0).at("id")), id);
  EXPECT_EQ(str(update.at("calls").at(0).at("peerId")), "2");

  ASSERT_EQ(call(1, "DELETE", "/api/contacts/2").status, 200);
  EXPECT_EQ(json::encode(frameOf(*b, "call:ended")), R"({"id":")" + id + R"(","reason":"ended"})");
  update = frameOf(*a, "presence:update");
  while (!update.contains("calls")) update = frameOf(*a, "presence:update");
  EXPECT_EQ(json::encode(update.at("calls")), "[]");
}

TEST_F(Calls, TypingFlowsWhileTheRosterWaitsForStorage) {
  auto a = sock(1), b = sock(2);
  std::promise<void> inside, release;
  auto released = release.get_future().share();
  // The thread keeps a transaction open until `release` is set. `inside` tells the test that the
  // transaction has really begun; sending the start before that could let it get through
  // unhindered.
  std::thread holder([&] {
    auto r = server_->store().db()->transaction([&](base::sqlite::Tx&) -> base::Result<void> {
      inside.set_value();
      released.wait();
      return {};
    });
    EXPECT_TRUE(r);
  });
  inside.get_future().wait();
  a->sendFrame("call:start", json::object{{"peerId", "2"}});  // its roster waits for the database
  b->sendFrame("typing", json::object{{"peerId", "1"}});
  // The database is still held here, so this frame can arrive only if a start waiting for storage
  // blocks neither B's frames nor delivery to A. The call itself goes out after the release.
  EXPECT_EQ(str(frameOf(*a, "typing").at("userId")), "2");
  release.set_value();
  holder.join();
  EXPECT_EQ(str(frameOf(*a, "call:outgoing").at("state")), "ringing");
}

}  // namespace
}  // namespace nolt
