// The attachment routes, the opening and the read check they share, and the removal of stored
// bytes for the cleanup.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/file.h"
#include "base/log.h"
#include "server/respond.h"
#include "server/server.h"

namespace nolt::server {

using base::fail;
using base::Result;
using base::http::Request;
using base::http::Response;

namespace {

inline constexpr std::string_view kFileUnavailable = "файл недоступен";
inline constexpr std::string_view kFileNotFound = "файл не найден";
inline constexpr std::string_view kGifUnavailable = "GIF недоступна";
inline constexpr std::string_view kStorageUnavailable = "хранилище вложений временно недоступно";
// How long the removal of one object copy may take.
inline constexpr auto kObjectRemoveTimeout = std::chrono::seconds(10);

Result<void> errnoError(std::string_view what) {
  return base::failText(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

// Removes the stored bytes of one record for the sweep: a remote record has none, a local copy
// already gone counts as removed.
class AttachmentBlobs final : public media::Blobs {
 public:
  explicit AttachmentBlobs(Server& server) : server_(server) {}

  Result<void> Delete(const base::Context& ctx, const media::Cleanup& c) override {
    if (!c.remote.empty()) return {};
    // The id becomes a file name: only the form of a real id may.
    if (!media::ValidID(c.id)) return fail(media::ErrInvalidCleanupID);
    if (server_.objects_) {
      auto deadline = std::chrono::steady_clock::now() + kObjectRemoveTimeout;
      if (ctx.deadline()) deadline = std::min(deadline, *ctx.deadline());
      NOLT_RETURN_IF_ERROR(server_.objects_->Remove(base::Context(ctx.token(), deadline), c.id));
    }
    const auto path = std::filesystem::path(server_.files_) / c.id;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errnoError("remove attachment file");
    return {};
  }

 private:
  Server& server_;
};

Result<void> Server::cleanupFilesOnce(const base::Context& ctx, base::TimePoint now) {
  std::lock_guard lock(cleanupMu_);
  AttachmentBlobs blobs(*this);
  auto swept = store_->media().Sweep(ctx, base::Clock::toUnixSeconds(now), blobs);
  if (swept.files > 0) base::logf("attachment cleanup: files={} bytes={}", swept.files, swept.bytes);
  return swept.outcome;
}

std::pair<media::Metadata, int> Server::readableAttachment(std::string_view uid, std::string_view id) {
  auto meta = store_->media().Readable(base::Context::background(), uid, id);
  if (meta) return {*std::move(meta), 0};
  return {{}, meta.error().is(media::ErrMediaUnavailable) ? 403 : 404};
}

Result<AttachmentContent> Server::openAttachment(const base::Context& ctx, std::string_view id, int64_t size) {
  std::optional<base::Error> objectError;
  if (objects_) {
    auto content = objects_->Open(ctx, id, size);
    if (content) return content;
    objectError = content.error();
  }
  // A local copy from before object storage was configured is still served.
  const auto path = (std::filesystem::path(files_) / std::string(id)).string();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (objectError && !objectError->is(base::kFileMissing)) return fail(*objectError);
    if (errno == ENOENT) return fail(base::kFileMissing);
    return base::failText(std::string("open attachment file: ") + std::strerror(errno));
  }
  struct stat st {};
  const int rc = ::fstat(fd, &st);
  const int statErrno = errno;
  ::close(fd);
  if (rc != 0) return base::failText(std::string("stat attachment file: ") + std::strerror(statErrno));
  if (!S_ISREG(st.st_mode)) return fail(base::kFileMissing);
  AttachmentContent out{path, uint64_t(st.st_size), std::nullopt};
  const auto mod = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  if (mod.count() != 0) out.modTime = base::TimePoint(std::chrono::duration_cast<base::Duration>(mod));
  return out;
}

void Server::download(Request& req, Response& res, const std::string& uid) {
  const std::string id(req.pathParam("id"));
  auto [meta, status] = readableAttachment(uid, id);
  if (status != 0) return fail(res, status, kFileUnavailable);
  // Remote GIFs are relayed or redirected once their provider's hosts can be checked.
  if (!meta.remote.empty()) return fail(res, 404, kGifUnavailable);
  auto content = openAttachment(req.ctx, id, meta.size);
  if (!content)
    return fail(res, content.error().is(base::kFileMissing) ? 404 : 503,
                content.error().is(base::kFileMissing) ? kFileNotFound : kStorageUnavailable);
  res.headers.set("Content-Type", meta.mime);
  // An RFC 5987 value: the name escaped as a path segment.
  res.headers.set("Content-Disposition", "attachment; filename*=UTF-8''" + base::http::pathSegmentEscape(meta.name));
  // The engine streams the bytes from the path while sending; no entity tag.
  base::http::serveContent(req, res, meta.name, content->modTime,
                           base::http::Content::file(std::move(content->path), content->size));
}

void Server::attachmentRoutes(Router& mux) {
  mux.handle("GET /api/attachments/{id}",
             auth([this](Request& req, Response& res, const std::string& uid) { download(req, res, uid); }));
}

}  // namespace nolt::server
