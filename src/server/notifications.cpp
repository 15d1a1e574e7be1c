// GET and PUT /api/notification-settings: the user's switch and muted conversations.
#include "notifications/notifications.h"

#include "server/respond.h"
#include "server/server.h"

namespace nolt::server {

using base::http::Request;
using base::http::Response;

// Both handlers work on the uid that auth supplies, so a user reaches just their own settings. The
// store calls take the background context: a client that disconnects does not interrupt an update
// under way.
void Server::notificationRoutes(Router& mux) {
  mux.handle("GET /api/notification-settings", auth([this](Request&, Response& res, const std::string& uid) {
               auto settings = store_->notifications().Settings(base::Context::background(), uid);
               if (!settings) return fail(res, 500, "Не удалось прочитать настройки");
               respond(res, 200, *settings);
             }));
  mux.handle("PUT /api/notification-settings", auth([this](Request& req, Response& res, const std::string& uid) {
               notifications::Change change;
               if (!decode(res, req, change)) return;
               auto r = store_->notifications().Update(base::Context::background(), uid, change);
               if (r) return respond(res, 200, base::json::object{{"ok", true}});
               // The two errors a client can act on keep their own text, with 400 for a missing
               // setting and 403 for an unavailable conversation. Anything else falls through to
               // the general 500 below.
               if (r.error().is(notifications::ErrSettingRequired)) return fail(res, 400, r.error().message);
               if (r.error().is(notifications::ErrConversationUnavailable)) return fail(res, 403, r.error().message);
               fail(res, 500, "Не удалось сохранить настройки");
             }));
}

}  // namespace nolt::server
