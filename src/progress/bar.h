// ProgressBar: the download progress line, drawn on the stream its owner gives it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>

#include "progress/line.h"
#include "progress/timer.h"

namespace kedo::progress {

// "1023 B", "1.50 KiB", "2.00 MiB": sizes in units of 1024 with two decimals.
std::string FormatBytes(int64_t n);

// One progress line, "download <url> <done> / <total> <percent> <speed>", for example
// "download http://h/f 1.50 KiB / 3.00 KiB 50.00% 1.50 KiB/s". An unknown (negative) total
// shows as "?" and its percentage as "?%". The speed is `speedBytes` per second.
std::string FormatProgress(const std::string& url, int64_t done, int64_t total, double speedBytes);

// On a terminal the line is redrawn in place by its own timer thread. Elsewhere (a log file, a
// pipe) there is no animation: Finish writes the one final line and a failed download writes
// nothing. SetCurrent may be called from any thread. A terminal line is cleared with an erase
// sequence, or with NO_COLOR set (no escape sequences at all) by overwriting it with blanks.
class ProgressBar {
 public:
  // Draws on `out`; `terminal` says whether `out` is an interactive terminal, `plain` that the
  // run writes no colour sequences (NO_COLOR).
  ProgressBar(std::ostream& out, bool terminal, bool plain);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Shows the bar for `url` with `size` expected bytes (negative: unknown).
  void Start(const std::string& url, int64_t size);
  // Stores the number of bytes received so far.
  void SetCurrent(int64_t size) { current_.store(size, std::memory_order_relaxed); }
  // Sets the bar to the expected size, draws it once more and ends its line.
  void Finish();
  // Ends the bar without completing it (a failed download): a terminal line is ended.
  void Stop();

  bool started() const { return started_; }

 private:
  std::string line(int64_t done) const;
  void close(bool complete);

  std::ostream& out_;
  bool terminal_;
  Line drawn_;  // drawn under mu_ before the timer starts and after it stops, else by the timer
  std::string url_;
  int64_t total_ = -1;
  std::atomic<int64_t> current_{0};
  int64_t base_ = 0;
  std::chrono::steady_clock::time_point start_;
  bool started_ = false;
  bool closed_ = false;
  std::mutex mu_;
  Timer timer_;
};

}  // namespace kedo::progress
