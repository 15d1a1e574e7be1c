// Messages over real sockets: the routes, the frames the publisher sends and the pushes it queues.
#include <mutex>

#include "base/timefmt.h"
#include "events/events.h"
#include "fixture.h"

namespace nolt {
namespace {

using testing::WsClient;
namespace json = base::json;
using namespace std::chrono_literals;

// The setup SQL and the tests share this id, so the stored rows and the requests name the same
// group.
const std::string kGroup = "g_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

// One queued push as read back from the outbox: who receives it and what it says.
struct PushRecord {
  std::string uid;
  notifications::Payload push;
};

// "1" and "2" are friends; "3" is a stranger to both. "1", "2", "4" and "5" share kGroup.
class Messages : public testing::ServerFixture {
 protected:
  // The raw string is broken twice to splice in kGroup. Membership is selected from the users
  // table, so the users must be stored before this SQL runs. User "3" is left out and serves as
  // the outsider in the refusal cases.
  void SetUp() override {
    ServerFixture::SetUp();
    tokens_ = fillUsers({{"first", "Вы"}, {"second", "Друг"}, {"third", "Третий"}, {"fourth", "Четвёртый"},
                         {"fifth", "Пятый"}},
                        R"sql(
INSERT INTO friendships(low,high,requested_by,status) VALUES('1','2','1','accepted');
INSERT INTO chat_groups(id,updated,name,owner_id) VALUES(')sql" +
                            kGroup + R"sql(','t','Друзья','1');
INSERT INTO chat_members(group_id,user_id) SELECT ')sql" +
                            kGroup + R"sql(',id FROM users WHERE id IN ('1','2','4','5');
)sql");
    startServing();
  }

  // Sends through the route and returns the stored message. A new message needs a new nonce: a
  // repeated one also answers 201, but with the first message. The status check is non-fatal
  // because a fatal one cannot be used in a function that returns a value.
  json::object send(int user, const std::string& peer, const std::string& text, const std::string& nonce) {
    auto res = call(user, "POST", "/api/messages",
                    json::encode(json::object{{"peerId", peer}, {"text", text}, {"nonce", nonce}}));
    EXPECT_EQ(res.status, 201) << res.body;
    return testing::jsonOf(res.body).as_object();
  }
  // Every frame up to and including the first "message" frame about message `id`.
  static std::vector<json::object> framesUntilMessage(WsClient& ws, int64_t id) {
    std::vector<json::object> seen;
    // The frames are consumed, so a later read on the same socket starts after the message found
    // here. Frames of other types are kept, which lets callers count what arrived on the way. If
    // no further frame comes, the loop ends and the failure below is recorded.
    while (auto f = ws.next()) {
      seen.push_back(*f);
      if (f->at("type") == "message" && f->at("data").at("id").as_int64() == id) return seen;
    }
    ADD_FAILURE() << "no message frame for " << id;
    return seen;
  }
  static int countOf(const std::vector<json::object>& frames, std::string_view type) {
    return static_cast<int>(std::count_if(frames.begin(), frames.end(), [&](const auto& f) { return f.at("type").as_string() == type; }));
  }
  // The stored push rows, oldest first.
  std::vector<PushRecord> pushes() {
    // Rows written at the same clock reading have equal created values, so rowid settles their
    // order. Tests index into the result and depend on that.
    auto rows = server_->store().db()->query(
        "SELECT id,kind,payload FROM outbox_events WHERE kind IN ('Push.v1','PushCall.v1') ORDER BY created,rowid");
    EXPECT_TRUE(rows);
    std::vector<PushRecord> out;
    // A failed query has already been reported, so the loop then runs over an empty set instead of
    // reading a missing result.
    for (const auto& r : rows ? *rows : base::sqlite::Rows{}) {
      auto job = server::decodePush({r.text(0), r.text(1), r.text(2)});
      EXPECT_TRUE(job) << r.text(2);
      if (job) out.push_back({job->UID, job->Payload});
    }
    return out;
  }
  // Holding it keeps the outbox task from publishing message events.
  std::unique_lock<base::RankedMutex> holdPublication() {
    // The lock passes to the caller and is released when the caller's variable goes out of scope.
    // Tests give it a block of its own and wake the outbox after that block.
    return std::unique_lock(server_->messageEvents().family(server::EventFamily::message).mu);
  }
  // A message stored with its event but not yet published, as if the route's drain had not run
  // before the route's claim on it ran out.
  int64_t storeUnpublished(const std::string& from, const std::string& peer, const std::string& text) {
    // Writing straight to the store bypasses the route, which would otherwise publish the event
    // itself. The nonce is built from the text, so different texts give different messages.
    messaging::CreateMessage in{peer, text, 0, {}, "nonce-" + text};
    auto m = server_->store().messages().CreateFor(base::Context::background(), from, in);
    EXPECT_TRUE(m) << m.error().text();
    // Until the claim runs out the event still counts as taken, and waking the outbox would not
    // publish it. Moving the clock by the full claim time makes it available.
    clock_->advance(std::chrono::milliseconds(events::kClaimMillis));
    return m->id;
  }
};

TEST_F(Messages, ASendArrivesOnceOnBothSidesWithOnePushAndARepeatSendsNothing) {
  // Both sockets are open before the send, so the author's and the recipient's frames can both be
  // checked.
  auto one = open(1), two = open(2);
  auto m = send(1, "2", "  привет  ", "nonce-0001");
  EXPECT_EQ(m.at("text"), "привет");
  EXPECT_EQ(m.at("clientNonce"), "nonce-0001");
  const int64_t id = m.at("id").as_int64();

  for (auto* ws : {one.get(), two.get()}) {
    auto frames = framesUntilMessage(*ws, id);
    ASSERT_EQ(countOf(frames, "message"), 1);
    auto data = frames.back().at("data").as_object();
    EXPECT_EQ(data.at("eventId").as_string(), "message-created:" + std::to_string(id));
    EXPECT_EQ(data.at("newMessage"), true);
    EXPECT_EQ(data.at("eventVersion"), 1);
    // The message members first, in their order, then the three of the frame.
    for (const char* key : {"newMessage", "eventId", "eventVersion"}) data.erase(key);
    // With the three frame members removed, the rest must encode to the same text as the route's
    // answer. Comparing text and not values also checks the order of the members.
    EXPECT_EQ(json::encode(data), json::encode(m));
    EXPECT_TRUE(json::encode(frames.back().at("data")).ends_with(R"("newMessage":true,"eventId":"message-created:)" +
                                                                 std::to_string(id) + R"(","eventVersion":1})"));
  }

