#pragma once
// Every component takes a Clock so that tests can move time instead of sleeping.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace nolt::base {

using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::system_clock::duration;

// A one-shot timer; stop() is true when it had not fired yet.
class TimerHandle {
 public:
  virtual ~TimerHandle() = default;
  virtual bool stop() = 0;
};

namespace detail {
struct TimerEntry final : TimerHandle {
  TimerEntry(TimePoint when, std::function<void()> fire) : when(when), fire(std::move(fire)) {}
  bool stop() override { return !done.exchange(true); }
  void run() {
    if (!done.exchange(true)) fire();
  }
  const TimePoint when;
  const std::function<void()> fire;
  std::atomic<bool> done{false};
};
}  // namespace detail

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;

  // Calls `fire` once when `when` has come, on a thread of the clock's own, so it must only hand
  // work on (never block). The real clock waits in one background thread for the whole process.
  virtual std::shared_ptr<TimerHandle> at(TimePoint when, std::function<void()> fire);
  std::shared_ptr<TimerHandle> after(Duration d, std::function<void()> fire) { return at(now() + d, std::move(fire)); }

  int64_t unixSeconds() const { return toUnixSeconds(now()); }
  int64_t unixMillis() const { return toUnixMillis(now()); }

  static int64_t toUnixSeconds(TimePoint t) {
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  }
  static int64_t toUnixMillis(TimePoint t) {
    return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  }
};

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::system_clock::now(); }
};

// The process-wide real clock.
std::shared_ptr<Clock> systemClock();

// A clock that only moves when told to; safe to read and move from several threads. Moving it
// fires the timers that fell due, in the order of their times, on the moving thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1'800'000'000)))
      : ns_(start.time_since_epoch().count()) {}
  TimePoint now() const override { return TimePoint(Duration(ns_.load())); }
  void set(TimePoint t) {
    ns_.store(t.time_since_epoch().count());
    fireDue();
  }
  void advance(Duration d) {
    ns_.fetch_add(d.count());
    fireDue();
  }
  std::shared_ptr<TimerHandle> at(TimePoint when, std::function<void()> fire) override;
  // Timers not yet fired nor stopped.
  std::size_t pendingTimers();

 private:
  void fireDue();
  std::atomic<Duration::rep> ns_;
  std::mutex timersMu_;
  std::vector<std::shared_ptr<detail::TimerEntry>> timers_;
};

}  // namespace nolt::base
