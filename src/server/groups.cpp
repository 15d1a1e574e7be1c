// Group routes: listing, creation, settings, invitations, roles and the group picture, and the
// active call shown with a group.
#include <sqlite3.h>

#include <filesystem>
#include <system_error>

#include "base/log.h"
#include "base/random.h"
#include "server/avatar_files.h"
#include "server/respond.h"
#include "server/server.h"

namespace nolt::server {

namespace json = base::json;
using base::http::Request;
using base::http::Response;
using groups::GroupChat;

namespace {

constexpr std::string_view kLoadGroupFailed = "Не удалось загрузить группу";

struct CreateBody {
  std::string name;
  std::vector<std::string> members;
  static constexpr auto jsonMembers() {
    return std::tuple{json::member("name", &CreateBody::name), json::member("members", &CreateBody::members)};
  }
};

struct NameBody {
  std::string name;
  static constexpr auto jsonMembers() { return std::tuple{json::member("name", &NameBody::name)}; }
};

struct InviteBody {
  std::string userId;
  static constexpr auto jsonMembers() { return std::tuple{json::member("userId", &InviteBody::userId)}; }
};

struct AnswerBody {
  std::optional<bool> accept;
  static constexpr auto jsonMembers() { return std::tuple{json::member("accept", &AnswerBody::accept)}; }
};

struct RoleBody {
  std::string role;
  static constexpr auto jsonMembers() { return std::tuple{json::member("role", &RoleBody::role)}; }
};

bool storageError(const base::Error& e) { return e.code.starts_with("sql."); }

// SQLite's messages name tables and columns; users get the short text of the result code only.
// A message without detail is exactly the text of its code; one with detail is a plain error.
std::string storageText(const base::Error& e) {
  int rc = SQLITE_ERROR;
  if (e.is(base::sqlite::kConstraint))
    rc = SQLITE_CONSTRAINT;
  else if (e.is(base::sqlite::kClosed))
    rc = SQLITE_MISUSE;
  else if (e.is(base::sqlite::kNoRows))
    rc = SQLITE_NOTFOUND;
  else
    for (int code = SQLITE_ERROR; code <= SQLITE_WARNING; ++code)
      if (e.message == sqlite3_errstr(code)) rc = code;
  return sqlite3_errstr(rc);
}

// The text a refusal is answered with: the service's own sentence, or for a storage failure the
// short text, the rest going to the log.
std::string refusalText(const base::Error& e) {
  if (!storageError(e)) return e.message;
  base::logf("group command failed: {}", e.text());
  return storageText(e);
}

void removeFile(const std::string& folder, const std::string& name) {
  std::error_code ignored;
  std::filesystem::remove(std::filesystem::path(folder) / name, ignored);
}

}  // namespace

void groupCommandError(Response& res, const base::Error& e) {
  int status = 400;
  if (e.is(groups::ErrForbidden))
    status = 403;
  else if (e.is(groups::ErrGroupNotFound) || e.is(groups::ErrMemberNotFound))
    status = 404;
  fail(res, status, refusalText(e));
}

void Server::drainGroups(const base::Context& ctx) { messageEvents_->dispatchEvents(ctx, EventFamily::group); }

void Server::activeCallLocked(const StateHeld&, GroupChat& p) const {
  p.CallID.clear();
  p.CallMembers.clear();
  for (const auto& [id, call] : hub_->calls.calls) {
    if (call->GroupID != p.ID || call->State != calling::kActive) continue;
    p.CallID = call->ID;
    for (const auto& m : p.Members)
      if (call->seat(m.id) != nullptr) p.CallMembers.push_back(m);
    return;
  }
}

// After all database work of the request: the state mutex alone, for reading the calls.
base::Result<GroupChat> Server::groupResponse(std::string_view groupId) {
  NOLT_ASSIGN_OR_RETURN(auto p, store_->Group(groupId));
  StateLock held(hub_->rt);
  activeCallLocked(held, p);
  return p;
}

void Server::groupRoutes(Router& mux) {
  watchTogetherRoutes(mux);
  watchPlayerRoute(mux);
  createGroupRoute(mux);
  groupSettingsRoutes(mux);
  groupInvitationRoutes(mux);
  groupRoleRoutes(mux);
  groupAvatarRoutes(mux);
  mux.handle("GET /api/groups", auth([this](Request&, Response& res, const std::string& uid) {
               auto list = store_->Groups(uid);
               if (!list) return fail(res, 500, "Не удалось загрузить группы");
               {
                 StateLock held(hub_->rt);
                 for (auto& p : *list) activeCallLocked(held, p);
               }
               respond(res, 200, json::toValue(*list));
             }));
}

// Watching together comes with its own routes and page.
void Server::watchTogetherRoutes(Router&) {}
void Server::watchPlayerRoute(Router&) {}

void Server::createGroupRoute(Router& mux) {
  mux.handle("POST /api/groups", auth([this](Request& req, Response& res, const std::string& uid) {
               CreateBody body;
               if (!decode(res, req, body)) return;
               if (!allowMediaRequest(uid, "create-group", 10))
                 return fail(res, 429, "Подождите минуту перед созданием новой группы");
               const std::string id = "g_" + base::randomID();
               auto r = store_->groups().Create(base::Context::background(), id, uid, body.name, body.members);
               if (!r) return fail(res, 400, refusalText(r.error()));
               auto p = store_->Group(id);
               if (!p) return fail(res, 500, kLoadGroupFailed);
               drainGroups(req.ctx);
               respond(res, 201, *p);
             }));
}

void Server::groupSettingsRoutes(Router& mux) {
  mux.handle("PATCH /api/groups/{id}", auth([this](Request& req, Response& res, const std::string& uid) {
               NameBody body;
               if (!decode(res, req, body)) return;
               const std::string id(req.pathParam("id"));
               auto r = store_->groups().Rename(base::Context::background(), id, uid, body.name);
               if (!r) return groupCommandError(res, r.error());
               drainGroups(req.ctx);
               auto p = groupResponse(id);
               if (!p) return fail(res, 500, kLoadGroupFailed);
               respond(res, 200, *p);
             }));
  mux.handle("DELETE /api/groups/{id}",
             auth([this](Request& req, Response& res, const std::string& uid) { removeGroup(req, res, uid, true); }));
  mux.handle("DELETE /api/groups/{id}/membership",
             auth([this](Request& req, Response& res, const std::string& uid) { removeGroup(req, res, uid, false); }));
}

void Server::removeGroup(Request& req, Response& res, const std::string& uid, bool deleting) {
  auto r = store_->groups().Remove(base::Context::background(), req.pathParam("id"), uid, deleting);
  if (!r) return groupCommandError(res, r.error());
  drainGroups(req.ctx);
  respond(res, 200, json::object{{"ok", true}});
}

void Server::groupInvitationRoutes(Router& mux) {
  mux.handle("GET /api/group-invitations", auth([this](Request&, Response& res, const std::string& uid) {
               auto list = store_->GroupInvitations(uid);
               if (!list) return fail(res, 500, "Не удалось загрузить приглашения");
               respond(res, 200, json::toValue(*list));
             }));

  mux.handle("POST /api/groups/{id}/invitations", auth([this](Request& req, Response& res, const std::string& uid) {
               InviteBody body;
               if (!decode(res, req, body)) return;
               if (!allowMediaRequest(uid, "group-invite", 20))
                 return fail(res, 429, "Подождите минуту перед следующим приглашением");
               auto notified =
                   store_->groups().Invite(base::Context::background(), req.pathParam("id"), uid, body.userId);
               if (!notified)
                 return fail(res, notified.error().is(groups::ErrForbidden) ? 403 : 400, refusalText(notified.error()));
               drainGroups(req.ctx);
               respond(res, 200, json::object{{"notified", *notified}, {"ok", true}, {"state", "pending"}});
             }));

  mux.handle("PUT /api/group-invitations/{id}", auth([this](Request& req, Response& res, const std::string& uid) {
               AnswerBody body;
               if (!decode(res, req, body)) return;
               if (!body.accept) return fail(res, 400, "Укажите, принимаете ли вы приглашение");
               auto r = store_->groups().Respond(base::Context::background(), req.pathParam("id"), uid, *body.accept);
               if (!r)
                 return fail(res, r.error().is(groups::ErrInvitationUnavailable) ? 404 : 409, refusalText(r.error()));
               drainGroups(req.ctx);
               respond(res, 200, json::object{{"ok", true}});
             }));
}

void Server::groupRoleRoutes(Router& mux) {
  mux.handle(
      "PATCH /api/groups/{id}/members/{userId}", auth([this](Request& req, Response& res, const std::string& uid) {
        RoleBody body;
        if (!decode(res, req, body)) return;
        const std::string id(req.pathParam("id"));
        auto r = store_->groups().SetRole(base::Context::background(), id, uid, req.pathParam("userId"), body.role);
        if (!r) return groupCommandError(res, r.error());
        drainGroups(req.ctx);
        auto p = groupResponse(id);
        if (!p) return fail(res, 500, kLoadGroupFailed);
        respond(res, 200, *p);
      }));
}

void Server::groupAvatarRoutes(Router& mux) {
  mux.handle("GET /api/groups/{id}/avatar", auth([this](Request& req, Response& res, const std::string& uid) {
               const std::string id(req.pathParam("id"));
               if (!store_->GroupMember(id, uid)) return fail(res, 403, "Нет доступа к группе");
               auto p = store_->Group(id);
               if (!p || !isAvatarValue(p->Avatar)) return fail(res, 404, kAvatarNotFound);
               serveAvatarFile(req, res, avatars_, p->Avatar);
             }));

  mux.handle("POST /api/groups/{id}/avatar", auth([this](Request& req, Response& res, const std::string& uid) {
               const std::string id(req.pathParam("id"));
               if (!store_->GroupAdmin(id, uid)) return fail(res, 403, "Изменять аватар может только администратор");
               if (!allowMediaRequest(uid, "group-avatar", 10))
                 return fail(res, 429, "Подождите минуту перед сменой аватара");
               auto file = saveUploadedAvatar(req, res, avatars_);
               if (!file) return;
               auto previous = store_->groups().SetAvatar(base::Context::background(), id, uid, *file);
               if (!previous) {
                 removeFile(avatars_, *file);
                 if (previous.error().is(groups::ErrForbidden)) return fail(res, 403, "Нет прав на изменение группы");
                 return fail(res, 500, kAvatarSaveFailed);
               }
               // The old picture only costs disk space when it cannot be removed.
               if (isAvatarValue(*previous) && *previous != *file) removeFile(avatars_, *previous);
               drainGroups(req.ctx);
               auto p = groupResponse(id);
               if (!p) return fail(res, 500, kLoadGroupFailed);
               respond(res, 200, *p);
             }));
}

}  // namespace nolt::server
