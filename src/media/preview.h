#pragma once
// Link previews: the address rules that decide what may be fetched, reading a page's card, and
// its picture.
#include <boost/asio/ip/address.hpp>
#include <boost/url/url.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/json.h"

namespace nolt::media {

inline constexpr std::size_t kPreviewTitleLimit = 200;        // code points
inline constexpr std::size_t kPreviewDescriptionLimit = 360;  // code points
inline constexpr std::size_t kPreviewSiteLimit = 80;          // code points

// The card clients show for a link. The empty card has every string empty.
struct LinkPreview {
  std::string url, site, title, description;
  std::string image;  // "data:image/jpeg;base64,..." or empty
  bool available = false;

  bool operator==(const LinkPreview&) const = default;
  static constexpr auto jsonMembers() {
    namespace json = base::json;
    return std::tuple{json::member("url", &LinkPreview::url),
                      json::member("site", &LinkPreview::site),
                      json::member("title", &LinkPreview::title),
                      json::member("description", &LinkPreview::description),
                      json::optionalMember("image", &LinkPreview::image),
                      json::member("available", &LinkPreview::available)};
  }
};

// The address of a link as it will be fetched: http or https on its default port, a public host
// in ASCII form, no user information or fragment. Its text form is the card's cache key.
base::Result<boost::urls::url> previewURL(std::string_view raw);

// Whether an address may be connected to for a preview: global unicast and in no private or
// special-purpose range. A v4-mapped v6 address is judged as its v4 address.
bool publicPreviewIP(const boost::asio::ip::address& ip);

// Blanks collapsed, then at most `limit` code points.
std::string previewText(std::string_view text, std::size_t limit);

struct ParsedPreview {
  LinkPreview card;     // url, site, title and description
  std::string picture;  // the normalised address of the picture, or empty
};

// Reads a page's title and Open Graph and Twitter meta tags up to its <body>. `finalURL` is the
// address the page came from, after redirects.
ParsedPreview parsePreview(std::string_view body, const boost::urls::url_view& finalURL, std::string_view contentType);

// The picture shrunk to 720 × 480 at most, as a JPEG data address; empty when it cannot be read,
// is too large in pixels, or its JPEG exceeds 250,000 bytes.
std::string previewImage(std::string_view bytes);

}  // namespace nolt::media
