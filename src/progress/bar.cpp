// ProgressBar: redrawn on a timer on a terminal, one final line elsewhere.
#include "progress/bar.h"

#include <cstdio>
#include <ostream>

namespace kedo::progress {
namespace {

constexpr std::chrono::milliseconds kRedrawInterval{200};

}  // namespace

std::string FormatBytes(int64_t n) {
  if (n < 1024)
    return std::to_string(n) + " B";
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = static_cast<double>(n) / 1024;
  size_t unit = 0;
  while (v >= 1024 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
    v /= 1024;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f %s", v, kUnits[unit]);
  return buf;
}

std::string FormatProgress(const std::string& url, int64_t done, int64_t total, double speedBytes) {
  std::string out = "download " + url + " " + FormatBytes(done) + " / ";
  if (total < 0) {
    out += "? ?%";
  } else {
    char pct[32];
    double ratio = total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
    std::snprintf(pct, sizeof pct, "%.2f%%", ratio * 100);
    out += FormatBytes(total) + " " + pct;
  }
  out += " " + FormatBytes(speedBytes < 0 ? 0 : static_cast<int64_t>(speedBytes)) + "/s";
  return out;
}

ProgressBar::ProgressBar(std::ostream& out, bool terminal, bool plain)
    : out_(out), terminal_(terminal), drawn_(plain) {}

ProgressBar::~ProgressBar() {
  Stop();
}

void ProgressBar::Start(const std::string& url, int64_t size) {
  std::lock_guard<std::mutex> lock(mu_);
  if (started_)
    return;
  url_ = url;
  total_ = size;
  base_ = current_.load(std::memory_order_relaxed);
  start_ = std::chrono::steady_clock::now();
  started_ = true;
  if (terminal_) {
    out_ << drawn_.Redraw(line(base_)) << std::flush;
    timer_.Start(Timer::Clock::now() + kRedrawInterval, [this] {
      out_ << drawn_.Redraw(line(current_.load(std::memory_order_relaxed))) << std::flush;
      return Timer::Clock::now() + kRedrawInterval;
    });
  }
}

std::string ProgressBar::line(int64_t done) const {
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  double speed = secs > 0 ? static_cast<double>(done - base_) / secs : 0;
  return FormatProgress(url_, done, total_, speed);
}

void ProgressBar::close(bool complete) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_ || closed_)
      return;
    closed_ = true;
  }
  timer_.Stop();
  if (complete) {
    // A download of unknown size is complete at whatever it received.
    int64_t done = total_ >= 0 ? total_ : current_.load(std::memory_order_relaxed);
    current_.store(done, std::memory_order_relaxed);
    if (total_ < 0)
      total_ = done;
    if (terminal_)
      out_ << drawn_.Redraw(line(done)) << '\n' << std::flush;
    else
      out_ << line(done) << '\n' << std::flush;
  } else if (terminal_) {
    out_ << '\n' << std::flush;
  }
}

void ProgressBar::Finish() {
  close(/*complete=*/true);
}

void ProgressBar::Stop() {
  close(/*complete=*/false);
}

}  // namespace kedo::progress
