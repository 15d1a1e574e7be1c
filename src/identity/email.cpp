/*
 * Brings e-mail addresses to one lower-case ASCII form, and makes, checks and hashes six-digit
 * codes. NormalizeEmail cleans and converts the two halves of the address, then has isAddrSpec
 * judge the joined result. isAddrSpec alone is wider: it accepts a quoted local part, which
 * NormalizeEmail refuses.
 */
#include "identity/email.h"

#include <fmt/format.h>

#include <string_view>

#include "base/crypto.h"
#include "base/idna.h"
#include "base/random.h"
#include "base/text.h"

namespace nolt::identity {
namespace {

constexpr std::size_t kMaxAddress = 254;
// Both limits count bytes, not characters.
constexpr std::size_t kMaxLocal = 64;

// The dot is left out because dotAtom treats it as a separator.
bool isAtext(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

// 1*atext *("." 1*atext), consuming from s[i]; false on an empty atom.
bool dotAtom(std::string_view s, std::size_t& i, char stop) {
  for (;;) {
    std::size_t start = i;
    while (i < s.size() && isAtext(static_cast<unsigned char>(s[i]))) ++i;
    // Catches a leading, doubled or final dot: in a..b the second atom starts at a dot and is
    // empty.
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
    // The escaped character is taken together with the backslash, so an escaped quote does not end
    // the string.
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
    // Leaves out 91 to 93, the two brackets and the backslash.
    if (!((c >= 33 && c <= 90) || (c >= 94 && c <= 126))) return false;
  }
  return true;
}

}  // namespace

Result<std::string> NormalizeEmail(std::string_view text) {
  auto invalid = [] { return base::fail(ErrInvalidEmail); };

  std::string_view s = base::trimSpace(text);
  if (s.size() > kMaxAddress) return invalid();
  // The length is given because the view would otherwise end at the zero byte and not search for
  // it.
  if (s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return invalid();

  std::size_t at = s.rfind('@');
  if (at == std::string_view::npos || at == 0) return invalid();
  std::string_view localPart = s.substr(0, at);
  if (localPart.find('@') != std::string_view::npos || localPart.size() > kMaxLocal) return invalid();

  std::string local = base::toLower(localPart);
  // The conversion lets empty labels through; the dot-atom rule below refuses them.
  auto ascii = base::hostToASCII(base::toLower(s.substr(at + 1)));
  if (!ascii) return invalid();
  const std::string& domain = *ascii;
  // An empty domain fails the first test, so back is not called on it.
  if (domain.find('.') == std::string::npos || domain.back() == '.') return invalid();

  std::string joined = local + "@" + domain;
  if (!isAddrSpec(joined)) return invalid();
  // Tested again because the ASCII form of a domain can be longer than the text that came in.
  if (joined.size() > kMaxAddress) return invalid();
  if (local.find_first_of("\"()<>[]\\,;: ") != std::string::npos) return invalid();
  for (unsigned char c : joined)
    if (c < 33 || c > 126) return invalid();
  return joined;
}

namespace {
// Part of every stored code hash: changing it would orphan the codes of live challenges.
constexpr std::string_view kCodeHashLabel = "nolt-email-code-hash1";
// Stops the build when an edit changes the label's length; one of equal length passes.
static_assert(kCodeHashLabel.size() == 21);
}  // namespace

bool isAddrSpec(std::string_view s) {
  std::size_t i = 0;
  bool local = (!s.empty() && s[0] == '"') ? quotedString(s, i) : dotAtom(s, i, '@');
  if (!local || i >= s.size() || s[i] != '@') return false;
  ++i;
  if (i < s.size() && s[i] == '[') return domainLiteral(s, i);
  // A zero byte inside s also ends dotAtom, so reaching the end is tested separately.
  return dotAtom(s, i, '\0') && i == s.size();
}

bool validEmailCode(std::string_view code) {
  return code.size() == 6 && code.find_first_not_of("0123456789") == std::string_view::npos;
}

Result<std::string> newEmailCode() {
  NOLT_ASSIGN_OR_RETURN(auto n, base::randomBelow(1'000'000));
  // Padded with zeros, so 42 becomes 000042 and passes validEmailCode.
  return fmt::format("{:06}", n);
}

std::string emailCodeHash(std::string_view verificationID, std::string_view code) {
  std::string data(kCodeHashLabel);
  // The zero bytes keep the parts apart, so ab with c does not hash like a with bc.
  data += '\0';
  data += verificationID;
  data += '\0';
  data += code;
  return base::sha256Hex(data);
}

// The label keeps limits of different kinds apart for the same value.
EmailRateLimit emailLimit(std::string_view label, std::string_view value, int64_t count, int64_t window) {
  return {TokenHash(std::string(label) + std::string(value)), count, window};
}

}  // namespace nolt::identity
