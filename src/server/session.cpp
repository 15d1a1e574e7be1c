// Sign-in, sign-out, the caller's profile and WebSocket tickets.
#include <algorithm>

#include "base/random.h"
#include "base/text.h"
#include "server/respond.h"
#include "server/server.h"

namespace nolt::server {

using base::http::Request;
using base::http::Response;
namespace json = base::json;

namespace {

// decode fills the body from the jsonMembers list and refuses a member that is not on it, so a new
// field has to be added in both places.
struct LoginBody {
  std::string username, password;
  static constexpr auto jsonMembers() {
    return std::tuple{json::member("username", &LoginBody::username), json::member("password", &LoginBody::password)};
  }
};

struct ProfileBody {
  std::string name;
  static constexpr auto jsonMembers() { return std::tuple{json::member("name", &ProfileBody::name)}; }
};

// Compared with >, so ten attempts pass and the eleventh gets 429.
constexpr int kLoginLimit = 10;
constexpr std::size_t kMaxTickets = 256;
// Per user too, or one user asking in a loop would hold the whole global budget.
constexpr std::ptrdiff_t kMaxTicketsPerUser = 16;
constexpr auto kTicketLifetime = std::chrono::seconds(30);

}  // namespace

// Login is the one route here outside auth, which gives the others their uid. The handlers hold mu
// for table work only and answer after releasing it.
void Server::sessionRoutes(Router& mux) {
  mux.handle("POST /api/login", [this](Request& req, Response& res) {
    LoginBody body;
    if (!decode(res, req, body)) return;
    // Limits are in bytes. The check precedes the count, so an oversized request uses up no
    // attempt.
    if (body.password.size() > 512 || body.username.size() > 254) return fail(res, 400, "слишком длинные данные");
    int count;
    {
      auto now = clock_->now();
      std::lock_guard lock(mu);
      // Counting comes before the password check, so right and wrong passwords weigh the same. The
      // inner block frees mu before the slower store_->Login.
      count = attempts.countLogin(clientIP(req.remoteAddr, req.header("X-Real-IP")), now);
    }
    if (count > kLoginLimit) {
      res.headers.set("Retry-After", "60");
      return fail(res, 429, "слишком много попыток, подождите минуту");
    }
    auto login = store_->Login(base::toLower(base::trimSpace(body.username)), body.password);
    // Every failure gets the same answer, so the caller can't tell an unknown name from a wrong
    // password.
    if (!login) return fail(res, 401, "неверный логин или пароль");
    revokeInactiveSessions(login->user.id);
    json::object o;
    o["token"] = login->token;
    o["user"] = json::toValue(login->user);
    respond(res, 200, o);
  });

  mux.handle("PATCH /api/profile", auth([this](Request& req, Response& res, const std::string& uid) {
               ProfileBody body;
               if (!decode(res, req, body)) return;
               std::string_view name = base::trimSpace(body.name);
               // Characters are counted after trimming: "  Аня  " gives 3 and a blank name 0. The
               // view points into body.name, which must outlive it.
               std::size_t n = base::codePoints(name);
               if (n < 1 || n > 32) return fail(res, 400, "Имя: от 1 до 32 символов");
               if (!store_->identity().Rename(uid, name)) return fail(res, 500, "Не удалось сохранить имя");
               // Read after the rename, so the answer shows the new name. If this fails, the
               // caller gets 500 although the name is already saved.
               auto users = store_->VisibleUsers(uid);
               if (!users) return fail(res, 500, "Не удалось прочитать профили");
               std::vector<std::string> ids;
               for (const auto& u : *users) ids.push_back(u.id);
               json::object changed;
               changed["changed"] = true;
               // The event carries only a flag, without the new name.
               broadcastTo(ids, "contacts", changed);
               respond(res, 200, json::toValue(*users));
             }));

  mux.handle("GET /api/me", auth([this](Request&, Response& res, const std::string& uid) {
               auto users = store_->VisibleUsers(uid);
               if (!users) return fail(res, 500, "не удалось прочитать пользователей");
               json::object o;
               o["userId"] = uid;
               o["users"] = json::toValue(*users);
               respond(res, 200, o);
             }));

  mux.handle("POST /api/logout", auth([this](Request& req, Response& res, const std::string&) {
               std::string token = bearer(req);
               // The stored session ends first; if that fails, its connections are left alone.
               if (!store_->identity().Logout(token)) return fail(res, 500, "не удалось завершить сеанс");
               revokeSession(identity::TokenHash(token));
               json::object o;
               o["ok"] = true;
               respond(res, 200, o);
             }));

  mux.handle("POST /api/ws-ticket", auth([this](Request& req, Response& res, const std::string& uid) {
               const auto now = clock_->now();
               // Stays empty on refusal, which lets the answer be written once the lock is
               // released.
               std::string id;
               {
                 std::lock_guard lock(mu);
                 // Expired tickets must go before the counting, or they would use up both caps.
                 std::erase_if(tickets, [&](const auto& kv) { return kv.second.expires <= now; });
                 const auto mine = std::count_if(tickets.begin(), tickets.end(),
                                                 [&](const auto& kv) { return kv.second.uid == uid; });
                 if (tickets.size() > kMaxTickets || mine >= kMaxTicketsPerUser) {
                   id.clear();
                 } else {
                   id = base::randomID();
                   // The ticket keeps the hash of the session's token, never the token itself.
                   tickets[id] = Ticket{uid, identity::TokenHash(bearer(req)), now + kTicketLifetime};
                 }
               }
               if (id.empty()) return fail(res, 429, "слишком много соединений");
               json::object o;
               o["ticket"] = id;
               respond(res, 200, o);
             }));
}

void Server::revokeInactiveSessions(const std::string& uid) { hub_->registry.RevokeInactiveSessions(uid); }
// Expects a TokenHash, as logout passes, not the bearer token.
void Server::revokeSession(const std::string& sessionHash) { hub_->registry.Revoke(sessionHash); }
void Server::broadcastTo(const std::vector<std::string>& uids, std::string_view type, const json::value& data) {
  hub_->registry.BroadcastTo(uids, type, data);
}

}  // namespace nolt::server
