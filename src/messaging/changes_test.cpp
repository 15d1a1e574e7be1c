#include <gtest/gtest.h>

#include "base/json.h"
#include "base/sqlite.h"
#include "messaging/test_fixture.h"

namespace nolt::messaging {
namespace {

class ChangesTest : public MessagingTest {
 protected:
  void SetUp() override {
    MessagingTest::SetUp();
    befriend(kAlice, kBob);
    befriend(kAlice, kCarol);
  }
  Result<Message> edit(const std::string& user, int64_t id, const std::string& text) {
    return service->Edit(Context::background(), user, id, text);
  }
  Result<Message> react(const std::string& user, int64_t id, const std::string& emoji) {
    return service->React(Context::background(), user, id, emoji);
  }
  Result<SystemResult> record(SystemRecord rec) { return service->RecordSystem(Context::background(), rec); }
};

TEST_F(ChangesTest, EditByTheAuthorWritesOneEventPerStoredChange) {
  const int64_t id = sent(kAlice, kBob, "draft");
  auto m = edit(kAlice, id, "  final\u00a0");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->text, "final");
  EXPECT_TRUE(m->edited);
  EXPECT_EQ(events(kMessageChanged), 1);
  auto payload = db->queryRow("SELECT payload FROM outbox_events WHERE kind=?", kMessageChanged).value().text(0);
  EXPECT_EQ(payload, R"({"messageId":1,"readers":["alice","bob"]})");

  // The same text on an edited message changes nothing.
  auto same = edit(kAlice, id, "final");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *m);
  EXPECT_EQ(events(kMessageChanged), 1);

  // The same text on a message never edited still marks it.
  const int64_t other = sent(kAlice, kBob, "keep");
  auto marked = edit(kAlice, other, "keep");
  ASSERT_TRUE(marked);
  EXPECT_TRUE(marked->edited);
  EXPECT_EQ(events(kMessageChanged), 2);
}

TEST_F(ChangesTest, EditRefusals) {
  const int64_t id = sent(kAlice, kBob, "draft");
  const int64_t gone = sent(kAlice, kBob, "gone");
  ASSERT_TRUE(db->exec("UPDATE messages SET deleted=1 WHERE id=?", gone));
  auto call = record({"ended", "system:ended:e1", kAlice, kBob, "", "", 3});
  ASSERT_TRUE(call);

  struct Case {
    std::string name, user;
    int64_t id;
    std::string text;
    Error want;
  } cases[] = {
      {"8001 bytes received, shorter trimmed", kAlice, id, std::string(7990, 'x') + std::string(11, ' '),
       ErrInvalidEdit},
      {"only white space", kAlice, id, " \u0085 ", ErrInvalidEdit},
      {"not the author", kBob, id, "mine now", ErrMessageUnavailable},
      {"not a reader", kCarol, id, "hello", ErrMessageUnavailable},
      {"call record", kAlice, call->message.id, "hello", ErrMessageUnavailable},
      {"deleted", kAlice, gone, "hello", ErrMessageUnavailable},
      {"unknown", kAlice, 9999, "hello", ErrMessageUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = edit(c.user, c.id, c.text);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().is(c.want)) << m.error().text();
  }
  EXPECT_EQ(db->queryRow("SELECT text FROM messages WHERE id=?", id).value().text(0), "draft");
  EXPECT_EQ(events(kMessageChanged), 0);

  auto longest = edit(kAlice, id, std::string(8000, 'y'));
  EXPECT_TRUE(longest) << longest.error().text();

  unfriend(kAlice, kBob);
  auto lost = edit(kAlice, id, "after");
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().is(ErrMessageUnavailable));
}

TEST_F(ChangesTest, ReactionTogglesAndIsListedInByteOrder) {
  const int64_t id = sent(kAlice, kBob);
  ASSERT_TRUE(react(kBob, id, "👍"));
  ASSERT_TRUE(react(kAlice, id, "👍"));
  auto m = react(kAlice, id, "❤️");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(base::json::encode(base::json::toValue(m->reactions)),
            R"([{"emoji":"❤️","users":["alice"]},{"emoji":"👍","users":["alice","bob"]}])");

  auto off = react(kBob, id, "👍");
  ASSERT_TRUE(off);
  ASSERT_EQ(off->reactions.size(), 2u);
  EXPECT_EQ(off->reactions[1].users, std::vector<std::string>{kAlice});
  auto offAgain = react(kAlice, id, "👍");
  ASSERT_TRUE(offAgain);
  EXPECT_EQ(offAgain->reactions, (std::vector<Reaction>{{"❤️", {kAlice}}}));
  EXPECT_EQ(events(kMessageChanged), 5);
}

