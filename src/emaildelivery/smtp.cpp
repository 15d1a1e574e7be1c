// The SMTP sender: one connection per mail, over libcurl.
#include <curl/curl.h>

#include "base/curl.h"
#include "base/text.h"
#include "emaildelivery/internal.h"

namespace nolt::emaildelivery {
namespace {

using namespace std::chrono_literals;

inline const Error ErrNoStartTLS{"emaildelivery.no_starttls", "SMTP server does not offer required STARTTLS"};
inline const Error ErrNoAuth{"emaildelivery.no_auth", "SMTP server does not offer AUTH"};

// kDial limits connecting alone, while handle.perform is given kDial + kExchange, 35 s, for the
// whole transfer, so a quick connect leaves more time for the dialogue.
constexpr auto kDial = 10s;
constexpr auto kExchange = 25s;

// s is upper-cased but prefix is not, so a prefix has to be written in capitals: "ehlo x" matches
// "EHLO ", while the prefix "ehlo " would match nothing.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// What one transaction needs in libcurl's callbacks.
struct Exchange {
  // A view, so the string behind it must outlive the transfer.
  std::string_view message;
  std::size_t sent = 0;
  bool needAuth = false;
  bool authOffered = false;  // by the latest EHLO answer
  // Tells sendMessage that the abort came from readMessage, which the curl code alone would not
  // show.
  bool refusedData = false;
};

// The mail, fed to DATA; refused when a username is set and the server offered no AUTH, which
// libcurl would otherwise skip silently and send the mail unauthenticated.
std::size_t readMessage(char* buffer, std::size_t size, std::size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  // By the time libcurl asks for the mail, the last EHLO has been answered, so the flag is final.
  // Aborting here hands over no byte of the message.
  if (x->needAuth && !x->authOffered) {
    x->refusedData = true;
    return CURL_READFUNC_ABORT;
  }
  // With 2500 bytes and a buffer of 1000 the calls return 1000, 1000, 500 and then 0, which tells
  // libcurl the mail is complete.
  const std::size_t len = std::min(size * n, x->message.size() - x->sent);
  std::memcpy(buffer, x->message.data() + x->sent, len);
  x->sent += len;
  return len;
}

// Watches the server's EHLO answers for the AUTH extension. It reads the dialogue only to set a
// flag: nothing of it is kept or written anywhere, since the commands carry the credentials.
int watchDialogue(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view text(data, size);
  // After STARTTLS libcurl sends EHLO again; dropping the earlier offer makes the answer given
  // over TLS the one that counts.
  if (type == CURLINFO_HEADER_OUT && startsWithNoCase(text, "EHLO ")) x->authOffered = false;
  if (type != CURLINFO_HEADER_IN) return 0;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // The size test comes first because line[3] and line[8] are read unchecked. "250-AUTH PLAIN"
    // and "250 AUTH=LOGIN" match; "250-AUTHX" does not, as its ninth character is neither a space
    // nor '='.
    if (line.size() > 8 && line.substr(0, 3) == "250" && (line[3] == '-' || line[3] == ' ') &&
        startsWithNoCase(line.substr(4), "AUTH") && (line[8] == ' ' || line[8] == '=')) {
      x->authOffered = true;
    }
  }
  return 0;
}

// The object holds constant settings alone. The curl handle and the Exchange are locals of
// sendMessage, so one send leaves nothing behind for the next.
class SMTP final : public Sender {
 public:
  SMTP(Config config, Mailbox from, Options options)
      : config_(std::move(config)), from_(std::move(from)), options_(std::move(options)) {}

  bool Available() const override { return true; }

  Result<> SendVerification(const base::Context& ctx, const identity::VerificationMail& mail) const override {
    NOLT_ASSIGN_OR_RETURN(auto to, identity::NormalizeEmail(mail.email));
    // Checked before sendMessage, so a malformed code costs no connection.
    if (!identity::validEmailCode(mail.code)) return base::failText("invalid verification code");
    return sendMessage(ctx, to, verificationText(mail));
  }

  Result<> SendPasswordChanged(const base::Context& ctx, std::string_view email, std::string_view) const override {
    NOLT_ASSIGN_OR_RETURN(auto to, identity::NormalizeEmail(email));
    return sendMessage(ctx, to, passwordChangedText());
  }

