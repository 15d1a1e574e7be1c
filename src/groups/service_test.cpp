/*
 * Runs the group commands against a real store and compares what they return, the group loaded
 * back and the event payloads. The table tests begin each case with reset, seed a group, take a
 * snapshot and run one command. settled then compares the outcome with the expected error and says
 * whether a written change is left to check; if not, the loop goes on to the next case. The clock
 * stands at kT, 1800000000 in Unix seconds, unless a test advances it, so ages are written as
 * offsets from kT.
 */
#include "groups/service.h"

#include <gtest/gtest.h>

#include <optional>

#include "groups/fixture_test.h"

namespace nolt::groups {
namespace {

using namespace std::chrono_literals;

// n counts copies, not bytes: eighty copies of a two-byte letter make 160 bytes.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Refused both at creation and at rename.
const std::string kBadNames[] = {
    repeat("a", 81), "   ", "", "Клуб\tдрузей", "a\nb", "a\x7f", "a\u0085b", "\u009f", repeat("ж", 81),
};

TEST_F(RulesTest, CreateStoresTheOwnerAndInvitesTheListedFriends) {
  // A fraction of a second shows the two forms of time apart: Updated keeps it as .25, while
  // Created stays at the whole second kT.
  clock->advance(250ms);
  // Out of order on purpose: the stored map and both lists in the event must come back as u2, u3.
  const std::vector<std::string> listed{"u3", "u2"};
  auto r = service->Create(ctx, kGroupID, "u5", "  Друзья \n", listed);
  ASSERT_TRUE(r) << r.error().text();

  // The owner's row carries the plain role member; ownership is held in OwnerID alone.
  EXPECT_EQ(load(),
            (Group{.ID = kGroupID,
                   .Name = "Друзья",
                   .OwnerID = "u5",
                   .Updated = "2027-01-15T08:00:00.25Z",
                   .Members = {{"u5", "member"}},
                   .Invitations = {{"u2", {"u2", "u5", "pending", kT, 0}}, {"u3", {"u3", "u5", "pending", kT, 0}}}}));
  auto written = events();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].kind, "GroupChanged.v1");
  EXPECT_EQ(written[0].expires, 0);
  EXPECT_TRUE(written[0].id.starts_with("event:")) << written[0].id;
  // Six characters for the prefix and 48 hexadecimal digits after it.
  EXPECT_EQ(written[0].id.size(), 6u + 48u);
  // The search starts at 6, because the prefix itself has characters that are not hexadecimal
  // digits.
  EXPECT_EQ(written[0].id.find_first_not_of("0123456789abcdef", 6), std::string::npos);
  // A new group has nobody to remove, so removed is null and not an empty list.
  EXPECT_EQ(written[0].payload, payload(R"("removed":null,"invitations":[)"
                                        R"({"userId":"u2","inviterId":"u5","created":1800000000},)"
                                        R"({"userId":"u3","inviterId":"u5","created":1800000000}],)"
                                        R"("changedInvitees":["u2","u3"])"));
}

TEST_F(RulesTest, CreateAcceptsEightyCodePoints) {
  const std::string name = repeat("ж", 80);  // 160 bytes
  // The blanks around the name are trimmed before counting, and the limit counts code points. The
  // argument is 162 bytes long and still passes, while 81 letters are among the bad names.
  ASSERT_TRUE(service->Create(ctx, kGroupID, "u5", " " + name + " ", std::vector<std::string>{"u3"}));
  EXPECT_EQ(load().Name, name);
}

TEST_F(RulesTest, CreateRefusalsStoreNothing) {
  const Error nameAndFriends = Error::plain(std::string(kNameAndFriendsText));
  const Error repeated = Error::plain(std::string(kRepeatedMembersText));
  const Error onlyFriends = Error::plain(std::string(kOnlyFriendsText));
  struct Case {
    std::string name;
    std::vector<std::string> members;
    Error want;
  };
  // u5 creates the group in every case, so u5 in the list is a repeat. Where a list has two
  // faults, the one that comes first in it decides the error.
  std::vector<Case> cases{
      {"Клуб", {}, nameAndFriends},
      {"Клуб", {"u5"}, repeated},
      {"Клуб", {"u3", "u2", "u3"}, repeated},
      {"Клуб", {"u6"}, onlyFriends},
      {"Клуб", {"u1"}, onlyFriends},
      {"Клуб", {"u3", "u6", "u5"}, onlyFriends},  // list order: the stranger before the owner
      {"Клуб", {"u3", "u5", "u6"}, repeated},
  };
  // A friendship that is only pending must not count, so the case with u1 expects the same refusal
  // as the one with the stranger u6.
  befriend("u5", "u1", social::kPending);
  for (const auto& bad : kBadNames) cases.push_back({bad, {"u3"}, nameAndFriends});
  // Taken after befriend, so that its row is not mistaken for something Create wrote. One snapshot
  // serves all cases, as none of them may change the store.
  const std::string before = snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.name) + " " + ::testing::PrintToString(c.members));
    expectError(service->Create(ctx, kGroupID, "u5", c.name, c.members), c.want);
    EXPECT_EQ(snapshot(), before);
  }
}

