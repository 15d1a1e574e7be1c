// Push registration routes over a running server.
#include <fmt/format.h>

#include "base/crypto.h"
#include "base/ec.h"
#include "fixture.h"

namespace nolt {
namespace {

namespace json = base::json;
using namespace std::chrono_literals;

const std::string kEndpoint = "https://fcm.googleapis.com/fcm/send/browser-1";
const std::string kDevice = "iphone-0000000001";
const std::string kAndroidDevice = "android-000000001";
// Capital letters on purpose: SwitchDefaultsAsStored expects the same token back in lower case.
const std::string kToken(64, 'A');

// Serves two users with a real key pair for subscriptions, plus builders for request bodies. The
// extra text given to a builder is pasted in as raw JSON members, so it must begin with a comma.
class DeviceRoutes : public testing::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    tokens_ = fillUsers({{"first", "Вы"}, {"second", "Друг"}});
    // The configuration has to be filled in before the server starts. A derived fixture sets
    // pushEndpoints_ in its constructor, which GoogleTest runs before SetUp; left empty, it keeps
    // the default hosts.
    config_.pushEndpoints = pushEndpoints_;
    startServing();
    // The public point comes from a freshly generated key and the auth text is exactly 16 bytes
    // long, so the subscriptions have the form that Web Push requires.
    auto pair = base::generateP256();
    ASSERT_TRUE(pair);
    p256dh_ = base::base64URLEncode(pair->publicPoint);
    auth_ = base::base64URLEncode("sixteen byte key");
  }
  // A subscription body; `subscription` members go after the usual three.
  std::string subscription(const std::string& endpoint, const std::string& more = "",
                           const std::string& switches = "") const {
    // `more` lands inside the "subscription" object, as expirationTime does, while `switches`
    // lands beside it, where calls and messages belong. Mixing them up makes a different request.
    return fmt::format(R"({{"subscription":{{"endpoint":"{}","keys":{{"auth":"{}","p256dh":"{}"}}{}}}{}}})", endpoint,
                       auth_, p256dh_, more, switches);
  }
  static std::string iosDevice(const std::string& id, const std::string& more = "", const std::string& token = kToken) {
    return fmt::format(R"({{"deviceId":"{}","tokenType":"voip","token":"{}","environment":"sandbox"{}}})", id, token,
                       more);
  }
  // Calls that name no token share this one. That is how user 2 gets a 409 in AnswersOfEveryRoute
  // despite using a device id of their own: the token already belongs to user 1.
  static std::string androidDevice(const std::string& id, const std::string& token = "fcm-registration-token-1") {
    return fmt::format(R"({{"deviceId":"{}","token":"{}"}})", id, token);
  }
  // Reads the first column of the first row as text. The queries join several columns with || so
  // that one string shows all the switches at once.
  std::string row(const std::string& sql) { return server_->store().db()->queryRow(sql).value().text(0); }

  std::string p256dh_, auth_;
  std::optional<server::PushEndpointsConfig> pushEndpoints_;
};

