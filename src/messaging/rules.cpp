/*
 * Decides who may read a message or use a conversation, loads messages with their details, and
 * writes the events that report a new or changed message. The helpers run their SQL on the Session
 * or Tx they are handed, so the repository can use the checks and loads both in a plain read and
 * inside a transaction. The access check is the base: the single-message check resolves author and
 * peer first and then asks it. Event writers work out the recipients and append in the caller's
 * transaction, after the message change they report.
 */
#include "messaging/rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/timefmt.h"
#include "events/events.h"

namespace nolt::messaging {

using base::fail;
namespace sqlite = base::sqlite;

std::string messageTime(base::TimePoint t) { return base::formatRFC3339(t); }

namespace {

std::string textList(std::span<const std::string> items) {
  base::json::array a;
  for (const auto& s : items) a.emplace_back(s);
  return base::json::encode(a);
}

// Builds the id list as JSON text, so that a query takes any number of ids as one parameter: 7 and
// 9 give "[7,9]", no ids give "[]".
std::string idList(std::span<const int64_t> ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(ids[i]);
  }
  out += ']';
  return out;
}

}  // namespace

// A group needs a membership row and a group not deleted; any other peer needs an accepted
// friendship.
Result<bool> access(Session& q, std::string_view userId, std::string_view peerId) {
  auto row = [&] {
    if (IsGroup(peerId))
      return q.queryRow(
          "SELECT COUNT(*) FROM chat_members m JOIN chat_groups g ON g.id=m.group_id "
          "WHERE m.group_id=? AND m.user_id=? AND g.deleted=0",
          peerId, userId);
    // A friendship is one row with the smaller id in low, so both directions must look up the same
    // pair: "bob" asking for "anna" and "anna" asking for "bob" both search low="anna",
    // high="bob".
    auto [low, high] = std::minmax(userId, peerId);
    return q.queryRow("SELECT COUNT(*) FROM friendships WHERE low=? AND high=? AND status='accepted'", low, high);
  }();
  // COUNT(*) yields a row even when nothing matches, so an error here is a real failure and not a
  // refusal.
  if (!row) return fail(row.error());
  return row->i64(0) == 1;
}

// Deleted messages pass this check too; callers that need a live message, such as Edit and React,
// test that themselves.
Result<bool> readable(Session& q, std::string_view userId, int64_t messageId) {
  auto row = q.queryRow("SELECT user_id,peer_id FROM messages WHERE id=?", messageId);
  if (!row) {
    if (row.error().is(sqlite::kNoRows)) return false;
    return fail(row.error());
  }
  std::string author = row->text(0), peer = row->text(1);
  if (IsGroup(peer)) return access(q, userId, peer);
  if (userId != author && userId != peer) return false;
  // The friendship to check is with the other party, whichever side the user is on.
  return access(q, userId, userId == author ? peer : author);
}

// An unknown message and a forbidden one give the same error, so the caller can't tell whether the
// id exists.
Result<void> requireReadable(Session& q, std::string_view userId, int64_t messageId) {
  NOLT_ASSIGN_OR_RETURN(auto ok, readable(q, userId, messageId));
  if (!ok) return fail(ErrMessageUnavailable);
  return {};
}

// Results follow the order of `ids`, whatever order the rows arrive in: rows go into a map by id,
// details are added there in batches, and the list is built last.
Result<std::vector<Message>> loadMessages(Session& q, const base::Clock& clock, std::span<const int64_t> ids) {
  std::vector<Message> out;
  if (ids.empty()) return out;
  NOLT_ASSIGN_OR_RETURN(auto rows, q.query(sql::kLoadRows, idList(ids)));

  std::map<int64_t, Message> byId;
  std::vector<int64_t> live, deleted;
  for (const auto& r : rows) {
    Message m;
    m.id = r.i64(0);
    m.userId = r.text(1);
    m.peerId = r.text(2);
    m.text = r.text(3);
    m.replyTo = r.i64(4);
    m.createdAt = r.text(5);
    m.edited = r.i64(6) != 0;
    m.deleted = r.i64(7) != 0;
    m.callEvent = r.text(8);
    m.callDuration = r.i64(9);
    m.callStartedAt = r.text(10);
    m.pinned = r.i64(11) != 0;
    std::string nonce = r.text(12);
    std::string prefix = m.userId + ":";
    // CreateFor stores the nonce as user id, colon, client nonce: for user "u1", "u1:abc" gives
    // back "abc". A nonce without that prefix leaves clientNonce unset.
    if (nonce.starts_with(prefix)) m.clientNonce = nonce.substr(prefix.size());
    // A deleted message keeps its row but must not show its content: text and pin are blanked
    // here, and its id stays out of `live`, so attachments and reactions aren't loaded either.
    if (m.deleted) {
      m.text.clear();
      m.pinned = false;
      m.serverTime = clock.unixMillis();
      deleted.push_back(m.id);
    } else {
      live.push_back(m.id);
    }
    byId.emplace(m.id, std::move(m));
  }

  if (!deleted.empty()) {
    // The deadline only adds a hint for clients; a failure to read it leaves it out.
    if (auto d = q.query(sql::kLoadDeadlines, idList(deleted)); d)
      for (const auto& r : *d) byId[r.i64(0)].pendingDeleteUntil = r.i64(1);
  }
  if (!live.empty()) {
    auto list = idList(live);
    NOLT_ASSIGN_OR_RETURN(auto atts, q.query(sql::kLoadAttachments, list));
    for (const auto& r : atts)
      byId[r.i64(0)].attachments.push_back(
          {r.text(1), r.text(2), r.text(3), r.i64(4), r.text(5), r.text(6), r.text(7)});

    NOLT_ASSIGN_OR_RETURN(auto reacts, q.query(sql::kLoadReactions, list));
    std::map<int64_t, std::vector<std::pair<std::string, std::string>>> pairs;
    for (const auto& r : reacts) pairs[r.i64(0)].emplace_back(r.text(1), r.text(2));
    for (auto& [id, list] : pairs) {
      std::sort(list.begin(), list.end());  // emoji, then user, both in byte order
      auto& reactions = byId[id].reactions;
      // Sorting put equal emoji side by side, so comparing with the last group is enough: (b,u2),
      // (a,u3), (b,u1) becomes a:[u3], b:[u1,u2].
      for (auto& [emoji, user] : list) {
        if (reactions.empty() || reactions.back().emoji != emoji) reactions.push_back({emoji, {}});
        reactions.back().users.push_back(std::move(user));
      }
    }
  }

  out.reserve(ids.size());
  for (int64_t id : ids) {
    auto it = byId.find(id);
    // One missing id fails the whole load instead of shortening the list.
    if (it == byId.end())
      return fail(base::Error(std::string(sqlite::kNoRows), "sql: no rows in result set",
                              fmt::format("message {}", id)));
    out.push_back(it->second);  // a copy: an id may be asked for twice
  }
  return out;
}

