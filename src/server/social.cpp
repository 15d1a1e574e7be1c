// Contacts, friend requests and contact search; the publisher of friendship changes.
#include "base/text.h"
#include "identity/identity.h"
#include "server/avatar_files.h"
#include "server/respond.h"
#include "server/server.h"

namespace nolt::server {

namespace json = base::json;
using base::http::Request;
using base::http::Response;

namespace {

// Body of POST /api/contacts; jsonMembers ties the JSON key to the field for decode.
struct RequestBody {
  std::string username;
  static constexpr auto jsonMembers() { return std::tuple{json::member("username", &RequestBody::username)}; }
};

}  // namespace

// Checks the user's bucket first and the address bucket second, and both must agree. A request
// refused for its user returns before the address bucket is asked, so it takes nothing from other
// users behind the same address. The callers here pass an address limit of 40 against a user limit
// of 20.
bool Server::allowTwoBuckets(const Request& req, const std::string& uid, const std::string& userBucket,
                             int userLimit, const std::string& ipBucket, int ipLimit) {
  if (!allowMediaRequest(uid, userBucket, userLimit)) return false;
  return allowMediaRequest(clientIP(req.remoteAddr, req.header("X-Real-IP")), ipBucket, ipLimit);
}

// Handlers call this after a successful write and outside their TransitionMutexOnly scope;
// publishSocialChange takes a Transition of its own on the same hub_->rt.
void Server::drainSocial(const base::Context& ctx) { messageEvents_->dispatchEvents(ctx, EventFamily::social); }

void Server::socialRoutes(Router& mux) {
  // Contact search first, as the registrar nests it.
  mux.handle("GET /api/contacts/search", auth([this](Request& req, Response& res, const std::string& uid) {
               if (!allowTwoBuckets(req, uid, "contact-search", 20, "contact-search-ip", 40)) {
                 res.headers.set("Retry-After", "60");
                 return fail(res, 429, "Слишком много запросов. Попробуйте через минуту.");
               }
               auto found = store_->social().Search(base::Context::background(), uid, req.query("username"));
               if (!found) return fail(res, 500, "Не удалось найти пользователя");
               respond(res, 200, json::toValue(*found));
             }));
  mux.handle("GET /api/contacts/avatar/{username}",
             auth([this](Request& req, Response& res, const std::string& uid) {
               // Same bucket names and limits as the search route, so both draw on one allowance:
               // 15 searches leave a user 5 avatar loads.
               if (!allowTwoBuckets(req, uid, "contact-search", 20, "contact-search-ip", 40)) {
                 res.headers.set("Retry-After", "60");
                 return fail(res, 429, "Слишком много запросов");
               }
               auto avatar = store_->social().Avatar(req.ctx, req.pathParam("username"));
               // A failed lookup and a stored value that isn't an avatar value get the same 404,
               // so the caller can't tell them apart.
               if (!avatar || !isAvatarValue(*avatar)) return fail(res, 404, "Аватар не найден");
               serveAvatarFile(req, res, avatars_, *avatar);
             }));

  mux.handle("GET /api/contacts", auth([this](Request&, Response& res, const std::string& uid) {
               auto contacts = store_->social().Contacts(base::Context::background(), uid);
               if (!contacts) return fail(res, 500, "Не удалось загрузить контакты");
               respond(res, 200, json::toValue(*contacts));
             }));

  mux.handle("POST /api/contacts", auth([this](Request& req, Response& res, const std::string& uid) {
               if (!allowTwoBuckets(req, uid, "friend-request", 20, "friend-request-ip", 40)) {
                 res.headers.set("Retry-After", "60");
                 return fail(res, 429, "Слишком много приглашений. Попробуйте через минуту.");
               }
               RequestBody body;
               if (!decode(res, req, body)) return;
               base::Result<std::string> r;
               {
                 // The block holds the hub's transition mutex for the store write alone. The
                 // result is declared outside it, so it can be checked after the mutex is released
                 // and before events are drained.
                 TransitionMutexOnly writing(hub_->rt);
                 r = store_->social().Request(base::Context::background(), uid, body.username);
               }
               if (!r) return fail(res, 400, r.error().message);
               drainSocial(req.ctx);
               respond(res, 200, json::object{{"ok", true}});
             }));

  // Builds the handler for both accepting and removing a contact. The flag is captured by value
  // because the handler runs long after this call has returned.
  auto change = [this](bool accept) {
    return auth([this, accept](Request& req, Response& res, const std::string& uid) {
      std::string other(req.pathParam("id"));
      base::Result<void> r;
      {
        TransitionMutexOnly writing(hub_->rt);
        r = accept ? store_->social().Accept(base::Context::background(), uid, other)
                   : store_->social().Remove(base::Context::background(), uid, other);
      }
      if (!r) return fail(res, 400, r.error().message);
      drainSocial(req.ctx);
      respond(res, 200, json::object{{"ok", true}});
    });
  };
  mux.handle("PUT /api/contacts/{id}", change(true));
  mux.handle("DELETE /api/contacts/{id}", change(false));
}

// Brings the hub in line with a stored friendship change. Decoding and the graph read come first,
// and a failure in either returns before presence is touched or anyone is told.
base::Result<void> Server::publishSocialChange(const OutboxEvent& event) {
  NOLT_ASSIGN_OR_RETURN(auto changed, json::decode<social::Changed>(event.Payload, json::Unknown::ignore));
  Transition t(hub_->rt);
  // The whole graph is read again instead of being patched from the event, so handling one event
  // twice ends in the same state.
  NOLT_ASSIGN_OR_RETURN(auto graph, t.storageIO([&] { return store_->FriendGraph(); }));
  hub_->presence.setFriendsLocked(t, std::move(graph));
  json::object data{{"changed", true}, {"eventId", event.ID}, {"eventVersion", 1}};
  // Both sides get the same data and event ID, after presence already holds the new graph.
  for (const auto& uid : {changed.low, changed.high}) hub_->registry.userCallEventLocked(t, uid, "contacts", data);
  return {};
}

}  // namespace nolt::server
