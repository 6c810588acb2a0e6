// PushProgress: the one-line progress display of a push to many nodes, drawn on a terminal.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "progress/line.h"
#include "progress/timer.h"

namespace kedo::progress {

// What the line says the nodes are doing: a push, or a look at what they hold.
inline constexpr std::string_view kPushing = "Pushing";
inline constexpr std::string_view kComparing = "Comparing";

// "Pushing: 812/10000 nodes done, 3 failed, 1.4s", with `verb` in place of "Pushing": `done`
// counts every node that finished, failed or not; the elapsed time has one decimal.
std::string FormatPushProgress(size_t done, size_t failed, size_t total,
                               std::chrono::duration<double> elapsed,
                               std::string_view verb = kPushing);

// When the progress line is drawn and what is written for it, without a clock or thread of its
// own, so the timing rules can be checked with made-up times. Nothing is drawn before `delay`
// has passed since `start` (a short push stays silent), and after that at most once per
// `interval`.
class PushProgressLine {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kDelay{500};
  static constexpr std::chrono::milliseconds kInterval{100};

  // `plain` (NO_COLOR) writes no escape sequence at all: a shorter line overwrites the rest of a
  // longer one with blanks, and the line is cleared with blanks.
  PushProgressLine(size_t total, Clock::time_point start, bool plain,
                   std::chrono::milliseconds delay = kDelay,
                   std::chrono::milliseconds interval = kInterval,
                   std::string_view verb = kPushing);

  // What to write at `now` to show these counts ("\r", the text, then what erases the rest of
  // the line), or nothing when it is too early or too soon after the last frame.
  std::optional<std::string> Frame(Clock::time_point now, size_t done, size_t failed);
  // When the next frame may be drawn.
  Clock::time_point NextFrame() const;
  // What takes the drawn line off the terminal, leaving the cursor at the start of the empty
  // line; "" when no frame was drawn.
  std::string Clear() const;

 private:
  size_t total_;
  std::string_view verb_;
  Clock::time_point start_;
  std::chrono::milliseconds delay_, interval_;
  std::optional<Clock::time_point> last_;  // when the last frame was drawn
  Line drawn_;
};

// Counts the nodes of a push as they finish and, on a terminal, redraws the progress line from a
// thread of its own that wakes when the next frame is due. NodeFinished may be called from any
// thread. Off a terminal nothing is ever written. Finish (or the destructor) stops the thread
// and clears the line, so that what follows starts on a clean line.
class PushProgress {
 public:
  // `plain`: the line is drawn and cleared without escape sequences (NO_COLOR).
  PushProgress(std::ostream& out, bool terminal, bool plain, size_t total,
               std::chrono::milliseconds delay = PushProgressLine::kDelay,
               std::chrono::milliseconds interval = PushProgressLine::kInterval,
               std::string_view verb = kPushing);
  ~PushProgress();
  PushProgress(const PushProgress&) = delete;
  PushProgress& operator=(const PushProgress&) = delete;

  void NodeFinished(bool ok) {
    done_.fetch_add(1, std::memory_order_relaxed);
    if (!ok)
      failed_.fetch_add(1, std::memory_order_relaxed);
  }
  // How many frames have been drawn so far.
  size_t Frames() const { return frames_.load(std::memory_order_acquire); }
  // Stops drawing and clears the line; later calls do nothing.
  void Finish();

 private:
  Timer::Clock::time_point draw();

  std::ostream& out_;
  bool terminal_;
  bool finished_ = false;
  PushProgressLine line_;  // used by the timer's thread only until it is stopped
  std::atomic<size_t> done_{0}, failed_{0}, frames_{0};
  Timer timer_;
};

}  // namespace kedo::progress
