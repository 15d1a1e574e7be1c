// E-mail registration, address changes, password reset and change: what a client may ask, and
// the flows themselves.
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

}  // namespace

void Server::emailAuthRoutes(Router& mux) {
  mux.handle("GET /api/auth/capabilities", [this](Request&, Response& res) {
    const bool mail = mail_->Available();
    res.headers.set("Cache-Control", "no-store");
    respond(res, 200, Capabilities{.emailDeliveryAvailable = mail, .passwordReset = mail});
  });
}

}  // namespace nolt::server
