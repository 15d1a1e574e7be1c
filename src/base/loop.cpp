#include "base/loop.h"

namespace nolt::base {

void BackgroundLoop::start(std::chrono::milliseconds period, Pass pass) {
  std::lock_guard join(joinMu_);
  std::lock_guard lk(mu_);
  if (started_ || stopped_) return;
  started_ = true;
  running_ = true;
  period_ = period;
  pass_ = std::move(pass);
  // run() takes mu_ first, so it sees every field set here.
  thread_ = std::jthread([this](std::stop_token st) { run(std::move(st)); });
  stopSource_ = thread_.get_stop_source();
}

void BackgroundLoop::wake() {
  {
    std::lock_guard lk(mu_);
    wakePending_ = true;
  }
  wakeCv_.notify_all();
}

void BackgroundLoop::stop() {
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    if (running_ && std::this_thread::get_id() == loopThread_) {
      stopSource_.request_stop();
      return;
    }
  }
  std::lock_guard join(joinMu_);
  if (!thread_.joinable()) return;
  thread_.request_stop();  // also wakes the wait, which is registered on the token
  wakeCv_.notify_all();
  thread_.join();
}

uint64_t BackgroundLoop::passes() const {
  std::lock_guard lk(mu_);
  return passes_;
}

bool BackgroundLoop::waitIdle(std::chrono::milliseconds bound) const {
  std::unique_lock lk(mu_);
  return idleCv_.wait_for(lk, bound, [&] { return !running_ || (idle_ && !wakePending_); });
}

void BackgroundLoop::run(std::stop_token stop) {
  using clock = std::chrono::steady_clock;
  std::unique_lock lk(mu_);
  loopThread_ = std::this_thread::get_id();
  auto nextTick = clock::now() + period_;
  const Context ctx(stop);
  while (!stop.stop_requested()) {
    // This pass covers every wake so far; one arriving while it runs asks for the next.
    wakePending_ = false;
    idle_ = false;
    lk.unlock();
    pass_(ctx);
    lk.lock();
    ++passes_;
    idle_ = true;
    idleCv_.notify_all();
    wakeCv_.wait_until(lk, stop, nextTick, [&] { return wakePending_; });
    // A tick that fell due while a pass ran or while a wake was served is folded in, as a ticker
    // drops the ticks its reader missed.
    const auto now = clock::now();
    if (now >= nextTick) {
      nextTick += period_;
      if (nextTick <= now) nextTick = now + period_;
    }
  }
  running_ = false;
  idleCv_.notify_all();
}

}  // namespace nolt::base
