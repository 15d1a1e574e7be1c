// The durable push queue over a real server and database: storing and folding pushes, claims,
// leases, back-off, undecodable rows, a restart, and the push status and test routes.
#include <condition_variable>
#include <mutex>

#include "fixture.h"

namespace nolt {
namespace {

namespace json = base::json;
using namespace std::chrono_literals;
using notifications::Payload;
using server::PushAttempt;
using server::PushService;

// Runs the push service step by step against a real database. Tests store pushes through
// persistPush() or the HTTP test route, then call work() to claim a row and run the callback given
// to setAttempt(), which returns true to ask for a retry. The outcome is read back from
// outbox_events, where attempts, lease, back-off and the delivered map are kept, and from the
// service's counters. Time comes from a manual clock, so a row falls due, expires or loses its
// lease just when a test advances it. The last test turns the worker threads on and has to
// synchronise with them.
struct PushRow {
  std::string id, kind;
  int64_t expires = 0, attempts = 0, nextAttempt = 0, leaseUntil = 0, processed = 0;
  std::string lastError, delivered;
  Payload payload;  // as decoded from the row
};

// Users 1, 2 and 3; user 1 has a second session. The workers stay off: each test hands rows on
// itself with work(), under the manual clock.
class PushQueue : public testing::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    // Has to be set before startServing(): with worker threads running, rows would be claimed
    // behind the tests' backs.
    pushWorkers_ = false;
    // User N's token is tokens_[N-1]. The extra session is stored by the hash of its token, while
    // requests carry kOtherToken itself.
    tokens_ = fillUsers({{"first", "Вы"}, {"second", "Друг"}, {"third", "Третий"}},
                        "INSERT INTO sessions(hash,user_id,expires) VALUES('" + identity::TokenHash(kOtherToken) +
                            "','1',4102444800);");
    startServing();
  }

  PushService& push() { return *server_->push(); }
  base::sqlite::Db& db() { return *server_->store().db(); }

  // Sets neither EventID nor Expires. Tests that look a row up by name set EventID themselves, as
  // the row's id is taken from it.
  static Payload message(const std::string& peer, const std::string& body = "привет") {
    return {.SenderID = peer, .Type = "message", .Title = "Друг", .Body = body, .Peer = peer, .Tag = "chat-" + peer};
  }
  // Expires stays 0, which persistPush() refuses for a call, so a test that wants the call stored
  // must set it first.
  static Payload ringing(const std::string& peer) {
    return {.SenderID = peer, .Type = "call", .Title = "Звонок", .Peer = peer, .CallID = "call-1", .Expires = 0};
  }

  // Rows stored within one millisecond of the manual clock share their created value; rowid then
  // keeps them in the order of insertion.
  std::vector<PushRow> rows() {
    auto rs = db().query(
        "SELECT id,kind,expires,attempts,next_attempt,lease_until,processed,last_error,delivered,payload FROM "
        "outbox_events WHERE kind IN ('Push.v1','PushCall.v1') ORDER BY created,rowid");
    EXPECT_TRUE(rs);
    std::vector<PushRow> out;
    for (const auto& r : rs ? *rs : base::sqlite::Rows{}) {
      // Positional: the columns of the SELECT must stay in the order of PushRow's fields, with the
      // payload last.
      PushRow row{r.text(0), r.text(1), r.i64(2), r.i64(3), r.i64(4), r.i64(5), r.i64(6), r.text(7), r.text(8)};
      // A row that does not decode is still returned, with an empty payload, so that tests can
      // check how it was finished.
      if (auto job = server::decodePush({row.id, row.kind, r.text(9)})) row.payload = job->Payload;
      out.push_back(std::move(row));
    }
    return out;
  }
  // Reads the table afresh on each call and returns a copy, so a row fetched earlier does not
  // follow later changes. A missing id fails the test without ending it and gives an empty row.
  PushRow rowOf(const std::string& id) {
    for (auto& r : rows())
      if (r.id == id) return r;
    ADD_FAILURE() << "no row " << id;
    return {};
  }

