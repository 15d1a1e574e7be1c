#pragma once
// Attachment records as messages carry them, what the read check gives, the due removals of the
// cleanup, and the errors of the media package.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace nolt::media {

using base::Error;
using base::Result;

// An unclaimed record lives this long before the sweep removes it.
inline constexpr int64_t kUnclaimedLifetimeSeconds = 86'400;
// Work of one sweep pass: expired records queued, then removals tried.
inline constexpr int kExpiredPerPass = 100;
inline constexpr int kRemovalsPerPass = 32;
// A failed removal waits 2^min(attempts + 1, kMaxBackoffExponent) seconds.
inline constexpr int kMaxBackoffExponent = 10;

// An attachment id: 48 lowercase hexadecimal digits, the form random ids take.
bool ValidID(std::string_view id);

struct Attachment {
  std::string id, name, mime;
  int64_t size = 0;
  std::string sourceURL, attribution, remoteURL;  // remoteURL empty for stored bytes

  bool operator==(const Attachment&) const = default;
  static constexpr auto jsonMembers() {
    namespace json = base::json;
    return std::tuple{json::member("id", &Attachment::id),
                      json::member("name", &Attachment::name),
                      json::member("mime", &Attachment::mime),
                      json::member("size", &Attachment::size),
                      json::optionalMember("sourceURL", &Attachment::sourceURL),
                      json::optionalMember("attribution", &Attachment::attribution),
                      json::optionalMember("remoteURL", &Attachment::remoteURL)};
  }
};

// What a reader may learn of an attachment.
struct Metadata {
  std::string name, mime;
  std::string remote;  // the remote URL; empty for stored bytes
  int64_t size = 0;

  bool operator==(const Metadata&) const = default;
};

// One due removal.
struct Cleanup {
  std::string id, remote;
  int64_t size = 0;
  int attempts = 0;  // failed removals so far

  bool operator==(const Cleanup&) const = default;
};

// Removes the stored bytes of one record.
class Blobs {
 public:
  virtual ~Blobs() = default;
  virtual Result<void> Delete(const base::Context& ctx, const Cleanup& cleanup) = 0;
};

inline const Error ErrInvalidCleanupID{"media.invalid_cleanup_id", "invalid attachment cleanup id"};
inline const Error ErrMediaNotFound{"media.not_found", "Медиа не найдено"};
inline const Error ErrMediaUnavailable{"media.unavailable", "Медиа недоступно"};
// A pass or a call whose context ended.
inline const Error ErrContextEnded{"media.context_ended", "media: context ended"};

}  // namespace nolt::media
