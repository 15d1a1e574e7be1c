/*
 * Checks the service's Remove in its two outcomes, a member leaving a group that lives on and the
 * group being deleted, and then its refusals. The accepted cases seed a group, run the command and
 * compare three things: the returned Removal, the stored aggregate and the recorded event
 * payloads. Expected groups are made by editing a copy of the seeded one, so a change to any field
 * the test does not name also fails.
 */
#include <gtest/gtest.h>

#include "groups/fixture_test.h"
#include "groups/service.h"

namespace nolt::groups {
namespace {

// In the first case u5 leaves u4, u2 and u1 behind. u2 takes over: u4 stands earlier but is no
// administrator, and u1 has the lower id but stands later. Only without an administrator does the
// first remaining member, u4 in the second case, inherit. When someone other than the owner
// leaves, u5 stays owner.
TEST_F(RulesTest, LeavingHandsOwnershipOn) {
  const struct {
    const char* name;
    std::vector<Member> members;
    const char* leaver;
    const char* owner;  // afterwards
  } cases[] = {
      {"first administrator in member order",
       {{"u5", "member"}, {"u4", "member"}, {"u2", "admin"}, {"u1", "admin"}},
       "u5",
       "u2"},
      {"no administrator: first member", {{"u5", "member"}, {"u4", "member"}, {"u2", "member"}}, "u5", "u4"},
      {"an owner who was an administrator", {{"u2", "admin"}, {"u5", "admin"}}, "u5", "u2"},
      {"an administrator leaves", {{"u5", "member"}, {"u2", "admin"}, {"u4", "member"}}, "u2", "u5"},
      {"a member leaves", {{"u5", "member"}, {"u2", "admin"}, {"u4", "member"}}, "u4", "u5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    Group g = live();
    g.Members = c.members;
    // An invitation the leaver issued stays.
    g.Invitations["u3"] = {"u3", c.leaver, "pending", kT - 100, 0};
    seed(g);

    auto r = service->Remove(ctx, kGroupID, c.leaver, false);
    ASSERT_TRUE(r) << r.error().text();
    Removal want{.Deleted = false};
    // The leaver is in the expected list too, because Removal holds the members as they were
    // before the command.
    for (const auto& m : c.members) want.Members.push_back(m.ID);
    EXPECT_EQ(*r, want);

    Group after = g;
    std::erase_if(after.Members, [&](const Member& m) { return m.ID == c.leaver; });
    // Roles are left as seeded: a new owner who was a plain member keeps the role "member".
    after.OwnerID = c.owner;
    after.Updated = kTStamp;
    EXPECT_EQ(load(), after);
    // The event, unlike the Removal, names only the leaver as removed, and the untouched
    // invitation of u3 leaves changedInvitees null.
    EXPECT_EQ(payloads(), std::vector<std::string>{payload(std::string(R"("removed":[")") + c.leaver +
                                                           R"("],"invitations":null,"changedInvitees":null)")});
  }
}

// Deletion is reached in two ways: the owner asks for it, or the last member leaves with
// deleteGroup false. Both must give the same kind of result, with all former members listed as
// removed.
TEST_F(RulesTest, DeletingCancelsPendingInvitationsAndKeepsMembers) {
  const struct {
    const char* name;
    std::vector<Member> members;
    bool deleteGroup;
    bool pending;  // whether u3 and u6 hold pending invitations
    const char* event;
  } cases[] = {
      {"the last member leaves",
       {{"u5", "member"}},
       false,
       true,
       R"("removed":["u5"],"invitations":null,"changedInvitees":["u3","u6"])"},
      {"the owner deletes",
       {{"u4", "member"}, {"u5", "member"}, {"u2", "admin"}},
       true,
       false,
       R"("removed":["u4","u5","u2"],"invitations":null,"changedInvitees":null)"},
      {"the owner deletes with invitations out",
       {{"u5", "member"}, {"u2", "admin"}},
       true,
       true,
       R"("removed":["u5","u2"],"invitations":null,"changedInvitees":["u3","u6"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    Group g = live();
    g.Members = c.members;
    // Already answered, so the deletion must neither list u4 among the invitees nor replace the
    // answer time kT - 90.
    g.Invitations["u4"] = {"u4", "u5", "declined", kT - 100, kT - 90};
    if (c.pending) {
      // Added before u3 on purpose of order: the map sorts by id, so u3 is expected ahead of u6 in
      // the result and the event.
      g.Invitations["u6"] = {"u6", "u2", "pending", kT - 100, 0};
      g.Invitations["u3"] = {"u3", "u5", "pending", kT - 50, 0};
    }
    seed(g);

    auto r = service->Remove(ctx, kGroupID, "u5", c.deleteGroup);
    ASSERT_TRUE(r) << r.error().text();
    Removal want{.Deleted = true};
    for (const auto& m : c.members) want.Members.push_back(m.ID);
    if (c.pending) want.Invitees = {"u3", "u6"};
    EXPECT_EQ(*r, want);

    Group after = g;
    // Members stay in the expected group, so the stored rows must outlive the deletion.
    after.Deleted = true;
    after.Updated = kTStamp;
    if (c.pending) {
      // Cancelling keeps the inviter and the time of issue; only the state and Responded change,
      // the latter to the time of the command.
      after.Invitations["u6"] = {"u6", "u2", "cancelled", kT - 100, kT};
      after.Invitations["u3"] = {"u3", "u5", "cancelled", kT - 50, kT};
    }
    EXPECT_EQ(load(), after);
    EXPECT_EQ(payloads(), std::vector<std::string>{payload(c.event)});
    clearEvents();

    // Deleted is final: every command finds no group, an answer finds no invitation.
    const std::string before = snapshot();
    expectError(service->Remove(ctx, kGroupID, "u5", false), ErrGroupNotFound);
    expectError(service->Rename(ctx, kGroupID, "u5", "Снова"), ErrGroupNotFound);
    expectError(service->Invite(ctx, kGroupID, "u5", "u3"), ErrGroupNotFound);
    expectError(service->AddFromCall(ctx, kGroupID, "u5", "u3", true), ErrGroupNotFound);
    expectError(service->Respond(ctx, kGroupID, "u3", true), ErrInvitationUnavailable);
    EXPECT_EQ(snapshot(), before);
  }
}

// A stranger gets ErrForbidden whether leaving or deleting, and deletion is refused to an
// administrator and a plain member alike.
TEST_F(RulesTest, RemoveRefusals) {
  const struct {
    const char* user;
    bool deleteGroup;
    Error want;
  } cases[] = {
      {"u6", false, ErrForbidden},  // not a member
      {"u6", true, ErrForbidden},
      {"u2", true, ErrForbidden},  // an administrator is not the owner
      {"u4", true, ErrForbidden},
  };
  // One seed serves all cases, because each refusal must leave the snapshot as it was.
  seed(live());
  const std::string before = snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + (c.deleteGroup ? " deletes" : " leaves"));
    expectError(service->Remove(ctx, kGroupID, c.user, c.deleteGroup), c.want);
    EXPECT_EQ(snapshot(), before);
  }
}

}  // namespace
}  // namespace nolt::groups