  // Every attempt records its row and answers `retry`.
  void recordAttempts(bool retry) {
    push().setAttempt([this, retry](PushService&, PushAttempt& a) {
      std::lock_guard lock(mu_);
      attempted_.push_back(a.job().EventID);
      return retry;
    });
  }
  std::vector<std::string> attempted() {
    std::lock_guard lock(mu_);
    return attempted_;
  }

  // Padded with dots to 48 characters: the text has 24, so 24 dots follow.
  static inline const std::string kOtherToken = [] {
    std::string t = "second-session-of-user-1";
    t.resize(48, '.');
    return t;
  }();
  std::mutex mu_;
  std::vector<std::string> attempted_;  // guarded by mu_
};

TEST_F(PushQueue, StoresOneRowPerPushAndEachEventOnce) {
  // A push without expiry gets an hour; a call without expiry or call id is refused.
  ASSERT_TRUE(push().persistPush("2", message("1")));
  auto call = ringing("1");
  ASSERT_TRUE(push().persistPush("2", call));
  call.Expires = clock_->unixSeconds() + 40;
  call.CallID.clear();
  ASSERT_TRUE(push().persistPush("2", call));
  // Both refused calls still returned true above: a refusal is a settled outcome, not a storage
  // failure, and shows only in this counter and in the missing rows.
  EXPECT_EQ(push().suppressed, 2u);
  auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].kind, "Push.v1");
  EXPECT_TRUE(stored[0].id.starts_with("push:")) << stored[0].id;
  // The prefix "push:" has 5 characters and the generated part 48.
  EXPECT_EQ(stored[0].id.size(), 5u + 48u);
  EXPECT_EQ(stored[0].expires, clock_->unixSeconds() + 3600);
  EXPECT_EQ(stored[0].payload.SenderID, "1");
  EXPECT_EQ(stored[0].payload.EventID, stored[0].id);

  // A message event published twice: one row per reader, and no second hand-over.
  auto m = message("1");
  m.MessageID = 7;
  for (int round = 0; round < 2; ++round)
    for (const std::string uid : {"2", "3"}) {
      // The reader's id is part of the event id, so users 2 and 3 get separate rows, while the
      // second round repeats both ids and adds nothing.
      m.EventID = "message-created:7/" + uid;
      ASSERT_TRUE(push().persistPush(uid, m));
    }
  EXPECT_EQ(rows().size(), 3u);
  // One job for the first push and one for each reader; had the second round been handed over
  // again, this would be 5.
  EXPECT_EQ(push().waitingJobs(), 3u);
  EXPECT_EQ(rowOf("message-created:7/3").payload.MessageID, 7);
  // Neither the repeated events nor the two pushes to user 2 with the same Tag count as folded.
  EXPECT_EQ(push().coalesced, 0u);
}

TEST_F(PushQueue, CallsAreClaimedFirstAndOnlyCallsByTheCallWorker) {
  recordAttempts(false);
  auto older = message("1", "первое");
  older.EventID = "m/older";
  ASSERT_TRUE(push().persistPush("2", older));
  // Gives the two messages different creation times, so the order expected below is by age.
  clock_->advance(1ms);
  auto newer = message("3", "второе");
  newer.EventID = "m/newer";
  ASSERT_TRUE(push().persistPush("2", newer));

  EXPECT_FALSE(push().work(2));  // the call worker never takes a message row
  EXPECT_TRUE(attempted().empty());

  clock_->advance(1ms);
  auto call = ringing("1");
  call.Expires = clock_->unixSeconds() + 40;
  ASSERT_TRUE(push().persistPush("2", call));
  EXPECT_EQ(push().waitingPriority(), 1u);
  // The call was stored without an EventID, so its generated id is read from the newest row.
  const std::string callID = rows().back().id;
  EXPECT_EQ(rows().back().kind, "PushCall.v1");

  // Worker 0 takes the call although it is the newest row, and worker 1 takes m/older. Worker 2
  // finds nothing even though m/newer still waits; worker 0 then takes that one and the queue is
  // empty.
  EXPECT_TRUE(push().work(0));
  EXPECT_TRUE(push().work(1));
  EXPECT_FALSE(push().work(2));
  EXPECT_TRUE(push().work(0));
  EXPECT_FALSE(push().work(0));
  EXPECT_EQ(attempted(), (std::vector<std::string>{callID, "m/older", "m/newer"}));
  for (const auto& r : rows()) {
    EXPECT_GT(r.processed, 0) << r.id;
    EXPECT_EQ(r.lastError, "") << r.id;
    EXPECT_EQ(r.attempts, 1) << r.id;
  }
}

