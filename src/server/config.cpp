#include "server/config.h"

#include <filesystem>
#include <set>

#include "base/file.h"
#include "base/random.h"
#include "base/text.h"
#include "identity/email.h"

namespace nolt::server {
namespace {

using base::fail;
using base::failText;
using base::Result;

// Login trims and lower-cases what the user types (and normalises e-mail addresses), so a
// configured name that differs from that form could never sign in.
bool loginCanMatch(const std::string& username) {
  std::string typed = base::toLower(base::trimSpace(username));
  if (typed != username) return false;
  if (username.find('@') != std::string::npos) {
    auto normal = identity::NormalizeEmail(username);
    if (normal && *normal != username) return false;
  }
  return true;
}

}  // namespace

Config defaultConfig() {
  Config c;
  c.listen = std::string(kDefaultListen);
  c.accounts = {
      {"first", "Вы", base::randomID().substr(0, 20)},
      {"second", "Друг", base::randomID().substr(0, 20)},
  };
  const std::string word(kWebViewWord);
  c.origins = {word + "://" + word, "http://" + word + ".localhost", word + "://" + word + ".localhost",
               "http://localhost:34115", "http://localhost:5173"};
  return c;
}

Result<Config> LoadConfig(const std::string& dataDir) {
  NOLT_RETURN_IF_ERROR(base::makeFolders(dataDir));
  const auto path = std::filesystem::path(dataDir) / "config.json";

  auto text = base::readFile(path);
  if (!text && text.error().is(base::kFileMissing)) {
    // Linked into place from a temporary file: a crash never leaves a half-written config.json,
    // and one that appeared meanwhile is never overwritten.
    Config c = defaultConfig();
    NOLT_RETURN_IF_ERROR(base::createFileExclusive(path, json::encodeIndented(json::toValue(c))));
    return c;
  }
  if (!text) return fail(text.error());

  // The whole file is one object; a bare null would otherwise start a server with no accounts on
  // the default address.
  NOLT_ASSIGN_OR_RETURN(auto document, json::parse(*text));
  if (!document.is_object()) return failText("json: wrong type: want an object");
  Config c;
  NOLT_RETURN_IF_ERROR(json::fromValue(document, c, json::Unknown::ignore));

  std::set<std::string> names;
  for (const auto& a : c.accounts)
    if (!names.insert(a.username).second) return failText("логины должны различаться");
  for (const auto& a : c.accounts) {
    if (a.username.empty() || a.name.empty() || base::codePoints(a.password) < 8)
      return failText("укажите логин, имя и пароль не короче 8 символов");
    if (!loginCanMatch(a.username))
      return failText("логин «" + a.username + "» не подходит для входа: используйте строчные буквы без пробелов по краям");
  }
  if (c.listen.empty()) c.listen = std::string(kDefaultListen);
  if (c.maxConnections < 0) return failText("maxConnections не может быть отрицательным");
  return c;
}

}  // namespace nolt::server