// The cases run in order against one database and build on each other. User 2's 409 answers need
// the registrations user 1 made in earlier rows, so moving or removing a row can change later
// answers.
TEST_F(DeviceRoutes, AnswersOfEveryRoute) {
  struct Case {
    int user;
    std::string method, path, body;
    int status;
    std::string answer;  // the whole body, or the error text
  } cases[] = {
      {1, "GET", "/api/ios/devices", "", 200, R"({"bundleId":"ru.tamrel.ios","enabled":false})"},
      {1, "GET", "/api/android/devices", "", 200, R"({"enabled":false})"},
      {1, "POST", "/api/push/subscriptions", subscription(kEndpoint), 200, R"({"ok":true})"},
      {1, "POST", "/api/push/subscriptions", subscription("https://push.example.com/1"), 400,
       "Недопустимая регистрация устройства"},
      {1, "POST", "/api/push/subscriptions", subscription(kEndpoint, R"(,"extra":1)"), 400, "неверный запрос"},
      {1, "POST", "/api/push/subscriptions", subscription(kEndpoint, R"(,"expirationTime":"soon")"), 400,
       "неверный запрос"},
      {1, "POST", "/api/push/subscriptions",
       R"({"subscription":{"endpoint":"x","keys":{"auth":"a","p256dh":"b","more":"c"}}})", 400, "неверный запрос"},
      {2, "POST", "/api/push/subscriptions", subscription(kEndpoint), 409, "Устройство принадлежит другому аккаунту"},
      {1, "DELETE", "/api/push/subscriptions", R"({"endpoint":"https://push.example.com/1"})", 400,
       "Недопустимая регистрация устройства"},
      {2, "DELETE", "/api/push/subscriptions", R"({"endpoint":")" + kEndpoint + R"("})", 200, R"({"ok":true})"},
      {1, "POST", "/api/ios/devices", iosDevice(kDevice), 200,
       R"({"bundleId":"ru.tamrel.ios","enabled":false,"ok":true})"},
      {1, "POST", "/api/ios/devices", iosDevice(kDevice, R"(,"notificationTone":"bell.wav")"), 400,
       "Недопустимая регистрация устройства"},
      {1, "POST", "/api/ios/devices", iosDevice("short"), 400, "Недопустимая регистрация устройства"},
      {1, "POST", "/api/ios/devices", iosDevice(kDevice, R"(,"ringtone":"x")"), 400, "неверный запрос"},
      {2, "POST", "/api/ios/devices", iosDevice(kDevice), 409, "Устройство принадлежит другому аккаунту"},
      {1, "DELETE", "/api/ios/devices", R"({"deviceId":")" + kDevice + R"(","tokenType":"fax"})", 400,
       "Недопустимая регистрация устройства"},
      {1, "DELETE", "/api/ios/devices", R"({"deviceId":"nobody-registered-this"})", 200, R"({"ok":true})"},
      {1, "POST", "/api/android/devices", androidDevice(kAndroidDevice), 200, R"({"enabled":false,"ok":true})"},
      {1, "POST", "/api/android/devices", androidDevice(kAndroidDevice, "bad/token/123456789012"), 400,
       "Недопустимая регистрация устройства"},
      {2, "POST", "/api/android/devices", androidDevice("android-000000002"), 409,
       "Устройство принадлежит другому аккаунту"},
      {1, "DELETE", "/api/android/devices", R"({"deviceId":"x"})", 400, "Недопустимая регистрация устройства"},
      {1, "DELETE", "/api/android/devices", R"({"deviceId":")" + kAndroidDevice + R"(","tokenType":""})", 400,
       "неверный запрос"},
  };
  // A successful answer is compared as the whole body, which ends with a newline, and a refusal by
  // its error text alone. The body is cut to 60 characters in failure messages to keep them
  // readable.
  for (const auto& c : cases) {
    auto res = call(c.user, c.method, c.path, c.body);
    const std::string what = c.method + " " + c.path + " " + c.body.substr(0, 60);
    EXPECT_EQ(res.status, c.status) << what << ": " << res.body;
    if (c.status == 200)
      EXPECT_EQ(res.body, c.answer + "\n") << what;
    else
      EXPECT_EQ(testing::errorOf(res), c.answer) << what;
  }
  // The other user's removal left user 1's subscription alone.
  EXPECT_EQ(server_->store().db()->queryRow("SELECT COUNT(*) FROM push_subscriptions").value().i64(0), 1);

  auto key = call(2, "GET", "/api/push/key");
  EXPECT_EQ(key.status, 200);
  EXPECT_EQ(json::encode(testing::jsonOf(key.body)),
            json::encode(json::object{{"publicKey", server_->push()->keys().publicKey}}));

  // This client sends no session token. Every route must answer 401, including the key, which any
  // signed-in user may read.
  base::http::TestClient http(address());
  for (const auto& [method, path] :
       std::initializer_list<std::pair<std::string, std::string>>{{"GET", "/api/push/key"},
                                                                  {"POST", "/api/push/subscriptions"},
                                                                  {"DELETE", "/api/push/subscriptions"},
                                                                  {"GET", "/api/ios/devices"},
                                                                  {"POST", "/api/ios/devices"},
                                                                  {"DELETE", "/api/ios/devices"},
                                                                  {"GET", "/api/android/devices"},
                                                                  {"POST", "/api/android/devices"},
                                                                  {"DELETE", "/api/android/devices"}}) {
    auto res = http.request(method, path, {}, "{}");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401) << method << " " << path;
  }
}

