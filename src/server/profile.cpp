// Profile pictures: the preset list, choosing, uploading and removing one's avatar, and who may
// fetch a picture by its value.
#include <filesystem>
#include <system_error>

#include "avatarpresets/presets.h"
#include "server/avatar_files.h"
#include "server/respond.h"
#include "server/server.h"

namespace nolt::server {

namespace json = base::json;
using base::http::Request;
using base::http::Response;

namespace {

// Shared by the three changing routes; group avatars count in a bucket of their own.
constexpr std::string_view kAvatarBucket = "avatar";
constexpr int kAvatarChanges = 10;

constexpr std::string_view kAvatarTooOften = "Подождите минуту перед сменой аватара";
constexpr std::string_view kProfileSaveFailed = "Не удалось сохранить профиль";
constexpr std::string_view kProfileReadFailed = "Не удалось прочитать профиль";

struct PresetBody {
  std::string id;
  static constexpr auto jsonMembers() { return std::tuple{json::member("id", &PresetBody::id)}; }
};

}  // namespace

void Server::presetAvatarRoutes(Router& mux) {
  mux.handle("GET /api/profile/avatar-presets", auth([](Request&, Response& res, const std::string&) {
               json::array list;
               for (const auto& p : avatarpresets::catalog())
                 list.push_back(json::object{{"id", p.id}, {"name", p.name}, {"avatar", p.avatar}});
               respond(res, 200, list);
             }));

  mux.handle("PUT /api/profile/avatar/preset", auth([this](Request& req, Response& res, const std::string& uid) {
               PresetBody body;
               if (!decode(res, req, body)) return;
               // An unknown id is refused before the limiter, so it costs no change.
               const avatarpresets::Preset* preset = avatarpresets::byID(body.id);
               if (!preset) return fail(res, 400, "Выберите аватар из набора");
               if (!allowMediaRequest(uid, std::string(kAvatarBucket), kAvatarChanges))
                 return fail(res, 429, kAvatarTooOften);
               auto change = store_->setUserAvatar(uid, preset->avatar);
               if (!change) return fail(res, change.error().is(base::sqlite::kNoRows) ? 404 : 500, kAvatarSaveFailed);
               answerAvatarChange(res, *change);
             }));
}

void Server::profileRoutes(Router& mux) {
  presetAvatarRoutes(mux);

  mux.handle("POST /api/profile/avatar", auth([this](Request& req, Response& res, const std::string& uid) {
               if (!allowMediaRequest(uid, std::string(kAvatarBucket), kAvatarChanges))
                 return fail(res, 429, kAvatarTooOften);
               auto id = saveUploadedAvatar(req, res, avatars_);
               if (!id) return;
               auto change = store_->setUserAvatar(uid, *id);
               if (!change) {
                 std::error_code ignored;
                 std::filesystem::remove(std::filesystem::path(avatars_) / *id, ignored);
                 return fail(res, 500, kProfileSaveFailed);
               }
               answerAvatarChange(res, *change);
             }),
             base::http::BodyRule{kMaxAvatarBody});

  // Removal gives a random preset other than the current one: nobody is ever left without one.
  mux.handle("DELETE /api/profile/avatar", auth([this](Request&, Response& res, const std::string& uid) {
               if (!allowMediaRequest(uid, std::string(kAvatarBucket), kAvatarChanges))
                 return fail(res, 429, kAvatarTooOften);
               auto change = store_->changeUserAvatar(uid, avatarpresets::RandomAvatar);
               if (!change) return fail(res, 500, kProfileSaveFailed);
               answerAvatarChange(res, *change);
             }));

  mux.handle("GET /api/avatars/{id}", auth([this](Request& req, Response& res, const std::string& uid) {
               const std::string id(req.pathParam("id"));
               if (!isAvatarValue(id)) return fail(res, 404, kAvatarNotFound);
               // Presets are everybody's pictures; an upload is shown to the people around its owner.
               if (!avatarpresets::byValue(id)) {
                 auto owner = store_->identity().AvatarOwner(id);
                 if (!owner) return fail(res, 404, kAvatarNotFound);
                 const bool visible = *owner == uid || store_->Friends(*owner, uid) ||
                                      store_->ShareGroup(*owner, uid) || hub_->calls.ShareCall(*owner, uid);
                 if (!visible) return fail(res, 403, "Аватар недоступен");
               }
               serveAvatarFile(req, res, avatars_, id);
             }));
}

// The stored avatar stands; what is left is the replaced file and the news of the change.
void Server::answerAvatarChange(Response& res, const Store::AvatarChange& change) {
  // Choosing the value one already has must not delete the picture it names.
  if (change.previous != change.user.avatar) cleanupUserAvatar(change.previous);
  auto user = profileChanged(change.user.id);
  if (!user) return fail(res, 500, kProfileReadFailed);
  respond(res, 200, *user);
}

void Server::cleanupUserAvatar(const std::string& previous) {
  if (!isAvatarValue(previous) || avatarpresets::byValue(previous)) return;
  // A file that cannot be removed only costs disk space; the change has been made.
  std::error_code ignored;
  std::filesystem::remove(std::filesystem::path(avatars_) / previous, ignored);
}

base::Result<identity::User> Server::profileChanged(const std::string& uid) {
  NOLT_ASSIGN_OR_RETURN(auto users, store_->VisibleUsers(uid));
  std::vector<std::string> ids;
  for (const auto& u : users) ids.push_back(u.id);
  broadcastTo(ids, "contacts", json::object{{"changed", true}});
  return store_->User(uid);
}

}  // namespace nolt::server