TEST_F(PushQueue, AFailingRowBacksOffWithoutLimitAndKeepsItsDeliveries) {
  int attempts = 0;
  std::vector<std::set<std::string>> seen;
  push().setAttempt([&](PushService& s, PushAttempt& a) {
    // Copies the map as the attempt finds it, before anything is marked: empty the first time, and
    // afterwards whatever the row has kept.
    seen.push_back(a.delivered());
    // Only the first attempt marks a device, so later attempts can know of it only from the stored
    // row.
    if (++attempts == 1) {
      EXPECT_TRUE(s.markDelivered(a, "ios/first-device"));
    }
    return true;
  });
  auto m = message("1");
  m.EventID = "m/1";
  ASSERT_TRUE(push().persistPush("2", m));
  // The wait doubles from 1 s and stays at 64 s: the seventh failure gives 64, and the eighth
  // gives 64 again instead of 128. The row is never given up.
  for (int64_t wait : {1, 2, 4, 8, 16, 32, 64, 64, 64}) {
    ASSERT_TRUE(push().work(0));
    const auto r = rowOf("m/1");
    EXPECT_EQ(r.nextAttempt, clock_->unixMillis() + wait * 1000) << attempts;
    // A failed attempt gives its lease back, so the back-off alone decides when the row can be
    // claimed again.
    EXPECT_EQ(r.leaseUntil, 0);
    EXPECT_EQ(r.processed, 0);
    EXPECT_EQ(r.lastError, "provider_or_storage_failure");
    EXPECT_EQ(r.delivered, R"({"ios/first-device":true})");
    // Stops 1 ms short of the due time, where a claim must fail; the last millisecond then makes
    // the row due for the next round.
    clock_->advance(std::chrono::seconds(wait) - 1ms);
    EXPECT_FALSE(push().work(0)) << "claimed before its back-off of " << wait << " s";
    clock_->advance(1ms);
  }
  EXPECT_EQ(push().retried, 9u);
  EXPECT_EQ(seen.front(), std::set<std::string>{});
  EXPECT_EQ(seen.back(), std::set<std::string>{"ios/first-device"});
  // The nine early claims that found nothing did not count as attempts.
  EXPECT_EQ(rowOf("m/1").attempts, 9);
}

TEST_F(PushQueue, ExpiryIsCheckedAtTheClaim) {
  recordAttempts(false);
  auto m = message("1");
  m.EventID = "m/1";
  m.Expires = clock_->unixSeconds() + 2;
  ASSERT_TRUE(push().persistPush("2", m));
  m.EventID = "m/2";
  m.Expires = clock_->unixSeconds() + 3;
  ASSERT_TRUE(push().persistPush("3", m));
  // Expiry is inclusive: m/1 is already expired when the clock reaches its second, while m/2 has
  // one second left.
  clock_->advance(2s);  // now is the second m/1 expires in
  // work() returns true for the expired row as well: finishing it counts as work, although no
  // attempt runs.
  EXPECT_TRUE(push().work(0));
  EXPECT_TRUE(push().work(0));
  EXPECT_EQ(attempted(), std::vector<std::string>{"m/2"});
  EXPECT_EQ(rowOf("m/1").lastError, "expired");
  EXPECT_GT(rowOf("m/1").processed, 0);
  // Only m/1 is counted as stale.
  EXPECT_EQ(push().stale, 1u);
}

