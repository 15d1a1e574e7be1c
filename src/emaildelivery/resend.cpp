// The sender over the Resend e-mail API.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto.h"
#include "base/curl.h"
#include "base/text.h"
#include "emaildelivery/internal.h"

namespace nolt::emaildelivery {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxKeyFile = 4096;
constexpr std::string_view kKeyPrefix = "re_";

// The API takes a list of recipients; send puts exactly one address in it.
struct SendEmail {
  std::string from;
  std::vector<std::string> to;
  std::string subject, text;
  static constexpr auto jsonMembers() {
    namespace json = base::json;
    return std::tuple{json::member("from", &SendEmail::from), json::member("to", &SendEmail::to),
                      json::member("subject", &SendEmail::subject), json::member("text", &SendEmail::text)};
  }
};

struct Sent {
  std::string id;
  static constexpr auto jsonMembers() { return std::tuple{base::json::member("id", &Sent::id)}; }
};

// The closing NUL marks where a field ends in the hash input. Without it, attempt 1 followed by
// "2x" and attempt 12 followed by "x" would hash alike.
std::string nul(std::string_view s) { return std::string(s) + '\0'; }

// Relies on NewResend for checked settings. Each public send checks its own mail first, then hands
// the text and an idempotency key to send; every refusal and failure comes back as
// ErrEmailUnavailable.
class Resend final : public Sender {
 public:
  Resend(std::string baseURL, std::string from, std::string key, const Options& options)
      : endpoint_(std::move(baseURL) + "/emails"),
        from_(std::move(from)),
        key_(std::move(key)),
        client_(base::curl::ClientOptions{.timeout = 25s, .maxBody = 64 << 10, .caFile = options.caFile}) {}

  bool Available() const override { return true; }

  Result<> SendVerification(const base::Context& ctx, const identity::VerificationMail& mail) const override {
    auto to = identity::NormalizeEmail(mail.email);
    if (!to || !identity::validEmailCode(mail.code) || mail.verificationID.size() != kVerificationIDLength || mail.attempt < 0) {
      return base::fail(identity::ErrEmailUnavailable);
    }
    // The same mail and attempt give the same mac, so a repeat carries the same Idempotency-Key,
    // while a higher attempt gets a new one. The normalized address is hashed, not the one passed
    // in. The API key is the HMAC key, so replacing it changes these values too.
    const std::string mac = base::hmacSha256(
        key_, nul(mail.verificationID) + nul(std::to_string(mail.attempt)) + nul(*to) + nul(mail.purpose) + mail.code);
    return send(ctx, *to, verificationText(mail), "tamrel-verification/" + base::hexEncode(mac));
  }

  Result<> SendPasswordChanged(const base::Context& ctx, std::string_view email,
                               std::string_view noticeID) const override {
    auto to = identity::NormalizeEmail(email);
    if (!to || noticeID.size() != kVerificationIDLength) return base::fail(identity::ErrEmailUnavailable);
    // The label in front keeps this hash input apart from that of a verification mail, which
    // begins with the verification ID.
    const std::string mac = base::hmacSha256(key_, nul("password-changed") + nul(noticeID) + *to);
    return send(ctx, *to, passwordChangedText(), "tamrel-password-changed/" + base::hexEncode(mac));
  }

 private:
  Result<> send(const base::Context& ctx, const std::string& to, const MailText& text,
                const std::string& idempotencyKey) const {
    // The text goes out as JSON with its plain LF line ends; the MIME encoding done by mailMessage
    // has no part in this route.
    base::curl::Request request{
        .method = "POST",
        .url = endpoint_,
        .headers = {{"Authorization", "Bearer " + key_},
                    {"Content-Type", "application/json"},
                    {"Idempotency-Key", idempotencyKey},
                    {"User-Agent", "nolt"}},
        .body = base::json::encodeRecord(SendEmail{from_, {to}, text.subject, text.body}),
    };
    auto answer = client_.send(ctx, request);
    // The cause names only the outcome: the request carries the key, the answer may echo it.
    if (!answer) return base::fail(identity::ErrEmailUnavailable.withCause(answer.error().cause));
    // A truncated answer fails even with a 2xx status, because its JSON would be cut short.
    if (answer->status < 200 || answer->status > 299 || answer->truncated) {
      return base::fail(identity::ErrEmailUnavailable.withCause("status " + std::to_string(answer->status)));
    }
    auto sent = base::json::decode<Sent>(answer->body, base::json::Unknown::ignore);
    // Success needs the id as well as the status. After this failure a caller may repeat the same
    // attempt, which sends the same Idempotency-Key.
    if (!sent || sent->id.empty()) return base::fail(identity::ErrEmailUnavailable.withCause("no e-mail id"));
    return {};
  }

  const std::string endpoint_, from_, key_;
  const base::curl::Client client_;
};

// The key file's content: a regular file of at most kMaxKeyFile bytes, closed on every way out.
Result<std::string> readKeyFile(const std::string& path) {
  const auto unreadable = [] { return base::failText("Resend: не удалось прочитать файл ключа"); };
  // O_NONBLOCK keeps the open from waiting on a pipe that has no writer; the file type check below
  // then refuses the pipe.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return unreadable();
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks about the open descriptor, not the path, so the file checked is the one that gets read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxKeyFile)) {
    return base::failText("Resend: некорректный файл ключа");
  }
  // One byte more than allowed: a file that grew after fstat fills it and is refused below instead
  // of being cut short unnoticed.
  std::string content(kMaxKeyFile + 1, '\0');
  std::size_t got = 0;
  while (got < content.size()) {
    const ssize_t n = ::read(fd, content.data() + got, content.size() - got);
    // A signal interrupted the read before any data came, so the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable();
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxKeyFile) return unreadable();
  content.resize(got);
  return content;
}

}  // namespace

Result<std::shared_ptr<const Sender>> NewResend(const ResendConfig& resend, const Options& options) {
  auto from = configuredMailbox(resend.from);
  if (!from || !identity::NormalizeEmail(from->address)) {
    return base::failText("Resend: некорректный адрес отправителя");
  }
  // Trimmed before the test below, so an apiKey of blanks counts as absent and does not clash with
  // a key file.
  std::string key(base::trimSpace(resend.apiKey));
  if (!resend.apiKeyFile.empty()) {
    if (!key.empty()) return base::failText("Resend: укажите apiKey или apiKeyFile");
    NOLT_ASSIGN_OR_RETURN(auto content, readKeyFile(resend.apiKeyFile));
    key = std::string(base::trimSpace(content));
  }
  // Four bytes means the prefix and at least one more. Blanks and line breaks inside are refused
  // because the key becomes part of a header line.
  if (!key.starts_with(kKeyPrefix) || key.size() < 4 || key.size() > 1024 ||
      key.find_first_of(" \t\r\n") != std::string::npos) {
    return base::failText("Resend: укажите API-ключ");
  }
  std::string base = resend.baseURL.empty() ? std::string(kResendBaseURL) : resend.baseURL;
  while (base.ends_with('/')) base.pop_back();
  // The from text is passed on as configured; the mailbox parsed above served only as a check.
  return std::make_shared<const Resend>(std::move(base), resend.from, std::move(key), options);
}

}  // namespace nolt::emaildelivery
