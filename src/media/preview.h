#pragma once
// Link previews: the address rules that decide what may be fetched, and the card's text.
#include <boost/asio/ip/address.hpp>
#include <boost/url/url.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nolt::media {

// The address of a link as it will be fetched: http or https on its default port, a public host
// in ASCII form, no user information or fragment. Its text form is the card's cache key.
base::Result<boost::urls::url> previewURL(std::string_view raw);

// Whether an address may be connected to for a preview: global unicast and in no private or
// special-purpose range. A v4-mapped v6 address is judged as its v4 address.
bool publicPreviewIP(const boost::asio::ip::address& ip);

// Blanks collapsed, then at most `limit` code points.
std::string previewText(std::string_view text, std::size_t limit);

}  // namespace nolt::media