TEST_F(PushQueue, TheLeaseKeepsASecondClaimOutUntilItRunsOut) {
  auto m = message("1");
  m.EventID = "m/1";
  ASSERT_TRUE(push().persistPush("2", m));
  int depth = 0;
  // Each flag starts as the opposite of what is expected below, so the test fails if the callback
  // never gets that far.
  bool outerLost = false, outerStillMarks = true, outerRenews = true;
  push().setAttempt([&](PushService& s, PushAttempt& a) {
    // The callback is entered again from the s.work(1) below, on the same thread. This inner run
    // is the second claim, and it finishes the row.
    if (++depth > 1) {
      EXPECT_TRUE(s.markDelivered(a, "second-claim"));
      return false;
    }
    // Renewed after 30 s, the lease runs from then.
    clock_->advance(30s);
    EXPECT_TRUE(s.renewLease(a));
    EXPECT_EQ(rowOf("m/1").leaseUntil, clock_->unixMillis() + 120'000);
    // One millisecond before the renewed lease of 120,000 ms ends, the row is still held and the
    // attempt's context still live.
    clock_->advance(119'999ms);
    EXPECT_FALSE(s.work(1));
    EXPECT_FALSE(a.ctx().done());
    clock_->advance(1ms);
    EXPECT_TRUE(s.work(1));  // the attempt outlived its lease: another worker took the row
    // This attempt is over: it records nothing more and stops before its next device.
    outerRenews = s.renewLease(a);
    outerStillMarks = s.markDelivered(a, "first-claim");
    outerLost = a.lost() && a.ctx().done();
    // Asks for a retry, which must have no effect: the row now belongs to the second claim, so it
    // stays processed and retried stays 0.
    return true;
  });
  ASSERT_TRUE(push().work(0));
  EXPECT_FALSE(outerRenews);
  EXPECT_FALSE(outerStillMarks);
  EXPECT_TRUE(outerLost);
  const auto r = rowOf("m/1");
  EXPECT_GT(r.processed, 0);
  EXPECT_EQ(r.lastError, "");
  EXPECT_EQ(r.delivered, R"({"second-claim":true})");
  // Each claim counts as an attempt, including the one that lost its lease.
  EXPECT_EQ(r.attempts, 2);
  EXPECT_EQ(push().retried, 0u);
}

TEST_F(PushQueue, AnUndecodableRowIsFinishedAndDoesNotHoldUpTheNext) {
  recordAttempts(false);
  const int64_t now = clock_->unixMillis(), expires = clock_->unixSeconds() + 600;
  const std::string good = R"({"UID":"2","Payload":{"type":"message","title":"t","body":"b","peer":"1","tag":"x"},)"
                           R"("SenderID":"1","TargetSession":"","MessageID":0,"InvitationCreated":0})";
  // The first case has a broken payload with a valid map. The others have a valid payload with a
  // delivered value that is a list, holds a string instead of a boolean, or is not JSON.
  struct Case {
    std::string id, payload, delivered;
  } cases[] = {
      {"bad/payload", "{not json", "{}"},
      {"bad/list", good, R"(["ios/a"])"},
      {"bad/value", good, R"({"ios/a":"yes"})"},
      {"bad/text", good, "garbage"},
  };
  // Each row is created one millisecond after the one before, which puts the good row behind all
  // the bad ones.
  int64_t at = now;
  for (const auto& c : cases)
    ASSERT_TRUE(db().exec("INSERT INTO outbox_events(id,kind,payload,created,expires,delivered) VALUES(?,?,?,?,?,?)",
                          c.id, "Push.v1", c.payload, at++, expires, c.delivered));
  // A delivered value of null is accepted, unlike the cases above, and the row gets its attempt.
  ASSERT_TRUE(db().exec("INSERT INTO outbox_events(id,kind,payload,created,expires,delivered) VALUES(?,?,?,?,?,?)",
                        "good/null", "Push.v1", good, at, expires, "null"));
  // Four bad rows and one good row need five calls; each bad one is finished in a call of its own
  // without reaching the callback.
  for (std::size_t i = 0; i < std::size(cases) + 1; ++i) EXPECT_TRUE(push().work(0)) << i;
  EXPECT_EQ(attempted(), std::vector<std::string>{"good/null"});
  for (const auto& c : cases) {
    const auto r = rowOf(c.id);
    EXPECT_GT(r.processed, 0) << c.id;
    EXPECT_EQ(r.lastError, "invalid_push_payload") << c.id;
    EXPECT_EQ(r.delivered, c.delivered) << c.id;  // kept as found
  }
  EXPECT_FALSE(push().work(0));
}

TEST_F(PushQueue, AFullQueueLeavesTheRowForThePoll) {
  recordAttempts(false);
  auto m = message("1");
  // The bound is inclusive, so one row more than the queue holds is stored. With a capacity of 10
  // these would be m/0 to m/10, and m/10 would find no room.
  for (std::size_t i = 0; i <= server::kPushJobsCapacity; ++i) {
    m.EventID = "m/" + std::to_string(i);
    ASSERT_TRUE(push().persistPush("2", m));
  }
  EXPECT_EQ(push().waitingJobs(), server::kPushJobsCapacity);
  // Counts the hand-over that was lost, not a lost row.
  EXPECT_EQ(push().dropped, 1u);
  // The row that found no room is stored all the same, and a poll takes it.
  const std::string last = "m/" + std::to_string(server::kPushJobsCapacity);
  ASSERT_EQ(rowOf(last).processed, 0);
  while (push().work(0)) {
  }
  EXPECT_EQ(attempted().size(), server::kPushJobsCapacity + 1);
  EXPECT_GT(rowOf(last).processed, 0);
}

// Pushes of one recipient's session fold into the waiting row until a worker claims it.
TEST_F(PushQueue, TestPushesFoldIntoTheWaitingRow) {
  recordAttempts(false);
  auto first = call(1, "POST", "/api/push/test");
  EXPECT_EQ(first.status, 202) << first.body;
  EXPECT_EQ(json::encode(testing::jsonOf(first.body)), R"({"queued":true})");
  auto stored = rows();
  ASSERT_EQ(stored.size(), 1u);
  const auto& p = stored[0].payload;
  EXPECT_EQ(p.Type, "test");
  EXPECT_EQ(p.Title, "Тамрел");
  EXPECT_EQ(p.Body, "Тестовое уведомление: push подключены");
  EXPECT_EQ(p.Tag, "tamrel-push-test");
  EXPECT_EQ(p.Peer, "1");
  // The push is bound to the session that asked, named by the hash of its token.
  EXPECT_EQ(p.TargetSession, identity::TokenHash(tokens_[0]));
  EXPECT_EQ(stored[0].expires, clock_->unixSeconds() + 60);

  clock_->advance(5s);
  ASSERT_EQ(call(1, "POST", "/api/push/test").status, 202);
  auto folded = rows();
  ASSERT_EQ(folded.size(), 1u);
  // Folding keeps the row and its id but moves the expiry: stored at second t it ran to t+60, and
  // the push at t+5 moves it to t+65.
  EXPECT_EQ(folded[0].id, stored[0].id);
  EXPECT_EQ(folded[0].expires, clock_->unixSeconds() + 60);
  EXPECT_EQ(push().coalesced, 1u);

  // Once claimed, the next one starts a row of its own.
  EXPECT_TRUE(push().work(0));
  ASSERT_EQ(call(1, "POST", "/api/push/test").status, 202);
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_EQ(push().coalesced, 1u);
  EXPECT_EQ(attempted(), std::vector<std::string>{stored[0].id});

  // The limit: three a minute per user, whichever session asks.
  base::http::TestClient http(address());
  // Comes from the user's other session, yet the three requests of the first session count against
  // it, the folded one included.
  auto fourth = http.request("POST", "/api/push/test", testing::bearer(kOtherToken));
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->status, 429);
  EXPECT_EQ(testing::errorOf(*fourth), "Подождите минуту перед повторной проверкой");
  EXPECT_EQ(fourth->headers.get("Retry-After"), "60");
  EXPECT_EQ(rows().size(), 2u);
}

// No callback is set here, so the service's own attempt runs.
TEST_F(PushQueue, TheDefaultAttemptAsksThePolicyAgain) {
  ASSERT_EQ(call(1, "POST", "/api/push/test").status, 202);
  ASSERT_EQ(call(2, "POST", "/api/push/test").status, 202);
  // User 2 switches notifications off while the push waits.
  ASSERT_EQ(call(2, "PUT", "/api/notification-settings", R"({"enabled":false})").status, 200);
  EXPECT_TRUE(push().work(0));
  EXPECT_TRUE(push().work(0));
  for (const auto& r : rows()) {
    EXPECT_GT(r.processed, 0);
    // A push held back by the settings is finished like a delivered one, with no error and no
    // retry; only the suppressed counter tells them apart.
    EXPECT_EQ(r.lastError, "");
  }
  EXPECT_EQ(push().suppressed, 1u);
}

TEST_F(PushQueue, TheTestPushIsRefusedWhenTheUserWouldNotBeNotified) {
  const std::string kOff = "Уведомления отключены. Проверьте настройки и режим «Не беспокоить».";
  ASSERT_EQ(call(1, "PUT", "/api/notification-settings", R"({"enabled":false})").status, 200);
  ASSERT_EQ(call(2, "PUT", "/api/status", R"({"status":"dnd"})").status, 200);
  for (int user : {1, 2}) {
    auto res = call(user, "POST", "/api/push/test");
    EXPECT_EQ(res.status, 409) << user << res.body;
    EXPECT_EQ(testing::errorOf(res), kOff);
  }
  EXPECT_TRUE(rows().empty());

  base::http::TestClient http(address());
  for (const char* route : {"GET /api/push/status", "POST /api/push/test"}) {
    const std::string r = route;
    // Splits the route at its space into method and path, and sends no token.
    auto res = http.request(r.substr(0, r.find(' ')), r.substr(r.find(' ') + 1), {});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401) << route;
    EXPECT_EQ(testing::errorOf(*res), "войдите в аккаунт");
  }
}

