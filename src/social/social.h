#pragma once
// Friendships: one row per unordered pair of users, pending or accepted. Declining, withdrawing
// and unfriending all delete the row, after which either side may ask again.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "identity/identity.h"

namespace nolt::social {

using base::Error;
using base::Result;

// Stored states of a row.
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kAccepted = "accepted";

// How one user sees another.
inline constexpr std::string_view kFriend = "friend";
inline constexpr std::string_view kOutgoing = "outgoing";
inline constexpr std::string_view kIncoming = "incoming";
inline constexpr std::string_view kSelf = "self";  // search only
inline constexpr std::string_view kNone = "none";  // search only

inline constexpr std::string_view kChangedKind = "SocialChanged.v1";

inline const Error ErrUserNotFound{"social.user_not_found", "Пользователь не найден"};
inline const Error ErrOwnUsername{"social.own_username", "Это ваш логин"};
inline const Error ErrRequestNotFound{"social.request_not_found", "Запрос не найден"};

// One row of table friendships; low < high byte by byte.
struct Friendship {
  std::string low, high, requestedBy, status;
  bool operator==(const Friendship&) const = default;
};

// A user as the viewer sees them. Its JSON form is the user's members followed by "status".
struct Contact : identity::User {
  std::string status;

  bool operator==(const Contact&) const = default;
  const identity::User& user() const { return *this; }

  static constexpr auto jsonMembers() {
    namespace json = base::json;
    using S = std::string Contact::*;
    return std::tuple{json::member<Contact, std::string>("id", S(&Contact::id)),
                      json::member<Contact, std::string>("name", S(&Contact::name)),
                      json::member<Contact, std::string>("username", S(&Contact::username)),
                      json::member<Contact, std::string>("avatar", S(&Contact::avatar)),
                      json::member("status", &Contact::status)};
  }
};

// Payload of "SocialChanged.v1": the pair whose row changed.
struct Changed {
  std::string low, high;
  bool operator==(const Changed&) const = default;
  static constexpr auto jsonMembers() {
    namespace json = base::json;
    return std::tuple{json::member("low", &Changed::low), json::member("high", &Changed::high)};
  }
};

// User id to the ids of that user's accepted friends, symmetric; users without friends have no
// entry.
using FriendGraph = std::map<std::string, std::set<std::string>>;

// (low, high): the two ids in byte order. Every lookup and write of a row goes through it.
std::pair<std::string, std::string> Pair(std::string_view a, std::string_view b);

// Surrounding white space, then every leading "@", removed; then lower-cased.
std::string NormalizeQuery(std::string_view text);

}  // namespace nolt::social
