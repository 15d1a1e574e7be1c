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
#include "base/http/multipart.h"
#include "base/log.h"
#include "base/random.h"
#include "media/content.h"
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
inline constexpr std::string_view kTooManyUploads = "Слишком много загрузок, подождите минуту";
inline constexpr std::string_view kUploadTooLarge = "максимальный размер файла — 25 МБ";
inline constexpr std::string_view kSaveFailed = "не удалось сохранить файл";
inline constexpr std::string_view kReadFailed = "не удалось прочитать файл";
inline constexpr std::string_view kCopyTooLarge = "не удалось сохранить файл: лимит 25 МБ";
inline constexpr std::string_view kRecordFailed = "не удалось записать вложение";
// A 25 MiB upload at a slow 64 KB/s still makes it; a stalled one ends after the engine's stall
// time-out.
inline constexpr auto kUploadBodyTimeout = std::chrono::minutes(7);
inline constexpr std::size_t kCopyChunk = 64 * 1024;
// How long the removal of one object copy may take.
inline constexpr auto kObjectRemoveTimeout = std::chrono::seconds(10);

Result<void> errnoError(std::string_view what) {
  return base::failText(std::string(what) + ": " + std::strerror(errno));
}

// The local copy while it is written: closed, and removed unless kept, on every way out.
class LocalCopy {
 public:
  explicit LocalCopy(std::string path)
      : path_(std::move(path)),
        fd_(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)) {}
  ~LocalCopy() {
    if (fd_ >= 0) ::close(fd_);
    // Only a file this created: a failed exclusive open leaves whatever had the name alone.
    if (!kept_ && created_) ::unlink(path_.c_str());
  }
  LocalCopy(const LocalCopy&) = delete;
  LocalCopy& operator=(const LocalCopy&) = delete;

  bool created() const { return created_; }
  bool write(std::string_view bytes) { return base::writeAll(fd_, bytes); }
  bool close() { return ::close(std::exchange(fd_, -1)) == 0; }
  void keep() { kept_ = true; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_;
  bool created_ = fd_ >= 0;
  bool kept_ = false;
};

}  // namespace

bool Server::allowUpload(const std::string& uid) { return allowMediaRequest(uid, "upload", media::kUploadsPerMinute); }

Result<void> Server::persistAttachment(const base::Context& ctx, std::string_view uid, const std::string&,
                                       const media::Attachment& attachment) {
  // Without object storage the local copy at the path is the stored content.
  return store_->media().Reserve(ctx, uid, attachment);
}

void Server::upload(Request& req, Response& res, const std::string& uid) {
  if (!allowUpload(uid)) return fail(res, 429, kTooManyUploads);
  // Any failure to read the form (too large, cut off, malformed) is answered alike.
  auto form = base::http::readStreamedForm(req, {files_, media::kUploadMemoryBytes});
  if (!form) return fail(res, 413, kUploadTooLarge);
  const base::http::StreamedFile* file = form->file("file");
  if (!file || !file->info.isFile()) return fail(res, 400, kFileNotFound);
  if (file->size > uint64_t(media::kMaxUploadBytes)) return fail(res, 413, kUploadTooLarge);

  media::Attachment a;
  a.id = base::randomID();
  LocalCopy copy((std::filesystem::path(files_) / a.id).string());
  if (!copy.created()) return fail(res, 500, kSaveFailed);

  std::string chunk(kCopyChunk, '\0');
  auto prefix = file->readAt(0, std::span(chunk.data(), media::kSniffBytes));
  if (!prefix) return fail(res, 400, kReadFailed);
  const std::string_view head(chunk.data(), *prefix);
  a.mime = media::StoredType(media::SniffType(head), file->info.headers.get("Content-Type"));
  if (!copy.write(head)) return fail(res, 500, kSaveFailed);
  // At most one byte past the limit is read: enough to know the content is too large.
  uint64_t total = *prefix;
  while (total <= uint64_t(media::kMaxUploadBytes)) {
    const uint64_t want = std::min<uint64_t>(chunk.size(), uint64_t(media::kMaxUploadBytes) + 1 - total);
    auto n = file->readAt(total, std::span(chunk.data(), std::size_t(want)));
    if (!n) return fail(res, 413, kCopyTooLarge);
    if (*n == 0) break;
    if (!copy.write(std::string_view(chunk.data(), *n))) return fail(res, 413, kCopyTooLarge);
    total += *n;
  }
  if (total > uint64_t(media::kMaxUploadBytes)) return fail(res, 413, kCopyTooLarge);
  if (!copy.close()) return fail(res, 500, kSaveFailed);

  a.name = media::UploadName(*file->info.filename);
  a.size = int64_t(total);
  if (auto r = persistAttachment(req.ctx, uid, copy.path(), a); !r) {
    base::logf("attachment upload: {}", r.error().text());
    return fail(res, 500, kRecordFailed);
  }
  copy.keep();
  respond(res, 201, a);
}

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
  // The body streams to the handler, which reads it only once the caller may upload.
  mux.handle("POST /api/attachments",
             auth([this](Request& req, Response& res, const std::string& uid) { upload(req, res, uid); }),
             base::http::BodyRule{media::kMaxUploadBody, true, kUploadBodyTimeout});
  mux.handle("GET /api/attachments/{id}",
             auth([this](Request& req, Response& res, const std::string& uid) { download(req, res, uid); }));
}

}  // namespace nolt::server
