// Timer: the one thread that redraws a progress line when its next frame is due.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kedo::progress {

// Calls a function on a thread of its own at given times until stopped. The function returns
// when it wants to be called next. Stop (or the destructor) wakes the thread and joins it; a
// call in progress is finished first.
class Timer {
 public:
  using Clock = std::chrono::steady_clock;

  Timer() = default;
  ~Timer() { Stop(); }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Starts the thread, which calls `tick` at `first` and then at each time `tick` returns.
  // Does nothing when the timer was started before.
  void Start(Clock::time_point first, std::function<Clock::time_point()> tick);
  // Stops and joins the thread; later calls, and a call on a timer never started, do nothing.
  void Stop();

 private:
  void loop(Clock::time_point next);

  std::function<Clock::time_point()> tick_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace kedo::progress
