// The registration tables through the checks in front of them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/ec.h"
#include "notifications/repository.h"
#include "store/schema.h"
#include "testing/testing.h"

namespace nolt::notifications {
namespace {

using namespace std::chrono_literals;

// "u1" signs in with sessions "s1" and "s1b", "u2" with "s2"; all live until the clock passes kEnd.
class Registry : public ::testing::Test {
 protected:
  static constexpr int64_t kEnd = 1'900'000'000;

  // Builds the layers from the bottom up: database, repository, then the checks over it.
  // Repository and checks share the manual clock, so advancing it moves both. The two users and
  // three sessions must exist first, as saving requires a live session of the user.
  void SetUp() override {
    auto opened = store::openMigrated((dir.path() / "nolt.db").string(), *clock);
    ASSERT_TRUE(opened) << opened.error().text();
    db = *opened;
    ASSERT_TRUE(db->script(fmt::format(
        "INSERT INTO users(id,username,name,salt,hash) VALUES('u1','u1','a','',''),('u2','u2','b','','');"
        "INSERT INTO sessions(hash,user_id,expires) VALUES('s1','u1',{0}),('s1b','u1',{0}),('s2','u2',{0});",
        kEnd)));
    repo = std::make_shared<SqlRepository>(db, clock);
    registrations = Registrations(repo, clock, EndpointAllowList::defaults());
    auto pair = base::generateP256();
    ASSERT_TRUE(pair);
    // One public key serves the whole test, so web(n) called twice with the same n describes the
    // same subscription.
    p256dh = base::base64URLEncode(pair->publicPoint);
  }

  // Goes through the checks and not straight to the repository. The registration is taken by
  // value, so callers can save the same one again.
  Result<void> save(const std::string& uid, const std::string& session, Registration r) {
    return registrations.Register(base::Context::background(), uid, session, std::move(r));
  }
  // The number chooses the endpoint and thereby the row: equal numbers mean the same browser.
  Registration web(int n) const {
    return {.Platform = "web",
            .Endpoint = fmt::format("https://fcm.googleapis.com/fcm/send/{}", n),
            .Auth = base::base64URLEncode(std::string(16, 'k')),
            .P256dh = p256dh,
            .Calls = true};
  }
  // Without an explicit token, each combination gets its own number: device times 10, plus 1 for
  // voip, plus 2 for sandbox. ios(1) is thus 10+1+2=13, and its apns token for production is 10.
  // The 64 hex digits are written in upper case to show that they are stored in lower case.
  static Registration ios(int device, const std::string& type = "voip", const std::string& env = "sandbox",
                          int token = -1) {
    return {
        .Platform = "ios",
        .DeviceID = fmt::format("ios-device-{:06d}", device),
        .Token = fmt::format("{:064X}", token < 0 ? device * 10 + (type == "voip") + 2 * (env == "sandbox") : token),
        .TokenType = type,
        .Environment = env,
        .Calls = true};
  }
  // The device number doubles as the token number by default, so android(2, 1) carries the token
  // of android(1).
  static Registration android(int device, int token = -1) {
    return {.Platform = "android",
            .DeviceID = fmt::format("android-device-{:04d}", device),
            .Token = fmt::format("fcm-token-{:020d}", token < 0 ? device : token),
            .Calls = true};
  }
  // Meant for COUNT queries: it takes column 0 of the row without checking for an error first.
  int64_t rows(const std::string& sql) { return db->queryRow(sql).value().i64(0); }
  // A failed read is reported as a test failure and then yields an empty list. An empty session
  // means all of the user's sessions, but iOS needs a type or nothing is found.
  std::vector<Target> targets(const std::string& platform, const std::string& uid, const std::string& session = "",
                              const std::string& type = "") {
    auto t = repo->Targets(base::Context::background(), platform, uid, session, type);
    EXPECT_TRUE(t) << t.error().text();
    return t ? *t : std::vector<Target>{};
  }

