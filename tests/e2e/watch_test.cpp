// End-to-end tests of `watch`: the binary follows documents through the dev Consul's blocking
// reads while the test changes them as another client would, restarts Consul, rewinds its index,
// closes the watch's standard output or stops it.
#include <signal.h>

#include <functional>
#include <regex>
#include <thread>

#include "devserver/json.h"
#include "e2e/kedo_fixture.h"

namespace kedo::e2e {
namespace {

using std::chrono::milliseconds;

constexpr const char* kLimitsKey = "config/tesk/limits";

// The output with each leading "YYYY-MM-DD HH:MM:SS " of a line shown as "<time> ".
std::string withoutTimes(const std::string& out) {
  static const std::regex kTime("(^|\n)[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
  return std::regex_replace(out, kTime, "$1<time> ");
}

class WatchTest : public KedoTest {
 protected:
  // `kedo <args>` in the background.
  std::unique_ptr<testsupport::KedoProcess> start(const std::vector<std::string>& args,
                                                  std::map<std::string, std::string> extra = {}) {
    return std::make_unique<testsupport::KedoProcess>(args, env(std::move(extra)));
  }

  // Waits until the watch has printed `text` `times` times and then waits in a blocking read
  // again, so that a change made next is seen on its own.
  void settled(testsupport::KedoProcess& w, const std::string& text, size_t times = 1) {
    ASSERT_TRUE(w.WaitForOut(text, times)) << "stdout: " << w.Out() << "\nstderr: " << w.Err();
    // The read that gave the output has been answered before the output came, so a blocked read
    // now is the next one.
    ASSERT_TRUE(consul_->WaitForBlockedReads(1, milliseconds(10000))) << w.Err();
  }

  // Waits until `done()` holds, looking every few milliseconds, for up to 20 s; returns whether
  // it holds. For what the server sees, which the watch's output does not tell.
  static bool eventually(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end)
        return false;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
  }

  // The requests for `key` that the server received.
  size_t readsOf(const std::string& key) const {
    size_t n = 0;
    for (const auto& r : consul_->Requests())
      n += r.method == "GET" && r.path == "/v1/kv/" + key;
    return n;
  }
};

const std::map<std::string, std::string> kPlain = {{"NO_COLOR", "1"}};

TEST_F(WatchTest, ChangesByAnotherClientADeletionAndARecreation) {
  startCluster();
  consul_->Put(kLimitsKey, R"({"a": 1, "b": 2})");  // index 3
  auto w = start({"tesk", "watch", "limits", "--count", "4"}, kPlain);
  settled(*w, "limits index 3\n");
  consul_->Put(kLimitsKey, R"({"a": 5, "b": 2})");  // 4
  settled(*w, "limits index 4\n");
  consul_->Delete(kLimitsKey);  // 5
  settled(*w, "(deleted)\n");
  consul_->Put(kLimitsKey, R"({"c": [1, 2]})");  // 6
  settled(*w, "(created)\n");
  consul_->Put(kLimitsKey, R"({"c": [1, 3]})");  // 7
  testsupport::RunResult r = w->Wait();
  EXPECT_EQ(withoutTimes(r.out),
            "<time> limits index 3\n"
            "<time> limits index 4\n"
            " {\n"
            "-  \"a\": 1,\n"
            "+  \"a\": 5,\n"
            " }\n"
            "<time> limits index 5\n"
            "(deleted)\n"
            "<time> limits index 6\n"
            "(created)\n"
            " {\n"
            "+  \"c\": [\n"
            "+    : 1,\n"
            "+    : 2\n"
            "+  ]\n"
            " }\n"
            "<time> limits index 7\n"
            " {\n"
            "   \"c\": [\n"
            "     0: 1,\n"
            "-    1: 2\n"
            "+    1: 3\n"
            "   ]\n"
            " }\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// The diff is the one of the other commands: coloured unless NO_COLOR says otherwise, and the
// whole document under -a.
// A pipeline's import writes in one transaction; the transaction wakes the watch as any write
// does.
TEST_F(WatchTest, AnImportInOneTransactionIsSeen) {
  startCluster();
  consul_->Put(kLimitsKey, R"({"a": 1})");  // index 3
  auto w = start({"tesk", "watch", "limits", "--count", "1"}, kPlain);
  settled(*w, "limits index 3\n");
  ASSERT_TRUE(dir_.WriteFile("folder/limits.json", R"({"a": 2})"));
  testsupport::RunResult imported = kedo({"tesk", "import", dir_.Join("folder")}, kPlain);
  ASSERT_EQ(imported.status, 0) << imported.err;
  testsupport::RunResult r = w->Wait();
  EXPECT_EQ(withoutTimes(r.out),
            "<time> limits index 3\n"
            "<time> limits index 4\n"
            " {\n"
            "-  \"a\": 1\n"
            "+  \"a\": 2\n"
            " }\n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(WatchTest, TheDiffHasTheColoursAndTheAllDiffOfTheOtherDiffs) {
  struct Case {
    const char* name;
    std::vector<std::string> more;
    std::map<std::string, std::string> env;
    std::string diff;
  };
  const Case cases[] = {
      {"coloured, changed parts only",
       {},
       {},
       " {\n\x1b[30;41m-  \"a\": 1,\x1b[0m\n\x1b[30;42m+  \"a\": 2,\x1b[0m\n }\n"},
      {"the whole document", {"-a"}, kPlain, " {\n-  \"a\": 1,\n+  \"a\": 2,\n   \"b\": 2\n }\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startCluster();
    consul_->Put(kLimitsKey, R"({"a": 1, "b": 2})");
    std::vector<std::string> args = {"tesk", "watch", "limits", "--count", "1"};
    args.insert(args.end(), c.more.begin(), c.more.end());
    auto w = start(args, c.env);
    settled(*w, "limits index 3\n");
    consul_->Put(kLimitsKey, R"({"a": 2, "b": 2})");
    testsupport::RunResult r = w->Wait();
    EXPECT_EQ(testsupport::Visible(withoutTimes(r.out)),
              testsupport::Visible("<time> limits index 3\n<time> limits index 4\n" + c.diff));
    EXPECT_EQ(r.status, 0);
  }
}

// Consul answers without a change when the wait passes or a write leaves the bytes as they
// were: nothing is printed then. A write that changes only the spacing prints the line alone.
TEST_F(WatchTest, WakeUpsWithoutAChangePrintNothing) {
  startCluster();
  consul_->Put(kLimitsKey, R"({"a": 1})");  // 3
  auto w = start({"tesk", "watch", "limits", "--count", "2", "--wait", "1s"}, kPlain);
  settled(*w, "limits index 3\n");
  // Two waits pass without a change.
  ASSERT_TRUE(eventually([&] { return readsOf(kLimitsKey) >= 4; })) << w->Err();
  ASSERT_TRUE(consul_->WaitForBlockedReads(1, milliseconds(10000)));
  consul_->Put(kLimitsKey, R"({"a": 1})");  // 4: the same bytes
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : consul_->Requests()) {
      if (r.query.find("index=4&") != std::string::npos)
        return true;
    }
    return false;
  })) << w->Err();
  ASSERT_TRUE(consul_->WaitForBlockedReads(1, milliseconds(10000)));
  consul_->Put(kLimitsKey, R"({"a":1})");  // 5: the same document, other spacing
  settled(*w, "limits index 5\n");
  consul_->Put(kLimitsKey, R"({"a":2})");  // 6
  testsupport::RunResult r = w->Wait();
  EXPECT_EQ(withoutTimes(r.out),
            "<time> limits index 3\n"
            "<time> limits index 5\n"
            "<time> limits index 6\n"
            " {\n-  \"a\": 1\n+  \"a\": 2\n }\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// After a restore the index is lower than the one the watch waits from: it starts again from 0
// and sees the next change, which waiting from the old index would miss.
TEST_F(WatchTest, AnIndexThatGoesBackwardsStartsAgainFromZero) {
  startCluster();
  for (int i = 0; i < 5; ++i)
    consul_->Put(kLimitsKey, "{\"a\": " + std::to_string(i) + "}");  // index 7
  auto w = start({"tesk", "watch", "limits", "--count", "1"}, kPlain);
  settled(*w, "limits index 7\n");
  consul_->ClearRequests();
  consul_->RewindIndex(2);
  ASSERT_TRUE(eventually([&] { return readsOf(kLimitsKey) >= 2; })) << w->Err();
  ASSERT_TRUE(consul_->WaitForBlockedReads(1, milliseconds(10000)));
  consul_->Put(kLimitsKey, R"({"a": 9})");  // 3
  testsupport::RunResult r = w->Wait();
  EXPECT_EQ(withoutTimes(r.out),
            "<time> limits index 7\n"
            "<time> limits index 3\n"
            " {\n-  \"a\": 4\n+  \"a\": 9\n }\n");
  EXPECT_EQ(r.status, 0);
  // The read after the rewind did not block; the next one waited from the new index.
  std::vector<std::string> queries;
  for (const auto& req : consul_->Requests()) {
    if (req.path == std::string("/v1/kv/") + kLimitsKey)
      queries.push_back(req.query);
  }
  ASSERT_GE(queries.size(), 2u);
  EXPECT_EQ(queries[0], "");
  EXPECT_EQ(queries[1], "index=2&wait=300s");
}

// Consul stops in the middle of a watch and comes back on the same address, with its data or
// empty: the watch says so, tries again with a growing pause, and goes on.
TEST_F(WatchTest, ARestartOfConsulInTheMiddle) {
  for (bool keepData : {true, false}) {
    SCOPED_TRACE(keepData ? "data kept" : "data lost");
    startCluster();
    consul_->Put(kLimitsKey, R"({"a": 1})");  // 3
    auto w = start({"tesk", "watch", "limits", "--count", "1", "--wait", "1s"}, kPlain);
    settled(*w, "limits index 3\n");
    consul_->Stop();
    ASSERT_TRUE(w->WaitForErr("; trying again in 2 s\n")) << w->Err();
    ASSERT_TRUE(consul_->Restart(keepData)) << consul_->error();
    if (!keepData)
      consul_->Put("config/kedo", R"({"enable": true})");
    consul_->Put(kLimitsKey, R"({"a": 2})");
    testsupport::RunResult r = w->Wait();
    const std::string index = keepData ? "4" : "3";
    EXPECT_EQ(withoutTimes(r.out), "<time> limits index 3\n<time> limits index " + index +
                                       "\n {\n-  \"a\": 1\n+  \"a\": 2\n }\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("Watch of limits: Get \"http://" + consul_->address() +
                         "/v1/kv/config/tesk/limits?index=3&wait=1s\": "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("; trying again in 1 s\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Watch of limits: Consul answers again; going on from index 3\n"),
              std::string::npos)
        << r.err;
  }
}

// Without a document, one recursive read follows the service: a state line per document, each
// change naming its document, keys that are no document left out.
TEST_F(WatchTest, TheWholeServiceInOneRecursiveRead) {
  startCluster();
  consul_->Put(kLimitsKey, R"({"a": 1})");                          // 3
  consul_->Put("config/tesk/upstreams/web", R"({"servers": []})");  // 4
  consul_->Put("config/tesk/notes", "not a document");              // 5
  consul_->Put("config/teskx/limits", R"({"other": "service"})");   // 6
  auto w = start({"tesk", "watch", "--count", "3"}, kPlain);
  settled(*w, "upstreams/web index 4\n");
  consul_->Put("config/tesk/upstreams/api", R"({"servers": []})");  // 7
  settled(*w, "(created)\n");
  consul_->Put("config/tesk/notes", "still none");     // 8: nothing to print
  consul_->Put("config/teskx/limits", R"({"x": 1})");  // 9: another service
  consul_->Delete(kLimitsKey);                         // 10
  settled(*w, "(deleted)\n");
  consul_->Put("config/tesk/upstreams/web", R"({"servers": [], "try": 2})");  // 11
  testsupport::RunResult r = w->Wait();
  EXPECT_EQ(withoutTimes(r.out),
            "<time> limits index 3\n"
            "<time> upstreams/web index 4\n"
            "<time> upstreams/api index 7\n"
            "(created)\n"
            " {\n+  \"servers\": [\n+  ]\n }\n"
            "<time> limits index 10\n"
            "(deleted)\n"
            "<time> upstreams/web index 11\n"
            " {\n+  \"try\": 2\n }\n");
  EXPECT_EQ(r.status, 0);
  bool recursive = false;
  for (const auto& req : consul_->Requests()) {
    if (req.path == "/v1/kv/config/tesk/" && req.query.find("recurse=") != std::string::npos)
      recursive = true;
    EXPECT_NE(req.path, "/v1/kv/config/tesk/limits");
  }
  EXPECT_TRUE(recursive);

  // A service that holds no document yet.
  auto empty = start({"orvane", "watch", "--count", "1"}, kPlain);
  settled(*empty, " (missing)\n");
  consul_->Put("config/orvane/limits", R"({"a": 1})");
  r = empty->Wait();
  EXPECT_EQ(withoutTimes(r.out),
            "<time> orvane index 11 (missing)\n<time> limits index 12\n"
            "(created)\n {\n+  \"a\": 1\n }\n");
}

// -o json: one object per line, read back here by an independent JSON reader.
TEST_F(WatchTest, JsonLinesReadBack) {
  startCluster();
  consul_->Put(kLimitsKey, "{\"a\": 1}\n");  // 3
  auto w = start({"tesk", "watch", "-o", "json", "--count", "2"});
  settled(*w, "\"index\":3");
  consul_->Put(kLimitsKey, "{\"a\": \"\\u00e9\"}");  // 4
  settled(*w, "\"index\":4");
  consul_->Delete(kLimitsKey);  // 5
  testsupport::RunResult r = w->Wait();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::vector<testsupport::Json> lines;
  size_t from = 0;
  for (size_t nl = r.out.find('\n'); nl != std::string::npos; nl = r.out.find('\n', from)) {
    std::string error;
    std::optional<testsupport::Json> line =
        testsupport::ParseJson(r.out.substr(from, nl - from), &error);
    ASSERT_TRUE(line) << error << "\n" << r.out;
    lines.push_back(*line);
    from = nl + 1;
  }
  EXPECT_EQ(from, r.out.size());
  ASSERT_EQ(lines.size(), 3u) << r.out;
  const std::regex rfc3339("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z");
  const char* events[] = {"state", "change", "change"};
  const uint64_t indexes[] = {3, 4, 5};
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    const testsupport::Json& l = lines[i];
    std::vector<std::string> keys;
    for (const auto& item : l.items())
      keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"event", "time", "document", "index", "value"}));
    EXPECT_EQ(l["event"], events[i]);
    EXPECT_TRUE(std::regex_match(l["time"].get<std::string>(), rfc3339)) << l["time"];
    EXPECT_EQ(l["document"], "limits");
    EXPECT_EQ(l["index"], indexes[i]);
  }
  EXPECT_EQ(lines[0]["value"], "{\"a\": 1}\n");
  EXPECT_EQ(lines[1]["value"], "{\"a\": \"\\u00e9\"}");
  EXPECT_TRUE(lines[2]["value"].is_null());

