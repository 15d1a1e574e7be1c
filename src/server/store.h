#pragma once
// The single database handle and the facade that every topic adds its operations to.
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/sqlite.h"
#include "groups/projection.h"
#include "groups/service.h"
#include "identity/service.h"
#include "media/service.h"
#include "messaging/service.h"
#include "notifications/service.h"
#include "social/service.h"

namespace nolt::server {

// A peer id names a group exactly when it has the group id form.
inline bool isGroup(std::string_view id) { return messaging::IsGroup(id); }

class Store {
 public:
  // Opens the file, migrates the schema, provisions the configured accounts and gives every user
  // without an avatar a preset one. Every failure closes the database.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& path, std::span<const identity::Account> accounts,
                                                   std::shared_ptr<base::Clock> clock);

  const std::shared_ptr<base::sqlite::Db>& db() const { return db_; }
  const identity::Service& identity() const { return identity_; }
  const social::Service& social() const { return social_; }
  const messaging::Service& messages() const { return messages_; }
  const notifications::Service& notifications() const { return notifications_; }
  const media::Service& media() const { return media_; }
  const groups::Service& groups() const { return groups_; }
  // The registration tables, for the registration checks and the deliveries.
  const std::shared_ptr<notifications::SqlRepository>& devices() const { return devices_; }
  void close() { db_->close(); }

  // Users and sessions.
  base::Result<identity::LoginResult> Login(std::string_view login, std::string_view password) const {
    return identity_.Login(login, password);
  }
  base::Result<std::string> Authenticate(std::string_view token) const { return identity_.Authenticate(token); }
  base::Result<void> ClaimSession(std::string_view uid, std::string_view sessionHash) const {
    return identity_.ClaimSession(uid, sessionHash);
  }
  base::Result<identity::User> User(std::string_view id) const { return identity_.User(id); }

  // The caller first, then every friend of the caller.
  base::Result<std::vector<identity::User>> VisibleUsers(std::string_view uid) const {
    return social_.VisibleUsers(base::Context::background(), uid);
  }
  base::Result<social::FriendGraph> FriendGraph() const { return social_.Graph(base::Context::background()); }

  // A storage failure counts as not friends: access is refused rather than granted.
  bool Friends(std::string_view a, std::string_view b) const;
  // Both are members of one group that is not deleted; a storage failure counts as no.
  bool ShareGroup(std::string_view a, std::string_view b) const;

  // A user's avatar after a change, and the value it replaced.
  struct AvatarChange {
    identity::User user;
    std::string previous;
  };
  // Gives the new value for the current one; its error leaves the avatar as it was.
  using AvatarChoice = std::function<base::Result<std::string>(std::string_view current)>;
  // Reads, chooses and stores in one transaction, so changes of one user apply one after another.
  // A missing user is sqlite::kNoRows; on any error nothing changes.
  base::Result<AvatarChange> changeUserAvatar(std::string_view uid, const AvatarChoice& choose) const;
  base::Result<AvatarChange> setUserAvatar(std::string_view uid, std::string value) const;

  // Groups as their members see them, without the active call; a missing or deleted group is
  // sqlite::kNoRows.
  base::Result<groups::GroupChat> Group(std::string_view groupId) const { return projections_.Group(groupId); }
  base::Result<std::vector<groups::GroupChat>> Groups(std::string_view uid) const { return projections_.Groups(uid); }
  base::Result<std::vector<groups::GroupInvitation>> GroupInvitations(std::string_view uid) const {
    return projections_.Invitations(uid);
  }
  // Membership of a live group, and being its owner or an administrator; a storage failure
  // counts as no.
  bool GroupMember(std::string_view groupId, std::string_view uid) const;
  bool GroupAdmin(std::string_view groupId, std::string_view uid) const;

  // A group's name, for titles; sqlite::kNoRows when there is no such group.
  base::Result<std::string> GroupName(std::string_view groupId) const;

  // Users who share a live group, both directions.
  base::Result<social::FriendGraph> StatusPeers() const;

  // Gives every user without an avatar a random preset; the number of rows changed.
  base::Result<int64_t> AssignMissingAvatars() const;

 private:
  Store(std::shared_ptr<base::sqlite::Db> db, std::shared_ptr<base::Clock> clock);
  std::shared_ptr<base::sqlite::Db> db_;
  std::shared_ptr<base::Clock> clock_;
  identity::Service identity_;
  social::Service social_;
  messaging::Service messages_;
  std::shared_ptr<notifications::SqlRepository> devices_;
  notifications::Service notifications_;
  media::Service media_;
  groups::Service groups_;
  groups::Projections projections_;
};

}  // namespace nolt::server
