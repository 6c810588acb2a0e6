// Asks dpkg which package owns a file. dpkg is run directly with an argument vector (no shell),
// with no standard input and its errors discarded.
#include "release/package_owner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <vector>

namespace kedo::release {
namespace {

// More than any real answer for one path; the rest is read and dropped.
constexpr size_t kMaxOutput = 64 * 1024;

bool packageName(std::string_view s) {
  if (s.empty())
    return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok)
      return false;
  }
  return true;
}

struct SpawnActions {
  posix_spawn_file_actions_t actions{};
  bool ok = false;
  SpawnActions() { ok = posix_spawn_file_actions_init(&actions) == 0; }
  ~SpawnActions() {
    if (ok)
      posix_spawn_file_actions_destroy(&actions);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

// The standard output of `dpkg -S <path>` when dpkg ran and ended with status 0.
bool runDpkgSearch(const std::string& path, char* const* environment, std::string* output) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return false;
  SpawnActions fa;
  bool ready =
      fa.ok &&
      posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) == 0 &&
      posix_spawn_file_actions_adddup2(&fa.actions, fds[1], STDOUT_FILENO) == 0 &&
      posix_spawn_file_actions_addopen(&fa.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) == 0;
  pid_t pid = -1;
  std::string prog = "dpkg";
  std::string opt = "-S";
  std::string arg = path;
  std::vector<char*> argv = {prog.data(), opt.data(), arg.data(), nullptr};
  char* const none[] = {nullptr};
  int spawned = ready ? posix_spawnp(&pid, "dpkg", &fa.actions, nullptr, argv.data(),
                                     environment != nullptr ? environment : none)
                      : -1;
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return false;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    if (output->size() < kMaxOutput)
      output->append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::string ParseDpkgSearch(std::string_view output, std::string_view path) {
  while (!output.empty()) {
    size_t nl = output.find('\n');
    std::string_view l = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    if (l.starts_with("diversion by "))
      continue;
    // "pkg[:arch][, pkg2...]: /the/path"
    size_t sep = l.find(": ");
    if (sep == std::string_view::npos || l.substr(sep + 2) != path)
      continue;
    std::string_view first = l.substr(0, std::min(l.find(", "), sep));
    first = first.substr(0, first.find(':'));
    if (packageName(first))
      return std::string(first);
  }
  return "";
}

std::string DebianPackageOwning(const std::string& path, char* const* environment) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real)
    return "";
  std::string resolved = real.get();
  // dpkg takes these characters as a pattern, which could name some other file.
  if (resolved.empty() || resolved[0] != '/' ||
      resolved.find_first_of("*?[]\\\n") != std::string::npos)
    return "";
  std::string output;
  if (!runDpkgSearch(resolved, environment, &output))
    return "";
  return ParseDpkgSearch(output, resolved);
}

}  // namespace kedo::release