  auto missing = start({"tesk", "watch", "upstreams/none", "-o", "json", "--count", "1"});
  settled(*missing, "\"event\":\"state\"");
  std::optional<testsupport::Json> state = testsupport::ParseJson(missing->Out());
  ASSERT_TRUE(state) << missing->Out();
  EXPECT_EQ((*state)["document"], "upstreams/none");
  EXPECT_TRUE((*state)["value"].is_null());
}

// Ctrl-C and a reader that went away end the watch with status 0, also while it waits.
TEST_F(WatchTest, CtrlCAndAClosedStandardOutputEndItWithStatusZero) {
  startCluster();
  consul_->Put(kLimitsKey, R"({"a": 1})");
  auto interrupted = start({"tesk", "watch", "limits"}, kPlain);
  settled(*interrupted, "limits index 3\n");
  interrupted->Signal(SIGINT);
  testsupport::RunResult r = interrupted->Wait(milliseconds(10000));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(withoutTimes(r.out), "<time> limits index 3\n");
  EXPECT_EQ(r.err, "");

  auto closed = start({"tesk", "watch", "limits"}, kPlain);
  settled(*closed, "limits index 3\n");
  closed->CloseOut();
  r = closed->Wait(milliseconds(10000));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

// Reads that come back at once (here: every answer has no index and no entry, as from a broken
// front) start at least a second apart: in three seconds there are at most a handful.
TEST_F(WatchTest, ReadsThatComeBackAtOnceAreAtLeastASecondApart) {
  startCluster();
  consul_->FailPath("/v1/kv/config/tesk/limits", 200, "[]");
  auto w = start({"tesk", "watch", "limits"}, kPlain);
  ASSERT_TRUE(w->WaitForOut(" (missing)\n")) << w->Err();
  const size_t first = readsOf(kLimitsKey);
  std::this_thread::sleep_for(milliseconds(3000));
  const size_t reads = readsOf(kLimitsKey) - first;
  EXPECT_GE(reads, 1u);
  EXPECT_LE(reads, 4u);
  w->Signal(SIGINT);
  testsupport::RunResult r = w->Wait();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(withoutTimes(r.out), "<time> limits index 1 (missing)\n");
  // An index of 0 counts as 1.
  bool fromOne = false;
  for (const auto& req : consul_->Requests())
    fromOne = fromOne || req.query == "index=1&wait=300s";
  EXPECT_TRUE(fromOne);
}

// A blocking read may take its wait, the jitter and the ordinary limit (here 500 ms, a test
// setting) before it fails, and it is no idle connection: one connection carries every read.
TEST_F(WatchTest, TheReadTimeLimitCoversTheWait) {
  startCluster();
  consul_->Put(kLimitsKey, R"({"a": 1})");  // 3
  auto w = start({"tesk", "watch", "limits", "--count", "1", "--wait", "1s"},
                 {{"NO_COLOR", "1"},
                  {"KEDO_TEST_REQUEST_TIMEOUT_MS", "500"},
                  {"KEDO_TEST_CONSUL_IDLE_LIMIT_MS", "300"}});
  settled(*w, "limits index 3\n");
  // Reads that each wait 1 s for their answer, twice the ordinary limit, and succeed; each
  // follows the last on its connection at once, which a wait of 1 s does not make idle (the
  // pause before the first of them may have).
  auto reads = [&](size_t n) { return eventually([&] { return readsOf(kLimitsKey) >= n; }); };
  ASSERT_TRUE(reads(3)) << w->Err();
  const size_t connections = consul_->AcceptedConnections();
  ASSERT_TRUE(reads(5)) << w->Err();
  EXPECT_EQ(w->Err(), "");
  EXPECT_EQ(consul_->AcceptedConnections(), connections);
  // One whose answer never comes fails after 1000 + 62 + 500 ms (libcurl's clock may say a
  // millisecond or two less).
  consul_->HangPath("/v1/kv/config/tesk/limits", milliseconds(20000));
  ASSERT_TRUE(w->WaitForErr("trying again in 1 s\n")) << w->Err();
  std::smatch after;
  const std::string err = w->Err();
  ASSERT_TRUE(std::regex_search(err, after, std::regex("timed out after ([0-9]+) milli"))) << err;
  EXPECT_GE(std::stoi(after[1]), 1500);
  EXPECT_LT(std::stoi(after[1]), 5000);
  consul_->ClearFaults();
  consul_->Put(kLimitsKey, R"({"a": 2})");
  testsupport::RunResult r = w->Wait();
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("limits index 4\n"), std::string::npos) << r.out;
}

