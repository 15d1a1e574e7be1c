#pragma once
// Whole files on disk. A write goes to a temporary file in the same folder, is synced, and only
// then appears under its name (the folder synced after it), so a crash leaves the old content or
// the new one, never a half-written file.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nolt::base {

// What readFile fails with when there is no file of that name (a dangling link included).
inline const Error kFileMissing("file.missing", "no such file");

// The whole content of the file.
Result<std::string> readFile(const std::filesystem::path& path);

// Writes all of `data`, going on after short writes and interrupted calls; false with errno
// telling why.
bool writeAll(int fd, std::string_view data);

// Puts `content` under `path` in one step, replacing what was there.
Result<void> replaceFile(const std::filesystem::path& path, std::string_view content, mode_t mode = 0644);

// Creates `path` with `content`; fails and leaves everything as it was when the name exists,
// even as a dangling link. Secrets keep the default mode.
Result<void> createFileExclusive(const std::filesystem::path& path, std::string_view content, mode_t mode = 0600);

// Creates the folder unless it exists.
Result<void> makeFolder(const std::filesystem::path& path, mode_t mode = 0700);
// Creates the folder and its missing parents, and checks that it is a folder.
Result<void> makeFolders(const std::filesystem::path& path, mode_t mode = 0700);

}  // namespace nolt::base
