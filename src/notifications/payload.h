#pragma once
// One push notification for one recipient, as producers hand it to the push service.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/json.h"
#include "messaging/messaging.h"

namespace nolt::notifications {

struct Payload {
  std::string EventID;            // also the id of the stored push row
  std::string TargetSession;      // only this session's devices when set
  std::string SenderID;           // the person the push is about
  std::string NotificationSound;  // filled per device at delivery
  int64_t MessageID = 0;
  int64_t InvitationCreated = 0;  // Unix seconds
  std::string Type, Title, Body, Peer;
  std::string CallID, CallInvitationID;
  int64_t CallInvitationExpires = 0;  // Unix milliseconds
  std::string Tag;
  int64_t Expires = 0;  // Unix seconds; 0: no expiry of its own

  bool operator==(const Payload&) const = default;
  // The JSON form devices receive; the routing members stay on the server.
  static constexpr auto jsonMembers() {
    namespace json = base::json;
    return std::tuple{json::optionalMember("eventId", &Payload::EventID),
                      json::member("type", &Payload::Type),
                      json::member("title", &Payload::Title),
                      json::member("body", &Payload::Body),
                      json::member("peer", &Payload::Peer),
                      json::optionalMember("callId", &Payload::CallID),
                      json::optionalMember("invitationId", &Payload::CallInvitationID),
                      json::optionalMember("invitationExpires", &Payload::CallInvitationExpires),
                      json::member("tag", &Payload::Tag),
                      json::optionalMember("expires", &Payload::Expires)};
  }
};

inline constexpr std::size_t kPushBodyCodePoints = 160;
inline constexpr std::string_view kAttachmentBody = "Новое вложение";

// The push of a new message, without EventID and Expires, which the publisher sets per reader.
// The title is the author's name, for a group "<group> · <author>".
Payload messagePayload(const messaging::Message& m, std::string_view authorName, std::string_view groupName);

}  // namespace nolt::notifications