  auto queued = pushes();
  // The author gets a frame but no push, so one direct message queues exactly one row, for user
  // "2".
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].uid, "2");
  const auto& p = queued[0].push;
  EXPECT_EQ(p.EventID, "message-created:" + std::to_string(id) + "/2");
  // The push expires 3600 seconds after the message's own creation time, not after the moment it
  // was queued.
  EXPECT_EQ(p.Expires, base::Clock::toUnixSeconds(*base::parseRFC3339(m.at("createdAt").as_string())) + 3600);
  // The peer is the chat as the recipient sees it, so user "2" gets "1", and the tag is built from
  // the same id. The title is the author's name.
  EXPECT_EQ((std::vector<std::string>{p.Type, p.Title, p.Body, p.Peer, p.Tag, p.SenderID}),
            (std::vector<std::string>{"message", "Вы", "привет", "1", "chat-1", "1"}));
  EXPECT_EQ(p.MessageID, id);

  // A retry with the same nonce answers the first message and publishes nothing.
  auto again = send(1, "2", "другой текст", "nonce-0001");
  EXPECT_EQ(json::encode(again), json::encode(m));
  // This message marks the end of the wait. Had the retry been published, its frame would come
  // first and the count would be 2.
  const int64_t next = send(1, "2", "дальше", "nonce-0002").at("id").as_int64();
  auto frames = framesUntilMessage(*two, next);
  EXPECT_EQ(countOf(frames, "message"), 1);
  // Three sends with two different nonces leave two pushes, one for each stored message.
  EXPECT_EQ(pushes().size(), 2u);
}

