#pragma once
// Mutexes with a rank. Debug builds (NOLT_LOCK_RANKS) keep a per-thread stack of held ranks and
// stop the process when a lock is taken out of order, so a wrong nesting shows up in tests
// instead of as a rare deadlock in production. The ranks themselves belong to the code that owns
// the locks; here a rank is only a number.
#include <mutex>
#include <type_traits>
#include <utility>

namespace nolt::base {

// Outermost first: a thread may only take a lock of a higher rank than every lock it holds.
void noteLocked(int rank);
void noteUnlocked(int rank);

class RankedMutex {
 public:
  explicit RankedMutex(int rank) : rank_(rank) {}
  // A rank from an enumeration of the owner's locks.
  template <class Rank>
    requires std::is_enum_v<Rank>
  explicit RankedMutex(Rank rank) : rank_(static_cast<int>(std::to_underlying(rank))) {}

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
  int rank() const { return rank_; }

 private:
  std::mutex mu_;
  int rank_;
};

}  // namespace nolt::base
