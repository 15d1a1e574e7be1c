#pragma once
// E-mail addresses as the account subsystem stores and compares them.
#include <string>
#include <string_view>

#include "identity/identity.h"

namespace nolt::identity {

// The canonical form of an address: trimmed, lower-cased, the domain in its ASCII (IDNA) form,
// printable ASCII only. The only error is ErrInvalidEmail.
Result<std::string> NormalizeEmail(std::string_view text);

}  // namespace nolt::identity
