// PushProgress: when the push progress line is drawn, its text, and the thread that draws it.
#include "utils/push_progress.h"

#include <cstdio>
#include <ostream>

#include "base/color.h"

namespace kedo::utils {

// Shows the progress of a push on a single line that is rewritten in place. PushProgressLine
// decides when a frame is due and what text to write, while PushProgress supplies the clock, the
// atomic counters and the drawing thread. The thread sleeps until the next frame is due, and
// Finish wakes and joins it before erasing the line.
std::string FormatPushProgress(size_t done, size_t failed, size_t total,
                               std::chrono::duration<double> elapsed) {
  char buf[128];
  std::snprintf(buf, sizeof buf, "Pushing: %zu/%zu nodes done, %zu failed, %.1fs", done, total,
                failed, elapsed.count());
  return buf;
}

PushProgressLine::PushProgressLine(size_t total, Clock::time_point start, bool plain,
                                   std::chrono::milliseconds delay,
                                   std::chrono::milliseconds interval)
    : total_(total), start_(start), plain_(plain), delay_(delay), interval_(interval) {}

PushProgressLine::Clock::time_point PushProgressLine::NextFrame() const {
  // With the default timing the first frame is due 500 ms after the start. Later ones count from
  // the actual draw, so a frame drawn at 530 ms makes the next due at 630 ms.
  return last_ ? *last_ + interval_ : start_ + delay_;
}

std::optional<std::string> PushProgressLine::Frame(Clock::time_point now, size_t done,
                                                   size_t failed) {
  if (now < NextFrame())
    return std::nullopt;
  last_ = now;
  std::string text = FormatPushProgress(done, failed, total_, now - start_);
  // The text itself has no colours, so NO_COLOR only changes how the old line is erased.
  std::string frame = "\r" + text;
  if (!plain_) {
    frame += "\x1b[K";
  } else if (text.size() < width_) {
    frame.append(width_ - text.size(), ' ');
  }
  // Holds the text length without padding or escapes, which is what the next plain frame or Clear
  // has to cover.
  width_ = text.size();
  return frame;
}

std::string PushProgressLine::Clear() const {
  if (!last_)
    return "";
  if (!plain_)
    return "\r\x1b[K";
  return "\r" + std::string(width_, ' ') + "\r";
}

PushProgress::PushProgress(std::ostream& out, bool terminal, size_t total,
                           std::chrono::milliseconds delay, std::chrono::milliseconds interval)
    : out_(out), line_(total, PushProgressLine::Clock::now(), NoColor(), delay, interval) {
  if (terminal)
    drawer_ = std::thread([this] { drawLoop(); });
}

PushProgress::~PushProgress() {
  Finish();
}

void PushProgress::drawLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    // The predicate makes a stop request end the wait at once, even one set before the wait began.
    cv_.wait_until(lock, line_.NextFrame(), [this] { return stopping_; });
    if (stopping_)
      break;
    std::optional<std::string> frame =
        line_.Frame(PushProgressLine::Clock::now(), done_.load(std::memory_order_relaxed),
                    failed_.load(std::memory_order_relaxed));
    if (frame) {
      out_ << *frame << std::flush;
      // Counted after the flush, with release order, so a caller that reads the new count through
      // Frames knows the frame was already written.
      frames_.fetch_add(1, std::memory_order_release);
    }
  }
}

void PushProgress::Finish() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_)
      return;
    stopping_ = true;
  }
  cv_.notify_all();
  if (!drawer_.joinable())
    return;
  // line_ is not locked here, so the thread must be gone before Clear reads it.
  drawer_.join();
  std::string clear = line_.Clear();
  if (!clear.empty())
    out_ << clear << std::flush;
}

}  // namespace kedo::utils
