/*
 * Builds the push for a chat message from the message and two names; no storage or clock is
 * involved.
 */
#include "notifications/payload.h"

#include "base/text.h"

namespace nolt::notifications {

Payload messagePayload(const messaging::Message& m, std::string_view authorName, std::string_view groupName) {
  const bool group = messaging::IsGroup(m.peerId);
  Payload p;
  p.SenderID = m.userId;
  p.MessageID = m.id;
  p.Type = "message";
  p.Title = group ? std::string(groupName) + " · " + std::string(authorName) : std::string(authorName);
  p.Body = base::firstCodePoints(m.text.empty() ? kAttachmentBody : std::string_view(m.text), kPushBodyCodePoints);
  // A direct chat is named by its other person: "1" writing to "2" gives peer "1".
  p.Peer = group ? m.peerId : m.userId;
  p.Tag = "chat-" + p.Peer;
  return p;
}

}  // namespace nolt::notifications
