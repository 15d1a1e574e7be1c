#pragma once
// One open WebSocket: who it belongs to, its options, the state other components keep on it, and
// its bounded outgoing queue. The I/O side (reader and writer on the socket's own strand) is
// behind `Connection`, so nothing here depends on the WebSocket library.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "server/lockranks.h"

namespace nolt::server {

// What the registry may ask of a socket's I/O side; every call is posted to the socket's strand,
// so no caller ever writes to a socket or waits for one.
class Connection {
 public:
  virtual ~Connection() = default;
  // A frame was queued.
  virtual void wake() = 0;
  // Closes the network connection at once, without a close frame.
  virtual void drop() = 0;
  // Sends a close frame (waiting at most 1 s for it), then closes the connection.
  virtual void closeWith(uint16_t code, std::string reason) = 0;
};

inline constexpr std::size_t kSendQueue = 128;
inline constexpr uint16_t kSessionReplaced = 4001;

// An encoded frame; one frame sent to many sockets is encoded once and shared by their queues.
using Frame = std::shared_ptr<const std::string>;

// {"data":...,"type":"..."}: members in sorted order, data first.
Frame encodeFrame(std::string_view type, const base::json::value& data);

class Client {
 public:
  Client(std::string uid, std::string session) : uid(std::move(uid)), session(std::move(session)) {}

  const std::string uid;
  const std::string session;  // TokenHash of the session

  // Options from the query of the socket's URL.
  bool deltaPresence = false;
  bool selectiveStreams = false;
  bool liveKitStreams = false;
  bool liveKitVoice = false;
  bool applicationHeartbeat = false;
  std::string resumeID;

  // Guarded by the realtime state mutex.
  base::TimePoint lastDiagnostic{};
  double soundTokens = 0;
  base::TimePoint soundRefill{};
  base::TimePoint lastTyping{};
  base::TimePoint lastCall{};
  base::TimePoint lastInvite{};
  bool foreground = false;
  std::string activeChat;
  base::TimePoint contextAt{};
  std::optional<base::json::object> lastPresence;
  std::vector<std::string> resumedSignals;

  // The soundboard's token bucket: 20 sounds, full at first use, 10 more a second. State mutex held.
  bool allowSound(base::TimePoint now);

  // Queues an encoded frame without blocking. A full queue loses the frame and closes the
  // connection; false then, and after Done.
  bool send(Frame frame);
  // Takes the next queued frame, for the writer; null when there is none.
  Frame nextFrame();
  std::size_t queued();

  // Fired exactly once, when the socket is unregistered or refused.
  void fireDone();
  bool done() const;

  void attach(std::shared_ptr<Connection> c);
  void drop();
  void closeWith(uint16_t code, std::string reason);

 private:
  mutable base::RankedMutex queueMu_{LockRank::socketQueue};
  std::deque<Frame> queue_;
  bool done_ = false;
  std::shared_ptr<Connection> conn_;
};

}  // namespace nolt::server
