/*
 * Runs the friendship SQL and turns rows into contacts, users and a graph. One friendship is one
 * row keyed by its ordered pair of ids, so lookups of two people order them first, and reads for
 * one user must look at both sides. Reads go straight to the database handle, whereas writes
 * happen inside Within, which hands the work a transaction object. That object appends an event
 * through the same SQL transaction whenever a row really changed.
 */
#include "social/repository.h"

#include "events/events.h"

namespace nolt::social {

using base::fail;
using base::sqlite::Row;
using base::sqlite::Tx;

// The user may stand on either side of a row, so each half matches one side and joins the user on
// the other. UNION ALL is enough because a row with two different ids matches only one half. ORDER
// BY 2 sorts the combined result by name. The column order is what readContact expects.
const std::string_view SqlRepository::kContactsSql =
    "SELECT u.id,u.name,u.username,u.avatar,f.status,f.requested_by FROM friendships f "
    "JOIN users u ON u.id=f.high WHERE f.low=?1 "
    "UNION ALL "
    "SELECT u.id,u.name,u.username,u.avatar,f.status,f.requested_by FROM friendships f "
    "JOIN users u ON u.id=f.low WHERE f.high=?1 "
    "ORDER BY 2";

// The row between viewer and user is looked up by its ordered pair, so that it stays a primary
// key search; text "<" is byte order, as in Pair.
const std::string_view SqlRepository::kSearchSql =
    "SELECT u.id,u.name,u.username,u.avatar,COALESCE(f.status,''),COALESCE(f.requested_by,'') FROM users u "
    "LEFT JOIN friendships f ON f.low=CASE WHEN u.id<?2 THEN u.id ELSE ?2 END "
    "AND f.high=CASE WHEN u.id<?2 THEN ?2 ELSE u.id END "
    "WHERE u.username=?1 LIMIT 1";

namespace {

Error ended() { return Error::plain("social: context ended"); }

// Reads by position: a query that feeds it must start with id, name, username, avatar, in that
// order.
identity::User readUser(const Row& r) { return {r.text(0), r.text(1), r.text(2), r.text(3)}; }

// Holds references only, so it is valid just for the callback in Within that creates it.
class SqlTransaction final : public Transaction {
 public:
  SqlTransaction(Tx& tx, const base::Context& ctx, const base::Clock& clock) : tx_(tx), ctx_(ctx), clock_(clock) {}

  Result<void> Delete(std::string_view low, std::string_view high) override {
    NOLT_ASSIGN_OR_RETURN(auto r, tx_.exec("DELETE FROM friendships WHERE low=? AND high=?", low, high));
    if (r.changes == 0) return {};
    return changed(low, high);
  }

  Result<std::optional<std::string>> FindUser(std::string_view userName) override {
    auto row = tx_.queryRow("SELECT id FROM users WHERE username=?", userName);
    if (!row) {
      // A missing user becomes an empty optional, so callers can tell it from a failed read, which
      // stays an error.
      if (row.error().is(base::sqlite::kNoRows)) return std::optional<std::string>();
      return fail(row.error());
    }
    return row->text(0);
  }

  // The pair must already be ordered: a reversed one finds no row.
  Result<std::optional<Friendship>> Load(std::string_view low, std::string_view high) override {
    auto row = tx_.queryRow("SELECT low,high,requested_by,status FROM friendships WHERE low=? AND high=?", low, high);
    if (!row) {
      if (row.error().is(base::sqlite::kNoRows)) return std::optional<Friendship>();
      return fail(row.error());
    }
    return Friendship{row->text(0), row->text(1), row->text(2), row->text(3)};
  }

  Result<void> Save(const Friendship& f) override {
    // The WHERE of the update makes an identical row report no change, hence no event.
    NOLT_ASSIGN_OR_RETURN(
        auto r,
        tx_.exec("INSERT INTO friendships(low,high,requested_by,status) VALUES(?,?,?,?) "
                 "ON CONFLICT(low,high) DO UPDATE SET requested_by=excluded.requested_by,status=excluded.status "
                 "WHERE requested_by<>excluded.requested_by OR status<>excluded.status",
                 f.low, f.high, f.requestedBy, f.status));
    if (r.changes == 0) return {};
    return changed(f.low, f.high);
  }

 private:
  // Goes through tx_, so the event commits or rolls back with the row, provided the work passes on
  // the error it gets from Save or Delete. The payload holds just the two ids: a request, an
  // acceptance and a removal look the same in it.
  Result<void> changed(std::string_view low, std::string_view high) {
    NOLT_ASSIGN_OR_RETURN(auto e, events::New(std::string(kChangedKind), Changed{std::string(low), std::string(high)}));
    return events::Append(ctx_, tx_, e, clock_);
  }

