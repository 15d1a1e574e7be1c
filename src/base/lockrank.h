#pragma once
// Mutexes with a rank. Debug builds (NOLT_LOCK_RANKS) keep a per-thread stack of held ranks and
// stop the process when a lock is taken out of order, so a wrong nesting shows up in tests
// instead of as a rare deadlock in production.
#include <mutex>

namespace nolt::base {

// Outermost first: a thread may only take a lock of a higher rank than every lock it holds.
enum class LockRank : int {
  outboxFamily = 10,
  transition = 20,
  state = 30,
  socketQueue = 40,
};

void noteLocked(LockRank rank);
void noteUnlocked(LockRank rank);

class RankedMutex {
 public:
  explicit RankedMutex(LockRank rank) : rank_(rank) {}
  void lock() {
#ifdef NOLT_LOCK_RANKS
    noteLocked(rank_);
#endif
    mu_.lock();
  }
  void unlock() {
    mu_.unlock();
#ifdef NOLT_LOCK_RANKS
    noteUnlocked(rank_);
#endif
  }
  LockRank rank() const { return rank_; }

 private:
  std::mutex mu_;
  LockRank rank_;
};

}  // namespace nolt::base