TEST_F(RulesTest, InvitationStates) {
  struct Case {
    const char* name;
    std::optional<Invitation> seeded;  // of u3
    bool deleted;
    const char* inviter;
    std::optional<Error> err;
    // The value Invite should return; it is not looked at in cases that expect an error.
    bool issued;
    std::optional<Invitation> after;  // nullopt: as seeded
    // Set in every case without an error, since even showing an invitation again writes an event.
    std::optional<std::string> event;
  };
  const std::string issuedBy5 = payload(R"("removed":null,"invitations":[{"userId":"u3","inviterId":"u5",)"
                                        R"("created":1800000000}],"changedInvitees":["u3"])");
  const std::string issuedBy2 = payload(R"("removed":null,"invitations":[{"userId":"u3","inviterId":"u2",)"
                                        R"("created":1800000000}],"changedInvitees":["u3"])");
  // Showing an invitation again stores nothing new, so the event names the invitee but carries no
  // invitation.
  const std::string renotified = payload(R"("removed":null,"invitations":null,"changedInvitees":["u3"])");
  const Invitation pendingBy5{"u3", "u5", "pending", kT, 0};
  const Invitation pendingBy2{"u3", "u2", "pending", kT, 0};
  // Both limits are tried on either side: 59 and 60 seconds for a pending invitation, 86,399 and
  // 86,400 for a declined one. The declined invitations were created 90,000 seconds ago, longer
  // than the waiting time, so a refusal can only come from Responded. The one from a clock set
  // back has an age of minus 5 seconds and counts as young.
  const Case cases[] = {
      {"first invitation", {}, false, "u5", {}, true, pendingBy5, issuedBy5},
      {"an administrator invites", {}, false, "u2", {}, true, pendingBy2, issuedBy2},
      {"pending 59 s: shown again",
       Invitation{"u3", "u5", "pending", kT - 59, 0},
       false,
       "u2",
       {},
       false,
       {},
       renotified},
      {"pending from a clock set back",
       Invitation{"u3", "u5", "pending", kT + 5, 0},
       false,
       "u5",
       {},
       false,
       {},
       renotified},
      {"pending 60 s: renewed",
       Invitation{"u3", "u5", "pending", kT - 60, 0},
       false,
       "u2",
       {},
       true,
       pendingBy2,
       issuedBy2},
      {"declined 86,399 s ago",
       Invitation{"u3", "u5", "declined", kT - 90'000, kT - 86'399},
       false,
       "u5",
       ErrDeclinedRecently,
       false,
       {},
       {}},
      {"declined 86,400 s ago",
       Invitation{"u3", "u5", "declined", kT - 90'000, kT - 86'400},
       false,
       "u5",
       {},
       true,
       pendingBy5,
       issuedBy5},
      {"accepted, then left",
       Invitation{"u3", "u2", "accepted", kT - 10, kT - 5},
       false,
       "u5",
       {},
       true,
       pendingBy5,
       issuedBy5},
      {"cancelled by a delete",
       Invitation{"u3", "u5", "cancelled", kT - 10, kT - 5},
       true,
       "u5",
       ErrGroupNotFound,
       false,
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    Group g = live();
    g.Deleted = c.deleted;
    if (c.seeded) g.Invitations["u3"] = *c.seeded;
    seed(g);
    const std::string before = snapshot();

    auto r = service->Invite(ctx, kGroupID, c.inviter, "u3");
    // True even for the cases that leave the group alone, because their event is a write too.
    // Error cases must stop here: r has no value and event is empty.
    if (!settled(r, c.err, true, before)) continue;
    EXPECT_EQ(*r, c.issued);
    // Without an expected invitation the group must equal the seeded one, Updated included.
    Group want = g;
    if (c.after) {
      want.Invitations["u3"] = *c.after;
      want.Updated = kTStamp;
    }
    EXPECT_EQ(load(), want);
    EXPECT_EQ(payloads(), std::vector<std::string>{*c.event});
  }
}

TEST_F(RulesTest, InviteRefusalsInOrder) {
  const Error inviteFriend = Error::plain(std::string(kInviteFriendText));
  // Invite tests rights first, then friendship, then membership. A pair that breaks several rules
  // must get the error of the earliest one.
  const struct {
    const char *inviter, *invitee;
    Error want;
  } cases[] = {
      {"u5", "u5", ErrForbidden},  // oneself, though the owner
      {"u3", "u3", ErrForbidden},
      {"u4", "u3", ErrForbidden},  // a plain member, though a friend
      {"u6", "u3", ErrForbidden},  // not a member
      {"u5", "u6", inviteFriend},
      {"u5", "u1", inviteFriend},  // a member, but the friendship test comes first
      {"u5", "u2", Error::plain(std::string(kAlreadyMemberText))},
      {"u5", "u4", Error::plain(std::string(kAlreadyMemberText))},
  };
  // Seeded once for all pairs, because a refusal must leave the store as it was.
  seed(live());
  const std::string before = snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.inviter) + " invites " + c.invitee);
    expectError(service->Invite(ctx, kGroupID, c.inviter, c.invitee), c.want);
    EXPECT_EQ(snapshot(), before);
  }
  // This id was never seeded, so loading fails before any rule about u5 or u3 is reached.
  expectError(service->Invite(ctx, "g_" + std::string(48, 'b'), "u5", "u3"), ErrGroupNotFound);
}