TEST_F(WatchTest, RefusalsBeforeAndAtTheFirstRead) {
  startCluster();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;  // the start of standard error
  };
  const Case cases[] = {
      {"wait above 10m",
       {"tesk", "watch", "limits", "--wait", "11m"},
       "Error: invalid argument \"11m\" for \"--wait\" flag: the wait is at most 10m\n"},
      {"wait of 0",
       {"tesk", "watch", "--wait", "0s"},
       "Error: invalid argument \"0s\" for \"--wait\" flag: the wait must be above 0\n"},
      {"wait without unit",
       {"tesk", "watch", "--wait", "10"},
       "Error: invalid argument \"10\" for \"--wait\" flag: time: missing unit in duration "
       "\"10\"\n"},
      {"negative count",
       {"tesk", "watch", "--count", "-1"},
       "Error: invalid argument \"-1\" for \"--count\" flag: it must not be negative\n"},
      {"two documents", {"tesk", "watch", "limits", "clusters"}, "Error: accepts at most 1 arg"},
      {"no document of the service", {"tesk", "watch", "clusters"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    consul_->ClearRequests();
    testsupport::RunResult r = kedo(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    EXPECT_TRUE(consul_->Requests().empty());
  }
  consul_->FailPath("/v1/kv/config/tesk/limits", 403, "Permission denied");
  EXPECT_RUN(kedo({"tesk", "watch", "limits"}), "",
             "Unable watch limits: Unexpected response code: 403 (Permission denied)\n", 1);
}

// Completion offers the documents Consul holds for the argument and a few waits for --wait.
TEST_F(WatchTest, CompletionOffersDocumentsAndWaits) {
  startCluster();
  consul_->Put(kLimitsKey, "{}");
  consul_->Put("config/tesk/upstreams/web", "{}");
  consul_->Put("config/tesk/notes", "{}");
  EXPECT_RUN(kedo({"__complete", "tesk", "watch", ""}), "limits\nupstreams/web\n:4\n", "", 0);
  EXPECT_RUN(kedo({"__complete", "tesk", "watch", "limits", ""}), ":4\n", "", 0);
  EXPECT_RUN(kedo({"__complete", "tesk", "watch", "--wait", ""}), "30s\n1m\n5m\n10m\n:4\n", "", 0);
}

}  // namespace
}  // namespace kedo::e2e
