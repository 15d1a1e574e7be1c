/*
 * Turns links and fetched pages into preview cards without doing any network work itself. A link
 * goes through previewURL, which rejects what may not be fetched and rebuilds the rest in one
 * normal form. The fetched page goes to parsePreview, whose picture reference is resolved and
 * passed back through previewURL, so pictures obey the same address rules as pages. The picture's
 * bytes then go to previewImage. Host names are not resolved here: previewURL judges only literal
 * IPv4 addresses, and the address a name leads to has to be put to publicPreviewIP.
 */
#include "media/preview.h"

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdint>
#include <map>

#include "base/crypto.h"
#include "base/idna.h"
#include "base/image/image.h"
#include "base/text.h"
#include "media/charset.h"
#include "media/html.h"

namespace nolt::media {
namespace {

namespace ip = boost::asio::ip;
using base::failText;

// Counted in bytes as given, before escaping, which can triple a byte.
constexpr std::size_t kMaxRaw = 8000;

constexpr uint32_t kMaxPictureSide = 8000;
// Both limits are needed: 8000 × 8000 passes the side limit but has 64 million pixels, while 8000
// × 2000 is just accepted.
constexpr uint64_t kMaxPicturePixels = 16'000'000;
constexpr uint32_t kPreviewWidth = 720, kPreviewHeight = 480;
constexpr int kPreviewQuality = 82;
// Applies to the JPEG itself; base64 makes it a third longer, up to 333,336 characters.
constexpr std::size_t kMaxPreviewJPEG = 250'000;

// The leading bits of an address that form a block, counted from the top bit of the first byte. An
// IPv4 prefix uses the first four bytes and leaves the others zero.
struct Range {
  std::array<uint8_t, 16> prefix;
  int bits;
};

Range v4(uint8_t a, uint8_t b, uint8_t c, int bits) { return {{a, b, c}, bits}; }
Range v6(std::string_view text, int bits) { return {ip::make_address_v6(std::string(text)).to_bytes(), bits}; }

template <std::size_t N>
bool inRange(const std::array<uint8_t, N>& addr, const Range& r) {
  for (int i = 0; i < r.bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((addr[byte] >> bit) & 1) != ((r.prefix[byte] >> bit) & 1)) return false;
  }
  return true;
}

bool publicV4(const ip::address_v4& a) {
  // Unspecified (in 0/8), loopback, link-local, multicast, broadcast (in 240/4), private, and the
  // special-purpose ranges.
  static const Range refused[] = {
      v4(0, 0, 0, 8),      v4(10, 0, 0, 8),      v4(127, 0, 0, 8),    v4(169, 254, 0, 16), v4(172, 16, 0, 12),
      v4(192, 168, 0, 16), v4(224, 0, 0, 4),     v4(100, 64, 0, 10),  v4(192, 0, 0, 24),   v4(192, 0, 2, 24),
      v4(198, 18, 0, 15),  v4(198, 51, 100, 24), v4(203, 0, 113, 24), v4(240, 0, 0, 4),
  };
  auto bytes = a.to_bytes();
  for (const Range& r : refused)
    if (inRange(bytes, r)) return false;
  return true;
}

bool publicV6(const ip::address_v6& a) {
  // Multicast, link-local, unique local, and the special-purpose ranges; ::/96 (unspecified,
  // loopback and IPv4-compatible addresses) and site-local fec0::/10 because some stacks still
  // route them.
  static const Range refused[] = {
      v6("::", 96),         v6("ff00::", 8),  v6("fe80::", 10), v6("fec0::", 10),    v6("fc00::", 7),
      v6("2001:db8::", 32), v6("2001::", 32), v6("2002::", 16), v6("64:ff9b::", 96), v6("64:ff9b:1::", 48),
  };
  auto bytes = a.to_bytes();
  for (const Range& r : refused)
    if (inRange(bytes, r)) return false;
  return true;
}

// The URL grammar takes only ASCII; other bytes are written as escapes, which the host's
// decoding turns back into UTF-8 for the IDNA step.
std::string escapeNonASCII(std::string_view raw) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : raw) {
    // Blanks and control bytes up to 0x20 are escaped too, so a space becomes %20 and "é" becomes
    // %C3%A9. A percent sign passes through, which keeps escapes already present from being
    // doubled.
    if (c < 0x80 && c > 0x20) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The first non-empty content among `names`.
std::string_view firstMeta(const std::map<std::string, std::string, std::less<>>& meta,
                           std::initializer_list<std::string_view> names) {
  // The order of names is the order of preference. The result points into the map, so it must be
  // used while the map lives and stays unchanged.
  for (std::string_view n : names) {
    auto it = meta.find(n);
    if (it != meta.end() && !it->second.empty()) return it->second;
  }
  return {};
}

// A picture reference resolved against the page's address and normalised; empty when it is no
// web address that may be fetched.
std::string pictureAddress(std::string_view ref, const boost::urls::url_view& page) {
  ref = base::trimSpace(ref);
  if (ref.empty()) return "";
  // The parsed reference is a view into this string, which must outlive the resolve step.
  const std::string escaped = escapeNonASCII(ref);
  auto parsed = boost::urls::parse_uri_reference(escaped);
  if (!parsed) return "";
  boost::urls::url resolved;
  if (!boost::urls::resolve(page, *parsed, resolved)) return "";
  auto scheme = resolved.scheme_id();
  if (scheme != boost::urls::scheme::https && scheme != boost::urls::scheme::http) return "";
  auto normal = previewURL(resolved.buffer());
  return normal ? std::string(normal->buffer()) : "";
}

}  // namespace