TEST_F(Messages, EveryChangeReachesTheOtherSideAsAChangeFrame) {
  auto two = open(2);
  const int64_t id = send(1, "2", "исходный", "nonce-change").at("id").as_int64();
  // The creation frame is read off first, so the next "message" frame in the loop belongs to a
  // change.
  framesUntilMessage(*two, id);

  // The steps run in order on one message, each on the state left by the one before. Restoring
  // must bring back the edited text, not the original. The DELETE body is broken JSON and still
  // gets 200, so that route does not depend on its body.
  struct Step {
    std::string method, path, body;
    std::string check;  // the member that shows the change, as JSON
  } steps[] = {
      {"PATCH", "/api/messages/{id}", R"({"text":"исправлен"})", R"("text":"исправлен")"},
      {"POST", "/api/messages/{id}/reactions", R"({"emoji":"👍"})", R"("reactions":[{"emoji":"👍","users":["1"]}])"},
      {"POST", "/api/messages/{id}/pin", R"({"pinned":true})", R"("pinned":true)"},
      {"DELETE", "/api/messages/{id}", "{ignored body", R"("deleted":true)"},
      {"POST", "/api/messages/{id}/restore", "", R"("text":"исправлен")"},
  };
  for (const auto& s : steps) {
    std::string path = s.path;
    // The placeholder is four characters long and occurs in each path, so the search cannot come
    // back empty.
    path.replace(path.find("{id}"), 4, std::to_string(id));
    auto res = call(1, s.method, path, s.body);
    ASSERT_EQ(res.status, 200) << s.method << " " << path << ": " << res.body;
    auto frame = two->nextOf("message");
    ASSERT_TRUE(frame) << path;
    const auto& data = frame->at("data");
    EXPECT_EQ(data.at("newMessage"), false) << path;
    EXPECT_TRUE(data.at("eventId").as_string().starts_with("event:")) << path;
    // The same fragment is looked for in the frame and in the route's answer, so both sides must
    // show the same change.
    EXPECT_NE(json::encode(data).find(s.check), std::string::npos) << path << ": " << json::encode(data);
    EXPECT_NE(res.body.find(s.check), std::string::npos) << res.body;
  }
  // A changed message never makes a push.
  EXPECT_EQ(pushes().size(), 1u);

  // A deletion that is not undone becomes final on its own and reaches the other side too; the
  // undo window is over then.
  ASSERT_EQ(call(1, "DELETE", "/api/messages/" + std::to_string(id)).status, 200);
  auto pending = two->nextOf("message");
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->at("data").as_object().contains("pendingDeleteUntil"));
  // Eleven seconds on the test clock pass the undo window. No request follows, so the next frame
  // can come only from the server finishing the deletion itself.
  clock_->advance(11s);
  auto final = two->nextOf("message");
  ASSERT_TRUE(final);
  EXPECT_EQ(final->at("data").at("deleted"), true);
  // A deleted message that can still be restored carries this member, so its absence is what marks
  // the deletion as final.
  EXPECT_FALSE(final->at("data").as_object().contains("pendingDeleteUntil"));
  auto late = call(1, "POST", "/api/messages/" + std::to_string(id) + "/restore");
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(testing::errorOf(late), "срок отмены истёк или сообщение недоступно");
}