 private:
  Result<> sendMessage(const base::Context& ctx, const std::string& to, const MailText& text) const {
    NOLT_ASSIGN_OR_RETURN(auto message, mailMessage(from_, to, text.subject, text.body));
    // A colon means an IPv6 literal, which needs brackets to keep its colons apart from the
    // port's: "::1" with port 465 becomes "[::1]:465".
    const bool bracket = config_.host.find(':') != std::string::npos;
    const std::string address =
        (bracket ? "[" + config_.host + "]" : config_.host) + ":" + std::to_string(config_.port);
    // The path of an SMTP address is the name EHLO announces.
    const std::string url = (config_.mode == "tls" ? "smtps://" : "smtp://") + address + "/localhost";

    base::curl::Handle handle;
    CURL* easy = handle.easy();
    // libcurl gets a pointer to x, and x views message, so both must stay in scope until perform
    // returns.
    Exchange x{message};
    x.needAuth = !config_.username.empty();
    // libcurl does not copy this list, so it may be freed only after perform.
    curl_slist* rcpt = curl_slist_append(nullptr, ("<" + to + ">").c_str());
    const std::string mailFrom = "<" + from_.address + ">";

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kDial).count()));
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    if (config_.mode == "starttls") curl_easy_setopt(easy, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    base::curl::setTLS(easy, options_.caFile);
    if (x.needAuth) {
      curl_easy_setopt(easy, CURLOPT_USERNAME, config_.username.c_str());
      curl_easy_setopt(easy, CURLOPT_PASSWORD, config_.password.c_str());
      curl_easy_setopt(easy, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
      // libcurl calls the debug function only while VERBOSE is on. Without these three options
      // authOffered would stay false and readMessage would refuse a mail that has a username set.
      curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, watchDialogue);
      curl_easy_setopt(easy, CURLOPT_DEBUGDATA, &x);
      curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
    }
    curl_easy_setopt(easy, CURLOPT_MAIL_FROM, mailFrom.c_str());
    curl_easy_setopt(easy, CURLOPT_MAIL_RCPT, rcpt);
    // Selects sending a mail; without it libcurl would not run the DATA step that calls
    // readMessage.
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, readMessage);
    curl_easy_setopt(easy, CURLOPT_READDATA, &x);

    auto code = handle.perform(ctx, kDial + kExchange);
    curl_slist_free_all(rcpt);
    if (!code) return base::fail(code.error());
    // Tested before the curl code, since the abort also shows up there as a general failure and
    // the reason would be lost.
    if (x.refusedData) return base::fail(ErrNoAuth);
    if (*code == CURLE_USE_SSL_FAILED) return base::fail(ErrNoStartTLS);
    if (*code != CURLE_OK) return base::failText("SMTP: " + base::curl::codeText(*code));
    return {};
  }

  const Config config_;
  const Mailbox from_;
  const Options options_;
};

}  // namespace

// Without a config the result is the inert sender. Otherwise a copy is normalised first, because
// sendMessage compares mode exactly: "STARTTLS" has to become "starttls".
Result<std::shared_ptr<const Sender>> New(const std::optional<Config>& smtp, const Options& options) {
  if (!smtp) return inertSender();
  Config c = *smtp;
  c.host = std::string(base::trimSpace(c.host));
  c.mode = base::toLower(c.mode);
  // The host is pasted into a URL, where these characters would shift its parts: "a@b" would be
  // read as user "a" on host "b".
  if (c.host.empty() || c.host.find_first_of("\r\n /\\@") != std::string::npos || c.port < 1 || c.port > 65535 ||
      (c.mode != "tls" && c.mode != "starttls")) {
    return base::failText("SMTP: укажите host, port и mode tls/starttls");
  }
  auto from = configuredMailbox(c.from);
  if (!from) return base::failText("SMTP: некорректный from");
  // Both empty or both set passes. sendMessage looks at the username alone to decide whether to
  // authenticate.
  if (c.username.empty() != c.password.empty()) return base::failText("SMTP: username и password указываются вместе");
  return std::make_shared<const SMTP>(std::move(c), std::move(*from), options);
}

}  // namespace nolt::emaildelivery
