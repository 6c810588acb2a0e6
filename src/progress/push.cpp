// PushProgress: when the push progress line is drawn, its text, and the timer that draws it.
#include "progress/push.h"

#include <cstdio>
#include <ostream>

namespace kedo::progress {

std::string FormatPushProgress(size_t done, size_t failed, size_t total,
                               std::chrono::duration<double> elapsed, std::string_view verb) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%.*s: %zu/%zu nodes done, %zu failed, %.1fs",
                static_cast<int>(verb.size()), verb.data(), done, total, failed, elapsed.count());
  return buf;
}

PushProgressLine::PushProgressLine(size_t total, Clock::time_point start, bool plain,
                                   std::chrono::milliseconds delay,
                                   std::chrono::milliseconds interval, std::string_view verb)
    : total_(total),
      verb_(verb),
      start_(start),
      delay_(delay),
      interval_(interval),
      drawn_(plain) {}

PushProgressLine::Clock::time_point PushProgressLine::NextFrame() const {
  return last_ ? *last_ + interval_ : start_ + delay_;
}

std::optional<std::string> PushProgressLine::Frame(Clock::time_point now, size_t done,
                                                   size_t failed) {
  if (now < NextFrame())
    return std::nullopt;
  last_ = now;
  // The text itself has no colours, so NO_COLOR only changes how the old line is erased.
  return drawn_.Redraw(FormatPushProgress(done, failed, total_, now - start_, verb_));
}

std::string PushProgressLine::Clear() const {
  return drawn_.Clear();
}

PushProgress::PushProgress(std::ostream& out, bool terminal, bool plain, size_t total,
                           std::chrono::milliseconds delay, std::chrono::milliseconds interval,
                           std::string_view verb)
    : out_(out),
      terminal_(terminal),
      line_(total, PushProgressLine::Clock::now(), plain, delay, interval, verb) {
  if (terminal_)
    timer_.Start(line_.NextFrame(), [this] { return draw(); });
}

PushProgress::~PushProgress() {
  Finish();
}

Timer::Clock::time_point PushProgress::draw() {
  std::optional<std::string> frame =
      line_.Frame(PushProgressLine::Clock::now(), done_.load(std::memory_order_relaxed),
                  failed_.load(std::memory_order_relaxed));
  if (frame) {
    out_ << *frame << std::flush;
    frames_.fetch_add(1, std::memory_order_release);
  }
  return line_.NextFrame();
}

void PushProgress::Finish() {
  if (finished_)
    return;
  finished_ = true;
  timer_.Stop();
  if (!terminal_)
    return;
  std::string clear = line_.Clear();
  if (!clear.empty())
    out_ << clear << std::flush;
}

}  // namespace kedo::progress