TEST_F(Messages, AReadMarkerReachesOnlyItsReader) {
  auto one = open(1), two = open(2);
  const int64_t id = send(1, "2", "прочти", "nonce-read-1").at("id").as_int64();
  framesUntilMessage(*one, id);
  framesUntilMessage(*two, id);
  // Unread counts are keyed by the other side of the chat: user "2" has one unread message from
  // "1".
  EXPECT_EQ(testing::jsonOf(call(2, "GET", "/api/unread").body), testing::jsonOf(R"({"1":1})"));

  // The marker includes the message it names, so reading through this id empties the count checked
  // below.
  auto res = call(2, "POST", "/api/messages/read", R"({"peerId":"1","throughId":)" + std::to_string(id) + "}");
  EXPECT_EQ(res.body, "{\"ok\":true}\n");
  auto read = two->nextOf("messages:read");
  ASSERT_TRUE(read);
  // The id cannot be predicted, so only its prefix is checked. It is then put into the expected
  // text, which lets the whole frame be compared, member order included.
  const std::string eventId(read->at("data").at("eventId").as_string());
  EXPECT_TRUE(eventId.starts_with("event:"));
  EXPECT_EQ(json::encode(read->at("data")),
            R"({"eventId":")" + eventId + R"(","eventVersion":1,"peerId":"1","throughId":)" + std::to_string(id) + "}");
  EXPECT_EQ(call(2, "GET", "/api/unread").body, "{}\n");

  // The author hears nothing of it: the next frame about messages is the next message.
  const int64_t next = send(2, "1", "ответ", "nonce-read-2").at("id").as_int64();
  // The helper keeps each frame it passes, so a read marker sent to the author would be counted
  // here without waiting for a timeout.
  EXPECT_EQ(countOf(framesUntilMessage(*one, next), "messages:read"), 0);
}

TEST_F(Messages, GroupSendPushesEveryMemberButTheAuthorAndHonoursLostMembership) {
  auto four = open(4), five = open(5);
  const int64_t id = send(1, kGroup, "всем", "nonce-group-1").at("id").as_int64();
  framesUntilMessage(*four, id);
  framesUntilMessage(*five, id);
  auto queued = pushes();
  std::vector<std::string> to;
  for (const auto& q : queued) to.push_back(q.uid);
  // Of the four members only the author "1" is missing, and "3" is no member. The order matters,
  // because the later checks use fixed positions.
  EXPECT_EQ(to, (std::vector<std::string>{"2", "4", "5"}));
  // A group push names the group and then the author. Its peer and tag carry the group id, where a
  // direct chat would carry the author's.
  EXPECT_EQ(queued[0].push.Title, "Друзья · Вы");
  EXPECT_EQ(queued[0].push.Peer, kGroup);
  EXPECT_EQ(queued[0].push.Tag, "chat-" + kGroup);

  // Member 5 leaves between the write and the publication: neither frame nor push for 5.
  int64_t later = 0;
  {
    // The lock is taken before the message is stored and kept until the member is gone. Otherwise
    // the outbox could publish in between, while "5" still belonged to the group.
    auto hold = holdPublication();
    later = storeUnpublished("1", kGroup, "после");
    ASSERT_TRUE(server_->store().db()->exec("DELETE FROM chat_members WHERE user_id='5'"));
  }
  // The lock was released at the end of the block, so the outbox can now take the event.
  server_->wakeOutbox();
  framesUntilMessage(*four, later);
  queued = pushes();
  // Three pushes came from the first message and two from this one, so positions 3 and 4 are the
  // new rows.
  ASSERT_EQ(queued.size(), 5u);
  EXPECT_EQ(queued[3].uid, "2");
  EXPECT_EQ(queued[4].uid, "4");
  // Once "4" has this later message, the earlier one has been published too, so a frame meant for
  // "5" would already be on its way.
  const int64_t sentinel = send(1, kGroup, "ещё", "nonce-group-3").at("id").as_int64();
  framesUntilMessage(*four, sentinel);
  // Silence is the expected result here, so the wait is cut to 300 milliseconds.
  five->setTimeout(300ms);
  EXPECT_FALSE(five->nextOf("message"));
}

