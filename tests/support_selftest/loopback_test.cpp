// The loopback address claim, from one process and from many at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/env.h"

extern char** environ;

namespace kedo::testsupport {
namespace {

// Set in the environment of the claimants the tests below start from this program.
constexpr const char* kClaimantVariable = "KEDO_TEST_LOOPBACK_CLAIMANT";

// A claimant waits for one byte on stdin, so that all of them claim at the same moment, then
// claims a block and an address, writes "<block> <address>\n" and holds both until stdin
// closes. It runs before the test runner starts and ends the process there.
const bool kClaimant = [] {
  if (std::getenv(kClaimantVariable) == nullptr)
    return false;
  char c;
  if (::read(0, &c, 1) != 1)
    std::_Exit(2);
  std::string line;
  try {
    line = LoopbackNet();
    line += " " + LoopbackAddress() + "\n";
  } catch (const std::exception& e) {
    line = std::string("error ") + e.what() + "\n";
  }
  (void)!::write(1, line.data(), line.size());
  while (::read(0, &c, 1) > 0) {
  }
  std::_Exit(0);
}();

// This program's own path, readable by another user it is started as.
std::string selfPath() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

struct Claimant {
  pid_t pid = -1;
  int in = -1, out = -1;
  std::string line;
};

// Starts `n` claimants with `extraEnv` (every other one as the user nobody when `asNobody`), lets
// them claim at once and returns each one's line, read while all of them still hold their claims.
std::vector<std::string> claimAtOnce(int n, const std::map<std::string, std::string>& extraEnv,
                                     bool asNobody = false) {
  std::vector<std::string> envStrings = {std::string(kClaimantVariable) + "=1"};
  for (const auto& [name, value] : extraEnv)
    envStrings.push_back(name + "=" + value);
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (name != kClaimantVariable && !extraEnv.count(name))
      envStrings.push_back(entry);
  }
  std::vector<char*> envp;
  for (auto& s : envStrings)
    envp.push_back(s.data());
  envp.push_back(nullptr);

