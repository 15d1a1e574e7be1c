/*
 * Checks what a client sends to register or remove a device, then hands it to the repository.
 * Register and Remove choose the checks by platform, and an unknown platform is refused. Web
 * subscriptions must have an endpoint on the allow list and keys of the right form; iOS and
 * Android tokens are checked for length and alphabet only. Register also normalizes its own copy
 * of the registration before saving, so the repository gets a lower-case iOS token and a rebuilt
 * web subscription.
 */
#include "notifications/registrations.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <memory>

#include "base/crypto.h"

namespace nolt::notifications {

using base::fail;

namespace {

inline constexpr std::size_t kMaxEndpoint = 4096;

bool hexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Taking unsigned char matters: std::tolower is undefined for negative values, which a plain char
// may hold.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The decoded size must match exactly, and out is written only on success.
bool decodesTo(std::string_view text, std::size_t size, std::string* out = nullptr) {
  auto bytes = base::base64URLDecode(text);
  if (!bytes || bytes->size() != size) return false;
  if (out) *out = std::move(*bytes);
  return true;
}

// An uncompressed point that OpenSSL's public-key check accepts on P-256.
bool onP256(const std::string& point) {
  // The form is one tag byte 0x04 and two coordinates of 32 bytes, 65 in all.
  if (point.size() != 65 || point[0] != 0x04) return false;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                  EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return false;
  char group[] = "prime256v1";
  // The parameters point into group and bytes without copying them, and take non-const memory, so
  // both local copies must live until EVP_PKEY_fromdata returns.
  std::string bytes = point;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, bytes.data(), bytes.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) return false;
  // From here the key owns what fromdata allocated; the earlier returns have nothing to free.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> check(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr), EVP_PKEY_CTX_free);
  return check && EVP_PKEY_public_check(check.get()) == 1;
}

// The subscription to store: the browser's record with the checked endpoint and keys in it.
Result<std::string> storedSubscription(const Registration& reg) {
  StoredSubscription s;
  // An absent record is fine: the result then carries just the endpoint and keys, with the default
  // expirationTime.
  if (!reg.Subscription.empty()) {
    auto given = base::json::decode<StoredSubscription>(reg.Subscription, base::json::Unknown::ignore);
    if (!given || !(given->expirationTime.is_null() || given->expirationTime.is_number()))
      return fail(ErrInvalidRegistration);
    s = std::move(*given);
  }
  // The checked values replace whatever the browser's record says, so the stored JSON cannot
  // disagree with the fields that were validated. Only expirationTime survives from the record.
  s.endpoint = reg.Endpoint;
  s.keys = {reg.Auth, reg.P256dh};
  return base::json::encodeRecord(s);
}

}  // namespace

EndpointAllowList EndpointAllowList::defaults() {
  return {.hosts = {"fcm.googleapis.com", "web.push.apple.com", "updates.push.services.mozilla.com",
                    "push.services.mozilla.com"},
          .suffixes = {".notify.windows.com"}};
}

std::string EndpointHash(std::string_view text) { return base::sha256Hex(text); }

// The token is lowered so that "AAAA" and "aaaa" give the same key, the hash of
// "sandbox/voip/aaaa" for a sandbox voip token.
std::string iosTokenHash(std::string_view environment, std::string_view tokenType, std::string_view token) {
  return EndpointHash(std::string(environment) + "/" + std::string(tokenType) + "/" + lower(token));
}

bool AllowedEndpoint(std::string_view endpoint, const EndpointAllowList& allowed) {
  // The limit is inclusive and is tested before any parsing.
  if (endpoint.size() > kMaxEndpoint) return false;
  auto url = boost::urls::parse_absolute_uri(endpoint);
  if (!url) return false;
  // has_port is also true for an empty port, so "host:" is refused like "host:443".
  if (lower(url->scheme()) != "https" || url->has_userinfo() || url->has_fragment() || url->has_port()) return false;
  // Lowered because the list entries are in lower case and compared byte by byte.
  const std::string host = lower(url->encoded_host());
  if (host.empty()) return false;
  if (std::ranges::find(allowed.hosts, host) != allowed.hosts.end()) return true;
  // The leading dot demands a label in front: "wns2-par02p.notify.windows.com" matches
  // ".notify.windows.com", the bare "notify.windows.com" does not.
  return std::ranges::any_of(allowed.suffixes, [&](const std::string& s) { return host.ends_with(s); });
}