bool publicPreviewIP(const ip::address& addr) {
  if (addr.is_v4()) return publicV4(addr.to_v4());
  const ip::address_v6& a = addr.to_v6();
  if (a.is_v4_mapped()) return publicV4(ip::make_address_v4(ip::v4_mapped, a));
  return publicV6(a);
}

base::Result<boost::urls::url> previewURL(std::string_view raw) {
  // The length 3 is given because the set begins with a NUL. These bytes must be refused here, as
  // the escaping below would turn them into valid escapes.
  if (raw.size() > kMaxRaw || raw.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos)
    return failText("invalid URL");
  std::string text = raw.find("://") == std::string_view::npos ? "https://" + std::string(raw) : std::string(raw);
  const std::string escaped = escapeNonASCII(text);  // the view below points into it
  auto parsed = boost::urls::parse_uri(escaped);
  if (!parsed) return failText("invalid URL");
  const boost::urls::url_view& u = *parsed;
  auto scheme = u.scheme_id();
  if (u.has_userinfo() || !u.has_authority() ||
      (scheme != boost::urls::scheme::https && scheme != boost::urls::scheme::http) || u.host().empty() ||
      u.host_type() == boost::urls::host_type::ipvfuture)
    return failText("invalid URL");
  std::string port = u.port();
  if (!port.empty() && port != "443" && port != "80") return failText("invalid URL");

  // For an IPv6 literal host() keeps the square brackets and host_address() does not. For names
  // host() undoes the escapes, giving the IDNA step UTF-8.
  std::string host = u.host_type() == boost::urls::host_type::ipv6 ? std::string(u.host_address()) : u.host();
  // Done before the name checks, so "localhost." is caught like "localhost" and both spellings of
  // a public host give the same address.
  if (host.ends_with('.')) host.pop_back();
  NOLT_ASSIGN_OR_RETURN(std::string ascii, base::hostToASCII(host));
  if (ascii == "localhost" || ascii.ends_with(".localhost") || ascii.ends_with(".local") ||
      ascii.find('.') == std::string::npos)
    return failText("private host");
  boost::system::error_code ec;
  // An ordinary name does not parse as an address and sets ec, which lets it through; only a
  // literal is judged.
  auto literal = ip::make_address_v4(ascii, ec);
  if (!ec && !publicPreviewIP(literal)) return failText("private address");

  // Building the address from chosen parts is what drops the fragment and puts the ASCII host in
  // place. An empty port, as in "a.b:/x", loses its colon.
  std::string out = std::string(scheme == boost::urls::scheme::https ? "https" : "http") + "://" + ascii;
  if (!port.empty()) out += ":" + port;
  out += u.encoded_path();
  if (u.has_query()) out += "?" + std::string(u.encoded_query());
  auto normal = boost::urls::parse_uri(out);
  if (!normal) return failText("invalid URL");
  // The parsed view points into out, which ends with this call, so an owning copy is returned.
  return boost::urls::url(*normal);
}