  const std::string self = selfPath();
  std::vector<Claimant> claimants(static_cast<size_t>(n));
  for (size_t i = 0; i < claimants.size(); ++i) {
    std::vector<std::string> args = {self};
    if (asNobody && i % 2 == 1) {
      args = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", self};
    }
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      break;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    int rc = ::posix_spawn(&claimants[i].pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    claimants[i].in = in[1];
    claimants[i].out = out[0];
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
      claimants[i].pid = -1;
    }
  }
  for (Claimant& c : claimants) {
    if (c.in >= 0)
      (void)!::write(c.in, "g", 1);
  }
  for (Claimant& c : claimants) {
    char ch;
    pollfd p{c.out, POLLIN, 0};
    while (c.out >= 0 && ::poll(&p, 1, 20000) > 0 && ::read(c.out, &ch, 1) == 1 && ch != '\n')
      c.line += ch;
  }
  std::vector<std::string> lines;
  for (Claimant& c : claimants) {
    for (int fd : {c.in, c.out}) {
      if (fd >= 0)
        ::close(fd);
    }
    int status = 0;
    if (c.pid > 0) {
      ::waitpid(c.pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.line;
    }
    lines.push_back(c.line);
  }
  return lines;
}

// The block "127.X.Y." of an address "127.X.Y.Z".
std::string blockOf(const std::string& address) {
  return address.substr(0, address.rfind('.') + 1);
}

// The blocks and addresses that claimants reported; every line must be "<block> <address>".
struct Claims {
  std::vector<std::string> blocks;  // both of each claimant: its net and its address's block
  std::vector<std::string> addresses;
};

Claims parse(const std::vector<std::string>& lines) {
  Claims c;
  for (const std::string& line : lines) {
    size_t space = line.find(' ');
    if (space == std::string::npos || line.rfind("error ", 0) == 0) {
      ADD_FAILURE() << "a claimant reported: " << line;
      continue;
    }
    c.blocks.push_back(line.substr(0, space));
    c.addresses.push_back(line.substr(space + 1));
    c.blocks.push_back(blockOf(c.addresses.back()));
    // The first address of a block of its own.
    EXPECT_EQ(c.addresses.back(), c.blocks.back() + "1") << line;
  }
  return c;
}

// The first `n` blocks of the range, in order.
std::set<std::string> firstBlocks(int n) {
  std::set<std::string> out;
  for (int i = 0; i < n; ++i)
    out.insert("127.251." + std::to_string(i) + ".");
  return out;
}

constexpr int kClaimants = 40;

// In the shared lock directory, alongside every test program running now: no two claimants,
// nor this process, hold the same block.
TEST(LoopbackClaimTest, ProcessesClaimingAtOnceGetBlocksOfTheirOwn) {
  const std::string mine = LoopbackNet();
  const std::string mineToo = blockOf(LoopbackAddress());
  Claims claims = parse(claimAtOnce(kClaimants, {}));
  ASSERT_EQ(claims.blocks.size(), 2u * kClaimants);
  std::set<std::string> distinct(claims.blocks.begin(), claims.blocks.end());
  EXPECT_EQ(distinct.size(), claims.blocks.size());
  EXPECT_EQ(distinct.count(mine), 0u) << mine;
  EXPECT_EQ(distinct.count(mineToo), 0u) << mineToo;
}

// In a lock directory of their own, claimants that claim at once take exactly the lowest
// blocks, one each. Their lock files stay behind when they end and claim nothing: the next
// claimants take the same blocks again. When run as root, every other claimant of the first
// round is the user nobody, so the directory and lock files of one user serve another.
TEST(LoopbackClaimTest, EndedClaimsFreeTheirBlocksAtOnce) {
  TempDir top;
  ASSERT_FALSE(top.path().empty());
  const bool root = ::geteuid() == 0;
  if (root)  // a place where either user may make the lock directory, as /tmp is
    std::filesystem::permissions(top.path(),
                                 std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
  const std::map<std::string, std::string> env = {{"KEDO_TEST_ADDRESS_DIR", top.Join("locks")}};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Claims claims = parse(claimAtOnce(kClaimants, env, root && round == 0));
    ASSERT_EQ(claims.blocks.size(), 2u * kClaimants);
    std::set<std::string> distinct(claims.blocks.begin(), claims.blocks.end());
    EXPECT_EQ(distinct.size(), claims.blocks.size());
    EXPECT_EQ(distinct, firstBlocks(2 * kClaimants));
    EXPECT_EQ(DirNames(top.Join("locks")).size(), 2u * kClaimants);
  }
}

// The addresses of one process are the hosts of its block in turn; the next block is claimed
// when one is used up, and a whole block goes to whoever asks for one.
TEST(LoopbackClaimTest, AddressesOfOneProcessNeverRepeat) {
  std::set<std::string> blocks;
  std::string prev = LoopbackAddress();
  blocks.insert(blockOf(prev));
  for (int i = 0; i < 300; ++i) {
    const std::string a = LoopbackAddress();
    const int host = std::stoi(a.substr(a.rfind('.') + 1));
    const int prevHost = std::stoi(prev.substr(prev.rfind('.') + 1));
    if (blockOf(a) == blockOf(prev)) {
      EXPECT_EQ(host, prevHost + 1) << prev << " then " << a;
    } else {
      EXPECT_EQ(prevHost, 254) << prev << " then " << a;
      EXPECT_EQ(host, 1) << prev << " then " << a;
      EXPECT_TRUE(blocks.insert(blockOf(a)).second) << a;
    }
    prev = a;
  }
  EXPECT_GE(blocks.size(), 2u);
  const std::string net = LoopbackNet();
  EXPECT_EQ(net.rfind("127.25", 0), 0u) << net;
  EXPECT_EQ(blocks.count(net), 0u) << net;
}

}  // namespace
}  // namespace kedo::testsupport
