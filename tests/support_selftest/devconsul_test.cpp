// The standalone dev server: start-up line, seeded documents, clean stop on SIGTERM.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "raw_http.h"
#include "support/env.h"

namespace kedo::testsupport {
namespace {

// Starts devconsul with `args` and returns its pid and the first stdout line.
pid_t startDevconsul(const std::vector<std::string>& args, std::string& firstLine, int& outFd) {
  // The path goes in as argv[0], as programs expect, ahead of the caller's arguments.
  std::vector<std::string> all = {KEDO_DEVCONSUL};
  all.insert(all.end(), args.begin(), args.end());
  // These pointers lead into the strings held by `all`, so `all` must outlive the spawn and must
  // not change once this loop has run.
  std::vector<char*> argv;
  for (auto& a : all)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  if (::pipe(out) != 0)
    return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout becomes the write end of the pipe, which is how the start-up line reaches
  // the test.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // The child starts with an empty environment, so variables set in the test's shell cannot change
  // what it does.
  char* envp[] = {nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, KEDO_DEVCONSUL, &actions, nullptr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  outFd = out[0];
  if (rc != 0)
    return -1;
  char c;
  pollfd p{outFd, POLLIN, 0};
  // The line is read byte by byte, so nothing after the newline is consumed. The 10 second limit
  // applies to each byte, not to the whole line. A timeout or end of file also ends the loop and
  // the pid is still returned, so callers must check the line itself.
  while (::poll(&p, 1, 10000) > 0 && ::read(outFd, &c, 1) == 1 && c != '\n')
    firstLine += c;
  return pid;
}

TEST(DevconsulTest, ServesTheSeedUntilTerminated) {
  std::string line;
  int outFd = -1;
  pid_t pid = startDevconsul(
      {"--listen", "127.0.0.1:0", "--seed", std::string(KEDO_SEED_DIR) + "/demo.json"}, line,
      outFd);
  ASSERT_GT(pid, 0);
  const std::string prefix = "devconsul listening on 127.0.0.1:";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  int port = std::stoi(line.substr(prefix.size()));

  RawResponse global = RawExchange(port, MakeRequest("GET", "/v1/kv/config/kedo?raw"));
  EXPECT_EQ(global.status, 200);
  EXPECT_NE(global.body.find("\"enable\": true"), std::string::npos) << global.body;
  RawResponse keys = RawExchange(port, MakeRequest("GET", "/v1/kv/config/tesk/upstreams/?keys"));
  EXPECT_EQ(keys.body, "[\"config/tesk/upstreams/index\",\"config/tesk/upstreams/orvane\"]");

  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A normal exit with status 0 shows that the server handled SIGTERM; a process killed by the
  // signal would fail WIFEXITED.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(outFd);
}

TEST(DevconsulTest, NodesServeTheSeededUpstreams) {
  TempDir dir;
  // The nodes all listen on port 1992, so only their addresses tell them apart.
  const std::string hosts[] = {LoopbackAddress(), LoopbackAddress()};
  ASSERT_TRUE(dir.WriteFile("seed.json", R"({
    "kv": {"config/tesk/upstreams/web": {"servers": [{"host": "h", "port": 1}]}},
    "nodes": [{"service": "tesk", "host": ")" +
                                             hosts[0] + R"("}, {"service": "tesk", "host": ")" +
                                             hosts[1] + R"("}]
  })"));
  std::string line;
  int outFd = -1;
  pid_t pid = startDevconsul(
      {"--listen", "127.0.0.1:0", "--seed", dir.Join("seed.json"), "--nodes"}, line, outFd);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(line.rfind("devconsul listening on 127.0.0.1:", 0), 0u) << line;
  for (const std::string& host : hosts) {
    SCOPED_TRACE(host);
    RawResponse get = RawExchange(1992, MakeRequest("GET", "/upstream/web"), host);
    EXPECT_EQ(get.status, 200);
    // The seed value holds just a server list. The node serves it wrapped as cluster 0, named
    // after the last part of the key, with version 1.
    EXPECT_EQ(get.body,
              "{\"cluster\":[{\"name\":\"web\",\"servers\":[{\"host\":\"h\",\"port\":1}]}],"
              "\"version\":1}");
  }
  // A PUT replaces the whole document, wrapper included, so the next GET returns the bare "{}".
  EXPECT_EQ(RawExchange(1992, MakeRequest("PUT", "/upstream/web", "{}"), hosts[0]).status, 200);
  EXPECT_EQ(RawExchange(1992, MakeRequest("GET", "/upstream/web"), hosts[0]).body, "{}");
  ::kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(outFd);
}

TEST(DevconsulTest, RefusesBadArguments) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Status 2 stands for a bad command line, status 1 for a seed file that cannot be read.
  const Case cases[] = {
      {{"--listen", "0.0.0.0:8500"}, 2, "loopback addresses only"},
      {{"--listen", "127.0.0.1"}, 2, "--listen needs HOST:PORT"},
      {{"--listen", "127.0.0.1:http"}, 2, "bad port"},
      {{"--seed", "/nonexistent.json"}, 1, "cannot read seed file /nonexistent.json"},
      {{"--bogus"}, 2, "unknown argument --bogus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    RunResult r = RunProgram(KEDO_DEVCONSUL, c.args, {});
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // Empty stdout means the listening line was not printed before the refusal.
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace kedo::testsupport
