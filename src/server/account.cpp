// E-mail registration, address changes, password reset and change: what a client may ask, and
// the flows themselves.
#include "base/log.h"
#include "server/guards.h"
#include "server/respond.h"
#include "server/server.h"

namespace nolt::server {

using base::http::Request;
using base::http::Response;
namespace json = base::json;

namespace {

struct Capabilities {
  bool emailRegistration = true, profilePasswordChange = true, emailDeliveryAvailable = false, passwordReset = false;
  static constexpr auto jsonMembers() {
    return std::tuple{json::member("emailRegistration", &Capabilities::emailRegistration),
                      json::member("profilePasswordChange", &Capabilities::profilePasswordChange),
                      json::member("emailDeliveryAvailable", &Capabilities::emailDeliveryAvailable),
                      json::member("passwordReset", &Capabilities::passwordReset)};
  }
};

struct StartBody {
  std::string email, password;
  static constexpr auto jsonMembers() {
    return std::tuple{json::member("email", &StartBody::email), json::member("password", &StartBody::password)};
  }
};

struct ConfirmBody {
  std::string verificationId, code;
  static constexpr auto jsonMembers() {
    return std::tuple{json::member("verificationId", &ConfirmBody::verificationId),
                      json::member("code", &ConfirmBody::code)};
  }
};

struct ResendBody {
  std::string verificationId;
  static constexpr auto jsonMembers() {
    return std::tuple{json::member("verificationId", &ResendBody::verificationId)};
  }
};

std::string clientAddress(const Request& req) { return clientIP(req.remoteAddr, req.header("X-Real-IP")); }

}  // namespace

void emailError(Response& res, const base::Error& e) {
  if (e.is(identity::ErrEmailUnavailable)) return fail(res, 503, identity::ErrEmailUnavailable.message);
  if (e.is(identity::ErrTooManyAttempts)) {
    res.headers.set("Retry-After", "60");
    return fail(res, 429, identity::ErrTooManyAttempts.message);
  }
  for (const auto* known : {&identity::ErrInvalidEmail, &identity::ErrInvalidSignup, &identity::ErrInvalidCode,
                            &identity::ErrPasswordTooShort, &identity::ErrSamePassword}) {
    if (e.is(*known)) return fail(res, 400, known->message);
  }
  if (e.is(identity::ErrInvalidCredentials)) return fail(res, 400, "Неверный текущий пароль");
  base::logf("account: {}", e.text());
  fail(res, 500, "Не удалось выполнить запрос. Попробуйте позже");
}

void Server::emailAuthRoutes(Router& mux) {
  mux.handle("GET /api/auth/capabilities", [this](Request&, Response& res) {
    const bool mail = email_->Available();
    res.headers.set("Cache-Control", "no-store");
    respond(res, 200, Capabilities{.emailDeliveryAvailable = mail, .passwordReset = mail});
  });

  // Registration.
  mux.handle("POST /api/register", [this](Request& req, Response& res) {
    StartBody body;
    if (!decode(res, req, body)) return;
    auto receipt = email_->BeginRegistration(req.ctx, body.email, body.password, clientAddress(req));
    if (!receipt) return emailError(res, receipt.error());
    respond(res, 200, *receipt);
  });
  mux.handle("POST /api/register/confirm", [this](Request& req, Response& res) {
    ConfirmBody body;
    if (!decode(res, req, body)) return;
    auto made = email_->ConfirmRegistration(req.ctx, body.verificationId, body.code, clientAddress(req));
    if (!made) return emailError(res, made.error());
    json::object o;
    o["user"] = json::toValue(made->user);
    o["token"] = made->token;
    respond(res, 201, o);
  });
  mux.handle("POST /api/register/resend", [this](Request& req, Response& res) {
    ResendBody body;
    if (!decode(res, req, body)) return;
    auto receipt = email_->Resend(req.ctx, body.verificationId, "registration", "", "", clientAddress(req));
    if (!receipt) return emailError(res, receipt.error());
    respond(res, 200, *receipt);
  });

  // The signed-in user's verified address.
  mux.handle("GET /api/profile/email", auth([this](Request& req, Response& res, const std::string& uid) {
               auto info = email_->Info(req.ctx, uid);
               if (!info) return emailError(res, info.error());
               res.headers.set("Cache-Control", "no-store");
               respond(res, 200, *info);
             }));
  mux.handle("POST /api/profile/email", auth([this](Request& req, Response& res, const std::string& uid) {
               StartBody body;
               if (!decode(res, req, body)) return;
               auto receipt = email_->BeginProfileEmail(req.ctx, uid, identity::TokenHash(bearer(req)), body.email,
                                                        body.password, clientAddress(req));
               if (!receipt) return emailError(res, receipt.error());
               respond(res, 200, *receipt);
             }));
  mux.handle("POST /api/profile/email/confirm", auth([this](Request& req, Response& res, const std::string& uid) {
               ConfirmBody body;
               if (!decode(res, req, body)) return;
               auto info = email_->ConfirmProfileEmail(req.ctx, uid, identity::TokenHash(bearer(req)),
                                                       body.verificationId, body.code, clientAddress(req));
               if (!info) return emailError(res, info.error());
               respond(res, 200, *info);
             }));
  mux.handle("POST /api/profile/email/resend", auth([this](Request& req, Response& res, const std::string& uid) {
               ResendBody body;
               if (!decode(res, req, body)) return;
               auto receipt = email_->Resend(req.ctx, body.verificationId, "profile", uid,
                                             identity::TokenHash(bearer(req)), clientAddress(req));
               if (!receipt) return emailError(res, receipt.error());
               respond(res, 200, *receipt);
             }));
}

}  // namespace nolt::server
