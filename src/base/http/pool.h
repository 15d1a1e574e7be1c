#pragma once
// Threads for blocking work (handlers, disk reads). Handlers wait on locks, the store and other
// services, so a fixed small pool can starve: a task that finds every worker busy gets a new
// thread, up to a cap; workers idle for a while beyond the kept few end. Past the cap tasks wait
// in a queue, which may be bounded so that an overload is refused instead of piling up.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace nolt::base::http {

class WorkerPool {
 public:
  // `maxQueued` tasks may wait for a worker at most; 0 lets the queue grow without bound.
  explicit WorkerPool(std::size_t maxThreads = 512, std::size_t keepThreads = 4,
                      std::chrono::milliseconds idleLinger = std::chrono::seconds(30), std::size_t maxQueued = 0);
  // Drops queued tasks, waits for running ones and joins every thread.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  enum class Posted { queued, full, stopping };
  // Anything but `queued` drops the task: the queue is at its bound, or the pool is stopping.
  Posted post(std::move_only_function<void()> task);
  std::size_t threads() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace nolt::base::http