TEST_F(Messages, UnpublishedMessagesDeletedOrRecordingACallSendNoPush) {
  auto two = open(2);
  // Deleted before its creation was published: only the deletion's change goes out.
  int64_t gone = 0;
  {
    // Creation and deletion both happen under the lock, so the outbox first sees the message when
    // it is already deleted.
    auto hold = holdPublication();
    gone = storeUnpublished("1", "2", "передумал");
    ASSERT_TRUE(server_->store().messages().BeginDelete(base::Context::background(), "1", gone, clock_->now()));
  }
  server_->wakeOutbox();
  // This is the first message frame on the socket. A creation frame sent before it would be read
  // here and fail the checks on deleted and newMessage.
  auto frame = two->nextOf("message");
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->at("data").at("id").as_int64(), gone);
  EXPECT_EQ(frame->at("data").at("deleted"), true);
  EXPECT_EQ(frame->at("data").at("newMessage"), false);

  // A call record is published as no new message and without a push.
  messaging::SystemRecord rec{"missed", "system:missed:call-1", "1", "2", base::formatRFC3339(clock_->now()),
                              base::formatRFC3339(clock_->now()), 0};
  // The record also goes straight to the store, so the outbox has to be woken for it.
  auto recorded = server_->store().messages().RecordSystem(base::Context::background(), rec);
  ASSERT_TRUE(recorded) << recorded.error().text();
  server_->wakeOutbox();
  frame = two->nextOf("message");
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->at("data").at("callEvent"), "missed");
  EXPECT_EQ(frame->at("data").at("newMessage"), false);
  // The event id has the form of a creation although newMessage is false, so the one cannot be
  // worked out from the other.
  EXPECT_EQ(frame->at("data").at("eventId").as_string(), "message-created:" + std::to_string(recorded->message.id));
  // The check comes after both publications, so it covers the deleted message and the call record
  // together.
  EXPECT_TRUE(pushes().empty());
}

TEST_F(Messages, AFailedPublicationSendsNothingAndIsRetriedWhole) {
  auto two = open(2);
  // The sink stands in for the push store and fails on each call. As the frame is then missing
  // too, publication must not send frames when its pushes could not be stored.
  server_->push()->setSink([](const std::string&, const notifications::Payload&) -> base::Result<void> {
    return base::failText("push store down");
  });
  // The message is stored whether or not it can be published, so the sender sees success.
  const int64_t id = send(1, "2", "позже", "nonce-retry-1").at("id").as_int64();  // still 201
  two->setTimeout(300ms);
  EXPECT_FALSE(two->nextOf("message"));
  // Clearing the sink brings back the normal push storage, which the row counted at the end
  // confirms.
  server_->push()->setSink(nullptr);
  clock_->advance(2s);  // past the first back-off
  // The retry time is measured on the test clock, so the clock has to move before the outbox is
  // woken; the other way round the event might not be due yet.
  server_->wakeOutbox();
  two->setTimeout(5s);
  auto frame = two->nextOf("message");
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->at("data").at("id").as_int64(), id);
  // One row shows that the failed attempt left nothing behind and the retry did not queue the push
  // twice.
  EXPECT_EQ(pushes().size(), 1u);
}

