/*
 * Checks how a message becomes a push and which members of a push reach the JSON for devices. The
 * first two tests feed messages through messagePayload, and the third encodes hand-built payloads
 * and compares the exact text.
 */
#include "notifications/payload.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace nolt::notifications {
namespace {

const std::string kGroup = "g_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

TEST(MessagePayload, TitleBodyPeerAndTag) {
  struct Case {
    std::string peer, text, title, body, wantPeer;
  } cases[] = {
      {"2", "привет", "Анна", "привет", "1"},
      {kGroup, "всем", "Друзья · Анна", "всем", kGroup},
      {"2", "", "Анна", "Новое вложение", "1"},
  };
  // The group name goes in for the direct chats too, so their titles also prove that it is ignored
  // there.
  for (const auto& c : cases) {
    messaging::Message m;
    m.id = 7;
    m.userId = "1";
    m.peerId = c.peer;
    m.text = c.text;
    auto p = messagePayload(m, "Анна", "Друзья");
    EXPECT_EQ(p.Title, c.title);
    EXPECT_EQ(p.Body, c.body);
    EXPECT_EQ(p.Peer, c.wantPeer);
    EXPECT_EQ(p.Tag, "chat-" + c.wantPeer);
    EXPECT_EQ(p.Type, "message");
    EXPECT_EQ(p.SenderID, "1");
    EXPECT_EQ(p.MessageID, 7);
    EXPECT_TRUE(p.EventID.empty());
    EXPECT_EQ(p.Expires, 0);
  }
}

TEST(MessagePayload, BodyIsCutByCodePointsNotBytes) {
  std::string text;
  // This letter takes two bytes in UTF-8, so the text has 200 code points in 400 bytes; the cut
  // leaves 160 code points in 320 bytes.
  for (int i = 0; i < 200; ++i) text += "я";
  const messaging::Message m{.userId = "1", .peerId = "2", .text = text};
  auto body = messagePayload(m, "Анна", "").Body;
  EXPECT_EQ(base::codePoints(body), 160u);
  EXPECT_EQ(body.size(), 320u);
}

TEST(Payload, JsonFormHasOnlyDeviceMembersInOrder) {
  // The routing members are filled here, so their absence below comes from the member list and not
  // from being empty.
  Payload p{.TargetSession = "s", .SenderID = "1", .MessageID = 5, .Type = "call", .Title = "t", .Body = "b",
            .Peer = "1", .Tag = "call-x"};
  EXPECT_EQ(base::json::encode(base::json::toValue(p)), R"({"type":"call","title":"t","body":"b","peer":"1","tag":"call-x"})");
  Payload full = p;
  full.EventID = std::string("e");
  full.CallID = std::string("c");
  full.CallInvitationID = std::string("i");
  full.CallInvitationExpires = 9;
  full.Expires = 3;
  EXPECT_EQ(base::json::encode(base::json::toValue(full)),
            R"({"eventId":"e","type":"call","title":"t","body":"b","peer":"1","callId":"c","invitationId":"i",)"
            R"("invitationExpires":9,"tag":"call-x","expires":3})");
}

}  // namespace
}  // namespace nolt::notifications