TEST_F(ChangesTest, ReactionRefusals) {
  const int64_t id = sent(kAlice, kBob);
  const int64_t gone = sent(kAlice, kBob);
  ASSERT_TRUE(db->exec("UPDATE messages SET deleted=1 WHERE id=?", gone));

  auto unknown = react(kBob, id, "🙂");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().is(ErrUnknownReaction));
  Service unfiltered(repo, clock);
  auto noFilter = unfiltered.React(Context::background(), kBob, id, "👍");
  ASSERT_FALSE(noFilter);
  EXPECT_TRUE(noFilter.error().is(ErrUnknownReaction));

  for (auto [user, msg] : {std::pair{kCarol, id}, std::pair{kBob, gone}, std::pair{kBob, int64_t(9999)}}) {
    auto r = react(user, msg, "👍");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrMessageUnavailable)) << user << " " << msg;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM reactions"), 0);
  EXPECT_EQ(events(kMessageChanged), 0);
}

TEST_F(ChangesTest, CallRecordsAreStoredOncePerNonce) {
  // No friendship is needed: who sees the record is decided when it is published.
  auto ended =
      record({"ended", "system:ended:call-1", kBob, kDave, "2027-01-15T07:59:00Z", "2027-01-15T08:00:00Z", 61});
  ASSERT_TRUE(ended) << ended.error().text();
  EXPECT_TRUE(ended->created);
  EXPECT_EQ(base::json::encodeRecord(ended->message),
            R"({"callDuration":61,"callStartedAt":"2027-01-15T07:59:00Z","id":1,"userId":"bob","peerId":"dave",)"
            R"("text":"Звонок завершён","callEvent":"ended","createdAt":"2027-01-15T08:00:00Z","edited":false,)"
            R"("deleted":false,"pinned":false,"attachments":[],"reactions":[]})");
  EXPECT_EQ(events(kMessageCreated), 1);

  auto again = record({"ended", "system:ended:call-1", kBob, kDave, "", "", 99});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->message, Message{});
  EXPECT_EQ(messages(), 1);
  EXPECT_EQ(events(kMessageCreated), 1);

  auto missed = record({"missed", "system:missed:call-2", kAlice, kBob, "", "", -4});
  ASSERT_TRUE(missed) << missed.error().text();
  EXPECT_EQ(missed->message.text, "Пропущенный звонок");
  EXPECT_EQ(missed->message.callDuration, 0);
  EXPECT_EQ(missed->message.createdAt, "2027-01-15T08:00:00.12Z");
  EXPECT_EQ(missed->message.clientNonce, "");
}

TEST_F(ChangesTest, CallRecordRefusals) {
  SystemRecord cases[] = {
      {"other", "system:other:1", kAlice, kBob, "", "", 0},
      {"ended", "system:ended:1", "", kBob, "", "", 0},
      {"ended", "system:ended:1", kAlice, "", "", "", 0},
      {"ended", "system:ended:1", kAlice, kAlice, "", "", 0},
      {"missed", "system:ended:1", kAlice, kBob, "", "", 0},
      {"ended", "ended:1", kAlice, kBob, "", "", 0},
  };
  for (const auto& c : cases) {
    auto r = record(c);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrMessageUnavailable)) << c.kind << " " << c.nonce << " " << c.from << "/" << c.peer;
  }
  EXPECT_EQ(messages(), 0);
}

TEST_F(ChangesTest, StoreOperations) {
  Service ops(std::make_shared<SqlRepository>(db, clock), clock, [](std::string_view e) { return e == "👍"; });
  const int64_t id = sent(kAlice, kBob, "hello");

  auto m = ops.Message(Context::background(), id);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->text, "hello");
  auto missing = ops.Message(Context::background(), 9999);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(base::sqlite::kNoRows));

  EXPECT_TRUE(ops.CanReadMessage(Context::background(), kBob, id));
  EXPECT_FALSE(ops.CanReadMessage(Context::background(), kCarol, id));
  db->close();  // a failing check counts as no
  EXPECT_FALSE(ops.CanReadMessage(Context::background(), kBob, id));
}

TEST_F(ChangesTest, StoreOperationsEditAndReact) {
  Service ops(std::make_shared<SqlRepository>(db, clock), clock, [](std::string_view e) { return e == "👍"; });
  const int64_t id = sent(kAlice, kBob, "hello");
  auto edited = ops.Edit(Context::background(), kAlice, id, "hello!");
  ASSERT_TRUE(edited);
  EXPECT_TRUE(edited->edited);
  auto reacted = ops.React(Context::background(), kBob, id, "👍");
  ASSERT_TRUE(reacted);
  EXPECT_EQ(reacted->reactions.size(), 1u);
  auto refused = ops.React(Context::background(), kBob, id, "❤️");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrUnknownReaction));
}

}  // namespace
}  // namespace nolt::messaging
