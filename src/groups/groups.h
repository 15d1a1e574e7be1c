#pragma once
// The group aggregate: one group with its ordered members and every invitation ever issued in it.
// Rows are never removed; deleting a group only marks it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace nolt::groups {

using base::Error;
using base::Result;

// Roles of a member. The owner is OwnerID, not a role.
inline constexpr std::string_view kMember = "member";
inline constexpr std::string_view kAdmin = "admin";

// States of an invitation.
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kAccepted = "accepted";
inline constexpr std::string_view kDeclined = "declined";
inline constexpr std::string_view kCancelled = "cancelled";

inline constexpr std::string_view kChangedKind = "GroupChanged.v1";

// A pending invitation younger than this is only shown again, not issued again.
inline constexpr int64_t kRenotifySeconds = 60;
// How long a declined invitee is left alone.
inline constexpr int64_t kDeclineCooldownSeconds = 86'400;
inline constexpr std::size_t kMaxNameCodePoints = 80;

inline const Error ErrForbidden{"groups.forbidden", "Действие доступно только администратору группы"};
inline const Error ErrInvitationUnavailable{"groups.invitation_unavailable", "Приглашение больше недоступно"};
inline const Error ErrDeclinedRecently{"groups.declined_recently",
                                       "После отклонения приглашения нужно подождать 24 часа"};
inline const Error ErrGroupNotFound{"groups.group_not_found", "Группа не найдена"};
inline const Error ErrMemberNotFound{"groups.member_not_found", "Участник не найден"};
inline const Error ErrInvalidName{"groups.invalid_name", "Название должно содержать от 1 до 80 символов"};
inline const Error ErrConsentRequired{"groups.consent_required", "Требуется согласие участника"};

// Refusals nobody tells apart: their texts reach the user as they are.
inline constexpr std::string_view kNameAndFriendsText = "Укажите название и выберите хотя бы одного друга";
inline constexpr std::string_view kRepeatedMembersText = "Участники не должны повторяться";
inline constexpr std::string_view kOnlyFriendsText = "В группу можно добавить только своих друзей";
inline constexpr std::string_view kInviteFriendText = "Пригласить можно только своего друга";
inline constexpr std::string_view kAlreadyMemberText = "Пользователь уже состоит в группе";
inline constexpr std::string_view kChooseRoleText = "Выберите роль администратора или участника";
inline constexpr std::string_view kOwnerKeepsRightsText = "Создатель сохраняет права владельца";

struct Member {
  std::string ID;
  std::string Role;
  bool operator==(const Member&) const = default;
};

struct Invitation {
  std::string UserID;
  std::string InviterID;
  std::string State;
  int64_t Created = 0;    // Unix seconds of issue or renewal
  int64_t Responded = 0;  // Unix seconds of the answer or cancellation; 0 while pending
  bool operator==(const Invitation&) const = default;
};

struct Group {
  std::string ID;
  std::string Name;  // empty for groups made from calls
  std::string OwnerID;
  std::string Avatar;
  std::string Updated;  // RFC 3339 in UTC
  bool Deleted = false;
  std::vector<Member> Members;                    // join order
  std::map<std::string, Invitation> Invitations;  // by invitee; byte order of the ids

  bool operator==(const Group&) const = default;

  // Index in Members, or -1.
  int member(std::string_view userID) const;
  // Live, a member, and the owner or an administrator.
  bool admin(std::string_view userID) const;
  // Appends the user as a plain member unless already one, and accepts their pending invitation.
  void addMember(std::string_view userID, int64_t now);
};

// Result of Remove.
struct Removal {
  bool Deleted = false;               // this command deleted the group
  std::vector<std::string> Members;   // every member before the command, in member order
  std::vector<std::string> Invitees;  // whose pending invitations the deletion cancelled
  bool operator==(const Removal&) const = default;
};

struct InvitationEvent {
  std::string userId, inviterId;
  int64_t created = 0;
  bool operator==(const InvitationEvent&) const = default;
  static constexpr auto jsonMembers() {
    namespace json = base::json;
    return std::tuple{json::member("userId", &InvitationEvent::userId),
                      json::member("inviterId", &InvitationEvent::inviterId),
                      json::member("created", &InvitationEvent::created)};
  }
};

// Payload of "GroupChanged.v1". An empty list is written as null, hence the optionals.
struct Changed {
  std::string id;
  std::optional<std::vector<std::string>> removed;
  std::optional<std::vector<InvitationEvent>> invitations;
  std::optional<std::vector<std::string>> changedInvitees;
  bool operator==(const Changed&) const = default;
  static constexpr auto jsonMembers() {
    namespace json = base::json;
    return std::tuple{json::member("id", &Changed::id), json::member("removed", &Changed::removed),
                      json::member("invitations", &Changed::invitations),
                      json::member("changedInvitees", &Changed::changedInvitees)};
  }
};

// A deep copy, kept as "before" while a command changes the group.
Group clone(const Group& g);
// Equal in everything but Updated.
bool unchanged(const Group& a, const Group& b);

// The name without surrounding white space, when it has 1 to 80 code points and none of
// U+0000–U+001F and U+007F–U+009F; nullopt otherwise.
std::optional<std::string> normalName(std::string_view name);

}  // namespace nolt::groups