bool ValidWebSubscription(std::string_view endpoint, std::string_view auth, std::string_view p256dh,
                          const EndpointAllowList& allowed) {
  std::string point;
  // The order is needed: decodesTo fills point before onP256 reads it, and a failed step skips the
  // costlier ones after it.
  return AllowedEndpoint(endpoint, allowed) && decodesTo(auth, 16) && decodesTo(p256dh, 65, &point) && onP256(point);
}

bool ValidDeviceID(std::string_view id) {
  return id.size() >= 16 && id.size() <= 128 &&
         std::ranges::all_of(id, [](char c) { return alnum(c) || c == '.' || c == '_' || c == ':' || c == '-'; });
}

bool ValidIOSTokenType(std::string_view type) { return type == "apns" || type == "voip"; }

bool ValidIOSTone(std::string_view tone) {
  return tone == "default" || tone == "notification-01.wav" || tone == "notification-02.wav";
}

// Two hex digits make a byte, hence the even length; 32 to 1024 digits stand for 16 to 512 bytes.
bool validIOSToken(std::string_view token) {
  return token.size() >= 32 && token.size() <= 1024 && token.size() % 2 == 0 && std::ranges::all_of(token, hexDigit);
}

bool validAndroidToken(std::string_view token) {
  return token.size() >= 20 && token.size() <= 4096 &&
         std::ranges::all_of(token, [](char c) { return alnum(c) || c == '_' || c == ':' || c == '-'; });
}

Result<void> Registrations::Register(const base::Context& ctx, std::string_view uid, std::string_view session,
                                     Registration reg) const {
  if (reg.Platform == kIOS) {
    // Set before the checks, since ValidIOSTone refuses an empty tone.
    if (reg.NotificationTone.empty()) reg.NotificationTone = "default";
    if (!ValidDeviceID(reg.DeviceID) || !ValidIOSTokenType(reg.TokenType) || !ValidIOSTone(reg.NotificationTone) ||
        !(reg.Environment == "sandbox" || reg.Environment == "production") || !validIOSToken(reg.Token))
      return fail(ErrInvalidRegistration);
    reg.Token = lower(reg.Token);
  } else if (reg.Platform == kWeb) {
    if (!ValidWebSubscription(reg.Endpoint, reg.Auth, reg.P256dh, allowed_)) return fail(ErrInvalidRegistration);
    // Only after the validation, because the record is built from the endpoint and keys just
    // checked.
    NOLT_ASSIGN_OR_RETURN(reg.Subscription, storedSubscription(reg));
  } else if (reg.Platform == kAndroid) {
    if (!ValidDeviceID(reg.DeviceID) || !validAndroidToken(reg.Token)) return fail(ErrInvalidRegistration);
  } else {
    return fail(ErrInvalidRegistration);
  }
  return repo_->SaveRegistration(ctx, uid, session, reg, clock_->now());
}

Result<void> Registrations::Remove(const base::Context& ctx, std::string_view uid, std::string_view session,
                                   const RegistrationRemoval& r) const {
  // Removal asks only for what identifies the row: a web removal needs no keys, and a device
  // removal needs no token.
  const bool valid = r.Platform == kIOS
                         ? ValidDeviceID(r.DeviceID) && (r.TokenType.empty() || ValidIOSTokenType(r.TokenType))
                     : r.Platform == kWeb     ? AllowedEndpoint(r.Endpoint, allowed_)
                     : r.Platform == kAndroid ? ValidDeviceID(r.DeviceID)
                                              : false;
  if (!valid) return fail(ErrInvalidRegistration);
  return repo_->RemoveRegistration(ctx, uid, session, r);
}

}  // namespace nolt::notifications
