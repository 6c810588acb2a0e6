// Round-robin start-up timer. Runs every command once per round, for the given number of rounds,
// with standard output on /dev/null, and prints per command the median and the quartiles of the
// wall time and the median's ratio to the first command's (the anchor). Taking the commands in
// turn, rather than all runs of one and then all of the next, spreads any drift of the machine's
// load over all of them alike, so the ratios hold on a busy machine.
//
//   startup_interleave ROUNDS CMD [ARG...] [';' CMD [ARG...]]...
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ROUNDS CMD [ARG...] [';' CMD [ARG...]]...\n", argv[0]);
    return 2;
  }
  const int rounds = std::atoi(argv[1]);
  std::vector<std::vector<char*>> cmds(1);
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], ";") == 0) {
      cmds.emplace_back();
      continue;
    }
    cmds.back().push_back(argv[i]);
  }
  for (auto& c : cmds) {
    if (c.empty()) {
      std::fprintf(stderr, "empty command\n");
      return 2;
    }
    c.push_back(nullptr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::vector<double>> ms(cmds.size());
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < cmds.size(); ++i) {
      const auto start = std::chrono::steady_clock::now();
      pid_t pid = 0;
      if (posix_spawn(&pid, cmds[i][0], &actions, nullptr, cmds[i].data(), environ) != 0) {
        std::fprintf(stderr, "cannot run %s\n", cmds[i][0]);
        return 1;
      }
      int status = 0;
      waitpid(pid, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", cmds[i][0]);
        return 1;
      }
      ms[i].push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count());
    }
  }
  double anchor = 0;
  std::printf(
      "| Command | Median [ms] | Quartiles [ms] | Ratio to the anchor |\n|:---|---:|---:|---:|\n");
  for (size_t i = 0; i < cmds.size(); ++i) {
    std::vector<double>& v = ms[i];
    std::sort(v.begin(), v.end());
    const double median = v[v.size() / 2];
    if (i == 0)
      anchor = median;
    std::string name;
    for (char** p = cmds[i].data(); *p != nullptr; ++p)
      name += (name.empty() ? "" : " ") + std::string(*p);
    std::printf("| `%s` | %.2f | %.2f–%.2f | %.2f |\n", name.c_str(), median, v[v.size() / 4],
                v[v.size() * 3 / 4], median / anchor);
  }
  return 0;
}