Result<Message> loadMessage(Session& q, const base::Clock& clock, int64_t id) {
  NOLT_ASSIGN_OR_RETURN(auto list, loadMessages(q, clock, std::span<const int64_t>(&id, 1)));
  // The list can't be empty here: loadMessages returns one message per id or fails.
  return std::move(list.front());
}

// Must keep to the same rules as readable, but needs one access query for all candidates. A
// candidate listed twice is returned twice.
Result<std::vector<std::string>> readersOf(Session& q, int64_t messageId, std::span<const std::string> candidates) {
  std::vector<std::string> out;
  auto row = q.queryRow("SELECT user_id,peer_id FROM messages WHERE id=?", messageId);
  if (!row) {
    if (row.error().is(sqlite::kNoRows)) return out;
    return fail(row.error());
  }
  const std::string author = row->text(0), peer = row->text(1);
  if (!IsGroup(peer)) {
    // Only the two parties, and only while they are friends.
    NOLT_ASSIGN_OR_RETURN(auto ok, access(q, author, peer));
    if (ok)
      for (const auto& c : candidates)
        if (c == author || c == peer) out.push_back(c);
    return out;
  }
  NOLT_ASSIGN_OR_RETURN(auto rows,
                        q.query("SELECT m.user_id FROM chat_members m JOIN chat_groups g ON g.id=m.group_id "
                                "WHERE m.group_id=? AND g.deleted=0 AND m.user_id IN (SELECT value FROM json_each(?))",
                                peer, textList(candidates)));
  // The query promises no order, so the set only answers membership and the loop keeps the
  // callers' order: candidates c, a, b with members a and c give c, a.
  std::set<std::string> members;
  for (const auto& r : rows) members.insert(r.text(0));
  for (const auto& c : candidates)
    if (members.contains(c)) out.push_back(c);
  return out;
}

// Lists whom an event concerns without checking access: both parties of a direct chat, author
// first, or all current rows of the group's membership.
Result<std::vector<std::string>> audience(Tx& tx, std::string_view authorId, std::string_view peerId) {
  if (!IsGroup(peerId)) return std::vector<std::string>{std::string(authorId), std::string(peerId)};
  NOLT_ASSIGN_OR_RETURN(auto rows,
                        tx.query("SELECT user_id FROM chat_members WHERE group_id=? ORDER BY rowid", peerId));
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(r.text(0));
  return out;
}

Result<void> appendCreated(const base::Context& ctx, Tx& tx, const base::Clock& clock, int64_t messageId,
                           std::string_view authorId, std::string_view peerId, bool claimed) {
  NOLT_ASSIGN_OR_RETURN(auto readers, audience(tx, authorId, peerId));
  // The event id is derived from the message, such as "message-created:42", so a message has one
  // fixed creation id.
  events::Event e{"message-created:" + std::to_string(messageId), std::string(kMessageCreated),
                  base::json::toValue(Created{messageId, std::move(readers)}), 0};
  return claimed ? events::AppendClaimed(ctx, tx, e, clock) : events::Append(ctx, tx, e, clock);
}

// Callers know only the message id, so author and peer are read back from the row. A message can
// change repeatedly, so the event comes from events::New instead of taking an id built from the
// message.
Result<void> appendChanged(const base::Context& ctx, Tx& tx, const base::Clock& clock, int64_t messageId) {
  NOLT_ASSIGN_OR_RETURN(auto row, tx.queryRow("SELECT user_id,peer_id FROM messages WHERE id=?", messageId));
  NOLT_ASSIGN_OR_RETURN(auto readers, audience(tx, row.text(0), row.text(1)));
  NOLT_ASSIGN_OR_RETURN(auto e, events::New(std::string(kMessageChanged), Created{messageId, std::move(readers)}));
  return events::Append(ctx, tx, e, clock);
}

}  // namespace nolt::messaging
