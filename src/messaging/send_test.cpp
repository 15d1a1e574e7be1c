/*
 * Sends messages through the service against a fresh database for each test, then checks both the
 * returned result and the stored rows. Refusals are checked by error code and by row counts or
 * attachment claims, since a refused send must leave nothing behind. Two tests hook the point just
 * before the send transaction to change the database after the earlier checks have passed, which
 * shows that the transaction does not rely on them. Expected ids such as 1 hold because each test
 * starts with empty tables.
 */
#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "base/json.h"
#include "messaging/test_fixture.h"

namespace nolt::messaging {
namespace {

class SendTest : public MessagingTest {
 protected:
  // The base set-up runs first because befriend writes through the database it opens. Bob and
  // Carol stay strangers and Dave has no friendship at all; the access cases depend on that.
  void SetUp() override {
    MessagingTest::SetUp();
    befriend(kAlice, kBob);
    befriend(kAlice, kCarol);
  }
  // Takes the nonce from the test so that it can be repeated. The fixture's send makes a new one
  // for each call and can never show a retry.
  Result<Message> sendWithNonce(const std::string& from, const std::string& peer, const std::string& text,
                                const std::string& nonce) {
    return service->CreateFor(Context::background(), from, CreateMessage{peer, text, 0, {}, nonce});
  }
  // The id of the message holding the attachment, as text; an unclaimed attachment reads as an
  // empty string.
  std::string claimedBy(const std::string& attachment) {
    return db->queryRow("SELECT message_id FROM attachments WHERE id=?", attachment).value().text(0);
  }
};

TEST_F(SendTest, LimitsOnTextAttachmentsAndNonce) {
  const std::string pad = " \u00a0\t";  // trimmed away, so not counted
  // Each limit is tried on both sides. The padded case arrives as 4 + 8,000 + 3 bytes, because
  // U+00A0 and U+0085 take two bytes each in UTF-8, and must still be kept as 8,000.
  struct Case {
    std::string name, text;
    std::size_t attachments, nonceBytes;
    std::optional<std::string> stored;  // the text kept, or none when refused
  } cases[] = {
      {"8000 bytes", std::string(8000, 'x'), 0, 10, std::string(8000, 'x')},
      {"8000 bytes inside white space", pad + std::string(8000, 'x') + "\n\u0085", 0, 10, std::string(8000, 'x')},
      {"8001 bytes", std::string(8001, 'x'), 0, 10, {}},
      {"only white space", pad + "\u0085", 0, 10, {}},
      {"nine attachments", "hi", 9, 10, {}},
      {"nonce of 7", "hi", 0, 7, {}},
      {"nonce of 8", "hi", 0, 8, "hi"},
      {"nonce of 80", "hi", 0, 80, "hi"},
      {"nonce of 81", "hi", 0, 81, {}},
      {"empty nonce", "hi", 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> atts;
    // These ids name no stored attachment. Nine of them must fail on the count alone, with
    // ErrInvalidMessage, before anything looks them up.
    for (std::size_t i = 0; i < c.attachments; ++i) atts.push_back("att" + std::to_string(i));
    const int64_t before = messages();
    // The letter moves on with the number of stored messages: "aaaaaaaaaa" for the first case,
    // "bbbbbbbbbb" for the second. With one fixed letter the second case would count as a retry of
    // the first and store nothing.
    auto m = service->CreateFor(Context::background(), kAlice,
                                CreateMessage{kBob, c.text, 0, atts, std::string(c.nonceBytes, 'a' + char(before))});
    if (c.stored) {
      ASSERT_TRUE(m) << m.error().text();
      EXPECT_EQ(m->text, *c.stored);
      EXPECT_EQ(messages(), before + 1);
    } else {
      ASSERT_FALSE(m);
      EXPECT_TRUE(m.error().is(ErrInvalidMessage)) << m.error().text();
      EXPECT_EQ(messages(), before);
    }
  }
}

TEST_F(SendTest, StoresTrimmedMessageWithItsCreationEvent) {
  auto m = sendWithNonce(kAlice, kBob, " \u00a0Привет\u0085", "client-nonce-1");
  ASSERT_TRUE(m) << m.error().text();
  // The whole record is compared, so the order of the keys and the absence of a reply field count
  // too. The fixture's 120 ms appear as ".12" because trailing zeros are dropped.
  EXPECT_EQ(base::json::encodeRecord(*m),
            R"({"clientNonce":"client-nonce-1","id":1,"userId":"alice","peerId":"bob","text":"Привет",)"
            R"("createdAt":"2027-01-15T08:00:00.12Z","edited":false,"deleted":false,"pinned":false,)"
            R"("attachments":[],"reactions":[]})");

  // The stored key carries the author in front, while the message above returns the nonce as the
  // client sent it.
  auto stored = db->queryRow("SELECT nonce FROM messages WHERE id=1").value();
  EXPECT_EQ(stored.text(0), "alice:client-nonce-1");
  auto ev = db->queryRow("SELECT id,kind,payload,expires FROM outbox_events").value();
  EXPECT_EQ(ev.text(0), "message-created:1");
  EXPECT_EQ(ev.text(1), "MessageCreated.v1");
  EXPECT_EQ(ev.text(2), R"({"messageId":1,"readers":["alice","bob"]})");
  EXPECT_EQ(ev.i64(3), 0);
}

TEST_F(SendTest, RepeatedNonceReturnsTheStoredMessage) {
  auto first = sendWithNonce(kAlice, kBob, "one", "repeat-nonce");
  ASSERT_TRUE(first);
  // Moves the time so that a message written anew would differ in createdAt. Equality with the
  // first result then proves that the stored one came back, with the text "one" and not "two".
  clock->advance(std::chrono::seconds(5));
  auto again = sendWithNonce(kAlice, kBob, "two", "repeat-nonce");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(messages(), 1);
  EXPECT_EQ(events(kMessageCreated), 1);

  // The same author and nonce with another peer is an error, not a retry: returning the stored
  // message would answer with one from a different conversation.
  auto elsewhere = sendWithNonce(kAlice, kCarol, "one", "repeat-nonce");
  ASSERT_FALSE(elsewhere);
  EXPECT_TRUE(elsewhere.error().is(ErrInvalidRetry));
  EXPECT_EQ(elsewhere.error().message, "Неверный повтор запроса");

  // The key holds the author, so another author's nonce never collides.
  auto other = sendWithNonce(kBob, kAlice, "three", "repeat-nonce");
  ASSERT_TRUE(other);
  EXPECT_NE(other->id, first->id);
  EXPECT_EQ(other->clientNonce, "repeat-nonce");
  EXPECT_EQ(events(kMessageCreated), 2);
}

TEST_F(SendTest, RepeatStoredJustBeforeTheTransactionIsFoundInside) {
  bool fired = false;
  int64_t racedId = 0;
  repo->setBeforeSendTransaction([&] {
    // The send inside the hook reaches this hook again. The first call sets the flag and goes on,
    // the nested one returns at once; without the flag the sends would nest without end.
    if (std::exchange(fired, true)) return;
    auto m = sendWithNonce(kAlice, kBob, "first", "raced-nonce");  // a concurrent send, first to commit
    ASSERT_TRUE(m);
    racedId = m->id;
  });
  // This send looked for its nonce before the hook stored "first", so only a second lookup inside
  // the transaction can find that message.
  auto m = sendWithNonce(kAlice, kBob, "second", "raced-nonce");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->id, racedId);
  EXPECT_EQ(m->text, "first");
  EXPECT_EQ(messages(), 1);
  EXPECT_EQ(events(kMessageCreated), 1);
}

TEST_F(SendTest, ConversationMustBeOpen) {
  befriend(kBob, kDave, "pending");
  makeGroup(kGroup, {kBob});
  const std::string deletedGroup = "g_" + std::string(48, 'b');
  makeGroup(deletedGroup, {kAlice});
  // Alice stays a member, so the deleted flag alone must close the group.
  ASSERT_TRUE(db->exec("UPDATE chat_groups SET deleted=1 WHERE id=?", deletedGroup));

  // In order: strangers, a pending request, oneself, a group without the sender, a deleted group,
  // and a group that does not exist.
  struct Case {
    std::string from, peer;
  } cases[] = {{kBob, kCarol}, {kBob, kDave}, {kAlice, kAlice}, {kAlice, kGroup}, {kAlice, deletedGroup},
               {kAlice, "g_" + std::string(48, 'c')}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.peer);
    auto m = send(c.from, c.peer, "hi");
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().is(ErrNotFriends)) << m.error().text();
  }
  EXPECT_EQ(messages(), 0);
  // A member can still send to the same group, so Alice's refusal above comes from her missing
  // membership.
  EXPECT_TRUE(send(kBob, kGroup, "hi"));
}

