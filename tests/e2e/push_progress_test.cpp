// End-to-end tests of the progress line of a push, run on a pseudo-terminal: drawn only on a
// terminal and only for a push that lasts, cleared before the push table, free of escape
// sequences under NO_COLOR.
#include <regex>

#include "e2e/tesk_nodes_fixture.h"

namespace kedo::e2e {
namespace {

using testsupport::RunResult;
using testsupport::Visible;
using Args = std::vector<std::string>;

const char* const kWeb =
    R"({"servers": [{"fail_timeout": 30, "host": "192.0.2.10", "max_fails": 6, "port": 5101, )"
    R"("weight": 1}]})";
const char* const kStale =
    R"([{"fail_timeout":30,"host":"192.0.2.99","max_fails":6,"port":1,"weight":1}])";

// A run on the terminal cut into its parts: what came before the first frame, the frames, and
// what came after the line was cleared.
struct Screen {
  std::string before, after;
  std::vector<std::string> frames;  // the text of each frame
  bool cleared = false;
};

Screen cut(const std::string& out, bool plain, const std::string& verb = "Pushing") {
  Screen s;
  const size_t first = out.find("\r" + verb + ": ");
  if (first == std::string::npos) {
    s.after = out;
    return s;
  }
  s.before = out.substr(0, first);
  // A frame erases the rest of the line with ESC [K, or under NO_COLOR with blanks.
  const std::regex frame(plain ? "\r(" + verb + R"(: [^\r\x1b]*?) *(?=\r))"
                               : "\r(" + verb + R"(: [^\r\x1b]*)\x1b\[K)");
  std::string rest = out.substr(first);
  std::smatch m;
  while (std::regex_search(rest, m, frame, std::regex_constants::match_continuous)) {
    s.frames.push_back(m[1]);
    rest = m.suffix();
  }
  const std::regex clear(plain ? R"(\r +\r)" : R"(\r\x1b\[K)");
  if (std::regex_search(rest, m, clear, std::regex_constants::match_continuous)) {
    s.cleared = true;
    rest = m.suffix();
  }
  s.after = rest;
  return s;
}

class PushProgressTest : public TeskNodesTest {
 protected:
  // Two tesk nodes: the first fails its GET at once, the second answers each request after
  // `latency`, so a push lasts about twice that.
  void start(std::chrono::milliseconds latency) {
    startTesk(2, "web", kStale, kWeb);
    nodes_[0]->FailWith(500, "boom", "GET");
    nodes_[1]->Latency(latency);
  }

  // What a push of this cluster leaves after the table: the failed first node and the hint.
  std::string failedLines() const {
    return "Node " + hosts_[0] + " FAILED: GET \"http://" + hosts_[0] +
           ":1992/upstream/web\": 500 Internal Server Error\n"
           "Not every node took the new list; send it again with: kedo tesk upstream push web\n";
  }
};

// A slow push on a terminal: the line shows how many nodes are done and failed while the slow
// node is still out, and is cleared before the table, which follows exactly as off a terminal.
// Off a terminal the same slow push draws nothing.
TEST_F(PushProgressTest, ASlowPushDrawsTheLineAndClearsItBeforeTheTable) {
  start(std::chrono::milliseconds(700));
  const std::string table = statusTable({{hosts_[0], false}, {hosts_[1], true}});
  struct Case {
    const char* name;
    Args args;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"push", {"push", "web"}, {}},
      {"push without colour", {"push", "web"}, {{"NO_COLOR", "1"}}},
      {"push json", {"push", "web", "-o", "json"}, {}},
      {"add", {"add", "web", "192.0.2.15:5100"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool plain = !c.env.empty();
    Args args = {"tesk", "upstream"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = testsupport::RunKedoOnTerminal(args, env(c.env));
    ASSERT_EQ(r.err, "");
    EXPECT_EQ(r.status, 3);
    Screen s = cut(r.out, plain);
    ASSERT_FALSE(s.frames.empty()) << Visible(r.out);
    EXPECT_TRUE(s.cleared) << Visible(r.out);
    const std::regex text(R"(Pushing: ([0-2])/2 nodes done, ([01]) failed, (\d+\.\d)s)");
    bool slowNodeOut = false;
    for (const std::string& f : s.frames) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(f, m, text)) << Visible(f);
      EXPECT_GE(std::stod(m[3]), 0.5) << f;  // nothing before half a second
      slowNodeOut = slowNodeOut || (m[1] == "1" && m[2] == "1");
    }
    EXPECT_TRUE(slowNodeOut) << Visible(r.out);
    if (plain) {
      EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << Visible(r.out);
    }

    if (c.args[0] == "add") {
      // Only the line the change starts with on standard error comes before the push; the
      // change itself is shown with the push result, after the cleared line.
      EXPECT_EQ(s.before, "\n");
      const std::string tail = table + failedLines();
      ASSERT_GT(s.after.size(), tail.size());
      EXPECT_EQ(Visible(s.after.substr(s.after.size() - tail.size())), Visible(tail));
      EXPECT_NE(s.after.find("192.0.2.15"), std::string::npos) << Visible(s.after);
      continue;
    }
    // Off a terminal: no line, and the same output that follows the cleared line on one.
    RunResult piped = kedo(args, c.env);
    EXPECT_EQ(piped.status, 3);
    EXPECT_EQ(piped.err, failedLines());
    if (c.args.back() != "json" && !plain) {
      EXPECT_EQ(Visible(piped.out), Visible(table));
    }
    EXPECT_EQ(s.before, "");
    EXPECT_EQ(Visible(s.after), Visible(piped.out + piped.err));
  }
}

// A push shorter than half a second leaves the terminal showing exactly the table.
TEST_F(PushProgressTest, AShortPushDrawsNothing) {
  startTesk(2, "web", kStale, kWeb);
  RunResult r = testsupport::RunKedoOnTerminal({"tesk", "upstream", "push", "web"}, env());
  ASSERT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  const std::string table = r.out.find("  " + hosts_[0]) < r.out.find("  " + hosts_[1])
                                ? statusTable({{hosts_[0], true}, {hosts_[1], true}})
                                : statusTable({{hosts_[1], true}, {hosts_[0], true}});
  EXPECT_EQ(Visible(r.out), Visible(table));
}

// upstream status draws the same line, saying what it does, and clears it before its table.
TEST_F(PushProgressTest, AStatusThatLastsDrawsTheComparingLine) {
  start(std::chrono::milliseconds(700));
  const Args args = {"tesk", "upstream", "status", "web"};
  RunResult r = testsupport::RunKedoOnTerminal(args, env());
  ASSERT_EQ(r.err, "");
  EXPECT_EQ(r.status, 3);
  Screen s = cut(r.out, false, "Comparing");
  ASSERT_FALSE(s.frames.empty()) << Visible(r.out);
  EXPECT_TRUE(s.cleared) << Visible(r.out);
  const std::regex text(R"(Comparing: ([0-2])/2 nodes done, ([01]) failed, (\d+\.\d)s)");
  for (const std::string& f : s.frames) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(f, m, text)) << Visible(f);
    EXPECT_GE(std::stod(m[3]), 0.5) << f;
  }
  RunResult piped = kedo(args);
  EXPECT_EQ(piped.status, 3);
  EXPECT_EQ(s.before, "");
  EXPECT_EQ(Visible(s.after), Visible(piped.out + piped.err));
}

}  // namespace
}  // namespace kedo::e2e
