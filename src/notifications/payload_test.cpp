#include "notifications/payload.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace nolt::notifications {
namespace {

const std::string kGroup = "g_" + std::string(48, 'a');

TEST(MessagePayload, TitleBodyPeerAndTag) {
  struct Case {
    std::string peer, text, title, body, wantPeer;
  } cases[] = {
      {"2", "привет", "Анна", "привет", "1"},
      {kGroup, "всем", "Друзья · Анна", "всем", kGroup},
      {"2", "", "Анна", "Новое вложение", "1"},
  };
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
  messaging::Message m;
  m.userId = "1";
  m.peerId = "2";
  std::string text;
  for (int i = 0; i < 200; ++i) text += "я";
  m.text = text;
  auto body = messagePayload(m, "Анна", "").Body;
  EXPECT_EQ(base::codePoints(body), 160u);
  EXPECT_EQ(body.size(), 320u);
}

TEST(Payload, JsonFormHasOnlyDeviceMembersInOrder) {
  Payload p;
  p.TargetSession = "s";
  p.SenderID = "1";
  p.MessageID = 5;
  p.Type = "call";
  p.Title = "t";
  p.Body = "b";
  p.Peer = "1";
  p.Tag = "call-x";
  EXPECT_EQ(base::json::encode(base::json::toValue(p)), R"({"type":"call","title":"t","body":"b","peer":"1","tag":"call-x"})");
  p.EventID = "e";
  p.CallID = "c";
  p.CallInvitationID = "i";
  p.CallInvitationExpires = 9;
  p.Expires = 3;
  EXPECT_EQ(base::json::encode(base::json::toValue(p)),
            R"({"eventId":"e","type":"call","title":"t","body":"b","peer":"1","callId":"c","invitationId":"i",)"
            R"("invitationExpires":9,"tag":"call-x","expires":3})");
}

}  // namespace
}  // namespace nolt::notifications