TEST_F(RulesTest, RespondStates) {
  // How u3 stands before answering. acceptedMember and acceptedLeft have the same invitation and
  // differ only in whether u3 still has a member row.
  enum class Seed { none, pending, acceptedMember, acceptedLeft, declined, deleted, missingGroup };
  struct Case {
    Seed seed;
    bool accept;
    std::optional<Error> err;
    const char* state;  // of u3's invitation afterwards; nullptr: unchanged
    bool joins;
  };
  // The same answer given again succeeds without a write, and the opposite answer is refused.
  // Every refusal has the same error, whether the invitation, the group or the membership is gone.
  const Case cases[] = {
      {Seed::pending, true, {}, "accepted", true},
      {Seed::pending, false, {}, "declined", false},
      {Seed::acceptedMember, true, {}, nullptr, false},
      {Seed::acceptedMember, false, ErrInvitationUnavailable, nullptr, false},
      {Seed::declined, false, {}, nullptr, false},
      {Seed::declined, true, ErrInvitationUnavailable, nullptr, false},
      {Seed::acceptedLeft, true, ErrInvitationUnavailable, nullptr, false},
      {Seed::none, true, ErrInvitationUnavailable, nullptr, false},
      {Seed::deleted, true, ErrInvitationUnavailable, nullptr, false},
      {Seed::missingGroup, true, ErrInvitationUnavailable, nullptr, false},
  };
  for (const auto& c : cases) {
    // The seed is printed as its position in the enum, counted from 0 for none.
    SCOPED_TRACE(::testing::Message() << "seed " << int(c.seed) << " accept " << c.accept);
    reset();
    Group g = live();
    switch (c.seed) {
      case Seed::none:
        break;
      case Seed::pending:
        g.Invitations["u3"] = {"u3", "u5", "pending", kT - 100, 0};
        break;
      case Seed::acceptedMember:
        g.Invitations["u3"] = {"u3", "u5", "accepted", kT - 100, kT - 50};
        g.Members.push_back({"u3", "member"});
        break;
      case Seed::acceptedLeft:
        g.Invitations["u3"] = {"u3", "u5", "accepted", kT - 100, kT - 50};
        break;
      case Seed::declined:
        g.Invitations["u3"] = {"u3", "u5", "declined", kT - 100, kT - 50};
        break;
      // The invitation is left pending, so that only the Deleted flag can be the reason for the
      // refusal.
      case Seed::deleted:
        g.Invitations["u3"] = {"u3", "u5", "pending", kT - 100, 0};
        g.Deleted = true;
        break;
      case Seed::missingGroup:
        break;
    }
    if (c.seed != Seed::missingGroup) seed(g);
    const std::string before = snapshot();

    auto r = service->Respond(ctx, kGroupID, "u3", c.accept);
    // Cases without a state are expected to write nothing and end here, so below this line state
    // is not null and may be assigned to the string.
    if (!settled(r, c.err, c.state != nullptr, before)) continue;
    Group want = g;
    want.Invitations["u3"].State = c.state;
    want.Invitations["u3"].Responded = kT;
    // New members go to the end of the list, and the comparison depends on that order.
    if (c.joins) want.Members.push_back({"u3", "member"});
    want.Updated = kTStamp;
    EXPECT_EQ(load(), want);
    // Accepting and declining give the same event: the invitation is no longer pending, so only
    // the invitee's id is reported.
    EXPECT_EQ(payloads(),
              std::vector<std::string>{payload(R"("removed":null,"invitations":null,"changedInvitees":["u3"])")});
  }
}

