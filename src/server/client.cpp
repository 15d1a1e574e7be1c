/*
 * Passes outgoing frames from whoever produces them to the socket's writer. Sending appends under
 * the queue mutex and wakes the connection, the writer takes frames out one by one, and firing
 * Done empties the queue and refuses later frames. The connection pointer is copied under the
 * mutex and called after its release, so I/O code never runs with the queue locked.
 */
#include "server/client.h"

#include <algorithm>
#include <chrono>
#include <mutex>

namespace nolt::server {

Frame encodeFrame(std::string_view type, const base::json::value& data) {
  base::json::object o;
  o["data"] = data;
  o["type"] = type;
  return std::make_shared<const std::string>(base::json::encode(o));
}

bool Client::send(Frame frame) {
  std::shared_ptr<Connection> conn;
  bool overflow = false;
  {
    std::lock_guard lock(queueMu_);
    if (done_) return false;
    if (queue_.size() >= kSendQueue) {
      overflow = true;
    } else {
      queue_.push_back(std::move(frame));
    }
    conn = conn_;
  }
  // Before a connection is attached, frames simply collect up to the limit and still count as
  // queued.
  if (!conn) return !overflow;
  if (overflow) {
    conn->drop();
    return false;
  }
  conn->wake();
  return true;
}

Frame Client::nextFrame() {
  std::lock_guard lock(queueMu_);
  if (done_ || queue_.empty()) return nullptr;
  Frame f = std::move(queue_.front());
  queue_.pop_front();
  return f;
}

std::size_t Client::queued() {
  std::lock_guard lock(queueMu_);
  return queue_.size();
}

void Client::fireDone() {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(queueMu_);
    if (done_) return;
    done_ = true;
    queue_.clear();
    conn = conn_;
  }
  if (conn) conn->wake();  // the writer sees Done and stops
}

bool Client::done() const {
  std::lock_guard lock(queueMu_);
  return done_;
}

void Client::attach(std::shared_ptr<Connection> c) {
  std::lock_guard lock(queueMu_);
  conn_ = std::move(c);
}

void Client::drop() {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(queueMu_);
    conn = conn_;
  }
  if (conn) conn->drop();
}

void Client::closeWith(uint16_t code, std::string reason) {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(queueMu_);
    conn = conn_;
  }
  if (conn) conn->closeWith(code, std::move(reason));
}

bool Client::allowSound(base::TimePoint now) {
  constexpr double kBurst = 20, kPerSecond = 10;
  // A zero refill time marks the first use.
  if (soundRefill == base::TimePoint{}) {
    soundTokens = kBurst;
  } else if (now > soundRefill) {
    const double elapsed = std::chrono::duration<double>(now - soundRefill).count();
    // With 0 tokens left, half a second adds 5; three seconds would add 30 but stops at 20.
    soundTokens = std::min(kBurst, soundTokens + elapsed * kPerSecond);
  }
  // Never moves backwards, so an earlier `now` cannot make the same interval count twice.
  soundRefill = std::max(now, soundRefill);
  if (soundTokens < 1) return false;
  soundTokens -= 1;
  return true;
}

}  // namespace nolt::server
