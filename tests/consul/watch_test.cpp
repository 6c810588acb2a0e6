// The watcher's loop (index rules, pacing, retries), the changes between two answers, and the
// blocking read it makes.
#include "consul/watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <string>
#include <vector>

#include "fixture.h"

namespace kedo::consul {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// A scripted reader on a clock of its own: each read takes `readTime` of that clock and gives
// the next answer, and the watcher's pauses move the clock on without waiting.
struct Script {
  std::deque<Result<KvSnapshot>> answers;
  std::vector<uint64_t> asked;          // the index of every read, in order
  std::vector<milliseconds> startedAt;  // when each read started
  std::vector<milliseconds> pauses;     // every pause the watcher made
  std::vector<std::string> notices;
  milliseconds clock{0};
  milliseconds readTime{0};

  Watcher watcher() {
    WatchOptions o;
    o.what = "limits";
    o.notice = [this](const std::string& m) { notices.push_back(m); };
    o.now = [this] { return Clock::time_point(clock); };
    o.sleep = [this](milliseconds d) {
      pauses.push_back(d);
      clock += d;
    };
    return Watcher(
        [this](uint64_t index) -> Result<KvSnapshot> {
          asked.push_back(index);
          startedAt.push_back(clock);
          clock += readTime;
          Result<KvSnapshot> next = std::move(answers.front());
          answers.pop_front();
          return next;
        },
        o);
  }
};

KvSnapshot at(uint64_t index, std::map<std::string, KvEntry> entries = {}) {
  return KvSnapshot{index, std::move(entries)};
}

TEST(WatcherTest, WaitsFromTheLastIndexAndStartsAgainWhenItGoesBack) {
  struct Case {
    const char* name;
    std::vector<uint64_t> answered;  // the first read's index, then each blocking read's
    std::vector<uint64_t> asked;     // the index each read waits from
  };
  const Case cases[] = {
      {"the index moves on", {5, 7, 9}, {0, 5, 7}},
      {"a wake-up without a new index waits again from it", {5, 5, 5}, {0, 5, 5}},
      {"lower: start again from 0", {9, 3, 4, 6}, {0, 9, 0, 4}},
      {"0 counts as 1", {0, 0, 2}, {0, 1, 1}},
      {"0 after a higher index is lower", {4, 0, 3}, {0, 4, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    for (uint64_t index : c.answered)
      s.answers.push_back(at(index));
    Watcher w = s.watcher();
    ASSERT_TRUE(w.First().ok());
    for (size_t i = 1; i < c.answered.size(); ++i)
      EXPECT_EQ(w.Next().index, c.answered[i]);
    EXPECT_EQ(s.asked, c.asked);
    EXPECT_TRUE(s.notices.empty());
  }
}

// Reads that come back at once start a second apart; a read that waited longer than that for
// its answer is followed at once by the next.
TEST(WatcherTest, ReadsThatComeBackAtOnceStartOneSecondApart) {
  Script s;
  s.readTime = milliseconds(3);
  for (int i = 0; i < 6; ++i)
    s.answers.push_back(at(1));
  Watcher w = s.watcher();
  ASSERT_TRUE(w.First().ok());
  for (int i = 0; i < 5; ++i)
    (void)w.Next();
  ASSERT_EQ(s.startedAt.size(), 6u);
  for (size_t i = 1; i < s.startedAt.size(); ++i)
    EXPECT_EQ(s.startedAt[i] - s.startedAt[i - 1], milliseconds(1000)) << i;

  Script slow;
  slow.readTime = milliseconds(60000);
  for (int i = 0; i < 4; ++i)
    slow.answers.push_back(at(static_cast<uint64_t>(i + 1)));
  Watcher ws = slow.watcher();
  ASSERT_TRUE(ws.First().ok());
  for (int i = 0; i < 3; ++i)
    (void)ws.Next();
  EXPECT_TRUE(slow.pauses.empty());
}

TEST(WatcherTest, FailedReadsAreTriedAgainForEverFromTheLastIndex) {
  Script s;
  // Each read takes longer than the least interval, so every pause is a retry's.
  s.readTime = milliseconds(2000);
  s.answers.push_back(at(42));
  for (int i = 0; i < 8; ++i)
    s.answers.push_back(Result<KvSnapshot>(Error("connection refused")));
  s.answers.push_back(at(43));
  Watcher w = s.watcher();
  ASSERT_TRUE(w.First().ok());
  EXPECT_EQ(w.Next().index, 43u);
  EXPECT_EQ(s.asked, (std::vector<uint64_t>{0, 42, 42, 42, 42, 42, 42, 42, 42, 42}));
  const std::vector<milliseconds> pauses = {
      milliseconds(1000),  milliseconds(2000),  milliseconds(4000),  milliseconds(8000),
      milliseconds(16000), milliseconds(30000), milliseconds(30000), milliseconds(30000)};
  EXPECT_EQ(s.pauses, pauses);
  ASSERT_EQ(s.notices.size(), 9u);
  EXPECT_EQ(s.notices[0], "Watch of limits: connection refused; trying again in 1 s");
  EXPECT_EQ(s.notices[5], "Watch of limits: connection refused; trying again in 30 s");
  EXPECT_EQ(s.notices[8], "Watch of limits: Consul answers again; going on from index 42");

  // The pause starts small again after an answer.
  s.answers.push_back(Result<KvSnapshot>(Error("timed out")));
  s.answers.push_back(at(44));
  s.pauses.clear();
  EXPECT_EQ(w.Next().index, 44u);
  EXPECT_EQ(s.pauses, std::vector<milliseconds>{milliseconds(1000)});
}

TEST(WatcherTest, TheFirstReadFailsToTheCaller) {
  Script s;
  s.answers.push_back(Result<KvSnapshot>(Error("Unexpected response code: 403 (denied)")));
  Watcher w = s.watcher();
  Result<KvSnapshot> first = w.First();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message(), "Unexpected response code: 403 (denied)");
  EXPECT_TRUE(s.pauses.empty());
}

TEST(ChangesTest, NamesEachKeyWhoseBytesChanged) {
  const KvSnapshot before = at(10, {{"a", {"1", 3}}, {"b", {"2", 4}}, {"c", {"3", 5}}});
  struct Case {
    const char* name;
    KvSnapshot after;
    std::vector<std::string> want;  // "<key> <before> -> <after> @<index>", "-" for none
  };
  const Case cases[] = {
      {"nothing changed", at(11, {{"a", {"1", 3}}, {"b", {"2", 4}}, {"c", {"3", 5}}}), {}},
      {"rewritten with the same bytes",
       at(12, {{"a", {"1", 12}}, {"b", {"2", 4}}, {"c", {"3", 5}}}),
       {}},
      {"one changed, one deleted, one created",
       at(20, {{"a", {"1", 3}}, {"b", {"2b", 18}}, {"d", {"4", 19}}}),
       {"b 2 -> 2b @18", "c 3 -> - @20", "d - -> 4 @19"}},
      {"all deleted", at(21), {"a 1 -> - @21", "b 2 -> - @21", "c 3 -> - @21"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> got;
    for (const KvChange& k : Changes(before, c.after)) {
      got.push_back(k.key + " " + k.before.value_or("-") + " -> " + k.after.value_or("-") + " @" +
                    std::to_string(k.index));
    }
    EXPECT_EQ(got, c.want);
  }
}

class WatchReadTest : public ConsulTest {};

TEST_F(WatchReadTest, BlockingReadsOfAKeyAndOfAPrefix) {
  server_.Put("config/tesk/limits", "{\"a\":1}");  // 2
  server_.Put("config/tesk/upstreams/web", "{}");  // 3
  std::unique_ptr<Client> c = client();
  Result<KvSnapshot> first = c->WatchRead("config/tesk/limits", false, 0, milliseconds(10000));
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first.value().index, 2u);
  ASSERT_EQ(first.value().entries.count("config/tesk/limits"), 1u);
  EXPECT_EQ(first.value().entries.at("config/tesk/limits").value, "{\"a\":1}");

  std::future<Result<KvSnapshot>> next = std::async(std::launch::async, [&] {
    return c->WatchRead("config/tesk/", true, 3, milliseconds(10000));
  });
  ASSERT_TRUE(server_.WaitForBlockedReads(1, milliseconds(5000)));
  server_.Delete("config/tesk/limits");  // 4
  Result<KvSnapshot> prefix = next.get();
  ASSERT_TRUE(prefix.ok()) << prefix.error().message();
  EXPECT_EQ(prefix.value().index, 4u);
  ASSERT_EQ(prefix.value().entries.size(), 1u);
  EXPECT_EQ(prefix.value().entries.begin()->first, "config/tesk/upstreams/web");
  EXPECT_EQ(prefix.value().entries.begin()->second.modifyIndex, 3u);

  Result<KvSnapshot> missing = c->WatchRead("config/tesk/limits", false, 0, milliseconds(1000));
  ASSERT_TRUE(missing.ok()) << missing.error().message();
  EXPECT_TRUE(missing.value().entries.empty());
  EXPECT_EQ(missing.value().index, 4u);

  std::vector<testsupport::RecordedRequest> sent = server_.Requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].query, "");
  EXPECT_EQ(sent[1].path, "/v1/kv/config/tesk/");
  EXPECT_EQ(sent[1].query, "index=3&recurse=&wait=10s");

  server_.FailPath("/v1/kv/config/tesk/limits", 403, "Permission denied");
  Result<KvSnapshot> refused = c->WatchRead("config/tesk/limits", false, 4, milliseconds(1000));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Unexpected response code: 403 (Permission denied)");
}

// A blocking read may take its whole wait and the jitter before the answer starts: its time
// limit is the wait, a sixteenth of it and the ordinary limit, not the ordinary limit alone.
TEST_F(WatchReadTest, TheTimeLimitCoversTheWaitAndItsJitter) {
  EXPECT_EQ(BlockingReadLimit(milliseconds(300000), milliseconds(10000)), milliseconds(328750));
  server_.Put("k", "v");  // 2
  std::unique_ptr<Client> c = client(milliseconds(500));
  // Consul answers after the wait of 1 s, twice the ordinary limit.
  Result<KvSnapshot> waited = c->WatchRead("k", false, 2, milliseconds(1000));
  ASSERT_TRUE(waited.ok()) << waited.error().message();
  EXPECT_EQ(waited.value().index, 2u);

  // An answer that never comes is given up at 1000 + 62 + 500 ms.
  server_.HangPath("/v1/kv/k", milliseconds(4000));
  const auto start = Clock::now();
  Result<KvSnapshot> hung = c->WatchRead("k", false, 2, milliseconds(1000));
  const auto took = Clock::now() - start;
  ASSERT_FALSE(hung.ok());
  EXPECT_NE(hung.error().message().find("timed out"), std::string::npos) << hung.error().message();
  // libcurl may end it a millisecond early by its own clock.
  EXPECT_GE(took, milliseconds(1500));
  EXPECT_LT(took, milliseconds(3500));
}

}  // namespace
}  // namespace kedo::consul
