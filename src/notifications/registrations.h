#pragma once
// Browser subscriptions and iOS and Android device tokens: what a client registers, the checks on
// it, and the snapshot of a stored registration that deliveries work from.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "notifications/notifications.h"

namespace nolt::notifications {

// "web", "ios" or "android".
using Platform = std::string;
inline constexpr std::string_view kWeb = "web", kIOS = "ios", kAndroid = "android";

inline const Error ErrInvalidRegistration{"notifications.invalid_registration", "Недопустимая регистрация устройства"};
inline const Error ErrDeviceOwned{"notifications.device_owned", "Устройство принадлежит другому аккаунту"};
inline const Error ErrTooManyDevices{"notifications.too_many_devices", "Слишком много устройств"};
inline const Error ErrRegistrationSessionExpired{"notifications.registration_session_expired",
                                                 "Сессия устройства истекла"};

// Registrations of one user on one platform besides the one being registered.
inline constexpr int64_t kMaxDevices = 10;

struct Registration {
  notifications::Platform Platform;
  std::string DeviceID, Token, TokenType, Environment, NotificationTone;
  std::string Endpoint, Auth, P256dh;
  std::string Subscription;  // the browser's subscription JSON, or empty
  bool Preview = false, Calls = false, Messages = false, Sound = false;
};

struct RegistrationRemoval {
  notifications::Platform Platform;
  std::string DeviceID;
  std::string TokenType;  // ios; empty: both types
  std::string Endpoint;
};

// A stored registration as it was read; re-checks and retirement act only on a row still equal.
struct Target {
  notifications::Platform Platform;
  std::string UserID;
  std::string Hash;  // endpoint hash (web) or token hash
  std::string Token, Raw, Session, Environment, TokenType, Tone;
  int64_t Updated = 0;  // Unix seconds
  bool Preview = false, Calls = false, Messages = false, Sound = false;
  bool operator==(const Target&) const = default;
};

// The registrations of one session per platform.
struct SessionRegistrations {
  int64_t web = 0, ios = 0, android = 0;
};

// The Web Push services a subscription may point at: exact host names and domain suffixes (with
// their leading dot), both in lower case.
struct EndpointAllowList {
  std::vector<std::string> hosts, suffixes;
  static EndpointAllowList defaults();
};

// The keys of a subscription as stored and as the browser sends it.
struct SubscriptionKeys {
  std::string auth, p256dh;
  static constexpr auto jsonMembers() {
    return std::tuple{base::json::member("auth", &SubscriptionKeys::auth),
                      base::json::member("p256dh", &SubscriptionKeys::p256dh)};
  }
};
struct StoredSubscription {
  std::string endpoint;
  SubscriptionKeys keys;
  base::json::value expirationTime;  // a number, or null
  static constexpr auto jsonMembers() {
    return std::tuple{base::json::member("endpoint", &StoredSubscription::endpoint),
                      base::json::member("keys", &StoredSubscription::keys),
                      base::json::member("expirationTime", &StoredSubscription::expirationTime)};
  }
};

// Lowercase hexadecimal SHA-256 of the text.
std::string EndpointHash(std::string_view text);
// The row key of an iOS token: one token hashes apart per environment and token type.
std::string iosTokenHash(std::string_view environment, std::string_view tokenType, std::string_view token);

bool AllowedEndpoint(std::string_view endpoint, const EndpointAllowList& allowed);
bool ValidWebSubscription(std::string_view endpoint, std::string_view auth, std::string_view p256dh,
                          const EndpointAllowList& allowed);
bool ValidDeviceID(std::string_view id);
bool ValidIOSTokenType(std::string_view type);
bool ValidIOSTone(std::string_view tone);
bool validIOSToken(std::string_view token);
bool validAndroidToken(std::string_view token);

class RegistrationRepository {
 public:
  virtual ~RegistrationRepository() = default;
  virtual Result<void> RemoveRegistration(const base::Context& ctx, std::string_view uid, std::string_view session,
                                          const RegistrationRemoval& removal) = 0;
  virtual Result<void> SaveRegistration(const base::Context& ctx, std::string_view uid, std::string_view session,
                                        const Registration& reg, base::TimePoint now) = 0;
};

// The checks in front of the registration storage; keeps no state of its own.
class Registrations {
 public:
  Registrations(std::shared_ptr<RegistrationRepository> repo, std::shared_ptr<const base::Clock> clock,
                EndpointAllowList allowed)
      : repo_(std::move(repo)), clock_(std::move(clock)), allowed_(std::move(allowed)) {}

  // ErrInvalidRegistration for anything malformed; the storage's refusals otherwise.
  Result<void> Register(const base::Context& ctx, std::string_view uid, std::string_view session,
                        Registration reg) const;
  // Only rows of the user and of this session go; nothing to remove is success.
  Result<void> Remove(const base::Context& ctx, std::string_view uid, std::string_view session,
                      const RegistrationRemoval& removal) const;

 private:
  std::shared_ptr<RegistrationRepository> repo_;
  std::shared_ptr<const base::Clock> clock_;
  EndpointAllowList allowed_;
};

}  // namespace nolt::notifications
