#pragma once
// The one shape of every background task: a thread that runs a pass at once, then after every
// tick of its period or after a wake, until it is stopped.
//
//   BackgroundLoop loop;
//   loop.start(std::chrono::milliseconds(250), [&](const Context& ctx) { ... });
//   loop.wake();   // an early pass; never waits for it
//   loop.stop();   // the pass under way sees ctx.done() and the thread is joined
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/context.h"

namespace nolt::base {

class BackgroundLoop {
 public:
  using Pass = std::function<void(const Context&)>;

  BackgroundLoop() = default;
  ~BackgroundLoop() { stop(); }
  BackgroundLoop(const BackgroundLoop&) = delete;
  BackgroundLoop& operator=(const BackgroundLoop&) = delete;

  // Starts the thread. A loop runs once: later calls, and calls after stop(), do nothing.
  void start(std::chrono::milliseconds period, Pass pass);

  // Asks for one more pass without waiting. Wakes that arrive before that pass begins are one
  // wake: a flag, not a count.
  void wake();

  // Ends the pass context, wakes the thread and joins it. Idempotent and safe from any thread;
  // from inside a pass it only asks for the stop (the thread cannot join itself).
  void stop();

  // Passes completed so far.
  uint64_t passes() const;

  // Waits up to `bound` for the loop to sleep with no wake pending (or not to run at all);
  // false when the bound passed first. For tests and orderly checks, not for synchronisation.
  bool waitIdle(std::chrono::milliseconds bound) const;

 private:
  void run(std::stop_token stop);

  mutable std::mutex mu_;
  std::condition_variable_any wakeCv_;        // the thread waits here for a tick, a wake or the stop
  mutable std::condition_variable idleCv_;    // waitIdle waits here
  bool started_ = false;
  bool stopped_ = false;
  bool running_ = false;
  bool idle_ = false;
  bool wakePending_ = false;
  uint64_t passes_ = 0;
  std::thread::id loopThread_;
  std::stop_source stopSource_;
  std::chrono::steady_clock::duration period_{};
  Pass pass_;

  std::mutex joinMu_;  // serialises start and the join of concurrent stop() calls
  std::jthread thread_;
};

}  // namespace nolt::base
