#include "base/idna.h"

#include <unicode/uidna.h>

#include <cstdlib>

namespace nolt::base {
namespace {

// Immutable once opened, so one instance serves every thread.
const UIDNA* uts46() {
  static const UIDNA* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* u = uidna_openUTS46(
        UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_USE_STD3_RULES | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
    if (U_FAILURE(status)) std::abort();
    return u;
  }();
  return instance;
}

constexpr uint32_t kDnsLengthErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

}  // namespace

Result<std::string> hostToASCII(std::string_view name) {
  std::string out(name.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(uts46(), name.data(), static_cast<int32_t>(name.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kDnsLengthErrors) != 0) return failText("invalid international name");
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return failText("invalid international name");
}

}  // namespace nolt::base