TEST_F(PushQueue, StatusCountsTheCallingSessionsRegistrations) {
  const std::string mine = identity::TokenHash(tokens_[0]), other = identity::TokenHash(kOtherToken);
  // The calling session gets one web subscription, with calls and messages both off, which is
  // counted all the same. The other session gets one web, one iOS and two Android registrations.
  ASSERT_TRUE(db().script(
      "INSERT INTO push_subscriptions(endpoint_hash,user_id,session_hash,subscription,calls,messages,updated) "
      "VALUES('e1','1','" +
      mine + "','{}',0,0,1),('e2','1','" + other +
      "','{}',1,1,1);"
      "INSERT INTO android_devices(device_id,token_hash,token,user_id,session_hash,updated) VALUES"
      "('a1','t1','x','1','" +
      other + "',1),('a2','t2','y','1','" + other +
      "',1);"
      "INSERT INTO ios_devices(device_id,token_type,environment,token_hash,token,user_id,session_hash,updated) "
      "VALUES('i1','alert','production','h1','z','1','" +
      other + "',1);"));
  struct Case {
    int user;  // 0: user 1's other session
    std::string want;
  } cases[] = {
      {1, R"({"webSubscriptions":1,"iosTokens":0,"androidTokens":0,"apnsConfigured":false,"fcmConfigured":false})"},
      {0, R"({"webSubscriptions":1,"iosTokens":1,"androidTokens":2,"apnsConfigured":false,"fcmConfigured":false})"},
      {2, R"({"webSubscriptions":0,"iosTokens":0,"androidTokens":0,"apnsConfigured":false,"fcmConfigured":false})"},
  };
  for (const auto& c : cases) {
    base::http::TestClient http(address());
    auto res = http.request("GET", "/api/push/status", testing::bearer(c.user ? tokens_[c.user - 1] : kOtherToken));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(json::encode(testing::jsonOf(res->body)), c.want) << c.user;
  }
  EXPECT_TRUE(rows().empty());
}

