#pragma once
// The ranks of the server's ranked locks, outermost first: a thread may only take a lock of a
// higher rank than every one it holds (checked in NOLT_LOCK_RANKS builds).
#include "base/lockrank.h"

namespace nolt::server {

enum class LockRank : int {
  outboxFamily = 10,  // MessageOutbox::Family::mu: held for a whole publishing pass
  transition = 20,    // RealtimeRuntime::transitions
  state = 30,         // RealtimeRuntime::mu
  push = 35,          // PushService::mu_: never held while the policy takes the state mutex
  socketQueue = 40,   // a Client's outgoing queue, taken under the state mutex
};

}  // namespace nolt::server
