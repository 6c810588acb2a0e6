// Tests of the progress line and of when the bar draws.
#include "progress/bar.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/env.h"

namespace kedo::progress {
namespace {

// Checks the text of byte counts and progress lines, then what a ProgressBar writes to a string
// stream standing in for the terminal. The bar tests run Start, SetCurrent and then Finish or Stop
// inside a block, so the bar is destroyed before most of the output is examined. Speeds that
// depend on the clock are left out by comparing only the start of a line.
TEST(FormatBytesTest, UnitsOf1024) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},         {1023, "1023 B"},      {1024, "1.00 KiB"},
      {1536, "1.50 KiB"}, {1048576, "1.00 MiB"}, {5LL << 30, "5.00 GiB"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FormatBytes(c.n), c.want) << c.n;
}

TEST(FormatProgressTest, Layout) {
  EXPECT_EQ(FormatProgress("http://h/f", 1536, 3072, 1536),
            "download http://h/f 1.50 KiB / 3.00 KiB 50.00% 1.50 KiB/s");
  // A total of -1 means unknown and shows question marks, while 0 of 0 counts as complete instead
  // of dividing by zero.
  EXPECT_EQ(FormatProgress("http://h/f", 10, -1, 0), "download http://h/f 10 B / ? ?% 0 B/s");
  EXPECT_EQ(FormatProgress("u", 0, 0, 0), "download u 0 B / 0 B 100.00% 0 B/s");
}

TEST(ProgressBarTest, OffTerminalOnlyTheFinalLine) {
  std::ostringstream out;
  {
    ProgressBar bar(out, /*terminal=*/false, /*plain=*/false);
    bar.Start("http://h/f", 2048);
    bar.SetCurrent(1024);
    EXPECT_EQ(out.str(), "");
    // Finish moves the count from 1024 to the full 2048 before it draws.
    bar.Finish();
  }
  std::string s = out.str();
  EXPECT_EQ(s.rfind("download http://h/f 2.00 KiB / 2.00 KiB 100.00% ", 0), 0u) << s;
  // The first line break is also the last character, so exactly one line was written.
  EXPECT_EQ(s.find('\n'), s.size() - 1) << s;
  EXPECT_EQ(s.find('\r'), std::string::npos);
}

TEST(ProgressBarTest, OffTerminalAFailureDrawsNothing) {
  std::ostringstream out;
  {
    ProgressBar bar(out, /*terminal=*/false, /*plain=*/false);
    bar.Start("http://h/f", 2048);
    bar.SetCurrent(1024);
    bar.Stop();
  }
  EXPECT_EQ(out.str(), "");
}

TEST(ProgressBarTest, OnTerminalRedrawsInPlaceAndEndsTheLine) {
  std::ostringstream out;
  {
    ProgressBar bar(out, /*terminal=*/true, /*plain=*/false);
    bar.Start("u", 100);
    bar.SetCurrent(50);
    bar.Finish();
    bar.Finish();  // a second close changes nothing
  }
  std::string s = out.str();
  // Start itself draws a frame at 0 B, before any count is set.
  EXPECT_EQ(s.rfind("\rdownload u 0 B / 100 B 0.00% ", 0), 0u) << s;
  size_t last = s.rfind('\r');
  EXPECT_EQ(s.substr(last).rfind("\rdownload u 100 B / 100 B 100.00% ", 0), 0u) << s;
  EXPECT_EQ(s.substr(s.size() - 4), "\x1b[K\n");
}

TEST(ProgressBarTest, NoColorRedrawsWithBlanksInsteadOfAnEraseSequence) {
  std::ostringstream out;
  {
    ProgressBar bar(out, /*terminal=*/true, /*plain=*/true);
    // More than expected at first: the first line is longer than the final one.
    bar.SetCurrent(2000);
    // The count set before Start is kept and draws nothing by itself: the first output already
    // shows 2000 of 100 bytes, 2000.00%.
    bar.Start("u", 100);
    bar.Finish();
  }
  std::string s = out.str();
  EXPECT_EQ(s.find('\x1b'), std::string::npos) << s;
  const std::string first = "\rdownload u 1.95 KiB / 100 B 2000.00% 0 B/s";
  EXPECT_EQ(s.rfind(first, 0), 0u) << s;
  const std::string final = "download u 100 B / 100 B 100.00% 0 B/s";
  // The first line has 42 characters after its carriage return and the final one 38, so four
  // blanks cover the leftover.
  EXPECT_EQ(s.substr(s.rfind('\r')),
            "\r" + final + std::string(first.size() - 1 - final.size(), ' ') + "\n");
}

TEST(ProgressBarTest, OnTerminalAFailureEndsTheLine) {
  std::ostringstream out;
  {
    ProgressBar bar(out, /*terminal=*/true, /*plain=*/false);
    bar.Start("u", 100);
    bar.Stop();
  }
  EXPECT_EQ(out.str().back(), '\n');
  // Unlike Finish, Stop must not raise the count to the total.
  EXPECT_EQ(out.str().find("100.00%"), std::string::npos);
}

TEST(ProgressBarTest, NeverStartedDrawsNothing) {
  std::ostringstream out;
  {
    ProgressBar bar(out, /*terminal=*/true, /*plain=*/false);
    bar.Finish();
  }
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace kedo::progress
