#pragma once
// Avatar pictures as the routes see them: storing an upload as a PNG file of its own in the
// avatars folder, and serving a picture by its value (a preset or such a file).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/http.h"

namespace nolt::server {

inline constexpr std::size_t kMaxAvatarBody = 4'259'840;  // the file's 4 MiB and 64 KiB of form framing
inline constexpr std::size_t kMaxAvatarFile = 4'194'304;
inline constexpr uint32_t kMaxAvatarSourceSide = 4096;
inline constexpr uint32_t kAvatarSide = 512;

inline constexpr std::string_view kAvatarTooLarge = "Аватар — не больше 4 МБ";
inline constexpr std::string_view kAvatarMissing = "Выберите изображение";
inline constexpr std::string_view kAvatarFormat = "Поддерживаются PNG, JPEG и GIF";
inline constexpr std::string_view kAvatarSize = "Размер аватара — до 4096 × 4096";
inline constexpr std::string_view kAvatarUnreadable = "Не удалось прочитать изображение";
inline constexpr std::string_view kAvatarSaveFailed = "Не удалось сохранить аватар";
inline constexpr std::string_view kAvatarNotFound = "Аватар не найден";
inline constexpr std::string_view kAvatarStatFailed = "Не удалось прочитать аватар";

// "^[a-f0-9]{48}$": the form of every avatar value, checked before the folder is touched.
inline bool isAvatarValue(std::string_view v) {
  return v.size() == 48 && v.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Reads the multipart part "file", converts it to a PNG of at most 512 × 512 and stores it under a
// fresh 48-digit id (mode 0600) in `avatarsDir`. Returns the id, or answers the error itself and
// returns nullopt.
std::optional<std::string> saveUploadedAvatar(const base::http::Request& req, base::http::Response& res,
                                              const std::filesystem::path& avatarsDir);

// Answers with the picture of `value`: a preset's embedded PNG (cached for a day, ETag) or the
// uploaded file of that name (Last-Modified). The caller has checked the value's form and the
// caller's right to see it.
void serveAvatarFile(const base::http::Request& req, base::http::Response& res, const std::filesystem::path& avatarsDir,
                     std::string_view value);

}  // namespace nolt::server
