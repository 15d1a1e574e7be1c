/*
 * Checks the call model's rules on small calls built in memory, with a fixed base time, devices
 * told apart by pointer, a timer that records being stopped and a membership fake that records
 * what it was asked. The current time is passed in as an argument, so no test waits. Many tests
 * write the call's maps directly to reach a state without going through admission. Refusals are
 * compared with the exact error, which also pins the order in which the model makes its checks.
 */
#include "calling/calling.h"

#include <gtest/gtest.h>

namespace nolt::calling {
namespace {

using namespace std::chrono_literals;

// Holds nothing: a seat is recognised by comparing pointers, so each make_shared counts as a
// different device.
struct Device {};
using Conn = std::shared_ptr<Device>;

struct Person {
  std::string id, name;
  static constexpr auto jsonMembers() {
    return std::tuple{base::json::member("id", &Person::id), base::json::member("name", &Person::name)};
  }
};
using TestCall = Call<Conn, Person>;

// A whole second, 2027-01-15T08:00:00Z, so its text has no fraction.
const base::TimePoint kNow = base::TimePoint(std::chrono::seconds(1'800'000'000));

class Counting : public Cancellation {
 public:
  // The exchange returns the old flag, so the first Stop gives true and later ones false, as
  // Cancellation asks.
  bool Stop() override { return !std::exchange(stopped, true); }
  bool stopped = false;
};

// An active call with `seated` participants "u1".. and `pending` invitees "p1"..
TestCall callWith(int seated, int pending) {
  TestCall c;
  c.ID = "c1";
  // An empty State would be refused as an ended call.
  c.State = std::string(kActive);
  // Seats are filled without Join, so Revisions stays empty and each user's revision reads as 0.
  for (int i = 1; i <= seated; ++i) c.Participants["u" + std::to_string(i)] = std::make_shared<Device>();
  for (int i = 1; i <= pending; ++i) c.Pending["p" + std::to_string(i)] = Invitation{"u1", kNow + 40s, nullptr};
  return c;
}

bool is(const Result<void>& r, const Error& e) { return !r && r.error().is(e); }

// Seven seats and one ring make the limit of eight. The invitee may still accept because the ring
// already holds a place, while "x" would be the ninth.
TEST(Admission, SevenSeatedOnePending) {
  auto c = callWith(7, 1);
  EXPECT_TRUE(c.CanAccept("p1", kNow));
  EXPECT_TRUE(is(c.CanJoin("x"), ErrCallFull));
  auto invite = c.Invite("u1", "x", c.seat("u1"), kNow + 40s);
  ASSERT_FALSE(invite);
  EXPECT_TRUE(invite.error().is(ErrCallFull));
  // The place moves from Pending to Participants, so the total stays at eight.
  EXPECT_TRUE(c.Accept("p1", std::make_shared<Device>(), kNow));
  EXPECT_EQ(c.Participants.size(), 8u);
  EXPECT_TRUE(c.Pending.empty());
}

TEST(Admission, Refusals) {
  struct Case {
    const char* name;
    std::function<void(TestCall&)> setup;
    std::string uid;
    Error want;
  } cases[] = {
      {"empty user", [](TestCall&) {}, "", ErrNoInvitation},
      {"saturated revision", [](TestCall& c) { c.Revisions["x"] = kMaxRevision; }, "x", ErrCallSwitched},
      {"ended", [](TestCall& c) { c.State = std::string(kEnded); }, "x", ErrCallEnded},
      {"already seated", [](TestCall&) {}, "u1", ErrCallSwitched},
  };
  for (const auto& tc : cases) {
    // A fresh call for each case keeps one setup from affecting the next. CanJoin and Join can
    // share it because a refused Join changes nothing.
    auto c = callWith(1, 0);
    tc.setup(c);
    EXPECT_TRUE(is(c.CanJoin(tc.uid), tc.want)) << tc.name;
    EXPECT_TRUE(is(c.Join(tc.uid, std::make_shared<Device>()), tc.want)) << tc.name;
  }
  auto c = callWith(1, 0);
  // A null connection is refused before the user is looked at.
  EXPECT_TRUE(is(c.Join("x", nullptr), ErrCallSwitched));
}

TEST(Invitation, ExpiryAndInvite) {
  auto c = callWith(1, 0);
  // Invite accepts only the handle that holds the inviter's seat now, so the same pointer is
  // reused below.
  const Conn seat = c.seat("u1");
  EXPECT_TRUE(c.Invite("u1", "x", seat, kNow + 40s));
  // The expiry is exclusive: acceptance needs now to be strictly earlier, so one nanosecond before
  // still works.
  EXPECT_FALSE(c.CanAccept("x", kNow + 40s)) << "accepted exactly at its expiry";
  EXPECT_TRUE(c.CanAccept("x", kNow + 40s - 1ns));
  // "x" is still being rung, and a second invitation would replace the first one's entry and
  // timer.
  auto again = c.Invite("u1", "x", seat, kNow + 40s);
  EXPECT_TRUE(!again && again.error().is(ErrNoInvitation));
  auto self = c.Invite("u1", "u1", seat, kNow + 40s);
  EXPECT_TRUE(!self && self.error().is(ErrCallSwitched));
  auto otherDevice = c.Invite("u1", "y", std::make_shared<Device>(), kNow + 40s);
  EXPECT_TRUE(!otherDevice && otherDevice.error().is(ErrCallSwitched));
  c.Pending["z"] = Invitation{"u1", {}, nullptr};
  EXPECT_TRUE(c.CanAccept("z", kNow + 1000h)) << "a zero expiry never expires";

  // Taking a seat stops the ring timer; ringing moves to active.
  TestCall ringing = callWith(1, 0);
  ringing.State = std::string(kRinging);
  auto timer = std::make_shared<Counting>();
  ringing.Pending["x"] = Invitation{"u1", kNow + 40s, timer};
  EXPECT_TRUE(ringing.Accept("x", std::make_shared<Device>(), kNow));
  EXPECT_TRUE(timer->stopped);
  EXPECT_EQ(ringing.State, kActive);
}

TEST(Invitation, IdAndExpiry) {
  // The id keeps all the nanoseconds, and dividing it by 1,000,000 gives 1800000040123, the same
  // moment in milliseconds.
  Invitation inv{"u1", kNow + 40s + 123456789ns, nullptr};
  const std::string id = callInvitationID(&inv);
  EXPECT_EQ(id, "1800000040123456789");
  EXPECT_EQ(std::stoll(id) / 1'000'000, invitationExpires(&inv));
  EXPECT_EQ(callInvitationID(nullptr), "");
  Invitation never{"u1", {}, nullptr};
  EXPECT_EQ(callInvitationID(&never), "");
  EXPECT_EQ(invitationExpires(&never), 0);
}

TEST(Clock, Segments) {
  auto c = callWith(1, 0);
  EXPECT_FALSE(c.Summary(kNow)) << "never started";
  // One participant is not enough: the clock starts at two.
  c.StartClock(kNow);
  EXPECT_EQ(c.Segment, 0) << "one participant";
  c.Participants["u2"] = std::make_shared<Device>();
  c.StartClock(kNow);
  // Does nothing while a segment runs, so StartedAt remains kNow and Segment remains 1.
  c.StartClock(kNow + 5s);
  EXPECT_EQ(c.Segment, 1);
  EXPECT_EQ(c.StartedAt, "2027-01-15T08:00:00Z");
  // The 61.9 seconds are cut to a Duration of 61, while FinishedAt keeps the ".9".
  auto s = c.Summary(kNow + 61s + 900ms);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Nonce, "system:ended:c1:1");
  EXPECT_EQ(s->Duration, 61);
  EXPECT_EQ(s->FinishedAt, "2027-01-15T08:01:01.9Z");
  // Summary itself changes nothing; acknowledging it ends the segment, and no summary exists until
  // StartClock opens the next one.
  c.AcknowledgeSummary(*s);
  EXPECT_EQ(c.FinishedAt, s->FinishedAt);
  EXPECT_FALSE(c.Summary(kNow + 70s));
  c.StartClock(kNow + 80s);
  EXPECT_EQ(c.Segment, 2);
  EXPECT_TRUE(c.FinishedAt.empty());
  EXPECT_EQ(c.Summary(kNow + 90s)->Nonce, "system:ended:c1:2");
  // Segment 2 began at kNow + 80s, so the difference is -3680 seconds and is raised to 0.
  EXPECT_EQ(c.Summary(kNow - 1h)->Duration, 0) << "a clock set back";
}

TEST(Seats, TransferResumeAndSaturation) {
  auto c = callWith(1, 0);
  const Conn phone = c.seat("u1");
  const Conn laptop = std::make_shared<Device>();
  struct Case {
    const char* name;
    std::string callId, uid;
    Conn conn;
    uint64_t rev;
    // Each refusal has one cause. The call id and the seat are checked first, which is why those
    // two cases report an ended call rather than a switched one.
    Error want;
  } refusals[] = {
      {"other call", "c2", "u1", laptop, 0, ErrCallEnded},
      {"not a participant", "c1", "x", laptop, 0, ErrCallEnded},
      {"current seat", "c1", "u1", phone, 0, ErrCallSwitched},
      {"stale revision", "c1", "u1", laptop, 1, ErrCallSwitched},
      {"null connection", "c1", "u1", nullptr, 0, ErrCallSwitched},
  };
  for (const auto& tc : refusals)
    EXPECT_TRUE(is(c.CheckTransfer(tc.callId, tc.uid, tc.conn, tc.rev), tc.want)) << tc.name;
  auto ringing = callWith(1, 0);
  // Joining is allowed while ringing, but a transfer needs an active call.
  ringing.State = std::string(kRinging);
  EXPECT_TRUE(is(ringing.CheckTransfer("c1", "u1", laptop, 0), ErrCallEnded));

  // Revision 0 matches a user without an entry. Success raises it to 1, so repeating the request
  // with 0 would be stale.
  ASSERT_TRUE(c.Transfer("c1", "u1", laptop, 0));
  EXPECT_EQ(c.seat("u1"), laptop);
  EXPECT_EQ(c.revision("u1"), 1u);
  // The phone lost the seat in the transfer, so it can no longer hand it on.
  EXPECT_TRUE(is(c.Resume("u1", phone, std::make_shared<Device>()), ErrCallSwitched));
  const Conn again = std::make_shared<Device>();
  EXPECT_TRUE(c.Resume("u1", laptop, again));
  EXPECT_EQ(c.revision("u1"), 1u) << "resuming keeps the revision";

  // The first Invalidate reaches the maximum and the second stays there; wrapping to 0 would make
  // old revisions valid again.
  c.Revisions["u1"] = kMaxRevision - 1;
  c.Invalidate("u1");
  c.Invalidate("u1");
  EXPECT_EQ(c.revision("u1"), kMaxRevision) << "saturates";
  // The laptop is not the current seat and the revision matches, so only the saturated revision
  // causes this refusal.
  EXPECT_TRUE(is(c.CheckTransfer("c1", "u1", laptop, kMaxRevision), ErrCallSwitched));
  // Invalidate ignores users without a seat and so creates no entry for them.
  c.Invalidate("nobody");
  EXPECT_FALSE(c.Revisions.contains("nobody"));
}

TEST(Call, CloseStopsEveryTimer) {
  auto c = callWith(1, 1);
  auto ring = std::make_shared<Counting>(), lone = std::make_shared<Counting>(), inv = std::make_shared<Counting>();
  c.Timer = ring;
  c.LoneTimer = lone;
  // callWith leaves ring timers null, so one is put in here for Close to stop.
  c.Pending["p1"].Timer = inv;
  c.Close();
  EXPECT_EQ(c.State, kEnded);
  EXPECT_TRUE(ring->stopped && lone->stopped && inv->stopped);
  EXPECT_EQ(c.Pending.size(), 1u) << "the maps stay";
}

TEST(Wire, ExactJSON) {
  TestCall c;
  c.ID = "c1";
  c.From = "a";
  c.To = "b";
  c.State = std::string(kRinging);
  // Compares whole strings, so member order counts too. Empty optional texts are left out, while
  // empty lists are still written as [].
  EXPECT_EQ(base::json::encode(c.wire()),
            R"({"id":"c1","from":"a","to":"b","state":"ringing","group":false,"members":[],"invited":[]})");
  c.GroupID = "g_1";
  c.Group = true;
  c.WaitingUntil = "w";
  c.Members = {{"a", "Анна"}};
  c.Invited = {"b"};
  // The wire form copies these texts without parsing them, so any non-empty value will do.
  c.StartedAt = "s";
  c.FinishedAt = "f";
  Invitation inv{"a", kNow, nullptr};
  EXPECT_EQ(base::json::encode(c.invitationWire(&inv)),
            R"({"id":"c1","from":"a","to":"b","state":"ringing","group":true,"groupId":"g_1","waitingUntil":"w",)"
            R"("members":[{"id":"a","name":"Анна"}],"invited":["b"],"startedAt":"s","finishedAt":"f",)"
            R"("invitationId":"1800000000000000000","invitationExpires":1800000000000})");
  // Without an invitation there is no id or expiry to add, and both forms match.
  EXPECT_EQ(base::json::encode(c.invitationWire(nullptr)), base::json::encode(c.wire()));
}

// Accepts every request and keeps only the latest one of each kind as text, which lets a test
// compare all arguments in one string.
class FakeGroups : public GroupMembership {
 public:
  Result<void> AddAccepted(const base::Context&, const std::string& g, const std::string& inviter,
                           const std::string& member) override {
    added = g + "/" + inviter + "/" + member;
    return {};
  }
  Result<std::string> CreateAccepted(const base::Context&, const std::string& owner,
                                     const std::vector<std::string>& ids) override {
    created = owner + ":";
    for (const auto& id : ids) created += id + ",";
    return std::string("g_new");
  }
  std::string added, created;
};

TEST(Admission, PersistGroup) {
  auto groups = std::make_shared<FakeGroups>();
  Admission a{groups};
  const auto ctx = base::Context::background();
  EXPECT_EQ(a.PersistGroup(ctx, "g_1", "a", "b", "c", {"a", "b"}).value(), "g_1");
  EXPECT_EQ(groups->added, "g_1/b/c");

  // The caller "a" is among the participants and so owns the group; the ids arrive sorted although
  // the list was not.
  EXPECT_EQ(a.PersistGroup(ctx, "", "a", "b", "c", {"b", "a"}).value(), "g_new");
  EXPECT_EQ(groups->created, "a:a,b,c,");
  // "z" has left, so the owner is the smallest of "d" and "e". The new member "c" sorts lower but
  // is not considered.
  ASSERT_TRUE(a.PersistGroup(ctx, "", "z", "d", "c", {"e", "d"}));
  EXPECT_EQ(groups->created, "d:c,d,e,") << "the smallest id owns it when the caller left";

  struct Case {
    const char* name;
    std::string member, inviter;
    std::vector<std::string> ids;
    Error want;
  } refusals[] = {
      {"no member", "", "b", {"a", "b"}, ErrNoInvitation},
      {"one participant", "c", "a", {"a"}, ErrNoInvitation},
      {"member seated", "c", "a", {"a", "c"}, ErrNoInvitation},
      {"repeated id", "c", "a", {"a", "a"}, ErrNoInvitation},
      {"empty id", "c", "a", {"a", ""}, ErrNoInvitation},
      {"inviter absent", "c", "x", {"a", "b"}, ErrNoInvitation},
      {"eight participants", "m", "1", {"1", "2", "3", "4", "5", "6", "7", "8"}, ErrCallFull},
  };
  for (const auto& tc : refusals) {
    // The empty group id matters: with one given, the participant list would not be checked at
    // all.
    auto r = a.PersistGroup(ctx, "", "a", tc.inviter, tc.member, tc.ids);
    EXPECT_TRUE(!r && r.error().is(tc.want)) << tc.name;
  }
}

}  // namespace
}  // namespace nolt::calling