TEST_F(RulesTest, AddFromCall) {
  struct Case {
    const char* name;
    bool deleted;
    const char *actor, *member;
    std::optional<Error> err;
    std::optional<std::string> event;  // nullopt: nothing written
  };
  // In the case of the existing member the actor u4 has no right to add anyone. It still succeeds,
  // because membership is looked at before rights, and it writes nothing.
  const Case cases[] = {
      {"accepts a pending invitation",
       false,
       "u2",
       "u3",
       {},
       payload(R"("removed":null,"invitations":null,"changedInvitees":["u3"])")},
      {"no friendship or invitation needed", false, "u5", "u6", {}, payload(kAllNull)},
      {"already a member", false, "u4", "u2", {}, {}},
      {"a plain member cannot add", false, "u4", "u6", ErrForbidden, {}},
      {"not a member cannot add", false, "u3", "u6", ErrForbidden, {}},
      {"deleted group", true, "u5", "u6", ErrGroupNotFound, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    Group g = live();
    g.Deleted = c.deleted;
    // Present in every case, but only the one that adds u3 may touch it; adding u6 must leave it
    // pending.
    g.Invitations["u3"] = {"u3", "u2", "pending", kT - 100, 0};
    seed(g);
    const std::string before = snapshot();

    auto r = service->AddFromCall(ctx, kGroupID, c.actor, c.member, true);
    if (!settled(r, c.err, c.event.has_value(), before)) continue;
    Group want = g;
    want.Members.push_back({c.member, "member"});
    // Inviter and Created stay as they were; only the state and the time of the answer change.
    if (want.Invitations.contains(c.member)) want.Invitations[c.member] = {c.member, "u2", "accepted", kT - 100, kT};
    want.Updated = kTStamp;
    EXPECT_EQ(load(), want);
    EXPECT_EQ(payloads(), std::vector<std::string>{*c.event});
  }
}

TEST_F(RulesTest, CallMadeChangesNeedConsentBeforeStorage) {
  seed(live());
  expectError(service->AddFromCall(ctx, kGroupID, "u5", "u6", false), ErrConsentRequired);
  // With the database closed the same error must still come back, which shows that consent is
  // tested before storage is used.
  db->close();
  expectError(service->AddFromCall(ctx, kGroupID, "u5", "u6", false), ErrConsentRequired);
  expectError(service->CreateFromAcceptedCall(ctx, kGroupID, "u5", std::vector<std::string>{"u5", "u6"}),
              ErrConsentRequired);
}

TEST_F(RulesTest, CreateFromAcceptedCall) {
  // In order: too few ids, a repeated guest, the owner repeated, an empty id, a list without the
  // owner u5, and no ids at all.
  const std::vector<std::string> refused[] = {
      {"u5", "u6"}, {"u5", "u6", "u6"}, {"u5", "u6", "u5"}, {"u5", "", "u6"}, {"u1", "u6", "u3"}, {},
  };
  for (const auto& ids : refused) {
    SCOPED_TRACE(::testing::PrintToString(ids));
    expectError(service->CreateFromAcceptedCall(ctx, kGroupID, "u5", ids), ErrConsentRequired);
    // This test seeds nothing, so bare separators mean that no row was written.
    EXPECT_EQ(snapshot(), "--\n--\n--\n--\n");
  }

  // No friendship between u6 and anybody: a call is consent enough.
  ASSERT_TRUE(service->CreateFromAcceptedCall(ctx, kGroupID, "u5", std::vector<std::string>{"u6", "u5", "u1"}));
  // Members keep the order of the call list, so the owner u5 stays second. There is no name and no
  // invitation.
  EXPECT_EQ(load(), (Group{.ID = kGroupID,
                           .OwnerID = "u5",
                           .Updated = kTStamp,
                           .Members = {{"u6", "member"}, {"u5", "member"}, {"u1", "member"}}}));
  EXPECT_EQ(payloads(), std::vector<std::string>{payload(kAllNull)});
}

// Rename, SetRole and SetAvatar: who may, what they refuse, and that a command that changes
// nothing writes nothing.
TEST_F(RulesTest, SettingsChanges) {
  struct Case {
    std::string name;
    // Wrapped in a function so that the command runs only after the group of its own case has been
    // seeded.
    std::function<Result<void>()> run;
    std::optional<Error> err;
    std::function<void(Group&)> effect;  // empty: no change
  };
  auto rename = [&](const char* actor, std::string name) {
    // Actor and name are captured by value, because the lambda is called long after this helper
    // has returned.
    return [=, this] { return service->Rename(ctx, kGroupID, actor, name); };
  };
  auto setRole = [&](const char* actor, const char* target, const char* role) {
    return [=, this] { return service->SetRole(ctx, kGroupID, actor, target, role); };
  };
  auto setAvatar = [&](const char* actor, const char* avatar) {
    return [=, this]() -> Result<void> {
      auto previous = service->SetAvatar(ctx, kGroupID, actor, avatar);
      if (!previous) return base::fail(previous.error());
      // Checked here because the wrapper drops the value to fit Case. It holds for the unchanged
      // avatar too, since the rule returns the old value either way.
      EXPECT_EQ(*previous, "old");
      return {};
    };
  };
  const Error chooseRole = Error::plain(std::string(kChooseRoleText));
  // The effects reach members by position: index 1 is u2 and index 2 is u4. The case with the same
  // name passes extra blanks, so it also shows that names are compared after trimming.
  std::vector<Case> cases{
      {"owner renames", rename("u5", " Новый "), {}, [](Group& g) { g.Name = "Новый"; }},
      {"administrator renames", rename("u2", "Новый"), {}, [](Group& g) { g.Name = "Новый"; }},
      {"same name", rename("u5", "  Клуб "), {}, {}},
      {"member renames", rename("u4", "Новый"), ErrForbidden, {}},
      {"stranger renames", rename("u6", "Новый"), ErrForbidden, {}},
      {"owner makes an administrator", setRole("u5", "u4", "admin"), {}, [](Group& g) { g.Members[2].Role = "admin"; }},
      {"owner demotes", setRole("u5", "u2", "member"), {}, [](Group& g) { g.Members[1].Role = "member"; }},
      {"same role", setRole("u5", "u2", "admin"), {}, {}},
      {"role owner", setRole("u5", "u4", "owner"), chooseRole, {}},
      {"empty role", setRole("u5", "u4", ""), chooseRole, {}},
      {"administrator sets a role", setRole("u2", "u4", "admin"), ErrForbidden, {}},
      {"owner's own role", setRole("u5", "u5", "admin"), Error::plain(std::string(kOwnerKeepsRightsText)), {}},
      {"role of a non-member", setRole("u5", "u6", "admin"), ErrMemberNotFound, {}},
      {"administrator sets the avatar", setAvatar("u2", "new"), {}, [](Group& g) { g.Avatar = "new"; }},
      {"same avatar", setAvatar("u5", "old"), {}, {}},
      {"member sets the avatar", setAvatar("u4", "new"), ErrForbidden, {}},
  };
  // The names that Create refuses with its combined text about name and friends give
  // ErrInvalidName here.
  for (const auto& bad : kBadNames) cases.push_back({"bad name", rename("u5", bad), ErrInvalidName, {}});
  // A role check before the group is read: the missing group is not reported.
  cases.push_back(
      {"role on a missing group", [this] { return service->SetRole(ctx, "g_x", "u5", "u4", "x"); }, chooseRole, {}});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    seed(live());
    const std::string before = snapshot();
    auto r = c.run();
    // A case with no effect must leave the snapshot as it was, Updated and events included.
    if (!settled(r, c.err, bool(c.effect), before)) continue;
    Group want = live();
    c.effect(want);
    want.Updated = kTStamp;
    EXPECT_EQ(load(), want);
    EXPECT_EQ(payloads(), std::vector<std::string>{payload(kAllNull)});
  }
}

TEST_F(RulesTest, UpdatedKeepsNanosecondsWithoutTrailingZeros) {
  seed(live());
  // 123,400 ns is 0.000123400 s, and the last two zeros are dropped from the stamp.
  clock->advance(123'400ns);
  ASSERT_TRUE(service->Rename(ctx, kGroupID, "u5", "Новый"));
  EXPECT_EQ(load().Updated, "2027-01-15T08:00:00.0001234Z");
}

}  // namespace
}  // namespace nolt::groups
