#pragma once
// The in-memory model of one call: who sits in it through which device, who is being rung, the
// seat revisions and the clock of the current history segment. It stores nothing, sends nothing
// and takes no lock: its one owner changes it only inside realtime transitions.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace nolt::calling {

using base::Error;
using base::Result;

inline constexpr uint64_t kMaxRevision = UINT64_MAX;
// Seated plus being rung.
inline constexpr std::size_t kMaxSeats = 8;

inline constexpr std::string_view kRinging = "ringing";
inline constexpr std::string_view kActive = "active";
inline constexpr std::string_view kEnded = "ended";

inline const Error ErrCallEnded{"calling.ended", "Звонок уже завершён. Откройте чат, чтобы позвонить снова."};
inline const Error ErrCallSwitched{"calling.switched",
                                   "Звонок уже переключён. Проверьте устройство и попробуйте ещё раз."};
inline const Error ErrNoInvitation{"calling.no_invitation", "Нет актуального приглашения в звонок"};
inline const Error ErrCallFull{"calling.full", "В звонке уже 8 участников"};

// A pending timer; Stop is true when it had not fired yet.
class Cancellation {
 public:
  virtual ~Cancellation() = default;
  virtual bool Stop() = 0;
};
using CancellationPtr = std::shared_ptr<Cancellation>;

inline void stopTimer(const CancellationPtr& t) {
  if (t) t->Stop();
}

// One pending ring of one invitee.
struct Invitation {
  std::string Inviter;
  base::TimePoint ExpiresAt{};  // zero: never expires
  CancellationPtr Timer;
};

// The decimal Unix nanoseconds of the expiry; empty without an invitation or expiry.
std::string callInvitationID(const Invitation* inv);
// The expiry in Unix milliseconds; 0 without one.
int64_t invitationExpires(const Invitation* inv);

// The history record of one finished segment.
struct Summary {
  std::string Nonce, StartedAt, FinishedAt;
  int64_t Duration = 0;
};

// Port to the groups service.
class GroupMembership {
 public:
  virtual ~GroupMembership() = default;
  virtual Result<void> AddAccepted(const base::Context& ctx, const std::string& groupId, const std::string& inviterId,
                                   const std::string& memberId) = 0;
  virtual Result<std::string> CreateAccepted(const base::Context& ctx, const std::string& ownerId,
                                             const std::vector<std::string>& memberIds) = 0;
};

// Turns an accepted invitation into group membership.
struct Admission {
  std::shared_ptr<GroupMembership> membership;

  // Adds the member to the call's group, or makes a group of the participants and the member.
  Result<std::string> PersistGroup(const base::Context& ctx, const std::string& groupId, const std::string& from,
                                   const std::string& inviterId, const std::string& memberId,
                                   const std::vector<std::string>& participantIds) const;
};

// Raises a revision by one, stopping at the top.
inline uint64_t nextRevision(uint64_t r) { return r == kMaxRevision ? r : r + 1; }

// One call. `Conn` is a nullable handle of a device's connection, `User` the public user record.
template <class Conn, class User>
class Call {
 public:
  std::string ID, From, To, State;
  bool Group = false;
  std::string GroupID, WaitingUntil;
  std::vector<User> Members;
  std::vector<std::string> Invited;
  std::string StartedAt, FinishedAt;
  std::map<std::string, Conn> Participants;
  std::map<std::string, Invitation> Pending;
  std::map<std::string, uint64_t> Revisions;
  std::map<std::string, std::string> Watching;
  uint64_t StreamRevision = 0;
  int64_t Segment = 0;
  bool HistoryWritten = false;
  CancellationPtr Timer;
  CancellationPtr LoneTimer;

  uint64_t revision(const std::string& uid) const {
    auto it = Revisions.find(uid);
    return it == Revisions.end() ? 0 : it->second;
  }
  const Invitation* pending(const std::string& uid) const {
    auto it = Pending.find(uid);
    return it == Pending.end() ? nullptr : &it->second;
  }
  bool seated(const std::string& uid) const { return Participants.contains(uid); }
  Conn seat(const std::string& uid) const {
    auto it = Participants.find(uid);
    return it == Participants.end() ? Conn{} : it->second;
  }
  std::size_t seatsTaken() const { return Participants.size() + Pending.size(); }

  bool Owns(const std::string& uid, const Conn& c) const { return c != nullptr && seat(uid) == c; }

  Result<void> CanJoin(const std::string& uid) const { return admit(uid); }

  Result<void> Join(const std::string& uid, const Conn& c) {
    if (c == nullptr) return base::fail(ErrCallSwitched);
    NOLT_RETURN_IF_ERROR(admit(uid));
    takeSeat(uid, c);
    return {};
  }

  Result<void> CanAccept(const std::string& uid, base::TimePoint now) const {
    const Invitation* inv = pending(uid);
    if (!inv || (inv->ExpiresAt != base::TimePoint{} && !(now < inv->ExpiresAt))) return base::fail(ErrNoInvitation);
    return admit(uid);
  }