TEST_F(DeviceRoutes, SwitchDefaultsAsStored) {
  ASSERT_EQ(call(1, "POST", "/api/push/subscriptions", subscription(kEndpoint)).status, 200);
  // The three digits are preview, calls and messages, so "000" means that a browser subscription
  // starts with everything off. The stored JSON is written in a fixed form: expirationTime comes
  // last and is null when the request left it out.
  EXPECT_EQ(row("SELECT preview||calls||messages||subscription FROM push_subscriptions"),
            R"(000{"endpoint":")" + kEndpoint + R"(","keys":{"auth":")" + auth_ + R"(","p256dh":")" + p256dh_ +
                R"("},"expirationTime":null})");
  ASSERT_EQ(call(1, "POST", "/api/push/subscriptions",
                 subscription(kEndpoint, R"(,"expirationTime":1700000000000)", R"(,"calls":true,"messages":true)"))
                .status,
            200);
  // "011" reads as preview still off, calls and messages on. Posting the same endpoint again
  // replaced both the switches and the expiration time.
  EXPECT_EQ(row("SELECT preview||calls||messages||subscription FROM push_subscriptions"),
            R"(011{"endpoint":")" + kEndpoint + R"(","keys":{"auth":")" + auth_ + R"(","p256dh":")" + p256dh_ +
                R"("},"expirationTime":1700000000000})");

  // A null preview and an empty tone count as not given: the row checked below has preview 1 and
  // the tone "default".
  ASSERT_EQ(call(1, "POST", "/api/ios/devices", iosDevice(kDevice, R"(,"preview":null,"notificationTone":"")")).status,
            200);
  // The same device id with another token type is a second row, not a replacement, so one phone
  // can hold a "voip" and an "apns" token.
  ASSERT_EQ(call(1, "POST", "/api/ios/devices",
                 R"({"deviceId":")" + kDevice + R"(","tokenType":"apns","token":")" + kToken +
                     R"(","environment":"production","sound":false,"notificationTone":"notification-01.wav"})")
                .status,
            200);
  // Each row reads as type, preview, calls, messages, sound, tone and token. "apns1110" thus has
  // all on but the sound, which the request turned off, and "voip1111" has the defaults, which for
  // phones are on, unlike those for browsers. The inner query sorts the rows so that the joined
  // text comes out in a known order.
  EXPECT_EQ(row("SELECT group_concat(token_type||preview||calls||messages||sound||notification_tone||token,' ') FROM "
                "(SELECT * FROM ios_devices ORDER BY token_type)"),
            "apns1110notification-01.wav" + std::string(64, 'a') + " voip1111default" + std::string(64, 'a'));
  ASSERT_EQ(call(1, "POST", "/api/android/devices",
                 R"({"deviceId":")" + kAndroidDevice + R"(","token":"fcm-registration-token-1","messages":false})")
                .status,
            200);
  // "110": preview and calls keep their default of on, and only messages was turned off by the
  // request.
  EXPECT_EQ(row("SELECT preview||calls||messages FROM android_devices"), "110");

  // An empty token type removes both types of the device, in this session only.
  ASSERT_EQ(call(1, "DELETE", "/api/ios/devices", R"({"deviceId":")" + kDevice + R"("})").status, 200);
  // Two rows existed before the removal, "voip" and "apns", so zero shows that one request without
  // a type took both.
  EXPECT_EQ(server_->store().db()->queryRow("SELECT COUNT(*) FROM ios_devices").value().i64(0), 0);
}

