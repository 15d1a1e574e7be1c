#pragma once
// What the encrypted object store needs besides the age format: the identity file it reads once
// at start and the inner header that binds an object's plaintext to its attachment id.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "media/age.h"

namespace nolt::media {

using base::Error;
using base::Result;

inline const Error ErrKeyUnavailable{"media.key_unavailable", "ключ шифрования вложений недоступен"};
inline const Error ErrKeyNotPrivate{"media.key_not_private", "ключ шифрования должен быть закрытым обычным файлом"};
inline const Error ErrKeyUnreadable{"media.key_unreadable", "ключ шифрования не прочитан"};
inline const Error ErrKeyInvalid{"media.key_invalid", "неверный ключ шифрования вложений"};

inline constexpr std::size_t kMaxKeyFile = 4096;

// The one X25519 identity in the file at `path` (links followed): a regular file of at most
// 4,096 bytes that group and others cannot touch, holding the key and white space, nothing else.
Result<age::Identity> readIdentityFile(const std::filesystem::path& path);

// "Morvalenta attachment v1", a zero byte, the 48-digit id, a line feed.
inline constexpr std::size_t kInnerHeaderSize = 74;
std::string innerHeader(std::string_view id);

// Reads the first 74 plaintext bytes and checks that they name `id`.
Result<void> checkInnerHeader(age::Decryptor& plaintext, std::string_view id);

// The largest object accepted for reading and the most of it ever read (25 MiB + 128 KiB, + 1).
inline constexpr uint64_t kMaxObject = 26'345'472;
inline constexpr uint64_t kObjectReadLimit = kMaxObject + 1;

}  // namespace nolt::media
