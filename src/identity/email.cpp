#include "identity/email.h"

#include <fmt/format.h>
#include <unicode/uidna.h>

#include <cstdlib>
#include <string_view>

#include "base/crypto.h"
#include "base/random.h"
#include "base/text.h"

namespace nolt::identity {
namespace {

constexpr std::size_t kMaxAddress = 254;
constexpr std::size_t kMaxLocal = 64;

// The UTS #46 instance is immutable once opened, so one is shared by every thread.
const UIDNA* idna() {
  static const UIDNA* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* u = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_USE_STD3_RULES | UIDNA_CHECK_BIDI |
                                   UIDNA_CHECK_CONTEXTJ,
                               &status);
    if (U_FAILURE(status)) std::abort();
    return u;
  }();
  return instance;
}

// UTS #46 counts empty labels, labels over 63 bytes and names over 253 bytes as its DNS length
// check, which lookup leaves off; empty labels are still refused below by the dot-atom rule.
constexpr uint32_t kDnsLengthErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

bool toASCII(const std::string& domain, std::string& out) {
  out.assign(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(idna(), domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kDnsLengthErrors) != 0) return false;
    out.resize(static_cast<std::size_t>(n));
    return true;
  }
  return false;
}

bool isAtext(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

// 1*atext *("." 1*atext), consuming from s[i]; false on an empty atom.
bool dotAtom(std::string_view s, std::size_t& i, char stop) {
  for (;;) {
    std::size_t start = i;
    while (i < s.size() && isAtext(static_cast<unsigned char>(s[i]))) ++i;
    if (i == start) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      continue;
    }
    return i == s.size() || s[i] == stop;
  }
}

// DQUOTE *(qtext / quoted-pair / WSP) DQUOTE
bool quotedString(std::string_view s, std::size_t& i) {
  if (i >= s.size() || s[i] != '"') return false;
  for (++i; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      ++i;
      return true;
    }
    if (c == '\\') {
      if (++i >= s.size()) return false;
      unsigned char q = static_cast<unsigned char>(s[i]);
      if (!(q == ' ' || q == '\t' || (q >= 33 && q <= 126))) return false;
    } else if (!(c == ' ' || c == '\t' || (c >= 33 && c <= 126))) {
      return false;
    }
  }
  return false;
}

// "[" *dtext "]" up to the end of s.
bool domainLiteral(std::string_view s, std::size_t i) {
  if (i >= s.size() || s[i] != '[' || s.back() != ']' || s.size() - i < 2) return false;
  for (std::size_t k = i + 1; k + 1 < s.size(); ++k) {
    unsigned char c = static_cast<unsigned char>(s[k]);
    if (!((c >= 33 && c <= 90) || (c >= 94 && c <= 126))) return false;
  }
  return true;
}

// The text is one RFC 5322 addr-spec and nothing else (no display name, comments or folding
// white space, which would make the parsed address differ from the text).
bool isAddrSpec(std::string_view s) {
  std::size_t i = 0;
  bool local = (!s.empty() && s[0] == '"') ? quotedString(s, i) : dotAtom(s, i, '@');
  if (!local || i >= s.size() || s[i] != '@') return false;
  ++i;
  if (i < s.size() && s[i] == '[') return domainLiteral(s, i);
  return dotAtom(s, i, '\0') && i == s.size();
}

}  // namespace

Result<std::string> NormalizeEmail(std::string_view text) {
  auto invalid = [] { return base::fail(ErrInvalidEmail); };

  std::string_view s = base::trimSpace(text);
  if (s.size() > kMaxAddress) return invalid();
  if (s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return invalid();

  std::size_t at = s.rfind('@');
  if (at == std::string_view::npos || at == 0) return invalid();
  std::string_view localPart = s.substr(0, at);
  if (localPart.find('@') != std::string_view::npos || localPart.size() > kMaxLocal) return invalid();

  std::string local = base::toLower(localPart);
  std::string domain;
  if (!toASCII(base::toLower(s.substr(at + 1)), domain)) return invalid();
  if (domain.find('.') == std::string::npos || domain.back() == '.') return invalid();

  std::string joined = local + "@" + domain;
  if (!isAddrSpec(joined)) return invalid();
  if (joined.size() > kMaxAddress) return invalid();
  if (local.find_first_of("\"()<>[]\\,;: ") != std::string::npos) return invalid();
  for (unsigned char c : joined)
    if (c < 33 || c > 126) return invalid();
  return joined;
}

namespace {
// Part of every stored code hash: changing it would orphan the codes of live challenges.
constexpr std::string_view kCodeHashLabel = "nolt-email-code-hash1";
static_assert(kCodeHashLabel.size() == 21);
}  // namespace

Result<std::string> newEmailCode() {
  NOLT_ASSIGN_OR_RETURN(auto n, base::randomBelow(1'000'000));
  return fmt::format("{:06}", n);
}

std::string emailCodeHash(std::string_view verificationID, std::string_view code) {
  std::string data(kCodeHashLabel);
  data += '\0';
  data += verificationID;
  data += '\0';
  data += code;
  return base::sha256Hex(data);
}

EmailRateLimit emailLimit(std::string_view label, std::string_view value, int64_t count, int64_t window) {
  return {TokenHash(std::string(label) + std::string(value)), count, window};
}

}  // namespace nolt::identity