TEST_F(SendTest, AccessLostBeforeTheTransactionStoresNothing) {
  addAttachment("a1", kAlice);
  // The friendship ends after the first access check has passed. The error is therefore
  // ErrChatUnavailable, and not the ErrNotFriends of a conversation closed from the start.
  repo->setBeforeSendTransaction([&] { unfriend(kAlice, kBob); });
  auto m = send(kAlice, kBob, "hi", {"a1"});
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().is(ErrChatUnavailable)) << m.error().text();
  EXPECT_EQ(m.error().message, "Чат недоступен");
  EXPECT_EQ(messages(), 0);
  EXPECT_EQ(events(kMessageCreated), 0);
  EXPECT_EQ(claimedBy("a1"), "");
}

TEST_F(SendTest, ReplyMustNameALiveMessageOfTheConversation) {
  makeGroup(kGroup, {kAlice, kBob});
  // Bob wrote this one and Alice will answer it, so a reply may name a message of either
  // direction.
  const int64_t ours = sent(kBob, kAlice);
  const int64_t elsewhere = sent(kAlice, kCarol);
  const int64_t gone = sent(kAlice, kBob);
  // Sets the flag directly and leaves the row in place, so the case differs from an unknown id.
  ASSERT_TRUE(db->exec("UPDATE messages SET deleted=1 WHERE id=?", gone));
  const int64_t inGroup = sent(kBob, kGroup);
  // The nonce must begin with "system:missed:" to match the kind, or the service refuses the
  // record.
  auto call = service->RecordSystem(Context::background(),
                                    {"missed", "system:missed:c1", kBob, kAlice, "", "", 0});
  ASSERT_TRUE(call && call->created);

  struct Case {
    std::string name, peer;
    int64_t replyTo;
    bool ok;
  } cases[] = {
      {"message of the conversation", kBob, ours, true},
      {"call record", kBob, call->message.id, true},
      {"group message in its group", kGroup, inGroup, true},
      {"another conversation", kBob, elsewhere, false},
      {"deleted message", kBob, gone, false},
      {"unknown id", kBob, 9999, false},
      {"direct message from a group", kGroup, ours, false},
      {"group message from a direct chat", kBob, inGroup, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted anew for each case, since the accepted replies add messages of their own.
    const int64_t before = messages();
    auto m = send(kAlice, c.peer, "answer", {}, c.replyTo);
    if (c.ok) {
      ASSERT_TRUE(m) << m.error().text();
      EXPECT_EQ(m->replyTo, c.replyTo);
    } else {
      ASSERT_FALSE(m);
      EXPECT_TRUE(m.error().is(ErrReplyUnavailable)) << m.error().text();
      EXPECT_EQ(messages(), before);
    }
  }
}

TEST_F(SendTest, AttachmentsAreClaimedByTheirUploaderOnly) {
  addAttachment("mine1", kAlice);
  addAttachment("mine2", kAlice, "https://example.test/src");
  // The text trims to nothing, which is allowed here because attachments are present.
  auto m = send(kAlice, kBob, " \n ", {"mine2", "mine1"});
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->text, "");
  EXPECT_EQ(claimedBy("mine1"), std::to_string(m->id));
  EXPECT_EQ(claimedBy("mine2"), std::to_string(m->id));
  ASSERT_EQ(m->attachments.size(), 2u);
  // mine1 comes first although the request named mine2 first, and sourceURL is left out where it
  // is empty.
  EXPECT_EQ(base::json::encode(base::json::toValue(m->attachments)),
            R"([{"id":"mine1","name":"mine1.png","mime":"image/png","size":42},)"
            R"({"id":"mine2","name":"mine2.png","mime":"image/png","size":42,)"
            R"("sourceURL":"https://example.test/src"}])");

  addAttachment("theirs", kBob);
  addAttachment("queued", kAlice);
  // The attachment still exists and belongs to Alice; only its row in the cleanup queue makes it
  // unusable.
  ASSERT_TRUE(db->exec("INSERT INTO attachment_cleanup(id) VALUES('queued')"));
  addAttachment("twice", kAlice);
  addAttachment("fresh", kAlice);

  // Each list starts with "fresh", which could be claimed by itself. It must stay unclaimed
  // whenever a later id fails, so a send claims all of its attachments or none.
  struct Case {
    std::string name;
    std::vector<std::string> ids;
  } cases[] = {
      {"another user's", {"fresh", "theirs"}},
      {"already claimed", {"fresh", "mine1"}},
      {"queued for removal", {"fresh", "queued"}},
      {"named twice", {"fresh", "twice", "twice"}},
      {"unknown", {"fresh", "nope"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto failed = send(kAlice, kBob, "files", c.ids);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().is(ErrAttachmentUnavailable)) << failed.error().text();
    EXPECT_EQ(claimedBy("fresh"), "");
    EXPECT_EQ(claimedBy("twice"), "");
  }
  EXPECT_EQ(messages(), 1);
  EXPECT_EQ(events(kMessageCreated), 1);
}

TEST_F(SendTest, FailingEventRollsBackTheMessageAndItsClaims) {
  addAttachment("a1", kAlice);
  // Takes the id the next creation event would get.
  ASSERT_TRUE(db->exec("INSERT INTO outbox_events(id,kind,payload,created) VALUES('message-created:1','x','{}',0)"));
  // The first message gets id 1, so its event needs the id taken above and cannot be inserted. The
  // message and the claim share its transaction and must vanish with it.
  auto m = send(kAlice, kBob, "hi", {"a1"});
  ASSERT_FALSE(m);
  EXPECT_EQ(messages(), 0);
  EXPECT_EQ(claimedBy("a1"), "");
}

TEST_F(SendTest, GroupEventNamesMembersInJoiningOrder) {
  // Carol, Alice, then Bob is neither alphabetical nor author first, so the expected readers can
  // only come from the order of joining.
  makeGroup(kGroup, {kCarol, kAlice});
  join(kGroup, kBob);
  auto m = send(kAlice, kGroup, "hi all");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(db->queryRow("SELECT payload FROM outbox_events").value().text(0),
            R"({"messageId":1,"readers":["carol","alice","bob"]})");
}

}  // namespace
}  // namespace nolt::messaging
