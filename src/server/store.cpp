#include "server/store.h"

#include "avatarpresets/presets.h"
#include "store/schema.h"

namespace nolt::server {

using base::fail;
using base::Result;
using base::sqlite::Tx;

Store::Store(std::shared_ptr<base::sqlite::Db> db, std::shared_ptr<base::Clock> clock)
    : db_(std::move(db)),
      clock_(std::move(clock)),
      identity_(std::make_shared<identity::SqlRepository>(db_), clock_) {}

Result<std::unique_ptr<Store>> Store::Open(const std::string& path, std::span<const identity::Account> accounts,
                                           std::shared_ptr<base::Clock> clock) {
  auto db = store::openMigrated(path, *clock);
  if (!db) return fail(db.error());
  std::unique_ptr<Store> s(new Store(std::move(*db), std::move(clock)));
  if (auto r = s->identity_.Provision(accounts); !r) {
    s->close();
    return fail(r.error());
  }
  if (auto r = s->AssignMissingAvatars(); !r) {
    s->close();
    return fail(r.error());
  }
  return s;
}

Result<int64_t> Store::AssignMissingAvatars() const {
  return db_->transaction([&](Tx& tx) -> Result<int64_t> {
    auto rows = tx.query("SELECT id FROM users WHERE avatar='' ORDER BY id");
    if (!rows) return fail(rows.error());
    int64_t changed = 0;
    for (const auto& row : *rows) {
      auto avatar = avatarpresets::RandomAvatar("");
      if (!avatar) return fail(avatar.error());
      auto r = tx.exec("UPDATE users SET avatar=? WHERE id=? AND avatar=''", *avatar, row.text(0));
      if (!r) return fail(r.error());
      changed += r->changes;
    }
    return changed;
  });
}

Result<std::vector<identity::User>> Store::VisibleUsers(std::string_view uid) const {
  auto self = User(uid);
  if (!self) return fail(self.error());
  std::vector<identity::User> out{*self};
  auto rows = db_->query(
      "SELECT u.id,u.name,u.username,u.avatar FROM friendships f JOIN users u ON u.id=CASE WHEN f.low=? THEN f.high "
      "ELSE f.low END WHERE (f.low=? OR f.high=?) AND f.status='accepted' ORDER BY u.username",
      std::string(uid), std::string(uid), std::string(uid));
  if (!rows) return fail(rows.error());
  for (const auto& r : *rows) out.push_back({r.text(0), r.text(1), r.text(2), r.text(3)});
  return out;
}

}  // namespace nolt::server
