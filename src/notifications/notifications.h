#pragma once
// The notification policy's inputs and the user's notification settings.
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace nolt::notifications {

using base::Error;
using base::Result;

inline const Error ErrConversationUnavailable{"notifications.conversation_unavailable", "Переписка недоступна"};
inline const Error ErrSettingRequired{"notifications.setting_required", "Укажите настройку уведомлений"};

// What the realtime hub knows about the recipient of one push.
struct Activity {
  bool DoNotDisturb = false;
  bool Reading = false;  // the push's conversation is open in the foreground, reported < 90 s ago
  bool SenderInCall = false;
  bool PeerInCall = false;
  bool InvitationPending = false;  // the push's call still rings the recipient with its invitation
  bool operator==(const Activity&) const = default;
};

// What the database says about the recipient of one push; the values before anything is read.
struct StoredState {
  bool Enabled = true;
  bool Muted = false;
  bool Readable = true;
  bool PendingInvitation = false;
  bool GroupMember = false;
  bool operator==(const StoredState&) const = default;
};

struct Settings {
  bool Enabled = true;
  bool Configured = false;
  std::vector<std::string> MutedPeers;  // byte order
  bool operator==(const Settings&) const = default;
  static constexpr auto jsonMembers() {
    namespace json = base::json;
    return std::tuple{json::member("enabled", &Settings::Enabled), json::member("configured", &Settings::Configured),
                      json::member("mutedPeers", &Settings::MutedPeers)};
  }
};

// One change a client asks for: the switch, or the mute of one conversation.
struct Change {
  std::optional<bool> Enabled;
  std::string PeerID;
  std::optional<bool> Muted;
  static constexpr auto jsonMembers() {
    namespace json = base::json;
    return std::tuple{json::member("enabled", &Change::Enabled), json::member("peerId", &Change::PeerID),
                      json::member("muted", &Change::Muted)};
  }
  bool muteChange() const { return !PeerID.empty() && Muted.has_value(); }
};

}  // namespace nolt::notifications
