#pragma once
// Every component takes a Clock so that tests can move time instead of sleeping.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace nolt::base {

using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::system_clock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;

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

// A clock that only moves when told to; safe to read and move from several threads.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint(std::chrono::seconds(1'800'000'000)))
      : ns_(start.time_since_epoch().count()) {}
  TimePoint now() const override { return TimePoint(Duration(ns_.load())); }
  void set(TimePoint t) { ns_.store(t.time_since_epoch().count()); }
  void advance(Duration d) { ns_.fetch_add(d.count()); }

 private:
  std::atomic<Duration::rep> ns_;
};

}  // namespace nolt::base