// Rows survive the server: their attempts, leases and delivered maps are taken up by the workers
// of the next one.
TEST_F(PushQueue, PendingRowsAreTakenUpByTheNextServer) {
  auto m = message("1");
  m.EventID = "m/retried";
  ASSERT_TRUE(push().persistPush("2", m));
  m.EventID = "m/leased";
  ASSERT_TRUE(push().persistPush("3", m));
  push().setAttempt([](PushService& s, PushAttempt& a) {
    EXPECT_TRUE(s.markDelivered(a, "android/reached"));
    return true;
  });
  // Takes m/retried, the first one stored: it fails once, keeps its delivered mark and falls due
  // again one second later.
  ASSERT_TRUE(push().work(0));
  // The second row is claimed by an attempt that the process does not survive.
  ASSERT_TRUE(db().exec("UPDATE outbox_events SET attempts=1,lease_until=? WHERE id='m/leased'",
                        clock_->unixMillis() + 120'000));
  stopServing();

  // A std::stop_source that was asked to stop stays that way, so the next server needs a new one.
  stop_ = std::stop_source();
  pushWorkers_ = true;
  startServing();
  // Declared here because worker threads use them through the callback's references; they must
  // stay alive for as long as those threads can call it.
  std::mutex m2;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::set<std::string>>> taken;
  // Set after the workers have started, which works because the clock stands still: neither row
  // can be claimed before it is advanced below.
  push().setAttempt([&](PushService&, PushAttempt& a) {
    std::lock_guard lock(m2);
    taken.emplace_back(a.job().EventID, a.delivered());
    cv.notify_all();
    return false;
  });
  // Waits in real time, up to ten seconds, for threads that act on the manual clock. The predicate
  // covers an attempt that was recorded before the wait began.
  auto waitFor = [&](std::size_t n) {
    std::unique_lock lock(m2);
    return cv.wait_for(lock, 10s, [&] { return taken.size() >= n; });
  };
  clock_->advance(1s);  // the back-off of the first row has passed, the lease of the second not
  ASSERT_TRUE(waitFor(1));
  // Now 121 s past the claim, beyond its lease of 120 s.
  clock_->advance(120s);
  ASSERT_TRUE(waitFor(2));
  // The checks below read taken without the lock and expect both rows finished, which happens only
  // after the callback returns, so the service is closed first.
  push().close();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0], (std::pair<std::string, std::set<std::string>>{"m/retried", {"android/reached"}}));
  EXPECT_EQ(taken[1].first, "m/leased");
  // One attempt before the restart and one after it; the count is carried on, not started anew.
  EXPECT_EQ(rowOf("m/retried").attempts, 2);
  EXPECT_EQ(rowOf("m/leased").attempts, 2);
  for (const auto& r : rows()) EXPECT_GT(r.processed, 0) << r.id;
}

}  // namespace
}  // namespace nolt
