// The registration tables: storing and removing registrations, and the delivery side's reads.
#include <string>
#include <vector>

#include "notifications/repository.h"

namespace nolt::notifications {

using base::fail;
using base::sqlite::Param;
using base::sqlite::Row;
using base::sqlite::Session;
using base::sqlite::Tx;

namespace {

// The repository methods here call this before their first database access, so a context that has
// ended costs no query. The check is not repeated later, so work already begun runs to its end.
Result<void> alive(const base::Context& ctx) {
  if (ctx.done()) return fail(Error::plain("notifications: context ended"));
  return {};
}

// Reads column 0 of a single row. That suits COUNT queries, which yield a row even when nothing
// matches, so an empty table gives 0 and not a missing-row error. Taking a Session lets it run
// inside a transaction as well as in a plain read.
Result<int64_t> countOf(Session& q, std::string_view sql, std::span<const Param> params) {
  NOLT_ASSIGN_OR_RETURN(auto row, q.queryRowv(sql, params));
  return row.i64(0);
}

// The key of a row of the platform: endpoint hash or token hash.
std::string rowKey(const Registration& r) {
  if (r.Platform == kWeb) return EndpointHash(r.Endpoint);
  // Environment and token type go into the hash, so one token registered for sandbox and for
  // production has two keys and may have two rows.
  if (r.Platform == kIOS) return iosTokenHash(r.Environment, r.TokenType, r.Token);
  return EndpointHash(r.Token);
}

// Rows whose session is no longer live go before the checks, so that a device can pass to
// another user once its owner's session ended.
std::string_view cleanupSql(std::string_view platform) {
  // Deletes across users, not just the caller's rows. The bound is expires<=now, the exact
  // opposite of the expires>now used for live sessions, so a session ending this very second
  // counts as ended in both places.
  if (platform == kWeb)
    return "DELETE FROM push_subscriptions WHERE session_hash IN (SELECT hash FROM sessions WHERE expires<=?)";
  if (platform == kIOS)
    return "DELETE FROM ios_devices WHERE session_hash IN (SELECT hash FROM sessions WHERE expires<=?)";
  return "DELETE FROM android_devices WHERE session_hash IN (SELECT hash FROM sessions WHERE expires<=?)";
}

// The platform's statements of steps 4 to 7 of a registration, with their parameters: the
// ownership count, the move of a token (none for browsers), the quantity count and the upsert,
// which changes nothing when the row is another user's.
struct SaveSteps {
  // The views point at string literals and so outlive stepsOf. An empty move means there is no
  // such statement to run. The parameter lists bind by position, so a changed question mark needs
  // the same change in its list.
  std::string_view owned, move, others, upsert;
  std::vector<Param> ownedParams, moveParams, othersParams, upsertParams;
};

SaveSteps stepsOf(std::string_view uid, std::string_view session, const Registration& r, const std::string& key,
                  int64_t now) {
  // The endpoint hash is itself the conflict key, so the same endpoint lands on the same row and
  // there is no token to move. The quantity count leaves this endpoint out, which lets a user at
  // the limit refresh an existing browser.
  if (r.Platform == kWeb)
    return {"SELECT COUNT(*) FROM push_subscriptions WHERE endpoint_hash=? AND user_id<>?",
            "",
            "SELECT COUNT(*) FROM push_subscriptions WHERE user_id=? AND endpoint_hash<>?",
            "INSERT INTO push_subscriptions(endpoint_hash,user_id,session_hash,subscription,preview,calls,messages,"
            "updated) VALUES(?,?,?,?,?,?,?,?) ON CONFLICT(endpoint_hash) DO UPDATE SET "
            "session_hash=excluded.session_hash,subscription=excluded.subscription,preview=excluded.preview,"
            "calls=excluded.calls,messages=excluded.messages,updated=excluded.updated "
            "WHERE push_subscriptions.user_id=excluded.user_id",
            {key, uid},
            {},
            {uid, key},
            {key, uid, session, r.Subscription, r.Preview, r.Calls, r.Messages, now}};
  // A row is one device, token type and environment, so a phone can hold several. COUNT(DISTINCT
  // device_id) therefore counts it once against the limit. The ownership count refuses when
  // another user holds either the token or this exact slot. The upsert resolves conflicts on the
  // slot alone, hence the earlier delete of the same token under the user's other devices.
  if (r.Platform == kIOS)
    return {
        "SELECT COUNT(*) FROM ios_devices WHERE user_id<>? AND (token_hash=? OR "
        "(device_id=? AND token_type=? AND environment=?))",
        "DELETE FROM ios_devices WHERE user_id=? AND token_hash=? AND device_id<>?",
        "SELECT COUNT(DISTINCT device_id) FROM ios_devices WHERE user_id=? AND device_id<>?",
        "INSERT INTO ios_devices(device_id,token_type,environment,token_hash,token,user_id,session_hash,preview,"
        "calls,messages,sound,notification_tone,updated) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?) "
        "ON CONFLICT(device_id,token_type,environment) DO UPDATE SET token_hash=excluded.token_hash,"
        "token=excluded.token,session_hash=excluded.session_hash,preview=excluded.preview,calls=excluded.calls,"
        "messages=excluded.messages,sound=excluded.sound,notification_tone=excluded.notification_tone,"
        "updated=excluded.updated WHERE ios_devices.user_id=excluded.user_id",
        {uid, key, r.DeviceID, r.TokenType, r.Environment},
        {uid, key, r.DeviceID},
        {uid, r.DeviceID},
        {r.DeviceID, r.TokenType, r.Environment, key, r.Token, uid, session, r.Preview, r.Calls, r.Messages, r.Sound,
         r.NotificationTone, now}};
  // Here device_id alone is the conflict key, so a device has one row and a new token overwrites
  // the old one. Device and token are checked for ownership separately: either one held by another
  // user is enough to refuse.
  return {"SELECT COUNT(*) FROM android_devices WHERE user_id<>? AND (device_id=? OR token_hash=?)",
          "DELETE FROM android_devices WHERE user_id=? AND token_hash=? AND device_id<>?",
          "SELECT COUNT(*) FROM android_devices WHERE user_id=? AND device_id<>? AND token_hash<>?",
          "INSERT INTO android_devices(device_id,token_hash,token,user_id,session_hash,preview,calls,messages,"
          "updated) VALUES(?,?,?,?,?,?,?,?,?) ON CONFLICT(device_id) DO UPDATE SET "
          "token_hash=excluded.token_hash,token=excluded.token,session_hash=excluded.session_hash,"
          "preview=excluded.preview,calls=excluded.calls,messages=excluded.messages,"
          "updated=excluded.updated WHERE android_devices.user_id=excluded.user_id",
          {uid, r.DeviceID, key},
          {uid, key, r.DeviceID},
          {uid, r.DeviceID, key},
          {r.DeviceID, key, r.Token, uid, session, r.Preview, r.Calls, r.Messages, now}};
}

// The statements of one platform on the delivery side. A target read has the columns hash, user,
// session, updated, preview, calls, messages, then the platform's own; the whole-row match takes
// its parameters in the order of matchParams.
struct TargetTable {
  // The numbered parameters let the session be bound once and used twice. An empty session selects
  // the user's rows of every live session.
  std::string_view select;  // ?1 user, ?2 now, ?3 session or '', [?4 token type]
  std::string_view active;  // the match, then now
  std::string_view retire;  // the match
};

// The session of a row must be the row owner's and still live.
#define NOLT_LIVE_SESSION " JOIN sessions s ON s.hash=t.session_hash AND s.user_id=t.user_id "
// These seven comparisons stand in the order in which matchParams starts its list. The columns are
// written with the alias t, which is why the DELETE statements name their table AS t. Comparing
// updated and the flags as well as the key makes a row changed since it was read no longer match.
#define NOLT_ROW_MATCH(hash) \
  "t." hash "=? AND t.user_id=? AND t.session_hash=? AND t.updated=? AND t.preview=? AND t.calls=? AND t.messages=?"
#define NOLT_WEB_MATCH NOLT_ROW_MATCH("endpoint_hash") " AND t.subscription=?"
#define NOLT_IOS_MATCH                                                       \
  NOLT_ROW_MATCH("token_hash")                                               \
  " AND t.token=? AND t.token_type=? AND t.environment=? AND t.sound=? AND " \
  "t.notification_tone=?"
#define NOLT_ANDROID_MATCH NOLT_ROW_MATCH("token_hash") " AND t.token=?"

// The join hides rows of ended sessions at once, although they stay in the table until a
// registration's clean-up. The retire statement has no join, so it can delete a row whose session
// has ended meanwhile.
const TargetTable kWebTable{
    "SELECT t.endpoint_hash,t.user_id,t.session_hash,t.updated,t.preview,t.calls,t.messages,t.subscription "
    "FROM push_subscriptions t" NOLT_LIVE_SESSION
    "WHERE t.user_id=?1 AND s.expires>?2 AND (?3='' OR t.session_hash=?3)",
    "SELECT COUNT(*) FROM push_subscriptions t" NOLT_LIVE_SESSION "WHERE " NOLT_WEB_MATCH " AND s.expires>?",
    "DELETE FROM push_subscriptions AS t WHERE " NOLT_WEB_MATCH};
// The column order of select is the one readTarget indexes: tone at 9, sound at 10. The match
// takes sound before tone, so the two orders must not be mixed up. The token type is not selected
// because ?4 already fixes it.
const TargetTable kIOSTable{
    "SELECT t.token_hash,t.user_id,t.session_hash,t.updated,t.preview,t.calls,t.messages,t.token,t.environment,"
    "t.notification_tone,t.sound FROM ios_devices t" NOLT_LIVE_SESSION
    "WHERE t.user_id=?1 AND s.expires>?2 AND (?3='' OR t.session_hash=?3) AND t.token_type=?4",
    "SELECT COUNT(*) FROM ios_devices t" NOLT_LIVE_SESSION "WHERE " NOLT_IOS_MATCH " AND s.expires>?",
    "DELETE FROM ios_devices AS t WHERE " NOLT_IOS_MATCH};
const TargetTable kAndroidTable{
    "SELECT t.token_hash,t.user_id,t.session_hash,t.updated,t.preview,t.calls,t.messages,t.token "
    "FROM android_devices t" NOLT_LIVE_SESSION "WHERE t.user_id=?1 AND s.expires>?2 AND (?3='' OR t.session_hash=?3)",
    "SELECT COUNT(*) FROM android_devices t" NOLT_LIVE_SESSION "WHERE " NOLT_ANDROID_MATCH " AND s.expires>?",
    "DELETE FROM android_devices AS t WHERE " NOLT_ANDROID_MATCH};

#undef NOLT_ANDROID_MATCH
#undef NOLT_IOS_MATCH
#undef NOLT_WEB_MATCH
#undef NOLT_ROW_MATCH

// The pointers refer to constants at namespace scope, so callers may keep them. An unknown
// platform is refused here, before a statement is chosen.
Result<const TargetTable*> tableOf(std::string_view platform) {
  if (platform == kWeb) return &kWebTable;
  if (platform == kIOS) return &kIOSTable;
  if (platform == kAndroid) return &kAndroidTable;
  return fail(ErrInvalidRegistration);
}

// Binds by position against the match macros: 8 values for web and Android, 12 for iOS. A column
// added to a match needs its value at the same place here.
std::vector<Param> matchParams(const Target& t) {
  std::vector<Param> p{t.Hash, t.UserID, t.Session, t.Updated, t.Preview, t.Calls, t.Messages};
  if (t.Platform == kWeb) p.emplace_back(t.Raw);
  if (t.Platform == kIOS) {
    for (const auto* s : {&t.Token, &t.TokenType, &t.Environment}) p.emplace_back(*s);
    p.emplace_back(t.Sound);
    p.emplace_back(t.Tone);
  }
  if (t.Platform == kAndroid) p.emplace_back(t.Token);
  return p;
}

// The token type is copied from the caller's argument, not read from the row. That is right
// because the iOS query filters on the same value, and matchParams later needs it to find the row
// again.
Target readTarget(std::string_view platform, std::string_view tokenType, const Row& r) {
  Target t{.Platform = std::string(platform),
           .UserID = r.text(1),
           .Hash = r.text(0),
           .Session = r.text(2),
           .TokenType = std::string(tokenType),
           .Updated = r.i64(3),
           .Preview = r.i64(4) != 0,
           .Calls = r.i64(5) != 0,
           .Messages = r.i64(6) != 0};
  if (platform == kWeb) t.Raw = r.text(7);
  if (platform == kIOS) {
    t.Token = r.text(7);
    t.Environment = r.text(8);
    t.Tone = r.text(9);
    t.Sound = r.i64(10) != 0;
  }
  if (platform == kAndroid) t.Token = r.text(7);
  return t;
}

}  // namespace

// Runs as one transaction, so a refusal at a later step also takes back the clean-up and the token
// move. The time comes from the caller, and the same second serves the session check, the clean-up
// and the stored updated value.
Result<void> SqlRepository::SaveRegistration(const base::Context& ctx, std::string_view uid, std::string_view session,
                                             const Registration& reg, base::TimePoint at) {
  NOLT_RETURN_IF_ERROR(alive(ctx));
  const int64_t now = base::Clock::toUnixSeconds(at);
  return db_->transaction([&](Tx& tx) -> Result<void> {
    const Param live[] = {session, uid, now};
    NOLT_ASSIGN_OR_RETURN(auto sessions,
                          countOf(tx, "SELECT COUNT(*) FROM sessions WHERE hash=? AND user_id=? AND expires>?", live));
    // An unknown session, another user's session and an expired one give the same error, since the
    // count is 0 for all three.
    if (sessions != 1) return fail(ErrRegistrationSessionExpired);
    // Must come before rowKey, cleanupSql and stepsOf, which treat whatever is neither web nor iOS
    // as Android.
    if (reg.Platform != kWeb && reg.Platform != kIOS && reg.Platform != kAndroid) return fail(ErrInvalidRegistration);
    const std::string key = rowKey(reg);
    // Has to precede the ownership count. Otherwise a device whose former owner's session has
    // ended would still be refused as owned.
    NOLT_RETURN_IF_ERROR(tx.exec(cleanupSql(reg.Platform), now));
    const SaveSteps steps = stepsOf(uid, session, reg, key, now);
    NOLT_ASSIGN_OR_RETURN(auto owned, countOf(tx, steps.owned, steps.ownedParams));
    if (owned > 0) return fail(ErrDeviceOwned);
    // Moving before counting frees the old device's place. With ten iOS devices of one row each, a
    // token passing from one of them to a new device leaves nine others, and the registration is
    // accepted.
    if (!steps.move.empty()) NOLT_RETURN_IF_ERROR(tx.execv(steps.move, steps.moveParams));
    NOLT_ASSIGN_OR_RETURN(auto others, countOf(tx, steps.others, steps.othersParams));
    // The device being saved is not in the count, so reaching the limit here means it would be one
    // too many.
    if (others >= kMaxDevices) return fail(ErrTooManyDevices);
    NOLT_ASSIGN_OR_RETURN(auto written, tx.execv(steps.upsert, steps.upsertParams));
    // The upsert's WHERE leaves another user's row untouched and reports no change, so this
    // catches an owner that the count above did not.
    if (written.changes == 0) return fail(ErrDeviceOwned);
    return {};
  });
}

// Deletes by user and session together, so one session can't remove what another session of the
// same user registered. The number of deleted rows is not looked at: removing something that isn't
// there succeeds.
Result<void> SqlRepository::RemoveRegistration(const base::Context& ctx, std::string_view uid, std::string_view session,
                                               const RegistrationRemoval& r) {
  NOLT_RETURN_IF_ERROR(alive(ctx));
  // Starts as a refusal, which stays in place when no branch below matches the platform.
  Result<base::sqlite::ExecResult> done = fail(ErrInvalidRegistration);
  // An empty token type removes the device's rows of every type; a given one removes just that
  // type. The environment plays no part.
  if (r.Platform == kIOS)
    done = db_->exec(
        "DELETE FROM ios_devices WHERE user_id=?1 AND session_hash=?2 AND device_id=?3 AND "
        "(?4='' OR token_type=?4)",
        uid, session, r.DeviceID, r.TokenType);
  else if (r.Platform == kWeb)
    done = db_->exec("DELETE FROM push_subscriptions WHERE user_id=? AND session_hash=? AND endpoint_hash=?", uid,
                     session, EndpointHash(r.Endpoint));
  else if (r.Platform == kAndroid)
    done = db_->exec("DELETE FROM android_devices WHERE user_id=? AND session_hash=? AND device_id=?", uid, session,
                     r.DeviceID);
  if (!done) return fail(done.error());
  return {};
}

Result<std::vector<Target>> SqlRepository::Targets(const base::Context& ctx, std::string_view platform,
                                                   std::string_view uid, std::string_view session,
                                                   std::string_view tokenType) {
  NOLT_RETURN_IF_ERROR(alive(ctx));
  NOLT_ASSIGN_OR_RETURN(auto table, tableOf(platform));
  const int64_t now = clock_->unixSeconds();
  // The iOS statement alone has a fourth parameter. Unlike the session, an empty token type is no
  // wildcard: it is compared as it stands, so iOS callers must name the type.
  auto rows = platform == kIOS ? db_->query(table->select, uid, now, session, tokenType)
                               : db_->query(table->select, uid, now, session);
  if (!rows) return fail(rows.error());
  std::vector<Target> out;
  for (const auto& r : *rows) out.push_back(readTarget(platform, tokenType, r));
  return out;
}

// Tells whether the snapshot still equals its row and the session is still live. A device
// registered again since, with a new updated value, gives false.
Result<bool> SqlRepository::TargetActive(const base::Context& ctx, const Target& target) {
  NOLT_RETURN_IF_ERROR(alive(ctx));
  NOLT_ASSIGN_OR_RETURN(auto table, tableOf(target.Platform));
  auto params = matchParams(target);
  // The time must be appended last, because s.expires>? follows the whole-row match in the
  // statement.
  params.emplace_back(clock_->unixSeconds());
  auto n = db_->read([&](Session& q) { return countOf(q, table->active, params); });
  if (!n) return fail(n.error());
  return *n == 1;
}

// Deletes the row only if it still equals the snapshot. If the snapshot says updated=100 and the
// device registered again at 101, nothing matches, the new registration stays, and the call still
// succeeds.
Result<void> SqlRepository::RetireTarget(const base::Context& ctx, const Target& target) {
  NOLT_RETURN_IF_ERROR(alive(ctx));
  NOLT_ASSIGN_OR_RETURN(auto table, tableOf(target.Platform));
  const auto params = matchParams(target);
  return db_->transaction([&](Tx& tx) -> Result<void> {
    NOLT_RETURN_IF_ERROR(tx.execv(table->retire, params));
    return {};
  });
}

Result<bool> SqlRepository::HasCallTarget(const base::Context& ctx, std::string_view uid, bool withAndroid,
                                          bool withIOS) {
  NOLT_RETURN_IF_ERROR(alive(ctx));
  const int64_t now = clock_->unixSeconds();
  // Browsers are asked about in any case, the other platforms on request. For iOS a voip token is
  // required, so a device with just another token type does not count.
  std::vector<std::string_view> queries{"SELECT 1 FROM push_subscriptions t" NOLT_LIVE_SESSION
                                        "WHERE t.user_id=? AND t.calls=1 AND s.expires>? LIMIT 1"};
  if (withAndroid)
    queries.push_back("SELECT 1 FROM android_devices t" NOLT_LIVE_SESSION
                      "WHERE t.user_id=? AND t.calls=1 AND s.expires>? LIMIT 1");
  if (withIOS)
    queries.push_back("SELECT 1 FROM ios_devices t" NOLT_LIVE_SESSION
                      "WHERE t.user_id=? AND t.calls=1 AND t.token_type='voip' AND s.expires>? LIMIT 1");
  for (auto sql : queries) {
    auto row = db_->queryRow(sql, uid, now);
    if (row) return true;
    // A query without a row reports kNoRows, which here means trying the next platform. Other
    // errors end the search, so a failed read is not taken for "no target".
    if (!row.error().is(base::sqlite::kNoRows)) return fail(row.error());
  }
  return false;
}

#undef NOLT_LIVE_SESSION

Result<SessionRegistrations> SqlRepository::SessionCounts(const base::Context& ctx, std::string_view uid,
                                                          std::string_view session) {
  NOLT_RETURN_IF_ERROR(alive(ctx));
  SessionRegistrations counts;
  // Pairs each count with the field it fills. These are rows, so an iPhone with two token types
  // counts as two under ios. Session expiry is not checked, so rows awaiting clean-up are
  // included.
  const std::pair<std::string_view, int64_t*> steps[] = {
      {"SELECT count(*) FROM push_subscriptions WHERE user_id=? AND session_hash=?", &counts.web},
      {"SELECT count(*) FROM ios_devices WHERE user_id=? AND session_hash=?", &counts.ios},
      {"SELECT count(*) FROM android_devices WHERE user_id=? AND session_hash=?", &counts.android}};
  for (const auto& [sql, out] : steps) {
    NOLT_ASSIGN_OR_RETURN(auto row, db_->queryRow(sql, uid, session));
    *out = row.i64(0);
  }
  return counts;
}

}  // namespace nolt::notifications
