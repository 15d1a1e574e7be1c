/*
 * Runs posted tasks on threads that are added when too few workers are idle and that end when they
 * stay without work. A post queues its task under `mu`, then starts a thread or wakes a waiting
 * one; the worker takes the oldest task and runs it unlocked. A worker that ends from idleness
 * cannot join itself, so it leaves its handle in `finished` for a later post or the destructor to
 * join.
 */
#include "base/http/pool.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"

namespace nolt::base::http {

struct WorkerPool::State {
  std::size_t maxThreads, keepThreads, maxQueued;
  std::chrono::milliseconds linger;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<std::move_only_function<void()>> queue;
  std::map<std::thread::id, std::thread> threads;
  std::vector<std::thread> finished;  // ended on their own, to be joined
  std::size_t idle = 0;
  bool stopping = false;

  // The caller holds `mu`. The new thread blocks on it in work() until its handle is in `threads`,
  // so a worker can find itself there by id.
  void spawnLocked(const std::shared_ptr<State>& self) {
    std::thread t([self] { self->work(); });
    auto id = t.get_id();
    threads.emplace(id, std::move(t));
  }

  void work() {
    std::unique_lock lk(mu);
    for (;;) {
      // A worker that was notified still counts as idle until it holds `mu` again, which is why
      // post() sets idle workers off against queued tasks.
      ++idle;
      bool woke = cv.wait_for(lk, linger, [&] { return stopping || !queue.empty(); });
      --idle;
      if (stopping) return;
      // The linger ran out with the queue still empty. A task that arrives at the last moment
      // makes the predicate true and is run instead.
      if (!woke) {
        if (threads.size() > keepThreads) {
          auto it = threads.find(std::this_thread::get_id());
          finished.push_back(std::move(it->second));
          threads.erase(it);
          return;
        }
        continue;
      }
      auto task = std::move(queue.front());
      queue.pop_front();
      lk.unlock();
      try {
        task();
      } catch (const std::exception& e) {
        logf("worker task failed: {}", e.what());
      } catch (...) {
        logf("worker task failed");
      }
      task = nullptr;  // release what the task held before taking the lock again
      lk.lock();
    }
  }
};

WorkerPool::WorkerPool(std::size_t maxThreads, std::size_t keepThreads, std::chrono::milliseconds idleLinger,
                       std::size_t maxQueued)
    : state_(std::make_shared<State>()) {
  state_->maxThreads = maxThreads ? maxThreads : 1;
  state_->keepThreads = keepThreads;
  state_->maxQueued = maxQueued;
  state_->linger = idleLinger;
}

WorkerPool::~WorkerPool() {
  // Filled under the lock but destroyed outside it, as a task's captures may run code of their
  // own.
  std::deque<std::move_only_function<void()>> dropped;
  std::map<std::thread::id, std::thread> threads;
  std::vector<std::thread> finished;
  {
    std::lock_guard lk(state_->mu);
    state_->stopping = true;
    dropped.swap(state_->queue);
  }
  state_->cv.notify_all();
  dropped.clear();
  // A thread may move itself to `finished` while we join the others, so take both lists under the
  // lock only once every thread has seen `stopping`.
  for (;;) {
    {
      std::lock_guard lk(state_->mu);
      threads.swap(state_->threads);
      for (auto& t : state_->finished) finished.push_back(std::move(t));
      state_->finished.clear();
    }
    if (threads.empty() && finished.empty()) break;
    for (auto& [id, t] : threads) t.join();
    for (auto& t : finished) t.join();
    threads.clear();
    finished.clear();
  }
}

WorkerPool::Posted WorkerPool::post(std::move_only_function<void()> task) {
  std::vector<std::thread> done;
  {
    std::lock_guard lk(state_->mu);
    if (state_->stopping) return Posted::stopping;
    // Tasks that idle workers are about to take do not count as waiting.
    std::size_t waiting = state_->queue.size() > state_->idle ? state_->queue.size() - state_->idle : 0;
    bool canGrow = state_->threads.size() < state_->maxThreads;
    // The bound applies only once no thread can be added: with 3 queued, 1 idle and maxQueued 2,
    // waiting is 2 and the task is refused.
    if (state_->maxQueued && !canGrow && waiting >= state_->maxQueued) return Posted::full;
    state_->queue.push_back(std::move(task));
    // With 1 idle worker, a first task gives 1 < 1 and wakes it; a second, posted before the first
    // is taken, gives 1 < 2 and starts a thread.
    if (state_->idle < state_->queue.size() && state_->threads.size() < state_->maxThreads) {
      state_->spawnLocked(state_);
    } else {
      state_->cv.notify_one();
    }
    done.swap(state_->finished);
  }
  for (auto& t : done) t.join();
  return Posted::queued;
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lk(state_->mu);
  return state_->threads.size();
}

}  // namespace nolt::base::http
