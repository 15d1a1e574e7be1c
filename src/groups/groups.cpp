/*
 * Answers questions about one in-memory group, admits members, compares snapshots and checks
 * names. admin() and addMember() both rest on the linear lookup in member(), so ids stay unique as
 * long as members enter through addMember().
 */
#include "groups/groups.h"

#include "base/text.h"

namespace nolt::groups {

int Group::member(std::string_view userID) const {
  for (std::size_t i = 0; i < Members.size(); ++i)
    if (Members[i].ID == userID) return static_cast<int>(i);
  return -1;
}

bool Group::admin(std::string_view userID) const {
  if (Deleted) return false;
  const int i = member(userID);
  if (i < 0) return false;
  // An OwnerID without a row in Members was already refused by the lookup, so ownership alone
  // grants nothing.
  return userID == OwnerID || Members[i].Role == kAdmin;
}

void Group::addMember(std::string_view userID, int64_t now) {
  if (member(userID) >= 0) return;
  Members.push_back({std::string(userID), std::string(kMember)});
  auto it = Invitations.find(std::string(userID));
  // A declined or cancelled invitation keeps its state and its Responded time.
  if (it != Invitations.end() && it->second.State == kPending) {
    it->second.State = kAccepted;
    it->second.Responded = now;
  }
}

Group clone(const Group& g) { return g; }

bool unchanged(const Group& a, const Group& b) {
  Group c = b;
  // Equalising the stamp on a copy lets the defaulted == compare everything else, including fields
  // added later.
  c.Updated = a.Updated;
  return a == c;
}

namespace {

// Works on the bytes: U+0080–U+009F are exactly the pairs C2 80 to C2 9F, and C2 is never a
// continuation byte, so no decoding is needed.
bool hasControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> normalName(std::string_view name) {
  const std::string_view s = base::trimSpace(name);
  // Counted after trimming, so a name of blanks gives 0 and is refused.
  const std::size_t n = base::codePoints(s);
  if (n < 1 || n > kMaxNameCodePoints || hasControl(s)) return std::nullopt;
  return std::string(s);
}

}  // namespace nolt::groups
