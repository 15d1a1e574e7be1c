#pragma once
// Threads for blocking work (handlers, disk reads). Handlers wait on locks, the store and other
// services, so a fixed small pool can starve: a task that finds every worker busy gets a new
// thread, up to a cap; workers idle for a while beyond the kept few end.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace nolt::base::http {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t maxThreads = 512, std::size_t keepThreads = 4,
                      std::chrono::milliseconds idleLinger = std::chrono::seconds(30));
  // Drops queued tasks, waits for running ones and joins every thread.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False once the pool is stopping (the task is dropped).
  bool post(std::move_only_function<void()> task);
  std::size_t threads() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace nolt::base::http
