/*
 * Turns passwords, tokens and random bytes into the lowercase hex strings the package stores and
 * compares, and checks user names and statuses.
 */
#include "identity/identity.h"

#include "base/crypto.h"
#include "base/random.h"
#include "base/text.h"

namespace nolt::identity {

std::string PasswordHash(std::string_view password, std::string_view salt) {
  // The 32 derived bytes become 64 digits. Another iteration count or length would make every
  // stored hash stop matching.
  return base::hexEncode(base::pbkdf2Sha256(password, salt, kPasswordIterations, 32));
}

std::string TokenHash(std::string_view text) { return base::sha256Hex(text); }

Result<std::string> newID() {
  // 24 bytes give 48 digits, equal to kTokenLength, the length Authenticate requires.
  NOLT_ASSIGN_OR_RETURN(auto bytes, base::randomBytes(24));
  return base::hexEncode(bytes);
}

bool passwordMatches(std::string_view password, std::string_view salt, std::string_view hash) {
  return base::constantTimeEqual(PasswordHash(password, salt), hash);
}

bool validUsername(std::string_view name) {
  if (name.size() < 3 || name.size() > 32) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool validStatus(std::string_view status) {
  return status == "online" || status == "dnd" || status == "invisible";
}

}  // namespace nolt::identity