  // Members are destroyed in reverse order, so the directory object, declared first, outlives the
  // handles to the database opened inside it.
  testing::TempDir dir;
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::shared_ptr<base::sqlite::Db> db;
  std::shared_ptr<SqlRepository> repo;
  Registrations registrations{nullptr, nullptr, {}};  // over `repo`, from SetUp
  std::string p256dh;
};

// Demands the specific error, so neither success nor a refusal for another reason passes.
bool refusedWith(const Result<void>& r, const Error& e) { return !r && r.error().is(e); }

TEST_F(Registry, OwnershipAndExpiredSessions) {
  ASSERT_TRUE(save("u2", "s2", web(1)));
  ASSERT_TRUE(save("u2", "s2", ios(1)));
  ASSERT_TRUE(save("u2", "s2", android(1)));
  // Each case touches what u2 holds from one side. Token 13 is the one ios(1) got by default,
  // tried under device 2; 999 and 77 are new tokens on u2's own device; the last case is the token
  // of android(1) on a new device.
  struct Case {
    const char* name;
    Registration reg;
  } taken[] = {
      {"endpoint", web(1)},
      {"iOS token under another device", ios(2, "voip", "sandbox", 13)},
      {"iOS device, type and environment", ios(1, "voip", "sandbox", 999)},
      {"Android device", android(1, 77)},
      {"Android token", android(2, 1)},
  };
  for (const auto& c : taken) EXPECT_TRUE(refusedWith(save("u1", "s1", c.reg), ErrDeviceOwned)) << c.name;
  // The same iOS device with another token type is another row, and free.
  EXPECT_TRUE(save("u1", "s1", ios(1, "apns", "sandbox", 5)));

  EXPECT_TRUE(refusedWith(save("u1", "s2", android(5)), ErrRegistrationSessionExpired));  // not u1's session
  // A session hash that does not exist gives the same error as one belonging to another user.
  EXPECT_TRUE(refusedWith(save("u1", "nope", android(5)), ErrRegistrationSessionExpired));

  // Once u2's session ended, the clean-up hands the devices over.
  ASSERT_TRUE(db->exec("UPDATE sessions SET expires=? WHERE hash='s2'", clock->unixSeconds()));
  // The session now ends exactly at the current second, which checks the boundary: expires equal
  // to now already counts as ended. The same five registrations that were refused above pass.
  for (const auto& c : taken) EXPECT_TRUE(save("u1", "s1", c.reg)) << c.name;
  EXPECT_EQ(rows("SELECT COUNT(*) FROM push_subscriptions WHERE user_id='u2'") +
                rows("SELECT COUNT(*) FROM ios_devices WHERE user_id='u2'") +
                rows("SELECT COUNT(*) FROM android_devices WHERE user_id='u2'"),
            0);
}

// The clean-up runs before the limit is checked, so this refusal comes after u2's row has been
// deleted within the transaction.
TEST_F(Registry, ARefusalUndoesTheCleanUp) {
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(save("u1", "s1", android(i)));
  ASSERT_TRUE(save("u2", "s2", android(50)));
  ASSERT_TRUE(db->exec("UPDATE sessions SET expires=0 WHERE hash='s2'"));
  // With u2's session ended, the device is no longer owned, but u1 already has ten others. The
  // error must therefore be the limit and not ownership.
  EXPECT_TRUE(refusedWith(save("u1", "s1", android(50)), ErrTooManyDevices));
  // The count reads the table itself, without regard to sessions, so 1 proves that the delete was
  // rolled back.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM android_devices WHERE user_id='u2'"), 1);
}

TEST_F(Registry, TenPerPlatform) {
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(save("u1", "s1", web(i)));
    ASSERT_TRUE(save("u1", "s1", android(i)));
    // Four rows per iOS device, from two types and two environments. They must count as one
    // device, or the limit would be reached at the third device.
    for (const char* type : {"apns", "voip"})
      for (const char* env : {"sandbox", "production"}) ASSERT_TRUE(save("u1", "s1", ios(i, type, env)));
  }
  // Ten devices with four rows each.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM ios_devices"), 40);
  EXPECT_TRUE(refusedWith(save("u1", "s1", web(10)), ErrTooManyDevices));
  EXPECT_TRUE(refusedWith(save("u1", "s1", ios(10)), ErrTooManyDevices));
  EXPECT_TRUE(refusedWith(save("u1", "s1", android(10)), ErrTooManyDevices));
  // Re-registering one of the ten, from another session and with another token, passes.
  EXPECT_TRUE(save("u1", "s1b", web(3)));
  // Device 3 is left out of its own count, which gives nine others. The new token replaces the old
  // one in the existing row.
  EXPECT_TRUE(save("u1", "s1b", ios(3, "voip", "sandbox", 4242)));
  EXPECT_TRUE(save("u1", "s1b", android(3, 4242)));
  // Other users have limits of their own.
  EXPECT_TRUE(save("u2", "s2", android(10)));
}

TEST_F(Registry, ATokenMovesToItsNewDevice) {
  ASSERT_TRUE(save("u1", "s1", android(1, 500)));
  // The same token on a second device deletes the first device's row, so one row remains and it
  // belongs to device 2.
  ASSERT_TRUE(save("u1", "s1", android(2, 500)));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM android_devices"), 1);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM android_devices WHERE device_id='android-device-0002'"), 1);

  ASSERT_TRUE(save("u1", "s1", ios(1, "voip", "sandbox", 500)));
  ASSERT_TRUE(save("u1", "s1", ios(1, "voip", "production", 500)));  // another environment: another row
  // Takes the sandbox token away from device 1. Its production row has a different hash, although
  // the token is the same, and stays.
  ASSERT_TRUE(save("u1", "s1", ios(2, "voip", "sandbox", 500)));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM ios_devices WHERE device_id='ios-device-000001'"), 1);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM ios_devices WHERE device_id='ios-device-000002'"), 1);
  // Tokens are stored and hashed in lower case.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM ios_devices WHERE token=lower(token)"), 2);
  // One voip row is left per device, production on the first and sandbox on the second; the read
  // does not filter by environment.
  EXPECT_EQ(targets("ios", "u1", "", "voip").size(), 2u);
}

