/*
 * Checks the registration rules as free functions, without a repository or a Registrations object.
 * Endpoints run against the default allow list and one custom list, web keys against a freshly
 * generated P-256 pair, and device ids and tokens at both sides of their length limits. The last
 * test pins the hash format that identifies registrations.
 */
#include "notifications/registrations.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/ec.h"

namespace nolt::notifications {
namespace {

const EndpointAllowList kAllowed = EndpointAllowList::defaults();

TEST(AllowedEndpoint, Forms) {
  const std::string fcm = "https://fcm.googleapis.com/fcm/send/";
  // The last two rows pad the prefix to exactly 4096 and 4097 bytes, the longest endpoint accepted
  // and the first one refused. The rows with a port, user info or fragment use an allowed host, so
  // the host cannot be the reason they fail.
  struct Case {
    std::string endpoint;
    bool allowed;
  } cases[] = {
      {fcm + "abc", true},
      {"HTTPS://FCM.GoogleAPIs.com/fcm/send/abc", true},
      {"https://web.push.apple.com/QGx?topic=1", true},  // a query is fine
      {"https://wns2-par02p.notify.windows.com/w/?token=x", true},
      {"http://fcm.googleapis.com/fcm/send/abc", false},
      {"https://fcm.googleapis.com:443/fcm/send/abc", false},
      {"https://fcm.googleapis.com:/fcm/send/abc", false},
      {"https://user@fcm.googleapis.com/fcm/send/abc", false},
      {"https://user:pw@fcm.googleapis.com/fcm/send/abc", false},
      {fcm + "abc#part", false},
      {"https://push.example.com/abc", false},
      {"https://fcm.googleapis.com.example.com/abc", false},
      {"https://notify.windows.com/abc", false},  // the suffix includes its dot
      {"https://evilnotify.windows.com/abc", false},
      {"fcm.googleapis.com/fcm/send/abc", false},
      {"", false},
      {fcm + std::string(4096 - fcm.size(), 'a'), true},
      {fcm + std::string(4097 - fcm.size(), 'a'), false},
  };
  // The long endpoints are shortened to 80 characters to keep a failure readable.
  for (const auto& c : cases) EXPECT_EQ(AllowedEndpoint(c.endpoint, kAllowed), c.allowed) << c.endpoint.substr(0, 80);

  // A configured list replaces the defaults.
  const EndpointAllowList own{.hosts = {"push.example.com"}, .suffixes = {}};
  EXPECT_TRUE(AllowedEndpoint("https://push.example.com/abc", own));
  EXPECT_FALSE(AllowedEndpoint(fcm + "abc", own));
}

TEST(ValidWebSubscription, Keys) {
  const std::string endpoint = "https://fcm.googleapis.com/fcm/send/abc";
  // A real pair is needed, since the validation checks that the point lies on the curve and
  // made-up bytes would almost surely fail.
  auto pair = base::generateP256();
  ASSERT_TRUE(pair);
  const std::string p256dh = base::base64URLEncode(pair->publicPoint);
  // Three bytes 0xfb split into the six-bit values 62, 63, 47 and 59, written "-_v7", so both
  // characters special to the URL alphabet occur.
  const std::string auth = base::base64URLEncode(std::string(16, '\xfb'));  // encodes with "-" and "_"
  // Without one of these characters swapped(auth) would equal auth, and the standard alphabet case
  // would test nothing.
  ASSERT_NE(auth.find_first_of("-_"), std::string::npos);
  // Rewrites the text in the standard base64 alphabet, leaving the bytes it stands for the same.
  auto swapped = [](std::string s) {
    for (auto& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
    return s;
  };
  std::string offCurve = pair->publicPoint;
  // Flips the lowest bit of the last byte, which belongs to y. An x has at most two matching y
  // values, so the neighbouring y is off the curve for practically any key, while length and tag
  // stay right.
  offCurve[64] = static_cast<char>(offCurve[64] ^ 1);
  // Each faulty row changes one argument of the valid row, so the verdict points at one check.
  // Dropping the first byte leaves 64 bytes, which fails on size; putting 0x02 in its place
  // restores 65 bytes, which fails on the tag.
  struct Case {
    const char* name;
    std::string endpoint, auth, p256dh;
    bool valid;
  } cases[] = {
      {"valid", endpoint, auth, p256dh, true},
      {"endpoint off the list", "https://push.example.com/x", auth, p256dh, false},
      {"padded auth", endpoint, auth + "==", p256dh, false},
      {"padded p256dh", endpoint, auth, p256dh + "=", false},
      {"standard alphabet", endpoint, swapped(auth), p256dh, false},
      {"auth of 15 bytes", endpoint, base::base64URLEncode(std::string(15, 'a')), p256dh, false},
      {"auth of 17 bytes", endpoint, base::base64URLEncode(std::string(17, 'a')), p256dh, false},
      {"point off the curve", endpoint, auth, base::base64URLEncode(offCurve), false},
      {"point of 64 bytes", endpoint, auth, base::base64URLEncode(pair->publicPoint.substr(1)), false},
      {"compressed tag", endpoint, auth, base::base64URLEncode("\x02" + pair->publicPoint.substr(1)), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ValidWebSubscription(c.endpoint, c.auth, c.p256dh, kAllowed), c.valid) << c.name;
}

TEST(DeviceChecks, Boundaries) {
  for (const auto& [id, valid] : std::initializer_list<std::pair<std::string, bool>>{{std::string(15, 'a'), false},
                                                                                     {std::string(16, 'a'), true},
                                                                                     {std::string(128, 'Z'), true},
                                                                                     {std::string(129, 'a'), false},
                                                                                     {"device-01.abc_de:f", true},
                                                                                     {"device 01abcdefgh", false},
                                                                                     {"device/01abcdefgh", false}})
    EXPECT_EQ(ValidDeviceID(id), valid) << id;

  const std::string hex = "0123456789abcdefABCDEF";
  // Repeats the 22 digits up to n characters, so longer tokens mix digits with letters of both
  // cases.
  auto hexOf = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += hex[i % hex.size()];
    return s;
  };
  // 33 is refused for being odd and 1026, though even, for its length. The last token has an
  // allowed length of 32, so only its "g" can fail it.
  for (const auto& [token, valid] : std::initializer_list<std::pair<std::string, bool>>{{hexOf(31), false},
                                                                                        {hexOf(32), true},
                                                                                        {hexOf(33), false},
                                                                                        {hexOf(1024), true},
                                                                                        {hexOf(1025), false},
                                                                                        {hexOf(1026), false},
                                                                                        {hexOf(31) + "g", false}})
    EXPECT_EQ(validIOSToken(token), valid) << token.size();

  // The two refused tokens with "/" and "+" differ from the accepted one in a single character.
  for (const auto& [token, valid] :
       std::initializer_list<std::pair<std::string, bool>>{{std::string(19, 'a'), false},
                                                           {std::string(20, 'a'), true},
                                                           {std::string(4096, 'a'), true},
                                                           {std::string(4097, 'a'), false},
                                                           {"abc:DEF_ghi-jkl0123456789", true},
                                                           {"abc/DEF_ghi-jkl0123456789", false},
                                                           {"abc+DEF_ghi-jkl0123456789", false}})
    EXPECT_EQ(validAndroidToken(token), valid) << token.substr(0, 30) << " " << token.size();

  EXPECT_TRUE(ValidIOSTokenType("voip"));
  // Token types are compared exactly, with no case folding.
  EXPECT_FALSE(ValidIOSTokenType("VOIP"));
  EXPECT_TRUE(ValidIOSTone("notification-02.wav"));
  EXPECT_FALSE(ValidIOSTone("notification-03.wav"));
}

TEST(EndpointHash, KeysOfTheThreePlatforms) {
  // The well-known SHA-256 digest of "abc" pins both the algorithm and the lower-case hex output.
  EXPECT_EQ(EndpointHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string token(64, 'a');
  // Pins the layout of the hashed text. A change in the order, the separators or the lowering
  // would give the same token another key, so rows already stored would no longer be found.
  EXPECT_EQ(iosTokenHash("sandbox", "voip", "AAAA"), EndpointHash("sandbox/voip/aaaa"));
  EXPECT_NE(iosTokenHash("sandbox", "voip", token), iosTokenHash("production", "voip", token));
  EXPECT_NE(iosTokenHash("sandbox", "voip", token), iosTokenHash("sandbox", "apns", token));
}

}  // namespace
}  // namespace nolt::notifications
