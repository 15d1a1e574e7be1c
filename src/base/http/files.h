#pragma once
// File serving, written once: the web client, downloads and attachments all go through
// serveContent, with the usual content types, ranges and conditional requests.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/http/http.h"

namespace nolt::base::http {

// Error codes of FileTree::open.
inline constexpr std::string_view kErrNotExist = "http.file_not_exist";
inline constexpr std::string_view kErrPermission = "http.file_permission";

struct FileInfo {
  uint64_t size = 0;
  std::optional<TimePoint> modTime;
  bool isDir = false;
  std::string etag;  // a strong validator when the tree knows one ("\"...\""), else empty
};

struct OpenedFile {
  FileInfo info;
  std::string_view data;  // the bytes, for trees held in memory (valid as long as the tree)
  std::string diskPath;   // or a real file to stream from disk
};

class FileTree {
 public:
  virtual ~FileTree() = default;
  // `path` is "/"-separated and relative to the tree's root; a leading "/" is ignored and ""
  // names the root. Paths that could leave the tree are refused as not existing.
  virtual Result<OpenedFile> open(std::string_view path) const = 0;
};

// A real folder. Refuses "." and ".." segments, backslashes, NULs, empty segments, and anything
// that resolves (through symbolic links too) to a place outside the root; serves regular files
// and folders only.
class DirectoryTree final : public FileTree {
 public:
  explicit DirectoryTree(std::filesystem::path root);
  Result<OpenedFile> open(std::string_view path) const override;

 private:
  std::filesystem::path root_;
};

// Files compiled into the program: an index of {path, data, size} with paths like
// "assets/app.js" (no leading slash). Folders are implied by the paths.
class EmbeddedTree final : public FileTree {
 public:
  struct Entry {
    std::string_view path;
    const void* data;
    std::size_t size;
    std::string_view etag = {};  // optional, with its quotes
  };
  // `modTime` (e.g. the build time) is given to every file; none leaves Last-Modified out.
  explicit EmbeddedTree(std::span<const Entry> entries, std::optional<TimePoint> modTime = std::nullopt);
  Result<OpenedFile> open(std::string_view path) const override;

 private:
  std::vector<Entry> entries_;  // sorted by path
  std::optional<TimePoint> modTime_;
};

// What serveContent sends: bytes in memory (they must outlive the answer: compiled-in data) or
// a file on disk of a known size.
struct Content {
  std::string_view data;
  std::string diskPath;
  uint64_t size = 0;

  static Content memory(std::string_view bytes) { return Content{bytes, {}, bytes.size()}; }
  static Content file(std::string path, uint64_t size) { return Content{{}, std::move(path), size}; }
};

// Content-Type from the extension of `name` ("" when unknown); text types carry a UTF-8 charset.
std::string_view contentTypeByName(std::string_view name);

// Answers with `content`: Content-Type by the name's extension unless the handler set one,
// Accept-Ranges, Last-Modified, ETag (when given, else whatever the handler set), the
// conditional headers (If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since,
// If-Range, in that order) and byte ranges (206, multipart/byteranges, 416).
void serveContent(const Request& req, Response& res, std::string_view name, std::optional<TimePoint> modTime,
                  const Content& content, std::optional<std::string_view> etag = std::nullopt);

// Serves `path` ("/"-separated, e.g. the request path) from the tree: a folder serves its
// index.html, ".../index.html" is redirected to its folder, a folder without a trailing slash is
// redirected to add it, a file with one to drop it; "..": 400; missing: 404; other errors: 500.
void serveFile(const Request& req, Response& res, const FileTree& tree, std::string_view path);

// Serves one file of the disk by its path (downloads): 404 when it is missing or not a file.
void serveDiskFile(const Request& req, Response& res, const std::filesystem::path& path);

}  // namespace nolt::base::http
