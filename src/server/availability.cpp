// PUT /api/status: the availability a user chooses.
#include "identity/identity.h"
#include "server/respond.h"
#include "server/server.h"

namespace nolt::server {

namespace json = base::json;
using base::http::Request;
using base::http::Response;

namespace {
struct StatusBody {
  std::string status;
  static constexpr auto jsonMembers() { return std::tuple{json::member("status", &StatusBody::status)}; }
};
}  // namespace

void Server::availabilityRoutes(Router& mux) {
  mux.handle("PUT /api/status", auth([this](Request& req, Response& res, const std::string& uid) {
               StatusBody body;
               if (!decode(res, req, body)) return;
               // Checked before any lock is taken, so a bad value is refused without holding up
               // transitions.
               if (!identity::validStatus(body.status)) return fail(res, 400, "Неизвестный статус");
               // Keeps every transition out while the row changes; quick frames still flow.
               TransitionMutexOnly writing(hub_->rt);
               // The row is written first: if that fails, the request ends here and the presence
               // in memory still agrees with what is stored.
               if (!store_->identity().SetAvailability(uid, body.status))
                 return fail(res, 500, "Не удалось сохранить статус");
               // Taken only after the storage write and held until the handler returns, so both
               // presence calls work on the same state.
               StateLock lock(hub_->rt);
               hub_->presence.setAvailabilityLocked(lock, uid, body.status);
               hub_->presence.presenceUserLocked(lock, uid);
               respond(res, 200, json::object{{"status", body.status}});
             }));
}

}  // namespace nolt::server
