/*
 * Checks deletion, undo, finalisation, pins and read markers through the repository, with time
 * taken from a clock that the tests advance by hand. Nothing becomes final by itself: a test moves
 * the clock and then calls finalisation. Results are compared in up to three places: the returned
 * message or error, the stored rows, and the number of events written. Since preparing a message
 * can write events too, most tests take the count just before the action and compare the
 * difference.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "base/json.h"
#include "messaging/test_fixture.h"

namespace nolt::messaging {
namespace {

using std::chrono::milliseconds;

// The friendships decide most refusals below: alice is a friend of bob and of carol, but bob and
// carol share only the group. This setup gives dave neither a friend nor the group.
class LifecycleTest : public MessagingTest {
 protected:
  void SetUp() override {
    MessagingTest::SetUp();
    befriend(kAlice, kBob);
    befriend(kAlice, kCarol);
    makeGroup(kGroup, {kAlice, kBob, kCarol});
  }
  const Context ctx = Context::background();
  int64_t nowMs() const { return clock->unixMillis(); }
  // This helper, restore and finalize read the clock at the moment of the call, so a test must
  // advance it first.
  Result<Message> beginDelete(const std::string& user, int64_t id) {
    return repo->BeginDelete(ctx, user, id, clock->now());
  }
  Result<Message> restore(const std::string& user, int64_t id) {
    return repo->RestoreDelete(ctx, user, id, clock->now());
  }
  Result<std::vector<int64_t>> finalize() { return repo->FinalizeDeletes(ctx, clock->now()); }
  Result<Message> pin(const std::string& user, int64_t id, bool on = true) {
    return repo->PinMessage(ctx, user, id, on);
  }
  Result<void> markRead(const std::string& user, const std::string& peer, int64_t through) {
    return repo->MarkConversationRead(ctx, user, peer, through);
  }
  // Goes through the service, as a call record has no ordinary send. The key becomes part of the
  // nonce, so each test record needs its own. On failure it returns 0 and the test continues,
  // because ASSERT cannot be used in a function that returns a value.
  int64_t callRecord(const std::string& from, const std::string& peer, const std::string& key) {
    auto r = service->RecordSystem(ctx, {"ended", "system:ended:" + key, from, peer, "", "", 7});
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->message.id : 0;
  }
  // A message of alice to bob with an attachment, a reaction and a pin.
  int64_t decorated(const std::string& attachment) {
    addAttachment(attachment, kAlice);
    auto m = send(kAlice, kBob, "keep me", {attachment});
    EXPECT_TRUE(m) << m.error().text();
    // Bob reacts and pins, so the tests also cover what someone other than the author added.
    EXPECT_TRUE(service->React(ctx, kBob, m->id, "👍"));
    EXPECT_TRUE(pin(kBob, m->id));
    return m->id;
  }
  // Counts the whole table, not one message's rows. The name is joined into the text because SQL
  // cannot bind a table name as a parameter.
  int64_t rows(std::string_view table) { return scalar("SELECT COUNT(*) FROM " + std::string(table)); }
};

// A second delete must neither extend the window nor write another event.
TEST_F(LifecycleTest, DeletionIsPendingWithTheFirstDeadline) {
  const int64_t id = decorated("att1");
  // Written as a number, so a change to kUndoWindowMs shows up here.
  const int64_t deadline = nowMs() + 10'000;
  const int64_t before = events(kMessageChanged);

  auto m = beginDelete(kAlice, id);
  ASSERT_TRUE(m) << m.error().text();
  // The loaded message hides its content although the row still has it; the end of the test checks
  // the stored side.
  EXPECT_TRUE(m->deleted);
  EXPECT_EQ(m->text, "");
  EXPECT_FALSE(m->pinned);
  EXPECT_TRUE(m->attachments.empty());
  EXPECT_TRUE(m->reactions.empty());
  EXPECT_EQ(m->pendingDeleteUntil, deadline);
  EXPECT_EQ(m->serverTime, nowMs());
  EXPECT_EQ(events(kMessageChanged), before + 1);

  // A deadline counted afresh would now be 3,000 ms later than the first one.
  clock->advance(std::chrono::seconds(3));
  auto again = beginDelete(kAlice, id);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->pendingDeleteUntil, deadline);
  EXPECT_EQ(events(kMessageChanged), before + 1);
  // Hidden, not gone: the row and its tables still hold everything for an undo.
  EXPECT_EQ(db->queryRow("SELECT text,pinned FROM messages WHERE id=?", id).value().text(0), "keep me");
  EXPECT_EQ(rows("reactions"), 1);
}

// Pins down the edge of the window: 9,999 ms still restores, 10,000 ms does not.
TEST_F(LifecycleTest, UndoWindowEndsAtTheDeadline) {
  struct Case {
    milliseconds after;
    bool restored;
  } cases[] = {{milliseconds(0), true}, {milliseconds(9'999), true}, {milliseconds(10'000), false},
               {milliseconds(60'000), false}};
  int n = 0;
  // The cases share one database, so every message gets its own attachment name, and no pending
  // deletion may be left for the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after.count());
    const int64_t id = decorated("att" + std::to_string(++n));
    // Taken before the deletion and compared as a whole, so a leftover deadline or server time
    // would fail the test as well.
    const auto original = repo->Message(ctx, id).value();
    ASSERT_TRUE(beginDelete(kAlice, id));
    // Counted after the deletion, so that only the undo's own event can raise it.
    const int64_t changed = events(kMessageChanged);
    clock->advance(c.after);
    auto r = restore(kAlice, id);
    if (c.restored) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, original);  // text, pin, reactions and attachments as they were
      EXPECT_EQ(events(kMessageChanged), changed + 1);
      EXPECT_EQ(rows("message_deletions"), 0);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(ErrUndoExpired)) << r.error().text();
      EXPECT_EQ(r.error().message, "срок отмены истёк или сообщение недоступно");
      // A refused undo writes no event and leaves the message deleted.
      EXPECT_EQ(events(kMessageChanged), changed);
      EXPECT_TRUE(repo->Message(ctx, id).value().deleted);
      ASSERT_TRUE(finalize());  // clear the way for the next case
    }
  }
}

// Walks through who may not delete or undo, and which error each gets. The messages must be
// prepared in this order, because some need a friendship that is ended later.
TEST_F(LifecycleTest, DeleteAndUndoRefusals) {
  const int64_t mine = sent(kAlice, kBob, "mine");
  const int64_t call = callRecord(kAlice, kBob, "c1");
  const int64_t never = sent(kAlice, kBob, "never deleted");
  const int64_t fin = sent(kAlice, kBob, "final");
  const int64_t lost = sent(kAlice, kCarol, "lost");
  ASSERT_TRUE(beginDelete(kAlice, mine));
  ASSERT_TRUE(beginDelete(kAlice, fin));
  ASSERT_TRUE(beginDelete(kAlice, lost));
  // Exactly the shared deadline of the three deletions, which makes them all due in one batch.
  clock->advance(milliseconds(10'000));
  ASSERT_EQ(finalize().value(), (std::vector<int64_t>{mine, fin, lost}));
  // Fresh pending deletions for the undo cases.
  const int64_t pending = sent(kAlice, kBob, "pending");
  const int64_t pendingLost = sent(kAlice, kCarol, "pending lost");
  ASSERT_TRUE(beginDelete(kAlice, pending));
  ASSERT_TRUE(beginDelete(kAlice, pendingLost));
  // Must follow the send and the deletion above, which need access; from here on alice cannot
  // touch that message.
  unfriend(kAlice, kCarol);

  // The undo flag picks the call. Access and authorship are tested before the deadline row, so a
  // stranger gets ErrMessageUnavailable, and only the author who still has access can see
  // ErrUndoExpired.
  struct Case {
    std::string name;
    bool undo;
    std::string user;
    int64_t id;
    Error want;
  } cases[] = {
      {"delete by a reader who is not the author", false, kBob, never, ErrMessageUnavailable},
      {"delete by a non-reader", false, kCarol, never, ErrMessageUnavailable},
      {"delete of an unknown message", false, kAlice, 9999, ErrMessageUnavailable},
      {"delete after losing access", false, kAlice, pendingLost, ErrMessageUnavailable},
      {"call record by its peer", false, kBob, call, ErrMessageUnavailable},
      {"undo by another reader", true, kBob, pending, ErrMessageUnavailable},
      {"undo of an unknown message", true, kAlice, 9999, ErrMessageUnavailable},
      {"undo after losing access", true, kAlice, pendingLost, ErrMessageUnavailable},
      {"undo of a message never deleted", true, kAlice, never, ErrUndoExpired},
      {"undo of a final deletion", true, kAlice, fin, ErrUndoExpired},
  };
  const int64_t changed = events(kMessageChanged);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.undo ? restore(c.user, c.id) : beginDelete(c.user, c.id);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(c.want)) << r.error().text();
  }
  // Holds for all the refusals together: none of them wrote an event or changed the two messages
  // checked next.
  EXPECT_EQ(events(kMessageChanged), changed);
  EXPECT_FALSE(repo->Message(ctx, never).value().deleted);
  EXPECT_TRUE(repo->Message(ctx, pending).value().deleted);

  // The author of a call record deletes it; a final deletion is returned as it is.
  auto byAuthor = beginDelete(kAlice, call);
  ASSERT_TRUE(byAuthor) << byAuthor.error().text();
  EXPECT_TRUE(byAuthor->deleted);
  // The flag is still set, so BeginDelete stops early and succeeds; with the deadline row gone
  // there is no undo time to show.
  auto finalAgain = beginDelete(kAlice, fin);
  ASSERT_TRUE(finalAgain);
  EXPECT_EQ(finalAgain->pendingDeleteUntil, 0);
  // The one new event belongs to the call record; repeating the final deletion added none.
  EXPECT_EQ(events(kMessageChanged), changed + 1);
}

// Follows three deletions on one timeline. Two start at 0 ms and one at 5,000 ms, so at 9,999 ms
// nothing is due, at 10,000 ms the first two are, and the third stays pending until 15,000 ms.
TEST_F(LifecycleTest, FinalizationBlanksQueuesAndForgets) {
  addAttachment("a1", kAlice);
  addAttachment("a2", kAlice);
  auto m = send(kAlice, kBob, "secret", {"a1", "a2"});
  ASSERT_TRUE(m);
  ASSERT_TRUE(service->React(ctx, kBob, m->id, "❤️"));
  ASSERT_TRUE(pin(kBob, m->id));
  const int64_t call = callRecord(kAlice, kBob, "c2");
  const int64_t later = sent(kAlice, kBob, "later");
  // Puts a2 in the queue ahead of finalisation with values a fresh row would not have, so an
  // overwrite would be noticed.
  ASSERT_TRUE(db->exec("INSERT INTO attachment_cleanup(id,attempts,next_attempt) VALUES('a2',3,77)"));

  ASSERT_TRUE(beginDelete(kAlice, m->id));
  ASSERT_TRUE(beginDelete(kAlice, call));
  clock->advance(milliseconds(5'000));
  ASSERT_TRUE(beginDelete(kAlice, later));

  clock->advance(milliseconds(4'999));
  EXPECT_EQ(finalize().value(), std::vector<int64_t>{});
  clock->advance(milliseconds(1));  // exactly the first two deadlines
  const int64_t changed = events(kMessageChanged);
  EXPECT_EQ(finalize().value(), (std::vector<int64_t>{m->id, call}));
  EXPECT_EQ(events(kMessageChanged), changed + 2);

  // Reads the call record's row directly: the content columns are emptied, while author, peer,
  // nonce and creation time survive.
  auto row = db->queryRow(
                    "SELECT text,pinned,call_event,call_duration,call_started,deleted,user_id,peer_id,nonce,created "
                    "FROM messages WHERE id=?",
                    call)
                 .value();
  EXPECT_EQ(row.text(0), "");
  EXPECT_EQ(row.i64(1), 0);
  EXPECT_EQ(row.text(2), "");
  EXPECT_EQ(row.i64(3), 0);
  EXPECT_EQ(row.text(4), "");
  EXPECT_EQ(row.i64(5), 1);
  EXPECT_EQ(row.text(6), kAlice);
  EXPECT_EQ(row.text(7), kBob);
  EXPECT_EQ(row.text(8), "system:ended:c2");
  EXPECT_FALSE(row.text(9).empty());
  EXPECT_EQ(db->queryRow("SELECT text,pinned FROM messages WHERE id=?", m->id).value().text(0), "");
  EXPECT_EQ(rows("reactions"), 0);
  // a2 was queued already: it keeps its attempts.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM attachment_cleanup WHERE id='a1' AND attempts=0"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM attachment_cleanup WHERE id='a2' AND attempts=3"), 1);
  // The only deadline row left is that of the message not yet due.
  EXPECT_EQ(scalar("SELECT message_id FROM message_deletions"), later);

  auto shown = repo->Message(ctx, m->id).value();
  EXPECT_TRUE(shown.deleted);
  EXPECT_EQ(shown.pendingDeleteUntil, 0);
  // The clock has not moved since finalisation, and the missing row alone would be enough to
  // refuse.
  auto restored = restore(kAlice, m->id);
  ASSERT_FALSE(restored);
  EXPECT_TRUE(restored.error().is(ErrUndoExpired));
}

// Checks the batch size and the order by deadline, which here runs opposite to the order of ids.
TEST_F(LifecycleTest, DueDeletionsFinaliseInBatchesOfAHundredEarliestFirst) {
  std::vector<int64_t> ids;
  for (int i = 0; i < 250; ++i) ids.push_back(sent(kAlice, kBob));
  // Deleted in reverse, so that the earliest deadlines belong to the highest ids.
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    // One millisecond between deletions gives every message a different deadline, so the expected
    // order has no ties.
    ASSERT_TRUE(beginDelete(kAlice, *it));
    clock->advance(milliseconds(1));
  }
  // By now even the last deletion is past its window, so only the batch limit can hold any back.
  clock->advance(std::chrono::seconds(10));
  const int64_t changed = events(kMessageChanged);

  std::vector<int64_t> all;
  // 250 due deletions come out as 100, 100 and 50; one more run finds nothing and still succeeds.
  for (std::size_t want : {100u, 100u, 50u, 0u}) {
    auto batch = finalize();
    ASSERT_TRUE(batch) << batch.error().text();
    EXPECT_EQ(batch->size(), want);
    all.insert(all.end(), batch->begin(), batch->end());
  }
  // Joining the batches shows that the order holds across them too, not just within each.
  EXPECT_EQ(all, std::vector<int64_t>(ids.rbegin(), ids.rend()));
  EXPECT_EQ(events(kMessageChanged), changed + 250);
  EXPECT_EQ(rows("message_deletions"), 0);
}

// The failure is placed on the second message, so the first has already been processed when it
// strikes and must be rolled back with it.
TEST_F(LifecycleTest, AFailingFinalisationLeavesTheWholeBatchDue) {
  const int64_t a = decorated("x1");
  const int64_t b = decorated("x2");
  ASSERT_TRUE(beginDelete(kAlice, a));
  ASSERT_TRUE(beginDelete(kAlice, b));
  clock->advance(std::chrono::seconds(10));
  // The trigger fires only when a reaction row of b is deleted, which works because decorated
  // gives each message a reaction.
  ASSERT_TRUE(db->exec(fmt::format("CREATE TEMP TRIGGER refuse BEFORE DELETE ON reactions WHEN old.message_id={} "
                                   "BEGIN SELECT RAISE(ABORT,'refused'); END",
                                   b)));
  const int64_t changed = events(kMessageChanged);
  ASSERT_FALSE(finalize());
  EXPECT_EQ(rows("message_deletions"), 2);
  // Zero shows that the attachment of a, queued earlier in the same transaction, was taken back.
  EXPECT_EQ(rows("attachment_cleanup"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE text='keep me'"), 2);
  EXPECT_EQ(events(kMessageChanged), changed);

  // With the obstacle gone, the same two messages finalise without being deleted again.
  ASSERT_TRUE(db->exec("DROP TRIGGER refuse"));
  EXPECT_EQ(finalize().value(), (std::vector<int64_t>{a, b}));
  EXPECT_EQ(rows("attachment_cleanup"), 2);
}

// Covers who may pin and what may be pinned, with the events each attempt writes.
TEST_F(LifecycleTest, PinsByAnyReader) {
  const int64_t id = sent(kAlice, kBob);
  const int64_t call = callRecord(kAlice, kBob, "c3");
  const int64_t gone = sent(kAlice, kBob);
  ASSERT_TRUE(beginDelete(kAlice, gone));

  // The first four cases build on one another: they switch the same message on, on again, off and
  // off again, and only the real switches write an event.
  struct Case {
    std::string name, user;
    int64_t id;
    bool on;
    std::optional<Error> want;  // none: succeeds
    int64_t events;             // MessageChanged.v1 written
  } cases[] = {
      {"a reader who is not the author", kBob, id, true, {}, 1},
      {"pinned again", kAlice, id, true, {}, 0},
      {"unpinned by the author", kAlice, id, false, {}, 1},
      {"unpinned again", kBob, id, false, {}, 0},
      {"a non-reader", kCarol, id, true, ErrMessageUnavailable, 0},
      {"a call record", kAlice, call, true, ErrMessageUnavailable, 0},
      {"a deleted message", kAlice, gone, true, ErrMessageUnavailable, 0},
      {"an unknown message", kAlice, 9999, true, ErrMessageUnavailable, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t before = events(kMessageChanged);
    auto r = pin(c.user, c.id, c.on);
    if (c.want) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(*c.want)) << r.error().text();
    } else {
      ASSERT_TRUE(r) << r.error().text();
      // Also holds for the repeats, where nothing was stored: the returned message shows the state
      // asked for.
      EXPECT_EQ(r->pinned, c.on);
    }
    EXPECT_EQ(events(kMessageChanged), before + c.events);
  }
}

// 70 pins are more than the 60 of kHistoryPage, so a list cut at one page would come out short.
TEST_F(LifecycleTest, PinnedListNewestFirstWithoutLimit) {
  std::vector<int64_t> pinned;
  for (int i = 0; i < 70; ++i) {
    // Alternating authors puts both directions of the direct conversation in the list.
    const int64_t id = i % 2 ? sent(kBob, kAlice) : sent(kAlice, kBob);
    sent(kAlice, kBob, "not pinned");
    ASSERT_TRUE(pin(kAlice, id));
    pinned.push_back(id);
  }
  // These two pins belong to other conversations and must not show up between alice and bob.
  const int64_t elsewhere = sent(kAlice, kCarol);
  ASSERT_TRUE(pin(kAlice, elsewhere));
  const int64_t inGroup = sent(kCarol, kGroup);
  ASSERT_TRUE(pin(kBob, inGroup));
  // A pinned message whose deletion is pending drops out and shows unpinned.
  ASSERT_TRUE(beginDelete(kAlice, pinned[10]));
  EXPECT_FALSE(repo->Message(ctx, pinned[10]).value().pinned);
  // Removed before the reversal, while index 10 still names the deleted message. That leaves 69,
  // newest first.
  pinned.erase(pinned.begin() + 10);
  std::reverse(pinned.begin(), pinned.end());

  auto ids = [](const std::vector<Message>& list) {
    std::vector<int64_t> out;
    for (const auto& m : list) out.push_back(m.id);
    return out;
  };
  // Pins belong to the message, not to the person who set them, so both sides get the same list.
  for (const auto& [user, peer] : {std::pair{kAlice, kBob}, std::pair{kBob, kAlice}}) {
    auto list = repo->PinnedMessages(ctx, user, peer);
    ASSERT_TRUE(list) << list.error().text();
    EXPECT_EQ(ids(*list), pinned);
  }
  EXPECT_EQ(ids(repo->PinnedMessages(ctx, kAlice, kGroup).value()), std::vector<int64_t>{inGroup});
  EXPECT_TRUE(repo->PinnedMessages(ctx, kCarol, kGroup).value().size() == 1);
  // "g_" and 48 times 'b' has the shape IsGroup asks for. A usable group without pins gives an
  // empty list, not an error.
  makeGroup("g_" + std::string(48, 'b'), {kAlice});
  EXPECT_TRUE(repo->PinnedMessages(ctx, kAlice, "g_" + std::string(48, 'b')).value().empty());

  using Pair = std::pair<std::string, std::string>;
  // Three ways to lack access: sharing only a group, not being in the group, and not being
  // friends.
  for (const auto& [user, peer] : {Pair{kBob, kCarol}, Pair{kDave, kGroup}, Pair{kAlice, kDave}}) {
    auto refused = repo->PinnedMessages(ctx, user, peer);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is(ErrConversationUnavailable)) << user << " " << peer;
    EXPECT_EQ(refused.error().message, "Переписка недоступна");
  }
}

// Alice's marker is moved to her own message, to a call record and to bob's messages; all count as
// positions in the conversation.
TEST_F(LifecycleTest, ReadMarkerOnlyMovesForward) {
  const int64_t m1 = sent(kBob, kAlice);
  const int64_t m2 = sent(kAlice, kBob);
  const int64_t call = callRecord(kBob, kAlice, "c4");
  const int64_t m4 = sent(kBob, kAlice);
  // Gives 0 while no marker is stored.
  auto marker = [&] {
    auto r = db->queryRow("SELECT last_id FROM conversation_reads WHERE user_id=? AND peer_id=?", kAlice, kBob);
    return r ? r->i64(0) : 0;
  };
  // The event counts are running totals. Going to m2 writes the first event, repeating it or going
  // back to m1 writes none, and call and m4 add one each.
  struct Step {
    int64_t through;
    int64_t marker, events;  // after the step
  } steps[] = {{m2, m2, 1}, {m2, m2, 1}, {m1, m2, 1}, {call, call, 2}, {m4, m4, 3}, {m1, m4, 3}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.through);
    auto r = markRead(kAlice, kBob, s.through);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(marker(), s.marker);
    EXPECT_EQ(events(kConversationRead), s.events);
  }
  // The highest rowid is the newest event, so this is the one written for m4.
  auto last = db->queryRow("SELECT id,payload FROM outbox_events WHERE kind=? ORDER BY rowid DESC",
                           kConversationRead)
                  .value();
  EXPECT_EQ(last.text(1), fmt::format(R"({{"userId":"alice","peerId":"bob","throughId":{}}})", m4));
  EXPECT_TRUE(last.text(0).starts_with("event:"));
  // 6 characters for "event:" and 48 for the rest of the id.
  EXPECT_EQ(last.text(0).size(), 6u + 48u);
  // Bob's own marker is a separate row.
  ASSERT_TRUE(markRead(kBob, kAlice, m1));
  // Bob's move to m1 left alice's marker where it was.
  EXPECT_EQ(marker(), m4);
}

// The order of the checks shows in the codes: an unknown message first, then one from the wrong
// conversation, then missing access.
TEST_F(LifecycleTest, ReadMarkerRefusals) {
  const int64_t direct = sent(kAlice, kBob);
  const int64_t other = sent(kAlice, kCarol);
  const int64_t inGroup = sent(kCarol, kGroup);
  // Holds a code instead of an Error, because the unknown message is reported with the database's
  // own no-rows code.
  struct Case {
    std::string name, user, peer;
    int64_t through;
    std::string_view code;
  } cases[] = {
      {"unknown message", kAlice, kBob, 9999, base::sqlite::kNoRows},
      {"message of another conversation", kBob, kAlice, other, ErrInvalidChat.code},
      {"direct message named for a group", kAlice, kGroup, direct, ErrInvalidChat.code},
      {"group message named for a person", kAlice, kCarol, inGroup, ErrInvalidChat.code},
      {"group message for a non-member", kDave, kGroup, inGroup, ErrMessageUnavailable.code},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = markRead(c.user, c.peer, c.through);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(c.code)) << r.error().text();
  }
  // The message does belong to this conversation, so only the ended friendship can cause the
  // refusal.
  unfriend(kAlice, kBob);
  auto lost = markRead(kAlice, kBob, direct);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().is(ErrMessageUnavailable));
  EXPECT_EQ(lost.error().message, "сообщение недоступно");
  EXPECT_EQ(events(kConversationRead), 0);

  // The service refuses a through id of 0 or less before asking the database at all.
  Service ops(std::make_shared<SqlRepository>(db, clock), clock);
  // With the database closed, any query would fail with kClosed, so a different error proves that
  // none was made.
  db->close();
  for (int64_t through : {0, -5}) {
    auto r = ops.MarkConversationRead(Context::background(), kAlice, kGroup, through);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrMessageUnavailable)) << r.error().text();
  }
  // The counterpart: a positive id passes the service's check and does reach the closed database.
  EXPECT_TRUE(
      ops.MarkConversationRead(Context::background(), kAlice, kGroup, inGroup).error().is(base::sqlite::kClosed));
}

// Who is told of each change: the message's readers for a message change, only nothing for a
// change that did not happen.
TEST_F(LifecycleTest, EventsWrittenByEachChange) {
  // Sent to the group, so the payload checked at the end has three readers to list.
  const int64_t id = sent(kAlice, kGroup);
  Service ops(std::make_shared<SqlRepository>(db, clock), clock);
  const Context ctx = Context::background();
  // The steps run in order on one message, each starting from the state the last one left. The
  // clock stands still, so the final step passes a time 10,000 ms ahead, exactly the deadline.
  // "undo again" is negated, as it must be refused.
  struct Step {
    std::string name;
    std::function<bool()> run;
    int64_t changed, read;
  } steps[] = {
      {"begin delete", [&] { return bool(ops.BeginDelete(ctx, kAlice, id, clock->now())); }, 1, 0},
      {"begin delete again", [&] { return bool(ops.BeginDelete(ctx, kAlice, id, clock->now())); }, 0, 0},
      {"undo", [&] { return bool(ops.RestoreDelete(ctx, kAlice, id, clock->now())); }, 1, 0},
      {"undo again", [&] { return !ops.RestoreDelete(ctx, kAlice, id, clock->now()); }, 0, 0},
      {"pin", [&] { return bool(ops.PinMessage(ctx, kCarol, id, true)); }, 1, 0},
      {"pin again", [&] { return bool(ops.PinMessage(ctx, kBob, id, true)); }, 0, 0},
      {"mark read", [&] { return bool(ops.MarkConversationRead(ctx, kBob, kGroup, id)); }, 0, 1},
      {"mark read again", [&] { return bool(ops.MarkConversationRead(ctx, kBob, kGroup, id)); }, 0, 0},
      {"delete for good", [&] { return bool(ops.BeginDelete(ctx, kAlice, id, clock->now())); }, 1, 0},
      {"finalise too early", [&] { return ops.FinalizeDeletes(ctx, clock->now()).value().empty(); }, 0, 0},
      {"finalise",
       [&] { return ops.FinalizeDeletes(ctx, clock->now() + milliseconds(10'000)).value().size() == 1; }, 1, 0},
  };
  // Counted anew for every step, so the table holds each step's own events, not totals.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    const int64_t changed = events(kMessageChanged), read = events(kConversationRead);
    EXPECT_TRUE(s.run());
    EXPECT_EQ(events(kMessageChanged) - changed, s.changed);
    EXPECT_EQ(events(kConversationRead) - read, s.read);
  }
  // The payload names only the message and its readers, not what changed, so the five change
  // events share one text.
  auto payloads = db->query("SELECT DISTINCT payload FROM outbox_events WHERE kind=?", kMessageChanged).value();
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0].text(0), fmt::format(R"({{"messageId":{},"readers":["alice","bob","carol"]}})", id));
}

}  // namespace
}  // namespace nolt::messaging
