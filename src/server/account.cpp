// E-mail registration, address changes, password reset and change: what a client may ask, and
// the flows themselves.
#include <set>

#include "base/log.h"
#include "server/guards.h"
#include "server/respond.h"
#include "server/server.h"

namespace nolt::server {

using base::http::Request;
using base::http::Response;
namespace json = base::json;

namespace {

// Only the two mail flags are set by the route; the others keep their defaults. Without mail
// delivery the answer is true, true, false, false in the order of the fields.
struct Capabilities {
  bool emailRegistration = true, profilePasswordChange = true, emailDeliveryAvailable = false, passwordReset = false;
  static constexpr auto jsonMembers() {
    return std::tuple{json::member("emailRegistration", &Capabilities::emailRegistration),
                      json::member("profilePasswordChange", &Capabilities::profilePasswordChange),
                      json::member("emailDeliveryAvailable", &Capabilities::emailDeliveryAvailable),
                      json::member("passwordReset", &Capabilities::passwordReset)};
  }
};

// Shared by registration and by the change of the profile address, so a new member or a renamed
// key affects both routes.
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

// Carries no address: the flow already under way is found by its id, and the client can't redirect
// the code by resending.
struct ResendBody {
  std::string verificationId;
  static constexpr auto jsonMembers() {
    return std::tuple{json::member("verificationId", &ResendBody::verificationId)};
  }
};

struct ResetStartBody {
  std::string email;
  static constexpr auto jsonMembers() { return std::tuple{json::member("email", &ResetStartBody::email)}; }
};

// The code and the new password come in one request, so there is no state in between where a code
// was accepted but no password set.
struct ResetConfirmBody {
  std::string verificationId, code, password;
  static constexpr auto jsonMembers() {
    return std::tuple{json::member("verificationId", &ResetConfirmBody::verificationId),
                      json::member("code", &ResetConfirmBody::code),
                      json::member("password", &ResetConfirmBody::password)};
  }
};

struct PasswordBody {
  std::string currentPassword, password;
  static constexpr auto jsonMembers() {
    return std::tuple{json::member("currentPassword", &PasswordBody::currentPassword),
                      json::member("password", &PasswordBody::password)};
  }
};

void ok(Response& res) {
  json::object o;
  o["ok"] = true;
  respond(res, 200, o);
}

// Passes on both the connection's address and the X-Real-IP header; the choice between them is
// left to clientIP.
std::string clientAddress(const Request& req) { return clientIP(req.remoteAddr, req.header("X-Real-IP")); }

}  // namespace

// Ends a failed request: handlers return its result directly and write nothing after it. Listed
// errors reach the client with a fitting status; any other is logged in full and answered with a
// general 500, which keeps internal details out of the response. A new identity error therefore
// has to be added here to get its own status.
void emailError(Response& res, const base::Error& e) {
  if (e.is(identity::ErrEmailUnavailable)) return fail(res, 503, identity::ErrEmailUnavailable.message);
  if (e.is(identity::ErrTooManyAttempts)) {
    // In seconds, and a fixed hint: it isn't worked out from the limit that was hit.
    res.headers.set("Retry-After", "60");
    return fail(res, 429, identity::ErrTooManyAttempts.message);
  }
  for (const auto* known : {&identity::ErrInvalidEmail, &identity::ErrInvalidSignup, &identity::ErrInvalidCode,
                            &identity::ErrPasswordTooShort, &identity::ErrSamePassword}) {
    if (e.is(*known)) return fail(res, 400, known->message);
  }
  // A wrong current password is a bad field, hence 400; the password route keeps 401 for an ended
  // session.
  if (e.is(identity::ErrInvalidCredentials)) return fail(res, 400, "Неверный текущий пароль");
  base::logf("account: {}", e.text());
  fail(res, 500, "Не удалось выполнить запрос. Попробуйте позже");
}

// The public routes identify a flow by its verification id. Those that start, confirm or resend a
// profile address run inside auth and also pass the user id and the hash of the bearer token, so
// the flow knows both the user and the session behind the request.
void Server::emailAuthRoutes(Router& mux) {
  mux.handle("GET /api/auth/capabilities", [this](Request&, Response& res) {
    // Asked once per request, so the two mail flags in an answer can't disagree; no-store keeps a
    // client from reusing them after delivery changes.
    const bool mail = email_->Available();
    res.headers.set("Cache-Control", "no-store");
    respond(res, 200, Capabilities{.emailDeliveryAvailable = mail, .passwordReset = mail});
  });

  // Registration.
  mux.handle("POST /api/register", [this](Request& req, Response& res) {
    StartBody body;
    // On false the response is already filled in, so the handler just leaves. The other routes
    // with a body do the same.
    if (!decode(res, req, body)) return;
    auto receipt = email_->BeginRegistration(req.ctx, body.email, body.password, clientAddress(req));
    if (!receipt) return emailError(res, receipt.error());
    respond(res, 200, *receipt);
  });
  mux.handle("POST /api/register/confirm", [this](Request& req, Response& res) {
    ConfirmBody body;
    if (!decode(res, req, body)) return;
    // The account comes into being here and not at the start, hence 201. The token in the answer
    // signs the client in without a separate login.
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
    // No user or session exists yet, so both are empty; the profile resend calls the same method
    // with its own kind and fills them in.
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

  passwordResetRoutes(mux);
  profilePasswordRoutes(mux);
}

// None of these routes uses auth, since someone who forgot the password may have no session; the
// verification id and the code take its place.
void Server::passwordResetRoutes(Router& mux) {
  mux.handle("POST /api/password-reset", [this](Request& req, Response& res) {
    ResetStartBody body;
    if (!decode(res, req, body)) return;
    auto receipt = email_->BeginPasswordReset(req.ctx, body.email, clientAddress(req));
    if (!receipt) return emailError(res, receipt.error());
    respond(res, 200, *receipt);
  });
  mux.handle("POST /api/password-reset/resend", [this](Request& req, Response& res) {
    ResendBody body;
    if (!decode(res, req, body)) return;
    auto receipt = email_->ResendPasswordReset(req.ctx, body.verificationId, clientAddress(req));
    if (!receipt) return emailError(res, receipt.error());
    respond(res, 200, *receipt);
  });
  mux.handle("POST /api/password-reset/confirm", [this](Request& req, Response& res) {
    ResetConfirmBody body;
    if (!decode(res, req, body)) return;
    auto changed =
        email_->ConfirmPasswordReset(req.ctx, body.verificationId, body.code, body.password, clientAddress(req));
    if (!changed) return emailError(res, changed.error());
    // Reached only once the new password is stored. A refused confirmation leaves the user's
    // sessions and sockets as they were.
    revokeCredentialSessions(changed->userID, changed->revokedSessions);
    ok(res);
  });
}

void Server::profilePasswordRoutes(Router& mux) {
  mux.handle("POST /api/profile/password", auth([this](Request& req, Response& res, const std::string& uid) {
               PasswordBody body;
               if (!decode(res, req, body)) return;
               // Goes to the store and not through email_, so a password can be changed while mail
               // delivery is unavailable. The session's hash goes along with the user id.
               auto changed = store_->identity().ChangePassword(
                   req.ctx,
                   {uid, identity::TokenHash(bearer(req)), body.currentPassword, body.password, clientAddress(req)});
               if (!changed) {
                 // Must come before emailError, which doesn't list this error and would log it and
                 // answer 500.
                 if (changed.error().is(identity::ErrUnauthorized))
                   return fail(res, 401, "Сеанс завершён. Войдите снова");
                 return emailError(res, changed.error());
               }
               revokeCredentialSessions(changed->userID, changed->revokedSessions);
               // Sent after the change and the clean-up, and the answer is ok whatever becomes of
               // the notice.
               email_->NotifyPasswordChanged(changed->email, "");
               ok(res);
             }));
}

// After the credentials changed: every socket, seat and ticket of the ended sessions goes too.
// Each step takes its own lock and releases it before the next.
void Server::revokeCredentialSessions(const std::string& uid, const std::vector<std::string>& sessionHashes) {
  revokeInactiveSessions(uid);
  for (const auto& hash : sessionHashes) revokeSession(hash);
  // Views into sessionHashes, which outlives the set, so no hash is copied. Built before the lock
  // to keep the time under it short.
  const std::set<std::string_view> revoked(sessionHashes.begin(), sessionHashes.end());
  std::lock_guard lock(mu);
  // Both user and session must match. With hashes h1 and h2, the user's ticket under h1 goes and
  // one under h3 stays; an empty list removes no tickets.
  std::erase_if(tickets,
                [&](const auto& entry) { return entry.second.uid == uid && revoked.contains(entry.second.session); });
}

}  // namespace nolt::server