TEST_F(Registry, SnapshotsAndRetirement) {
  ASSERT_TRUE(save("u1", "s1", web(1)));
  ASSERT_TRUE(save("u1", "s1", ios(1)));
  ASSERT_TRUE(save("u1", "s1", android(1)));
  const auto ctx = base::Context::background();
  // A snapshot just read must match its own row on each platform. This fails if the order of
  // columns read and the order of parameters bound drift apart.
  for (const std::string platform : {"web", "ios", "android"}) {
    auto before = targets(platform, "u1", "", platform == "ios" ? "voip" : "");
    ASSERT_EQ(before.size(), 1u) << platform;
    EXPECT_EQ(repo->TargetActive(ctx, before[0]), true) << platform;
  }
  auto web1 = targets("web", "u1")[0];
  // The stored subscription is compared as exact text, with its member order and a null
  // expirationTime, because the whole-row match compares this string too.
  EXPECT_EQ(web1.Raw, R"({"endpoint":"https://fcm.googleapis.com/fcm/send/1","keys":{"auth":")" +
                          base::base64URLEncode(std::string(16, 'k')) + R"(","p256dh":")" + p256dh +
                          R"("},"expirationTime":null})");

  // A re-registration a second later changes `updated`: the old snapshots are neither active nor retired.
  auto old = std::vector{targets("web", "u1")[0], targets("ios", "u1", "", "voip")[0], targets("android", "u1")[0]};
  // One second is the smallest step that shows, since updated is kept in whole seconds. Nothing
  // else in the three registrations changes.
  clock->advance(1s);
  ASSERT_TRUE(save("u1", "s1", web(1)));
  ASSERT_TRUE(save("u1", "s1", ios(1)));
  ASSERT_TRUE(save("u1", "s1", android(1)));
  for (const auto& t : old) {
    EXPECT_EQ(repo->TargetActive(ctx, t), false) << t.Platform;
    // Retiring the outdated snapshot succeeds without deleting anything; the fresh one read
    // afterwards is what removes the row.
    ASSERT_TRUE(repo->RetireTarget(ctx, t));
    auto now = targets(t.Platform, "u1", "", t.TokenType);
    ASSERT_EQ(now.size(), 1u) << t.Platform;
    ASSERT_TRUE(repo->RetireTarget(ctx, now[0]));
    EXPECT_TRUE(targets(t.Platform, "u1", "", t.TokenType).empty()) << t.Platform;
  }
  // An ended session hides its rows; an unknown platform is refused.
  ASSERT_TRUE(save("u1", "s1b", android(2)));
  EXPECT_EQ(targets("android", "u1", "s1b").size(), 1u);
  // The loop above emptied the tables for u1, so the one device belongs to s1b and the filter on
  // s1 finds nothing.
  EXPECT_TRUE(targets("android", "u1", "s1").empty());
  ASSERT_TRUE(db->exec("UPDATE sessions SET expires=? WHERE hash='s1b'", clock->unixSeconds()));
  EXPECT_TRUE(targets("android", "u1").empty());
  // The platform is checked before a statement is chosen, so the otherwise empty target does not
  // matter.
  EXPECT_TRUE(refusedWith(repo->RetireTarget(ctx, Target{.Platform = "fax"}), ErrInvalidRegistration));
}

