#pragma once
// The two locks of all realtime state. A transition takes the transition mutex, then the state
// mutex; while it waits on storage or the network it gives up only the state mutex
// (storageIO), so quick frames keep flowing. Functions that need a lock held end in `Locked` and
// take a token that only a held lock can produce: `const StateHeld&` for the state mutex,
// `Transition&` for a full transition (the only holder that may call storageIO).
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "server/lockranks.h"

namespace nolt::server {

class RealtimeRuntime {
 public:
  base::RankedMutex mu{LockRank::state};
  base::RankedMutex transitions{LockRank::transition};
  bool transitionActive = false;  // read and written only under `mu`

  // Wakes the outbox task after call code wrote messages.
  std::function<void()> eventsReady;
};

// Proof that the caller holds the state mutex.
class StateHeld {
 protected:
  StateHeld() = default;
  StateHeld(const StateHeld&) = delete;
  StateHeld& operator=(const StateHeld&) = delete;
};

// The state mutex alone, for quick work.
class StateLock : public StateHeld {
 public:
  explicit StateLock(RealtimeRuntime& rt) : rt_(rt) { rt_.mu.lock(); }
  ~StateLock() { rt_.mu.unlock(); }

 private:
  RealtimeRuntime& rt_;
};

// A full transition: both mutexes, in order, with the flag set.
class Transition : public StateHeld {
 public:
  explicit Transition(RealtimeRuntime& rt) : rt_(rt) {
    rt_.transitions.lock();
    rt_.mu.lock();
    rt_.transitionActive = true;
  }
  ~Transition() {
    rt_.transitionActive = false;
    rt_.mu.unlock();
    rt_.transitions.unlock();
  }

  // Runs storage or network work with the state mutex released, taking it again on every way out.
  template <class F>
  decltype(auto) storageIO(F&& work) {
    struct Relock {
      RealtimeRuntime& rt;
      Relock(RealtimeRuntime& r) : rt(r) { rt.mu.unlock(); }
      ~Relock() { rt.mu.lock(); }
    } relock(rt_);
    return std::forward<F>(work)();
  }

 private:
  RealtimeRuntime& rt_;
};

// The transition mutex alone, without the flag: keeps every transition out while a route writes
// the database, and lets quick frames flow.
class TransitionMutexOnly {
 public:
  explicit TransitionMutexOnly(RealtimeRuntime& rt) : rt_(rt) { rt_.transitions.lock(); }
  ~TransitionMutexOnly() { rt_.transitions.unlock(); }

 private:
  RealtimeRuntime& rt_;
};

}  // namespace nolt::server
