/*
 * Checks ids before they reach the repository, stamps reservations with the clock and drives the
 * removal of due attachments. Sweep takes the due rows, has Blobs delete each file, and then
 * completes the row or puts it off. The file goes before its rows, so a pass cut short between the
 * two leaves the row queued for another try.
 */
#include "media/service.h"

#include <algorithm>
#include <string>

#include "base/log.h"

namespace nolt::media {

using base::fail;

Result<void> Service::Reserve(const base::Context& ctx, std::string_view userID, const Attachment& a) const {
  if (!ValidID(a.id)) return fail(ErrInvalidCleanupID);
  const int64_t now = clock_->unixSeconds();
  return repo_->Reserve(ctx, userID, a, now, now + kUnclaimedLifetimeSeconds);
}

Result<Metadata> Service::Readable(const base::Context& ctx, std::string_view userID, std::string_view id) const {
  if (!ValidID(id)) return fail(ErrMediaNotFound);
  return repo_->Readable(ctx, userID, id);
}

Swept Service::Sweep(const base::Context& ctx, int64_t now, Blobs& blobs) const {
  Swept out;
  auto due = repo_->Pending(ctx, now);
  if (!due) {
    out.outcome = fail(due.error());
    return out;
  }
  for (const auto& c : *due) {
    // With no failed attempts the wait is 2 seconds, after three it is 16; the cap on the exponent
    // bounds both shift and delay.
    const int64_t next = now + (int64_t(1) << std::min(c.attempts + 1, kMaxBackoffExponent));
    // A malformed row (an older table may hold one) names no file: it waits like a failed removal
    // instead of stopping every removal behind it.
    if (!ValidID(c.id)) {
      std::string shown = c.id.substr(0, 64);
      std::ranges::replace_if(
          shown, [](unsigned char ch) { return ch < 0x20 || ch >= 0x7f; }, '?');
      base::logf("attachment cleanup: malformed id \"{}\" in the queue, retried later", shown);
      if (auto r = repo_->Retry(ctx, c.id, next); !r) {
        out.outcome = r;
        return out;
      }
      continue;
    }
    if (ctx.done()) {
      out.outcome = fail(ErrContextEnded);
      return out;
    }
    // A failed delete only postpones its own row; failing to record that ends the pass.
    if (auto d = blobs.Delete(ctx, c); !d) {
      if (auto r = repo_->Retry(ctx, c.id, next); !r) {
        out.outcome = r;
        return out;
      }
      continue;
    }
    if (auto r = repo_->Complete(ctx, c.id); !r) {
      out.outcome = r;
      return out;
    }
    ++out.files;
    out.bytes += c.size;
  }
  return out;
}

}  // namespace nolt::media