TEST_F(DeviceRoutes, AndroidRequestsPerMinute) {
  // A malformed body is not counted; every decoded request is, refused ones too.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(call(1, "POST", "/api/android/devices", "{").status, 400);
  // 29 refused requests and the accepted one after them make 30, the most allowed in a minute; the
  // 31st gets 429. Had the five malformed bodies counted too, the limit would have struck inside
  // this loop.
  for (int i = 0; i < 29; ++i)
    ASSERT_EQ(call(1, "POST", "/api/android/devices", androidDevice("short")).status, 400) << i;
  EXPECT_EQ(call(1, "POST", "/api/android/devices", androidDevice(kAndroidDevice)).status, 200);
  auto refused = call(1, "POST", "/api/android/devices", androidDevice(kAndroidDevice));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(testing::errorOf(refused), "Слишком много запросов");
  // The refusal gives the client no hint of when to try again.
  EXPECT_FALSE(refused.headers.has("Retry-After"));
  // Other users and the iOS route are not limited by it.
  EXPECT_EQ(
      call(2, "POST", "/api/android/devices", androidDevice("android-000000002", "fcm-registration-token-2")).status,
      200);
  EXPECT_EQ(call(1, "POST", "/api/ios/devices", iosDevice(kDevice)).status, 200);

  // 61 s puts all the counted requests more than a minute back, so the same registration is
  // accepted again.
  clock_->advance(61s);
  EXPECT_EQ(call(1, "POST", "/api/android/devices", androidDevice(kAndroidDevice)).status, 200);
}

TEST_F(DeviceRoutes, TheEleventhDeviceIsRefused) {
  // Every device gets its own id and its own 64-digit hexadecimal token, for example
  // "iphone-00000000003" with a token ending in 3, so that ten separate registrations exist before
  // the eleventh is tried.
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(
        call(1, "POST", "/api/ios/devices", iosDevice(fmt::format("iphone-{:011d}", i), "", fmt::format("{:064x}", i)))
            .status,
        200)
        << i;
  auto res = call(1, "POST", "/api/ios/devices", iosDevice("iphone-99999999999"));
  EXPECT_EQ(res.status, 429);
  EXPECT_EQ(testing::errorOf(res), "Слишком много устройств");
}

TEST_F(DeviceRoutes, RegistrationsGoWithTheirSessionAndRingCalls) {
  // has tells whether a call could reach the user by push. A subscription alone is not enough,
  // since its calls switch is off by default; posting it again with calls on is what changes the
  // answer.
  EXPECT_FALSE(server_->push()->has("1"));
  ASSERT_EQ(call(1, "POST", "/api/push/subscriptions", subscription(kEndpoint)).status, 200);
  EXPECT_FALSE(server_->push()->has("1"));  // calls off
  ASSERT_EQ(call(1, "POST", "/api/push/subscriptions", subscription(kEndpoint, "", R"(,"calls":true)")).status, 200);
  EXPECT_TRUE(server_->push()->has("1"));
  // iOS and Android count only once their providers exist.
  ASSERT_EQ(call(2, "POST", "/api/ios/devices", iosDevice(kDevice)).status, 200);
  ASSERT_EQ(call(2, "POST", "/api/android/devices", androidDevice(kAndroidDevice)).status, 200);
  // Both phone registrations have calls on by default, yet they don't count here, matching the
  // "enabled":false that these routes report in AnswersOfEveryRoute.
  EXPECT_FALSE(server_->push()->has("2"));

  // Logging out deletes the registrations made in that session, so the user stops being reachable
  // at once, without a separate DELETE.
  ASSERT_EQ(call(1, "POST", "/api/logout").status, 200);
  EXPECT_EQ(server_->store().db()->queryRow("SELECT COUNT(*) FROM push_subscriptions").value().i64(0), 0);
  EXPECT_FALSE(server_->push()->has("1"));
}

class ConfiguredPushHosts : public DeviceRoutes {
 protected:
  // This must happen in the constructor, because the base SetUp copies the value into the
  // configuration and then starts the server.
  ConfiguredPushHosts() {
    pushEndpoints_ = server::PushEndpointsConfig{.webPushHosts = std::vector<std::string>{"Push.Example.com"}};
  }
};

TEST_F(ConfiguredPushHosts, ReplaceTheDefaultList) {
  // The host was configured with capitals and is matched in lower case, so letter case does not
  // matter.
  EXPECT_EQ(call(1, "POST", "/api/push/subscriptions", subscription("https://push.example.com/1")).status, 200);
  // The endpoint that every other test registers is refused here: a configured host list takes the
  // place of the default one and is not added to it.
  EXPECT_EQ(call(1, "POST", "/api/push/subscriptions", subscription(kEndpoint)).status, 400);
  // The suffixes were not given and keep theirs.
  EXPECT_EQ(call(1, "POST", "/api/push/subscriptions", subscription("https://db5.notify.windows.com/w/?t=1")).status,
            200);
}

}  // namespace
}  // namespace nolt