std::string previewText(std::string_view text, std::size_t limit) {
  // Collapsing first keeps runs of blanks from using up the limit.
  return std::string(base::firstCodePoints(base::collapseSpace(text), limit));
}

ParsedPreview parsePreview(std::string_view body, const boost::urls::url_view& finalURL, std::string_view contentType) {
  ParsedPreview out;
  // Set before the empty-body return, so even a page without content gets its address and host.
  // The available flag is left false here.
  out.card.url = std::string(finalURL.buffer());
  out.card.site = finalURL.host();
  if (body.empty()) return out;

  const std::string html = decodeHTML(body, contentType);
  HtmlTokenizer tokens(html);
  std::string titleText;
  bool inTitle = false;
  std::map<std::string, std::string, std::less<>> meta;  // name → first non-empty content
  while (auto t = tokens.next()) {
    if (t->kind == HtmlTokenKind::Text) {
      if (inTitle) titleText += t->data;
    } else if (t->kind == HtmlTokenKind::EndTag) {
      if (t->data == "title") inTitle = false;
    } else if (t->kind == HtmlTokenKind::StartTag) {
      // Meta tags after this point are ignored; a page without a body tag is read to its end. Tags
      // quoted inside a script arrive as text and so are not taken for meta tags.
      if (t->data == "body") break;
      if (t->data == "title") inTitle = true;
      if (t->data != "meta") continue;
      std::string name, content;
      for (const HtmlAttribute& a : t->attributes) {
        if (a.name == "property" || a.name == "name")
          name = base::toLower(a.value);
        else if (a.name == "content")
          content = a.value;
      }
      // Tags such as <meta charset=...> have neither name nor property and are skipped.
      if (name.empty()) continue;
      std::string& held = meta[name];
      // An empty content leaves the entry open, so a later tag of the same name can still fill it.
      if (held.empty()) held = std::move(content);
    }
  }

  out.card.title = previewText(firstMeta(meta, {"og:title", "twitter:title"}), kPreviewTitleLimit);
  if (out.card.title.empty()) out.card.title = previewText(titleText, kPreviewTitleLimit);
  out.card.description =
      previewText(firstMeta(meta, {"og:description", "twitter:description", "description"}), kPreviewDescriptionLimit);
  std::string site = previewText(firstMeta(meta, {"og:site_name"}), kPreviewSiteLimit);
  // Without a usable og:site_name the host set above stays.
  if (!site.empty()) out.card.site = std::move(site);
  std::string_view picture =
      firstMeta(meta, {"og:image:secure_url", "og:image", "og:image:url", "twitter:image", "twitter:image:src"});
  if (!picture.empty()) out.picture = pictureAddress(picture, finalURL);
  return out;
}

std::string previewImage(std::string_view bytes) {
  namespace image = base::image;
  // The header gives the dimensions alone, so an oversized picture is turned away before its
  // pixels are decoded.
  auto header = image::decodeHeader(bytes);
  if (!header || header->width < 1 || header->height < 1 || header->width > kMaxPictureSide ||
      header->height > kMaxPictureSide || uint64_t(header->width) * header->height > kMaxPicturePixels)
    return "";
  auto decoded = image::decode(bytes, kMaxPictureSide);
  if (!decoded) return "";
  const uint64_t W = decoded->width, H = decoded->height;
  // Shrinks by width, then by height from the already reduced size, keeping the proportions;
  // smaller pictures are not enlarged. 1600 × 1200 becomes 720 × 540, then 640 × 480.
  uint64_t width = W, height = H;
  if (width > kPreviewWidth) {
    // Integer division could give 0 for a very flat picture: 8000 × 1 yields 720 / 8000, so the
    // height is held at 1.
    height = std::max<uint64_t>(H * kPreviewWidth / W, 1);
    width = kPreviewWidth;
  }
  if (height > kPreviewHeight) {
    width = std::max<uint64_t>(width * kPreviewHeight / height, 1);
    height = kPreviewHeight;
  }
  auto jpeg = image::encodeJPEG(image::resizeNearest(*decoded, uint32_t(width), uint32_t(height)), kPreviewQuality);
  if (!jpeg || jpeg->size() > kMaxPreviewJPEG) return "";
  return "data:image/jpeg;base64," + base::base64Encode(*jpeg);
}

}  // namespace nolt::media
