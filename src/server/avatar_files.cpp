/*
 * Turns an uploaded picture into a stored PNG and answers requests for stored or preset pictures.
 * An upload passes checks that grow in cost, from body size through form, part size and picture
 * header to the full decode, and the first one that fails writes its own error answer and ends the
 * work. What passes is shrunk, encoded in memory and written under a random id. That id is the
 * value the picture is later served by, once the presets have been tried.
 */
#include "server/avatar_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "avatarpresets/presets.h"
#include "base/file.h"
#include "base/http/files.h"
#include "base/http/multipart.h"
#include "base/image/image.h"
#include "base/log.h"
#include "base/random.h"
#include "server/respond.h"

namespace nolt::server {
namespace {

namespace image = base::image;

// Encodes the picture and creates its file exclusively; a failed write leaves nothing behind.
bool store(const std::filesystem::path& path, const image::Image& img) {
  // Encoded whole in memory before the file is created, so a failed encode never touches the
  // folder.
  auto png = image::encodePNG(img);
  if (!png) {
    base::logf("avatar: write {}: {}", path.string(), png.error().text());
    return false;
  }
  if (auto r = base::createFileExclusive(path, *png, 0600); !r) {
    base::logf("avatar: {}", r.error().text());
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> saveUploadedAvatar(const base::http::Request& req, base::http::Response& res,
                                              const std::filesystem::path& avatarsDir) {
  if (req.body.size() > kMaxAvatarBody) {
    fail(res, 413, kAvatarTooLarge);
    return std::nullopt;
  }
  // The engine has read the body into memory already; the parts are views into it.
  auto form = base::http::parseMultipartForm(req);
  // Every parse failure gets the size answer, also for a request that is no multipart form.
  if (!form) {
    fail(res, 413, kAvatarTooLarge);
    return std::nullopt;
  }
  const base::http::FormPart* file = form->file("file");
  if (!file) {
    fail(res, 400, kAvatarMissing);
    return std::nullopt;
  }
  if (file->data.size() > kMaxAvatarFile) {
    fail(res, 413, kAvatarTooLarge);
    return std::nullopt;
  }

  // The declared size is checked first, so a small file that claims 50000 × 50000 is refused
  // before its pixels are decoded.
  auto header = image::decodeHeader(file->data);
  if (!header) {
    fail(res, 400, kAvatarFormat);
    return std::nullopt;
  }
  if (header->width < 1 || header->height < 1 || header->width > kMaxAvatarSourceSide ||
      header->height > kMaxAvatarSourceSide) {
    fail(res, 400, kAvatarSize);
    return std::nullopt;
  }
  auto decoded = image::decode(file->data, kMaxAvatarSourceSide);
  if (!decoded) {
    fail(res, 400, kAvatarUnreadable);
    return std::nullopt;
  }

  // A picture that already fits keeps its size and is moved, not resampled; 600 × 300 becomes 512
  // × 256.
  auto [w, h] = image::fitWithin(decoded->width, decoded->height, kAvatarSide);
  image::Image scaled =
      w == decoded->width && h == decoded->height ? std::move(*decoded) : image::resizeNearest(*decoded, w, h);
  std::string id = base::randomID();
  if (!store(avatarsDir / id, scaled)) {
    fail(res, 500, kAvatarSaveFailed);
    return std::nullopt;
  }
  return id;
}

void serveAvatarFile(const base::http::Request& req, base::http::Response& res, const std::filesystem::path& avatarsDir,
                     std::string_view value) {
  if (auto png = avatarpresets::Image(value)) {
    res.headers.set("Content-Type", "image/png");
    res.headers.set("Content-Disposition", "inline");
    res.headers.set("Cache-Control", "private, max-age=86400");
    std::string etag = "\"";
    etag.append(value).push_back('"');
    base::http::serveContent(req, res, "avatar.png", std::nullopt, base::http::Content::memory(*png), etag);
    return;
  }

  const std::filesystem::path path = avatarsDir / std::string(value);
  // Opened only to be examined; the answer is read from the path again later. Any open failure
  // counts as not found.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fail(res, 404, kAvatarNotFound);
    return;
  }
  struct stat st {};
  // The result is kept so that the descriptor is closed before either error return.
  int rc = ::fstat(fd, &st);
  ::close(fd);
  if (rc != 0) {
    fail(res, 500, kAvatarStatFailed);
    return;
  }
  // A directory opens read-only without error, so the type has to be checked here.
  if (!S_ISREG(st.st_mode)) {
    fail(res, 404, kAvatarNotFound);
    return;
  }
  res.headers.set("Content-Type", "image/png");
  res.headers.set("Content-Disposition", "inline");
  auto mod = base::TimePoint(std::chrono::duration_cast<base::Duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // The engine streams the bytes from the path while sending.
  base::http::serveContent(req, res, "avatar.png", mod, base::http::Content::file(path.string(), uint64_t(st.st_size)));
}

}  // namespace nolt::server