TEST_F(Registry, CallTargets) {
  const auto ctx = base::Context::background();
  auto has = [&](bool android, bool ios) {
    auto r = repo->HasCallTarget(ctx, "u1", android, ios);
    EXPECT_TRUE(r) << r.error().text();
    return r && *r;
  };
  // Its Calls flag is on, yet an apns token is no call target; that takes a voip token.
  Registration apnsOnly = ios(1, "apns");
  ASSERT_TRUE(save("u1", "s1", apnsOnly));
  Registration quietAndroid = android(1);
  quietAndroid.Calls = false;
  ASSERT_TRUE(save("u1", "s1", quietAndroid));
  // Both platforms are asked and both have a row, but one has the wrong token type and the other
  // has calls switched off.
  EXPECT_FALSE(has(true, true));
  ASSERT_TRUE(save("u1", "s1", ios(1, "voip")));
  EXPECT_TRUE(has(false, true));
  // The iOS voip device exists by now, but it is left out when iOS is not asked for, and the
  // Android device is still the quiet one.
  EXPECT_FALSE(has(true, false));
  ASSERT_TRUE(save("u1", "s1", android(2)));
  EXPECT_TRUE(has(true, false));
  EXPECT_FALSE(has(false, false));  // browsers only
  ASSERT_TRUE(save("u1", "s1", web(1)));
  // A browser counts even with both flags off.
  EXPECT_TRUE(has(false, false));
}

TEST_F(Registry, RemovalIsScopedToTheSessionAndLogoutCascades) {
  // Gives each of the two sessions one iOS device with two rows. With the browser and the Android
  // device that makes the 6 rows counted below.
  for (const char* type : {"apns", "voip"}) {
    ASSERT_TRUE(save("u1", "s1", ios(1, type)));
    ASSERT_TRUE(save("u1", "s1b", ios(2, type)));
  }
  ASSERT_TRUE(save("u1", "s1", web(1)));
  ASSERT_TRUE(save("u1", "s1", android(1)));
  const auto ctx = base::Context::background();
  // The user is u1 throughout, so the session is the only thing that varies between allowed and
  // ineffective removals.
  auto remove = [&](const std::string& session, RegistrationRemoval r) {
    return registrations.Remove(ctx, "u1", session, r);
  };
  // Another session of the same user removes nothing, and that is no error.
  EXPECT_TRUE(remove("s1b", {.Platform = "ios", .DeviceID = "ios-device-000001"}));
  EXPECT_TRUE(remove("s1b", {.Platform = "web", .Endpoint = web(1).Endpoint}));
  EXPECT_TRUE(remove("s1b", {.Platform = "android", .DeviceID = android(1).DeviceID}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM ios_devices") + rows("SELECT COUNT(*) FROM push_subscriptions") +
                rows("SELECT COUNT(*) FROM android_devices"),
            6);
  EXPECT_TRUE(remove("s1", {.Platform = "ios", .DeviceID = "ios-device-000001", .TokenType = "voip"}));
  // The voip row is gone and the apns row of the same device remains.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM ios_devices WHERE device_id='ios-device-000001'"), 1);
  // Without a token type the removal covers whatever the device still has in this session.
  EXPECT_TRUE(remove("s1", {.Platform = "ios", .DeviceID = "ios-device-000001"}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM ios_devices WHERE device_id='ios-device-000001'"), 0);
  // The refusal comes from the checks in front: the repository's own delete would match no row for
  // such a type and succeed.
  EXPECT_TRUE(refusedWith(remove("s1", {.Platform = "ios", .DeviceID = "ios-device-000002", .TokenType = "fax"}),
                          ErrInvalidRegistration));
  EXPECT_TRUE(
      refusedWith(remove("s1", {.Platform = "web", .Endpoint = "https://push.example.com/1"}), ErrInvalidRegistration));
  EXPECT_TRUE(refusedWith(remove("s1", {.Platform = "fax"}), ErrInvalidRegistration));

  // The session's rows go with it.
  ASSERT_TRUE(db->exec("DELETE FROM sessions WHERE hash='s1'"));
  // No repository call is involved here: deleting the session row alone takes its registrations
  // along, through the database schema.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM push_subscriptions") + rows("SELECT COUNT(*) FROM android_devices"), 0);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM ios_devices"), 2);  // of s1b
}

}  // namespace
}  // namespace nolt::notifications
