#pragma once
// The attachment rules over a repository: reservation, the read check and the sweep. It keeps no
// state of its own, so one service serves every thread.
#include <memory>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "media/media.h"
#include "media/repository.h"

namespace nolt::media {

// What one sweep pass removed, and how it ended: the counts stand even when it ended in an error.
struct Swept {
  int files = 0;
  int64_t bytes = 0;
  Result<void> outcome;
};

class Service {
 public:
  Service(std::shared_ptr<Repository> repo, std::shared_ptr<const base::Clock> clock)
      : repo_(std::move(repo)), clock_(std::move(clock)) {}

  // An unclaimed record of the uploader that expires a day from now; a malformed id is
  // ErrInvalidCleanupID.
  Result<void> Reserve(const base::Context& ctx, std::string_view userID, const Attachment& a) const;
  // A malformed id is ErrMediaNotFound without a database read.
  Result<Metadata> Readable(const base::Context& ctx, std::string_view userID, std::string_view id) const;
  // One pass: removes the bytes of each due record, then its rows; a failed removal is tried again
  // later with a growing delay. `now` is Unix seconds.
  Swept Sweep(const base::Context& ctx, int64_t now, Blobs& blobs) const;

 private:
  std::shared_ptr<Repository> repo_;
  std::shared_ptr<const base::Clock> clock_;
};

}  // namespace nolt::media