  Result<void> Accept(const std::string& uid, const Conn& c, base::TimePoint now) {
    NOLT_RETURN_IF_ERROR(CanAccept(uid, now));
    return Join(uid, c);
  }

  Result<Invitation> Invite(const std::string& inviter, const std::string& invitee, const Conn& c,
                            base::TimePoint expires) {
    if (!Owns(inviter, c) || invitee == inviter) return base::fail(ErrCallSwitched);
    if (Pending.contains(invitee)) return base::fail(ErrNoInvitation);
    NOLT_RETURN_IF_ERROR(admit(invitee));
    Invitation inv{inviter, expires, nullptr};
    Pending[invitee] = inv;
    return inv;
  }

  void Remove(const std::string& uid) {
    if (auto it = Pending.find(uid); it != Pending.end()) {
      stopTimer(it->second.Timer);
      Pending.erase(it);
    }
    Participants.erase(uid);
  }

  Result<void> CheckTransfer(const std::string& callId, const std::string& uid, const Conn& c, uint64_t rev) const {
    if (callId != ID || State != kActive || !seated(uid)) return base::fail(ErrCallEnded);
    if (c != nullptr && rev != kMaxRevision && c != seat(uid) && rev == revision(uid)) return {};
    return base::fail(ErrCallSwitched);
  }

  Result<void> Transfer(const std::string& callId, const std::string& uid, const Conn& c, uint64_t rev) {
    NOLT_RETURN_IF_ERROR(CheckTransfer(callId, uid, c, rev));
    Revisions[uid] = nextRevision(revision(uid));
    Participants[uid] = c;
    return {};
  }

  Result<void> Resume(const std::string& uid, const Conn& old, const Conn& c) {
    if (c == nullptr || State != kActive || old == nullptr || seat(uid) != old) return base::fail(ErrCallSwitched);
    Participants[uid] = c;
    return {};
  }

  void Invalidate(const std::string& uid) {
    if (seated(uid)) Revisions[uid] = nextRevision(revision(uid));
  }

  void StartClock(base::TimePoint now) {
    if (Participants.size() < 2 || segmentRunning()) return;
    ++Segment;
    StartedAt = base::formatRFC3339(now);
    FinishedAt.clear();
    HistoryWritten = false;
  }

  std::optional<calling::Summary> Summary(base::TimePoint now) const {
    if (!segmentRunning()) return std::nullopt;
    auto started = base::parseRFC3339(StartedAt);
    if (!started) return std::nullopt;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - *started).count();
    return calling::Summary{"system:ended:" + ID + ":" + std::to_string(Segment), StartedAt, base::formatRFC3339(now),
                            secs < 0 ? 0 : static_cast<int64_t>(secs)};
  }

  void AcknowledgeSummary(const calling::Summary& s) {
    HistoryWritten = true;
    FinishedAt = s.FinishedAt;
  }

  void Close() {
    State = kEnded;
    stopTimer(Timer);
    stopTimer(LoneTimer);
    for (auto& [uid, inv] : Pending) stopTimer(inv.Timer);
  }

  // The wire form: the eleven members in their order.
  base::json::object wire() const {
    namespace json = base::json;
    json::object o;
    o["id"] = ID;
    o["from"] = From;
    o["to"] = To;
    o["state"] = State;
    o["group"] = Group;
    if (!GroupID.empty()) o["groupId"] = GroupID;
    if (!WaitingUntil.empty()) o["waitingUntil"] = WaitingUntil;
    o["members"] = json::toValue(Members);
    o["invited"] = json::toValue(Invited);
    if (!StartedAt.empty()) o["startedAt"] = StartedAt;
    if (!FinishedAt.empty()) o["finishedAt"] = FinishedAt;
    return o;
  }

  // The wire form followed by the invitation's id and expiry.
  base::json::object invitationWire(const Invitation* inv) const {
    base::json::object o = wire();
    if (auto id = callInvitationID(inv); !id.empty()) o["invitationId"] = id;
    if (auto ms = invitationExpires(inv); ms != 0) o["invitationExpires"] = ms;
    return o;
  }

 private:
  bool segmentRunning() const { return !StartedAt.empty() && !HistoryWritten; }

  Result<void> admit(const std::string& uid) const {
    if (uid.empty()) return base::fail(ErrNoInvitation);
    if (revision(uid) == kMaxRevision) return base::fail(ErrCallSwitched);
    if (State != kActive && State != kRinging) return base::fail(ErrCallEnded);
    if (seated(uid)) return base::fail(ErrCallSwitched);
    if (seatsTaken() >= kMaxSeats && !Pending.contains(uid)) return base::fail(ErrCallFull);
    return {};
  }

  void takeSeat(const std::string& uid, const Conn& c) {
    if (auto it = Pending.find(uid); it != Pending.end()) {
      stopTimer(it->second.Timer);
      Pending.erase(it);
    }
    Participants[uid] = c;
    State = kActive;
  }
};

}  // namespace nolt::calling
