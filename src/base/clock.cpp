/*
 * Runs one-shot timers for both clocks. Real timers wait in a map ordered by time, served by one
 * background thread; manual timers wait in a list that is searched whenever the clock moves. An
 * entry's atomic done flag settles the race between stop() and run(), so a callback runs at most
 * once.
 */
#include "base/clock.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <thread>

namespace nolt::base {

std::shared_ptr<Clock> systemClock() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

namespace {

// One thread for every real timer of the process; left running at exit.
class TimerThread {
 public:
  static TimerThread& get() {
    // Never deleted, because the detached thread may still be using the mutex and map during exit.
    static auto* t = new TimerThread();
    return *t;
  }
  void add(const std::shared_ptr<detail::TimerEntry>& e) {
    {
      std::lock_guard lock(mu_);
      due_.emplace(e->when, e);
    }
    // The new timer may be earlier than the one being waited for, so the thread must wake and look
    // again.
    cv_.notify_one();
  }

 private:
  TimerThread() {
    std::thread([this] { run(); }).detach();
  }
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = due_.begin();
      if (std::chrono::system_clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto e = std::move(first->second);
      due_.erase(first);
      // The callback runs unlocked, so it can add a timer without deadlock.
      lock.unlock();
      e->run();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<TimePoint, std::shared_ptr<detail::TimerEntry>> due_;
};

}  // namespace

std::shared_ptr<TimerHandle> Clock::at(TimePoint when, std::function<void()> fire) {
  auto e = std::make_shared<detail::TimerEntry>(when, std::move(fire));
  TimerThread::get().add(e);
  return e;
}

std::shared_ptr<TimerHandle> ManualClock::at(TimePoint when, std::function<void()> fire) {
  auto e = std::make_shared<detail::TimerEntry>(when, std::move(fire));
  {
    std::lock_guard lock(timersMu_);
    timers_.push_back(e);
  }
  // An already due timer fires here, before at() returns, on the caller's thread.
  if (when <= now()) fireDue();
  return e;
}

std::size_t ManualClock::pendingTimers() {
  std::lock_guard lock(timersMu_);
  return std::count_if(timers_.begin(), timers_.end(), [](const auto& e) { return !e->done.load(); });
}

void ManualClock::fireDue() {
  std::vector<std::shared_ptr<detail::TimerEntry>> due;
  {
    std::lock_guard lock(timersMu_);
    const TimePoint t = now();
    // Stopped entries also land in the removed part; run() skips them.
    auto split = std::stable_partition(timers_.begin(), timers_.end(),
                                       [&](const auto& e) { return !e->done.load() && e->when > t; });
    due.assign(split, timers_.end());
    timers_.erase(split, timers_.end());
  }
  // Timers with equal times keep the order in which they were added.
  std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a->when < b->when; });
  for (const auto& e : due) e->run();
}

}  // namespace nolt::base
