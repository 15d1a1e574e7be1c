// E-mail registration, address changes and what a client may ask of them.
#include <gtest/gtest.h>

#include "fixture.h"

namespace nolt::testing {
namespace {

class Account : public ServerFixture {
 protected:
  base::json::value capabilities() {
    base::http::TestClient client(address());
    auto res = client.request("GET", "/api/auth/capabilities");
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->headers.get("Cache-Control"), "no-store");
    return jsonOf(res->body);
  }
};

TEST_F(Account, CapabilitiesWithoutASender) {
  config_.accounts.clear();
  startServing();
  EXPECT_EQ(capabilities(), jsonOf(R"({"emailRegistration":true,"profilePasswordChange":true,)"
                                   R"("emailDeliveryAvailable":false,"passwordReset":false})"));
}

TEST_F(Account, CapabilitiesWithASender) {
  config_.accounts.clear();
  config_.smtp =
      emaildelivery::Config{.host = "127.0.0.1", .port = 1, .from = "Тамрел <noreply@example.com>", .mode = "starttls"};
  startServing();
  EXPECT_EQ(capabilities(), jsonOf(R"({"emailRegistration":true,"profilePasswordChange":true,)"
                                   R"("emailDeliveryAvailable":true,"passwordReset":true})"));
}

}  // namespace
}  // namespace nolt::testing
