// Timer: a thread that sleeps until the next frame or until it is stopped.
#include "progress/timer.h"

namespace kedo::progress {

void Timer::Start(Clock::time_point first, std::function<Clock::time_point()> tick) {
  if (thread_.joinable())
    return;
  tick_ = std::move(tick);
  thread_ = std::thread([this, first] { loop(first); });
}

void Timer::loop(Clock::time_point next) {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (cv_.wait_until(lock, next, [this] { return stopping_; }))
      break;
    next = tick_();
  }
}

void Timer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable())
    thread_.join();
}

}  // namespace kedo::progress
