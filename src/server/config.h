#pragma once
// The server configuration, read from config.json in the data directory and written with
// defaults on first start.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "emaildelivery/emaildelivery.h"
#include "identity/identity.h"
#include "server/guards.h"

namespace nolt::server {

namespace json = base::json;

inline constexpr std::string_view kDefaultListen = "127.0.0.1:7321";

struct FcmConfig {
  std::string serviceAccountFile;
  static constexpr auto jsonMembers() {
    return std::tuple{json::member("serviceAccountFile", &FcmConfig::serviceAccountFile)};
  }
};

struct ApnsConfig {
  std::string teamId, keyId, keyFile, bundleId;
  static constexpr auto jsonMembers() {
    return std::tuple{json::member("teamId", &ApnsConfig::teamId), json::member("keyId", &ApnsConfig::keyId),
                      json::member("keyFile", &ApnsConfig::keyFile), json::member("bundleId", &ApnsConfig::bundleId)};
  }
};

struct LiveKitConfig {
  std::string url, apiUrl, apiKey, apiSecret, roomPrefix;
  static constexpr auto jsonMembers() {
    return std::tuple{json::member("url", &LiveKitConfig::url), json::member("apiUrl", &LiveKitConfig::apiUrl),
                      json::member("apiKey", &LiveKitConfig::apiKey), json::member("apiSecret", &LiveKitConfig::apiSecret),
                      json::member("roomPrefix", &LiveKitConfig::roomPrefix)};
  }
};

struct S3Config {
  std::string endpoint, bucket, region, accessKeyId, secretAccessKey;
  bool forcePathStyle = false;
  std::string prefix, identityFile;
  static constexpr auto jsonMembers() {
    return std::tuple{json::member("endpoint", &S3Config::endpoint),
                      json::member("bucket", &S3Config::bucket),
                      json::member("region", &S3Config::region),
                      json::member("accessKeyId", &S3Config::accessKeyId),
                      json::member("secretAccessKey", &S3Config::secretAccessKey),
                      json::member("forcePathStyle", &S3Config::forcePathStyle),
                      json::member("prefix", &S3Config::prefix),
                      json::member("identityFile", &S3Config::identityFile)};
  }
};

// Where browser subscriptions may point; each list, when given, replaces its default.
// `vapidSubject` is the https address (ending in "/") that Web Push services may contact us at;
// `connectTo` holds libcurl connect-to entries for reaching push services elsewhere than their
// names resolve to.
struct PushEndpointsConfig {
  std::optional<std::vector<std::string>> webPushHosts, webPushSuffixes;
  std::string vapidSubject;
  std::vector<std::string> connectTo;
  static constexpr auto jsonMembers() {
    return std::tuple{json::optionalMember("webPushHosts", &PushEndpointsConfig::webPushHosts),
                      json::optionalMember("webPushSuffixes", &PushEndpointsConfig::webPushSuffixes),
                      json::optionalMember("vapidSubject", &PushEndpointsConfig::vapidSubject),
                      json::optionalMember("connectTo", &PushEndpointsConfig::connectTo)};
  }
};

struct Config {
  std::optional<emaildelivery::ResendConfig> resend;
  std::optional<emaildelivery::Config> smtp;
  std::optional<FcmConfig> fcm;
  std::optional<ApnsConfig> apns;
  std::optional<LiveKitConfig> livekit;
  int64_t callReconnectSeconds = 0;
  std::string listen;
  std::vector<identity::Account> accounts;
  std::vector<std::string> origins;
  std::optional<std::vector<std::string>> turnUrls;
  std::string turnSecret;
  std::optional<std::vector<std::string>> stunUrls;
  std::string tlsCert, tlsKey;
  std::string downloadFile;
  std::optional<S3Config> s3;
  std::string klipyKey, klipyProxy;
  // PEM roots replacing the system's for every outgoing TLS client; empty: the system's.
  std::string caFile;
  // Open HTTP connections at most; 0 is the engine's default.
  int64_t maxConnections = 0;
  std::optional<PushEndpointsConfig> pushEndpoints;

  static constexpr auto jsonMembers() {
    return std::tuple{json::optionalMember("resend", &Config::resend),
                      json::optionalMember("smtp", &Config::smtp),
                      json::optionalMember("fcm", &Config::fcm),
                      json::optionalMember("apns", &Config::apns),
                      json::optionalMember("livekit", &Config::livekit),
                      json::optionalMember("callReconnectSeconds", &Config::callReconnectSeconds),
                      json::member("listen", &Config::listen),
                      json::member("accounts", &Config::accounts),
                      json::member("origins", &Config::origins),
                      json::member("turnUrls", &Config::turnUrls),
                      json::member("turnSecret", &Config::turnSecret),
                      json::member("stunUrls", &Config::stunUrls),
                      json::optionalMember("tlsCert", &Config::tlsCert),
                      json::optionalMember("tlsKey", &Config::tlsKey),
                      json::optionalMember("downloadFile", &Config::downloadFile),
                      json::optionalMember("s3", &Config::s3),
                      json::optionalMember("klipyKey", &Config::klipyKey),
                      json::optionalMember("klipyProxy", &Config::klipyProxy),
                      json::optionalMember("caFile", &Config::caFile),
                      json::optionalMember("maxConnections", &Config::maxConnections),
                      json::optionalMember("pushEndpoints", &Config::pushEndpoints)};
  }
};

// The configuration of the data directory, created with defaults when it has none.
base::Result<Config> LoadConfig(const std::string& dataDir);

// The first-start configuration: the listen address, two accounts with fresh passwords, five origins.
Config defaultConfig();

}  // namespace nolt::server