  Tx& tx_;
  const base::Context& ctx_;
  const base::Clock& clock_;
};

Contact readContact(const Row& r, std::string_view viewerID) {
  Contact c;
  static_cast<identity::User&>(c) = readUser(r);
  std::string status = r.text(4), requestedBy = r.text(5);
  // Accepted is tested first because requested_by stays set after acceptance. For a pending row
  // requested by u1, viewer u1 gets kOutgoing and viewer u2 gets kIncoming.
  if (status == kAccepted) c.status = kFriend;
  else if (requestedBy == viewerID) c.status = kOutgoing;
  else c.status = kIncoming;
  return c;
}

}  // namespace

Result<void> SqlRepository::EnsureIndexes(base::sqlite::Db& db) {
  NOLT_RETURN_IF_ERROR(db.exec("CREATE INDEX IF NOT EXISTS friendships_high ON friendships(high)"));
  return {};
}

Result<std::string> SqlRepository::Avatar(const base::Context& ctx, std::string_view userName) {
  if (ctx.done()) return fail(ended());
  NOLT_ASSIGN_OR_RETURN(auto row, db_->queryRow("SELECT avatar FROM users WHERE username=?", userName));
  return row.text(0);
}

Result<std::vector<Contact>> SqlRepository::Contacts(const base::Context& ctx, std::string_view userID) {
  if (ctx.done()) return fail(ended());
  NOLT_ASSIGN_OR_RETURN(auto rows, db_->query(kContactsSql, userID));
  std::vector<Contact> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(readContact(r, userID));
  return out;
}

Result<bool> SqlRepository::Friends(const base::Context& ctx, std::string_view a, std::string_view b) {
  // Nobody is their own friend, so equal ids need no read.
  if (a == b) return false;
  if (ctx.done()) return fail(ended());
  auto [low, high] = Pair(a, b);
  // COUNT returns a row even when nothing matches, so strangers give 0 rather than a kNoRows
  // error. The pair is unique, so 1 is the highest count.
  NOLT_ASSIGN_OR_RETURN(auto row, db_->queryRow("SELECT COUNT(*) FROM friendships WHERE low=? AND high=? AND status=?",
                                                low, high, kAccepted));
  return row.i64(0) == 1;
}

Result<FriendGraph> SqlRepository::Graph(const base::Context& ctx) {
  if (ctx.done()) return fail(ended());
  NOLT_ASSIGN_OR_RETURN(auto rows, db_->query("SELECT low,high FROM friendships WHERE status=?", kAccepted));
  FriendGraph g;
  // Each row is entered in both directions: a row (a, b) puts b in a's set and a in b's. A user
  // without an accepted friendship gets no key.
  for (const auto& r : rows) {
    std::string a = r.text(0), b = r.text(1);
    g[a].insert(b);
    g[b].insert(a);
  }
  return g;
}

Result<std::vector<Contact>> SqlRepository::Search(const base::Context& ctx, std::string_view viewerID,
                                                   std::string_view userName) {
  if (ctx.done()) return fail(ended());
  // The binding order is user name, then viewer, the reverse of this method's parameters.
  NOLT_ASSIGN_OR_RETURN(auto rows, db_->query(kSearchSql, userName, viewerID));
  std::vector<Contact> out;
  for (const auto& r : rows) {
    Contact c;
    static_cast<identity::User&>(c) = readUser(r);
    std::string status = r.text(4), requestedBy = r.text(5);
    // Self is tested first, as viewers may find themselves. Unlike in readContact, the friendship
    // row may be missing here, so pending is tested by name and what remains is kNone.
    if (c.id == viewerID) c.status = kSelf;
    else if (status == kAccepted) c.status = kFriend;
    else if (requestedBy == viewerID) c.status = kOutgoing;
    else if (status == kPending) c.status = kIncoming;
    else c.status = kNone;
    out.push_back(std::move(c));
  }
  return out;
}

Result<identity::User> SqlRepository::User(const base::Context& ctx, std::string_view id) {
  if (ctx.done()) return fail(ended());
  NOLT_ASSIGN_OR_RETURN(auto row, db_->queryRow("SELECT id,name,username,avatar FROM users WHERE id=?", id));
  return readUser(row);
}

Result<void> SqlRepository::Within(const base::Context& ctx, const Work& work) {
  if (ctx.done()) return fail(ended());
  // The transaction object lives on this callback's stack, so the work must not keep a reference
  // to it. The context goes along because one that ends midway can still make the event append
  // fail, which undoes the row too.
  return db_->transaction([&](Tx& tx) -> Result<void> {
    SqlTransaction t(tx, ctx, *clock_);
    return work(t);
  });
}

}  // namespace nolt::social