TEST_F(Messages, RefusalsCarryTheirStatusAndText) {
  // The paths below are written with id 1, so the test stops at once if the first message gets
  // another id.
  ASSERT_EQ(send(1, "2", "есть", "nonce-refuse").at("id").as_int64(), 1);
  // One byte over the limit of 8000 that the edit refusal names.
  const std::string huge(8001, 'x');
  // Some rows fix the order of the checks. The same broken reaction body gives 403 to user "3" and
  // 400 to user "2", so access is decided before the body is read. The bare heart is refused here,
  // while the heart with its variation selector is accepted below.
  struct Case {
    int user;
    std::string method, path, body;
    int status;
    std::string error;  // empty: check only the status
  } cases[] = {
      {3, "GET", "/api/messages?peer=1", "", 403, "Чат недоступен"},
      {1, "GET", "/api/messages", "", 403, "Чат недоступен"},
      {3, "POST", "/api/messages", R"({"peerId":"1","text":"hi","nonce":"nonce-stranger"})", 400,
       "Сначала добавьте пользователя в друзья"},
      {1, "POST", "/api/messages", R"({"peerId":"2","text":"hi","nonce":"nonce-x","extra":1})", 400, "неверный запрос"},
      {1, "POST", "/api/messages", R"({"peerId":"2","text":"   ","nonce":"nonce-blank"})", 400,
       "Пустое сообщение или превышен лимит"},
      {1, "POST", "/api/messages", R"({"peerId":"2","text":")" + huge + R"(","nonce":"nonce-huge"})", 400,
       "Пустое сообщение или превышен лимит"},
      {1, "PATCH", "/api/messages/abc", R"({"text":"new"})", 403, "сообщение недоступно"},
      {1, "PATCH", "/api/messages/1", R"({"text":"  "})", 403, "введите текст до 8000 байт"},
      {2, "DELETE", "/api/messages/1", "", 403, ""},
      {3, "POST", "/api/messages/1/reactions", "not json", 403, "Сообщение недоступно"},
      {2, "POST", "/api/messages/1/reactions", "not json", 400, "неверный запрос"},
      {2, "POST", "/api/messages/1/reactions", R"({"emoji":"❤"})", 400, "неизвестная реакция"},
      {2, "POST", "/api/messages/1/reactions", R"({"emoji":"x"})", 400, "неизвестная реакция"},
      {2, "POST", "/api/messages/1/reactions", R"({"emoji":")" + std::string(129, 'a') + R"("})", 400,
       "неизвестная реакция"},
      {2, "POST", "/api/messages/1/restore", "", 409, "сообщение недоступно"},
      {1, "POST", "/api/messages/1/restore", "", 409, "срок отмены истёк или сообщение недоступно"},
      {3, "POST", "/api/messages/1/pin", R"({"pinned":true})", 403, ""},
      {1, "POST", "/api/messages/1/pin", R"({"pinned":"yes"})", 400, "неверный запрос"},
      {3, "GET", "/api/messages/pinned?peer=1", "", 403, "Переписка недоступна"},
      {2, "POST", "/api/messages/read", R"({"peerId":"1","throughId":0})", 403, "Чат недоступен"},
      {3, "POST", "/api/messages/read", R"({"peerId":"1","throughId":1})", 403, "Чат недоступен"},
  };
  for (const auto& c : cases) {
    auto res = call(c.user, c.method, c.path, c.body);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path << " " << c.body.substr(0, 60) << ": " << res.body;
    // The text is compared only when the status is right, so a wrong status gives one failure and
    // not two.
    if (!c.error.empty() && res.status == c.status) {
      EXPECT_EQ(testing::errorOf(res), c.error) << c.method << " " << c.path;
    }
  }

  // Accepted and empty answers.
  EXPECT_EQ(call(2, "POST", "/api/messages/1/reactions", R"({"emoji":"❤️"})").status, 200);
  // A user without chats gets empty collections, not an error.
  EXPECT_EQ(call(3, "GET", "/api/unread").body, "{}\n");
  EXPECT_EQ(call(3, "GET", "/api/conversations").body, "[]\n");
  EXPECT_EQ(call(1, "GET", "/api/messages/pinned?peer=2").body, "[]\n");
  // A before value that is not a number is ignored and the newest page is returned. The single
  // message in it also shows that none of the refused sends was stored.
  auto page = testing::jsonOf(call(1, "GET", "/api/messages?peer=2&before=abc").body).as_array();
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].at("id").as_int64(), 1);
  // The bound is exclusive: before=1 leaves out message 1 itself, and nothing older exists.
  EXPECT_EQ(call(1, "GET", "/api/messages?peer=2&before=1").body, "[]\n");
  // This client sends no session, unlike call, which acts for a numbered user.
  base::http::TestClient anonymous(address());
  auto res = anonymous.request("GET", "/api/conversations", {});
  EXPECT_EQ(res->status, 401);
  EXPECT_EQ(testing::errorOf(*res), "войдите в аккаунт");
}

}  // namespace
}  // namespace nolt
