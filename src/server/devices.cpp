// Push registrations: the Web Push key and browser subscriptions, iOS and Android devices.
#include <cctype>

#include "identity/identity.h"
#include "notifications/registrations.h"
#include "server/respond.h"
#include "server/server.h"

namespace nolt::server {

namespace json = base::json;
using base::http::Request;
using base::http::Response;
namespace notif = notifications;

namespace {

inline constexpr std::string_view kDefaultBundleID = "ru.tamrel.ios";

struct WebSubscriptionBody {
  notif::StoredSubscription subscription;
  bool preview = false, calls = false, messages = false;
  static constexpr auto jsonMembers() {
    return std::tuple{json::member("subscription", &WebSubscriptionBody::subscription),
                      json::member("preview", &WebSubscriptionBody::preview),
                      json::member("calls", &WebSubscriptionBody::calls),
                      json::member("messages", &WebSubscriptionBody::messages)};
  }
};
struct EndpointBody {
  std::string endpoint;
  static constexpr auto jsonMembers() { return std::tuple{json::member("endpoint", &EndpointBody::endpoint)}; }
};
struct IOSDeviceBody {
  std::string deviceId, tokenType, token, environment;
  std::optional<bool> preview, sound;
  std::string notificationTone;
  std::optional<bool> calls, messages;
  static constexpr auto jsonMembers() {
    return std::tuple{json::member("deviceId", &IOSDeviceBody::deviceId),
                      json::member("tokenType", &IOSDeviceBody::tokenType),
                      json::member("token", &IOSDeviceBody::token),
                      json::member("environment", &IOSDeviceBody::environment),
                      json::member("preview", &IOSDeviceBody::preview),
                      json::member("sound", &IOSDeviceBody::sound),
                      json::member("notificationTone", &IOSDeviceBody::notificationTone),
                      json::member("calls", &IOSDeviceBody::calls),
                      json::member("messages", &IOSDeviceBody::messages)};
  }
};
struct IOSRemovalBody {
  std::string deviceId, tokenType;
  static constexpr auto jsonMembers() {
    return std::tuple{json::member("deviceId", &IOSRemovalBody::deviceId),
                      json::member("tokenType", &IOSRemovalBody::tokenType)};
  }
};
struct AndroidRemovalBody {
  std::string deviceId;
  static constexpr auto jsonMembers() { return std::tuple{json::member("deviceId", &AndroidRemovalBody::deviceId)}; }
};
struct AndroidDeviceBody {
  std::string deviceId, token;
  std::optional<bool> preview, calls, messages;
  static constexpr auto jsonMembers() {
    return std::tuple{
        json::member("deviceId", &AndroidDeviceBody::deviceId), json::member("token", &AndroidDeviceBody::token),
        json::member("preview", &AndroidDeviceBody::preview), json::member("calls", &AndroidDeviceBody::calls),
        json::member("messages", &AndroidDeviceBody::messages)};
  }
};

// Answers a refusal of Register or Remove; false when there is none.
bool registrationFailure(Response& res, const base::Result<void>& r) {
  if (r) return false;
  const auto& e = r.error();
  if (e.is(notif::ErrInvalidRegistration))
    fail(res, 400, e.message);
  else if (e.is(notif::ErrDeviceOwned))
    fail(res, 409, e.message);
  else if (e.is(notif::ErrTooManyDevices))
    fail(res, 429, e.message);
  else if (e.is(notif::ErrRegistrationSessionExpired))
    fail(res, 401, e.message);
  else
    fail(res, 500, "Не удалось сохранить регистрацию устройства");
  return true;
}

}  // namespace

notifications::Registrations Server::registrations() const {
  return notif::Registrations(store_->devices(), clock_, endpointAllowList(config_));
}

void Server::pushRoutes(Router& mux) {
  const auto ctx = base::Context::background();
  mux.handle("GET /api/android/devices", auth([this](Request&, Response& res, const std::string&) {
               respond(res, 200, json::object{{"enabled", push_->fcmConfigured()}});
             }));
  mux.handle("POST /api/android/devices", auth([this, ctx](Request& req, Response& res, const std::string& uid) {
               AndroidDeviceBody body;
               if (!decode(res, req, body)) return;
               if (!allowMediaRequest(uid, "android-device", 30)) return fail(res, 429, "Слишком много запросов");
               auto r = registrations().Register(ctx, uid, identity::TokenHash(bearer(req)),
                                                 {.Platform = std::string(notif::kAndroid),
                                                  .DeviceID = body.deviceId,
                                                  .Token = body.token,
                                                  .Preview = body.preview.value_or(true),
                                                  .Calls = body.calls.value_or(true),
                                                  .Messages = body.messages.value_or(true)});
               if (registrationFailure(res, r)) return;
               respond(res, 200, json::object{{"enabled", push_->fcmConfigured()}, {"ok", true}});
             }));
  mux.handle("DELETE /api/android/devices", auth([this, ctx](Request& req, Response& res, const std::string& uid) {
               AndroidRemovalBody body;
               if (!decode(res, req, body)) return;
               auto r = registrations().Remove(ctx, uid, identity::TokenHash(bearer(req)),
                                               {.Platform = std::string(notif::kAndroid), .DeviceID = body.deviceId});
               if (registrationFailure(res, r)) return;
               respond(res, 200, json::object{{"ok", true}});
             }));

  pushDiagnosticRoutes(mux);

  mux.handle("GET /api/push/key", auth([this](Request&, Response& res, const std::string&) {
               respond(res, 200, json::object{{"publicKey", push_->keys().publicKey}});
             }));
  mux.handle("POST /api/push/subscriptions", auth([this, ctx](Request& req, Response& res, const std::string& uid) {
               WebSubscriptionBody body;
               if (!decode(res, req, body)) return;
               const auto& s = body.subscription;
               if (!s.expirationTime.is_null() && !s.expirationTime.is_number()) return fail(res, 400, kBadRequest);
               auto r = registrations().Register(ctx, uid, identity::TokenHash(bearer(req)),
                                                 {.Platform = std::string(notif::kWeb),
                                                  .Endpoint = s.endpoint,
                                                  .Auth = s.keys.auth,
                                                  .P256dh = s.keys.p256dh,
                                                  .Subscription = json::encodeRecord(s),
                                                  .Preview = body.preview,
                                                  .Calls = body.calls,
                                                  .Messages = body.messages});
               if (registrationFailure(res, r)) return;
               respond(res, 200, json::object{{"ok", true}});
             }));
  mux.handle("DELETE /api/push/subscriptions", auth([this, ctx](Request& req, Response& res, const std::string& uid) {
               EndpointBody body;
               if (!decode(res, req, body)) return;
               auto r = registrations().Remove(ctx, uid, identity::TokenHash(bearer(req)),
                                               {.Platform = std::string(notif::kWeb), .Endpoint = body.endpoint});
               if (registrationFailure(res, r)) return;
               respond(res, 200, json::object{{"ok", true}});
             }));
}

void Server::pushDiagnosticRoutes(Router& mux) {
  mux.handle("GET /api/push/status", auth([this](Request& req, Response& res, const std::string& uid) {
               auto counts =
                   store_->devices()->SessionCounts(base::Context::background(), uid, identity::TokenHash(bearer(req)));
               if (!counts) return fail(res, 500, "Не удалось проверить подписки");
               respond(res, 200,
                       json::object{{"webSubscriptions", counts->web},
                                    {"iosTokens", counts->ios},
                                    {"androidTokens", counts->android},
                                    {"apnsConfigured", push_->apnsConfigured()},
                                    {"fcmConfigured", push_->fcmConfigured()}});
             }));
  mux.handle("POST /api/push/test", auth([this](Request& req, Response& res, const std::string& uid) {
               if (!allowMediaRequest(uid, "push-test", 3)) {
                 res.headers.set("Retry-After", "60");
                 return fail(res, 429, "Подождите минуту перед повторной проверкой");
               }
               notif::Payload push{.TargetSession = identity::TokenHash(bearer(req)),
                                   .Type = "test",
                                   .Title = "Тамрел",
                                   .Body = "Тестовое уведомление: push подключены",
                                   .Peer = uid,
                                   .Tag = "tamrel-push-test",
                                   .Expires = clock_->unixSeconds() + 60};
               constexpr std::string_view kSwitchedOff =
                   "Уведомления отключены. Проверьте настройки и режим «Не беспокоить».";
               if (!push_) return fail(res, 409, kSwitchedOff);
               auto allowed = push_->policy(uid, push);
               if (!allowed) return fail(res, 500, "Не удалось проверить настройки уведомлений");
               if (!*allowed) return fail(res, 409, kSwitchedOff);
               // The policy is asked again on the way in; a veto there stores nothing either.
               auto stored = push_->queuePush(uid, push);
               if (!stored) return fail(res, 500, "Не удалось сохранить уведомление");
               if (!*stored) return fail(res, 409, kSwitchedOff);
               respond(res, 202, json::object{{"queued", true}});
             }));
}

void Server::iosDeviceRoutes(Router& mux) {
  const auto ctx = base::Context::background();
  mux.handle("GET /api/ios/devices", auth([this](Request&, Response& res, const std::string&) {
               respond(res, 200, json::object{{"bundleId", kDefaultBundleID}, {"enabled", push_->apnsConfigured()}});
             }));
  mux.handle(
      "POST /api/ios/devices", auth([this, ctx](Request& req, Response& res, const std::string& uid) {
        IOSDeviceBody body;
        if (!decode(res, req, body)) return;
        auto r = registrations().Register(ctx, uid, identity::TokenHash(bearer(req)),
                                          {.Platform = std::string(notif::kIOS),
                                           .DeviceID = body.deviceId,
                                           .Token = body.token,
                                           .TokenType = body.tokenType,
                                           .Environment = body.environment,
                                           .NotificationTone = body.notificationTone,
                                           .Preview = body.preview.value_or(true),
                                           .Calls = body.calls.value_or(true),
                                           .Messages = body.messages.value_or(true),
                                           .Sound = body.sound.value_or(true)});
        if (registrationFailure(res, r)) return;
        respond(res, 200,
                json::object{{"bundleId", kDefaultBundleID}, {"enabled", push_->apnsConfigured()}, {"ok", true}});
      }));
  mux.handle("DELETE /api/ios/devices", auth([this, ctx](Request& req, Response& res, const std::string& uid) {
               IOSRemovalBody body;
               if (!decode(res, req, body)) return;
               auto r = registrations().Remove(
                   ctx, uid, identity::TokenHash(bearer(req)),
                   {.Platform = std::string(notif::kIOS), .DeviceID = body.deviceId, .TokenType = body.tokenType});
               if (registrationFailure(res, r)) return;
               respond(res, 200, json::object{{"ok", true}});
             }));
}

}  // namespace nolt::server
