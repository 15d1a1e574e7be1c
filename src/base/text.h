#pragma once
// Text helpers over UTF-8: code points, Unicode white space, simple lower-casing.
#include <cstddef>
#include <string>
#include <string_view>

namespace nolt::base {

// Number of code points; each invalid byte counts as one (it would decode as U+FFFD).
std::size_t codePoints(std::string_view s);

// The longest prefix of at most n code points.
std::string_view firstCodePoints(std::string_view s, std::size_t n);

// Removes leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);

// The words between runs of Unicode white space, joined by single blanks.
std::string collapseSpace(std::string_view s);

// Unicode simple lower-case mapping of every code point; invalid bytes become U+FFFD.
std::string toLower(std::string_view s);

bool validUTF8(std::string_view s);

// Replaces every invalid byte sequence with U+FFFD.
std::string toValidUTF8(std::string_view s);

std::string hexEncode(std::string_view bytes);

}  // namespace nolt::base
