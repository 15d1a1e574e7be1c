#pragma once
// Outgoing mail: one sender, over SMTP or the Resend e-mail API, chosen once from the
// configuration. Senders are immutable and called from many threads at once.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/json.h"
#include "identity/email.h"

namespace nolt::emaildelivery {

using base::Error;
using base::Result;

// The `smtp` section of the configuration.
struct Config {
  std::string host;
  int64_t port = 0;
  std::string username, password, from, mode, publicURL;

  static constexpr auto jsonMembers() {
    namespace json = base::json;
    return std::tuple{json::member("host", &Config::host),          json::member("port", &Config::port),
                      json::member("username", &Config::username),  json::member("password", &Config::password),
                      json::member("from", &Config::from),          json::member("mode", &Config::mode),
                      json::member("publicURL", &Config::publicURL)};
  }
};

inline constexpr std::string_view kResendBaseURL = "https://api.resend.com";

// The `resend` section of the configuration.
struct ResendConfig {
  std::string apiKey, apiKeyFile, from;
  std::string baseURL;  // empty: kResendBaseURL

  static constexpr auto jsonMembers() {
    namespace json = base::json;
    return std::tuple{json::member("apiKey", &ResendConfig::apiKey),
                      json::member("apiKeyFile", &ResendConfig::apiKeyFile), json::member("from", &ResendConfig::from),
                      json::optionalMember("baseURL", &ResendConfig::baseURL)};
  }
};

// What every outgoing TLS client of the server shares.
struct Options {
  std::string caFile;  // PEM roots replacing the system's; empty: the system's
};

// A mail sender: SMTP, Resend, or the inert one that stands in when none is configured.
class Sender : public identity::EmailDelivery, public identity::PasswordChangedDelivery {};

// Both sections, only Resend, else SMTP (an absent section gives the inert sender).
Result<std::shared_ptr<const Sender>> NewProvider(const std::optional<Config>& smtp,
                                                  const std::optional<ResendConfig>& resend,
                                                  const Options& options = {});

// The SMTP sender; an absent section gives the inert sender.
Result<std::shared_ptr<const Sender>> New(const std::optional<Config>& smtp, const Options& options = {});

Result<std::shared_ptr<const Sender>> NewResend(const ResendConfig& resend, const Options& options = {});

// ---- The mail itself, shared by both senders.

// One mailbox: an optional display name and the address.
struct Mailbox {
  std::string name, address;
};

// One RFC 5322 mailbox: a bare address or a display name with the address in angle brackets.
std::optional<Mailbox> parseMailbox(std::string_view text);

// The standard form: `"Name" <a@b>`, `=?UTF-8?q?...?= <a@b>` for names beyond printable ASCII,
// or `<a@b>`.
std::string formatMailbox(const Mailbox& box);

// RFC 2047 Q-encoded words of at most 75 characters, separated by single spaces.
std::string encodeWords(std::string_view text);

// RFC 2045 quoted-printable of text whose lines end in CR LF.
std::string quotedPrintable(std::string_view text);

struct MailText {
  std::string subject, body;
};
MailText verificationText(const identity::VerificationMail& mail);
MailText passwordChangedText();

// The bytes of one mail with a fresh Message-ID and the current date.
Result<std::string> mailMessage(const Mailbox& from, std::string_view to, std::string_view subject,
                                std::string_view body);

}  // namespace nolt::emaildelivery
