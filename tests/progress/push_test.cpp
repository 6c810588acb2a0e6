// Tests of the push progress line: its text, when frames are drawn, how the line is cleared, and
// the drawing thread against counters changed from other threads.
#include "progress/push.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/env.h"

namespace kedo::progress {
namespace {

using std::chrono::milliseconds;
using Clock = PushProgressLine::Clock;

TEST(FormatPushProgressTest, Text) {
  struct Case {
    size_t done, failed, total;
    double seconds;
    const char* want;
  } cases[] = {
      {0, 0, 3, 0.5, "Pushing: 0/3 nodes done, 0 failed, 0.5s"},
      {812, 3, 10000, 1.44, "Pushing: 812/10000 nodes done, 3 failed, 1.4s"},
      {10000, 10000, 10000, 19.96, "Pushing: 10000/10000 nodes done, 10000 failed, 20.0s"},
      {1, 0, 1, 125.0, "Pushing: 1/1 nodes done, 0 failed, 125.0s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        FormatPushProgress(c.done, c.failed, c.total, std::chrono::duration<double>(c.seconds)),
        c.want);
  }
  // A look at what the nodes hold says so.
  EXPECT_EQ(FormatPushProgress(40, 1, 100, std::chrono::duration<double>(0.75), kComparing),
            "Comparing: 40/100 nodes done, 1 failed, 0.8s");
}

// Frames asked for at made-up times after the start: which are drawn, and what each writes.
TEST(PushProgressLineTest, NothingBeforeTheDelayThenAtMostOneFramePerInterval) {
  const Clock::time_point start{};
  struct Step {
    int atMs;
    size_t done, failed;
    const char* want;  // nullptr: nothing drawn
  } steps[] = {
      {0, 0, 0, nullptr},
      {499, 1, 0, nullptr},  // a push shorter than half a second shows nothing
      {500, 1, 0, "\rPushing: 1/20 nodes done, 0 failed, 0.5s\x1b[K"},
      {501, 2, 0, nullptr},
      {599, 2, 0, nullptr},
      {600, 2, 1, "\rPushing: 2/20 nodes done, 1 failed, 0.6s\x1b[K"},
      {650, 3, 1, nullptr},
      {1234, 19, 2, "\rPushing: 19/20 nodes done, 2 failed, 1.2s\x1b[K"},
      {1333, 20, 2, nullptr},  // the interval counts from the last frame, not from the start
      {1334, 20, 2, "\rPushing: 20/20 nodes done, 2 failed, 1.3s\x1b[K"},
  };
  PushProgressLine line(20, start, /*plain=*/false);
  EXPECT_EQ(line.Clear(), "");
  for (const Step& s : steps) {
    std::optional<std::string> frame = line.Frame(start + milliseconds(s.atMs), s.done, s.failed);
    if (s.want == nullptr) {
      EXPECT_FALSE(frame) << s.atMs << ": " << testsupport::Visible(*frame);
    } else {
      ASSERT_TRUE(frame) << s.atMs;
      EXPECT_EQ(testsupport::Visible(*frame), testsupport::Visible(s.want)) << s.atMs;
    }
  }
  EXPECT_EQ(line.NextFrame(), start + milliseconds(1434));
  EXPECT_EQ(testsupport::Visible(line.Clear()), "\r\\e[K");
}

// Without escape sequences a shorter text is padded to the length of the longer one before it,
// and the line is cleared with blanks.
TEST(PushProgressLineTest, PlainOverwritesWithBlanks) {
  const Clock::time_point start{};
  PushProgressLine line(100, start, /*plain=*/true);
  EXPECT_EQ(*line.Frame(start + milliseconds(9999), 99, 10),
            "\rPushing: 99/100 nodes done, 10 failed, 10.0s");
  EXPECT_EQ(*line.Frame(start + milliseconds(10099), 100, 10),
            "\rPushing: 100/100 nodes done, 10 failed, 10.1s");
  EXPECT_EQ(*line.Frame(start + milliseconds(10199), 100, 0),
            "\rPushing: 100/100 nodes done, 0 failed, 10.2s ");
  // As long as the text before it: nothing left to overwrite.
  EXPECT_EQ(*line.Frame(start + milliseconds(10299), 100, 0),
            "\rPushing: 100/100 nodes done, 0 failed, 10.3s");
  EXPECT_EQ(line.Clear(), "\r" + std::string(44, ' ') + "\r");
}

TEST(PushProgressTest, OffATerminalNothingIsWritten) {
  std::ostringstream out;
  PushProgress progress(out, /*terminal=*/false, /*plain=*/false, 2, milliseconds(0),
                        milliseconds(0));
  progress.NodeFinished(true);
  progress.NodeFinished(false);
  progress.Finish();
  EXPECT_EQ(progress.Frames(), 0u);
  EXPECT_EQ(out.str(), "");
}

TEST(PushProgressTest, FinishedBeforeTheDelayWritesNothing) {
  std::ostringstream out;
  {
    PushProgress progress(out, /*terminal=*/true, /*plain=*/false, 1, milliseconds(3600000));
    progress.NodeFinished(true);
  }
  EXPECT_EQ(out.str(), "");
}

// Nodes finish on several threads while the drawer draws: every frame is whole, the counts
// never go back, and the line ends cleared.
TEST(PushProgressTest, DrawsFromItsOwnThreadAndClearsTheLine) {
  constexpr size_t kThreads = 4, kEach = 500;
  std::ostringstream out;
  PushProgress progress(out, /*terminal=*/true, /*plain=*/false, kThreads * kEach, milliseconds(0),
                        milliseconds(1));
  while (progress.Frames() == 0)
    std::this_thread::yield();
  std::vector<std::thread> workers;
  for (size_t t = 0; t < kThreads; ++t) {
    workers.emplace_back([&progress, t] {
      for (size_t i = 0; i < kEach; ++i)
        progress.NodeFinished(i % kThreads != t);
    });
  }
  for (std::thread& w : workers)
    w.join();
  progress.Finish();
  progress.Finish();  // a second call writes nothing more

  std::string s = out.str();
  const std::string clear = "\r\x1b[K";
  ASSERT_GE(s.size(), clear.size());
  EXPECT_EQ(s.substr(s.size() - clear.size()), clear);
  s.erase(s.size() - clear.size());
  const std::regex frame(R"(\rPushing: (\d+)/2000 nodes done, (\d+) failed, \d+\.\ds\x1b\[K)");
  size_t seen = 0, lastDone = 0, lastFailed = 0;
  for (auto it = std::sregex_iterator(s.begin(), s.end(), frame); it != std::sregex_iterator();
       ++it) {
    const size_t done = std::stoul((*it)[1]), failed = std::stoul((*it)[2]);
    EXPECT_GE(done, lastDone);
    EXPECT_GE(failed, lastFailed);
    EXPECT_LE(failed, done);
    lastDone = done;
    lastFailed = failed;
    ++seen;
  }
  EXPECT_EQ(seen, progress.Frames());
  // Nothing but whole frames before the clear.
  EXPECT_EQ(std::regex_replace(s, frame, ""), "") << testsupport::Visible(s);
}

}  // namespace
}  // namespace kedo::progress
