// TempDir, ScopedEnv and the child-process runner for end-to-end tests.
#include "support/env.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

// Runs child processes for tests and collects what they print, and gives tests temporary
// directories and reversible environment changes. A run builds a ChildSetup, starts the program
// through spawnChild and reads its output until the streams end; only then does waitChild collect
// the status, since a child blocked on a full pipe would never exit. RunProgram and
// RunProgramOnTerminal read in the calling thread. KedoProcess leaves the reading to a second
// thread, which shares the collected text and the end flag with the caller under mu_ and reports
// progress through cv_.
extern char** environ;

namespace kedo::testsupport {

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/kedo-test-XXXXXX";
  if (::mkdtemp(tmpl) != nullptr)
    path_ = tmpl;
}

TempDir::~TempDir() {
  if (path_.empty())
    return;
  namespace fs = std::filesystem;
  std::error_code ec;
  // Give back the write access that a test may have taken from a directory, so that everything
  // in it can be removed.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  // Each directory gets its access back before it.increment() descends into it. is_directory
  // follows symbolic links, so links are excluded: changing permissions through one would alter
  // its target, which may lie outside the tree.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code dirEc;
    if (it->is_directory(dirEc) && !it->is_symlink(dirEc))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, dirEc);
  }
  fs::remove_all(path_, ec);
}

std::string TempDir::Join(std::string_view rel) const {
  std::string out = path_;
  out += '/';
  out += rel;
  return out;
}

bool TempDir::WriteFile(std::string_view rel, std::string_view content) const {
  std::filesystem::path p = Join(rel);
  std::error_code ec;
  // The error is not looked at, because opening the file fails anyway when its directory is
  // missing.
  std::filesystem::create_directories(p.parent_path(), ec);
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  if (!f)
    return false;
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  return static_cast<bool>(f);
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) {
    // An empty optional means that the variable did not exist, which differs from an empty value,
    // so it is removed again.
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void ScopedEnv::remember(const std::string& name) {
  // Only the first change records a value: with A=1, Set("A", "2") and then Set("A", "3") still
  // restore 1.
  if (saved_.count(name))
    return;
  const char* v = std::getenv(name.c_str());
  saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
}

void ScopedEnv::Set(const std::string& name, const std::string& value) {
  // Must come before setenv, which replaces the value that remember reads.
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::Unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

namespace {

// Sets the caller's variable to -1, so a second close does nothing and the read loops can take a
// negative value as closed.
void closeFd(int& fd) {
  if (fd >= 0)
    ::close(fd);
  fd = -1;
}

// Writes stdin and drains stdout/stderr together, so neither pipe can fill up and block the
// child while we wait on the other.
void pump(int inFd, std::string_view input, int outFd, int errFd, RunResult& r) {
  size_t written = 0;
  // With nothing to send, the child gets end of input at once.
  if (input.empty())
    closeFd(inFd);
  char buf[65536];
  while (outFd >= 0 || errFd >= 0) {
    pollfd fds[3];
    int n = 0;
    // Only open descriptors are listed, so positions shift: once stdout has ended, stderr is at 0
    // and stdin at 1. An index of -1 means the stream is not in this round.
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (outFd >= 0) {
      fds[n] = {outFd, POLLIN, 0};
      outIdx = n++;
    }
    if (errFd >= 0) {
      fds[n] = {errFd, POLLIN, 0};
      errIdx = n++;
    }
    if (inFd >= 0) {
      fds[n] = {inFd, POLLOUT, 0};
      inIdx = n++;
    }
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    auto drain = [&](int idx, int& fd, std::string& sink) {
      // A hang-up is handled by reading too: read gives the remaining data first and then 0, which
      // closes the descriptor. If POLLHUP were ignored, poll would keep returning at once.
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR)))
        return;
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        sink.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        closeFd(fd);
      }
    };
    drain(outIdx, outFd, r.out);
    drain(errIdx, errFd, r.err);
    if (inIdx >= 0 && (fds[inIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = ::write(inFd, input.data() + written, input.size() - written);
      if (put > 0)
        written += static_cast<size_t>(put);
      // Closing after the last byte lets a child that reads to end of input finish. When the child
      // has stopped reading, the write fails with EPIPE and the rest of the input is dropped
      // without failing the run.
      if ((put < 0 && errno != EINTR && errno != EAGAIN) || written == input.size())
        closeFd(inFd);
    }
  }
  // The child may end both outputs before it has taken all its input.
  closeFd(inFd);
}

// What every child gets: the environment described at RunKedo, argv, and SIGPIPE ignored here.
struct ChildSetup {
  std::optional<TempDir> home;
  std::vector<std::string> envStrings, argStrings;
  std::vector<char*> envp, argv;

  ChildSetup(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> childEnv;
    const char* path = std::getenv("PATH");
    childEnv["PATH"] = path ? path : "/usr/local/bin:/usr/bin:/bin";
    childEnv["LANG"] = "C";
    if (!env.count("HOME")) {
      home.emplace();
      childEnv["HOME"] = home->path();
    }
    if (const char* tsan = std::getenv("TSAN_OPTIONS"))
      childEnv["TSAN_OPTIONS"] = tsan;
    // Comes after the defaults, so a PATH or LANG from the caller replaces them.
    for (const auto& [name, value] : env)
      childEnv[name] = value;
    for (const auto& [name, value] : childEnv)
      envStrings.push_back(name + "=" + value);
    // Pointers are taken only once envStrings is complete, as a growing vector may move its
    // strings and leave envp dangling. The same holds for argv, and both arrays must end in a null
    // pointer.
    for (auto& s : envStrings)
      envp.push_back(s.data());
    envp.push_back(nullptr);
    argStrings.push_back(program);
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    for (auto& s : argStrings)
      argv.push_back(s.data());
    argv.push_back(nullptr);

    // Writing to a child that exited early must not kill the test process with SIGPIPE; the
    // write then fails with EPIPE instead. Set once, before any thread could race on it.
    static const bool kPipeIgnored = [] {
      ::signal(SIGPIPE, SIG_IGN);
      return true;
    }();
    (void)kPipeIgnored;
  }
};

// Spawns the child with `actions` and default SIGPIPE handling (not our SIG_IGN).
int spawnChild(pid_t& pid, const std::string& program, const posix_spawn_file_actions_t& actions,
               ChildSetup& setup) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so without this the child would inherit SIG_IGN
  // and not die from writing to a closed pipe.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  // posix_spawn returns the error number itself, which is why the callers pass rc and not errno to
  // strerror.
  int rc =
      ::posix_spawn(&pid, program.c_str(), &actions, &attr, setup.argv.data(), setup.envp.data());
  posix_spawnattr_destroy(&attr);
  return rc;
}

// The exit status of `pid` as RunResult gives it.
int waitChild(pid_t pid) {
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus))
    return WEXITSTATUS(wstatus);
  // A child killed by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(wstatus))
    return 128 + WTERMSIG(wstatus);
  return -1;
}

}  // namespace

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, std::string_view stdinText) {
  RunResult r;
  ChildSetup setup(program, args, env);

  // The -1 marks ends not made yet, so when a later pipe fails only the existing ones are closed.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
      if (fd >= 0)
        ::close(fd);
    }
    r.err = "pipe failed";
    return r;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 stay open across exec, while the originals are close-on-exec and
  // vanish in the child.
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = -1;
  int rc = spawnChild(pid, program, actions, setup);
  // The child's ends are closed next, whether or not it started: while this process holds a write
  // end, reading out or err never reaches end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    r.err = "cannot start " + program + ": " + std::strerror(rc);
    return r;
  }
  pump(in[1], stdinText, out[0], err[0], r);
  r.status = waitChild(pid);
  return r;
}

RunResult RunProgramOnTerminal(const std::string& program, const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env) {
  RunResult r;
  ChildSetup setup(program, args, env);
  // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128];
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
      ::ptsname_r(master, name, sizeof name) != 0) {
    if (master >= 0)
      ::close(master);
    r.err = "no pseudo-terminal";
    return r;
  }
  int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios mode{};
  if (slave < 0 || ::tcgetattr(slave, &mode) != 0) {
    ::close(master);
    if (slave >= 0)
      ::close(slave);
    r.err = "cannot open the pseudo-terminal";
    return r;
  }
  // Raw: the bytes arrive as the child wrote them ("\n" stays "\n").
  ::cfmakeraw(&mode);
  ::tcsetattr(slave, TCSANOW, &mode);
  // Set before the child starts, so that it finds 80 columns whenever it asks.
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  ::ioctl(slave, TIOCSWINSZ, &size);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, slave, 1);
  posix_spawn_file_actions_adddup2(&actions, slave, 2);
  pid_t pid = -1;
  int rc = spawnChild(pid, program, actions, setup);
  posix_spawn_file_actions_destroy(&actions);
  ::close(slave);
  if (rc != 0) {
    ::close(master);
    r.err = "cannot start " + program + ": " + std::strerror(rc);
    return r;
  }
  // The read ends (EIO) once the child, the last holder of the terminal, has exited.
  char buf[65536];
  for (;;) {
    ssize_t got = ::read(master, buf, sizeof buf);
    if (got > 0) {
      r.out.append(buf, static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(master);
  r.status = waitChild(pid);
  return r;
}

namespace {

// The kedo binary under test, or nullptr with `r.err` set when KEDO_BIN does not name one.
const char* kedoBin(RunResult& r) {
  const char* bin = std::getenv("KEDO_BIN");
  // An empty value counts as unset. On failure the caller returns r, whose status is still the
  // default -1.
  if (bin != nullptr && *bin != '\0')
    return bin;
  r.err = "KEDO_BIN is not set";
  return nullptr;
}

}  // namespace

RunResult RunKedo(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env, std::string_view stdinText) {
  RunResult r;
  const char* bin = kedoBin(r);
  return bin != nullptr ? RunProgram(bin, args, env, stdinText) : r;
}

RunResult RunKedoOnTerminal(const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env) {
  RunResult r;
  const char* bin = kedoBin(r);
  return bin != nullptr ? RunProgramOnTerminal(bin, args, env) : r;
}

KedoProcess::KedoProcess(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env) {
  RunResult r;
  const char* bin = kedoBin(r);
  // Until it runs, there is nothing to wait for.
  ended_ = true;
  if (bin == nullptr) {
    result_ = r;
    return;
  }
  ChildSetup setup(bin, args, env);
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    for (int fd : {out[0], out[1], err[0], err[1], wake_[0], wake_[1]}) {
      if (fd >= 0)
        ::close(fd);
    }
    result_ = RunResult{"", "pipe failed", -1};
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = -1;
  int rc = spawnChild(pid, bin, actions, setup);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  outFd_ = out[0];
  errFd_ = err[0];
  if (rc != 0) {
    closeFd(outFd_);
    closeFd(errFd_);
    result_ = RunResult{"", std::string("cannot start kedo: ") + std::strerror(rc), -1};
    return;
  }
  pid_ = pid;
  // Must be set before the thread starts, because pump sets it to true at its end and a later
  // false would overwrite that.
  ended_ = false;
  reader_ = std::thread([this] { pump(); });
}

KedoProcess::~KedoProcess() {
  // A timeout of 0 kills a child whose streams are still open and then collects its status, so no
  // zombie is left.
  if (pid_ > 0 && !result_)
    (void)Wait(std::chrono::milliseconds(0));
  if (reader_.joinable())
    reader_.join();
  // The reader polls wake_[0], so the pipe is closed only after the join.
  closeFd(wake_[0]);
  closeFd(wake_[1]);
}

void KedoProcess::pump() {
  char buf[65536];
  // The reader closes these copies itself. The members keep the old numbers, which may soon belong
  // to other files, so they must not be used after this.
  int outFd = outFd_, errFd = errFd_;
  while (outFd >= 0 || errFd >= 0) {
    // poll skips negative descriptors, so a closed stream can keep its fixed place. The wake pipe
    // interrupts a poll that has no timeout.
    pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    if ((fds[2].revents & POLLIN) != 0) {
      char c = 0;
      (void)::read(wake_[0], &c, 1);
      std::lock_guard<std::mutex> lock(mu_);
      if (closeOut_)
        closeFd(outFd);
    }
    auto drain = [&](const pollfd& p, int& fd, std::string& sink) {
      // The wake branch may have closed outFd after poll returned; comparing the descriptors skips
      // that stale result.
      if (fd < 0 || p.fd != fd || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0)
        return;
      ssize_t got = ::read(fd, buf, sizeof buf);
      // Taken after the read, so a read that blocks never holds up a caller who needs mu_.
      std::lock_guard<std::mutex> lock(mu_);
      if (got > 0) {
        sink.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        closeFd(fd);
      }
      cv_.notify_all();
    };
    drain(fds[0], outFd, out_);
    drain(fds[1], errFd, err_);
  }
  std::lock_guard<std::mutex> lock(mu_);
  ended_ = true;
  cv_.notify_all();
}

bool KedoProcess::WaitUntil(
    const std::function<bool(const std::string& out, const std::string& err)>& done,
    std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // done runs with mu_ held, so it must not call Out() or Err(), which lock it too. It is asked
  // again after the wait, because a timeout or the end of the streams also ends the wait.
  cv_.wait_for(lock, timeout, [&] { return ended_ || done(out_, err_); });
  return done(out_, err_);
}

namespace {

size_t occurrences(const std::string& in, std::string_view text) {
  size_t n = 0;
  // Matches do not overlap, as the search goes on behind each one: "aa" is found once in "aaa".
  for (size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + text.size()))
    ++n;
  return n;
}

}  // namespace

bool KedoProcess::WaitForOut(std::string_view text, size_t times,
                             std::chrono::milliseconds timeout) {
  return WaitUntil(
      [&](const std::string& out, const std::string&) { return occurrences(out, text) >= times; },
      timeout);
}

bool KedoProcess::WaitForErr(std::string_view text, size_t times,
                             std::chrono::milliseconds timeout) {
  return WaitUntil(
      [&](const std::string&, const std::string& err) { return occurrences(err, text) >= times; },
      timeout);
}

std::string KedoProcess::Out() const {
  std::lock_guard<std::mutex> lock(mu_);
  return out_;
}

std::string KedoProcess::Err() const {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

void KedoProcess::Signal(int sig) const {
  // Once result_ is set the child has been collected and its pid may belong to another process, so
  // nothing is sent.
  if (pid_ > 0 && !result_)
    ::kill(pid_, sig);
}

void KedoProcess::CloseOut() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set before the byte is written, so the reader finds it when it wakes. The closing is left to
    // the reader, which may be polling that descriptor now.
    closeOut_ = true;
  }
  char c = 1;
  (void)::write(wake_[1], &c, 1);
}

RunResult KedoProcess::Wait(std::chrono::milliseconds timeout) {
  // A child can be collected only once, so later calls return the stored result.
  if (result_)
    return *result_;
  {
    // This lock must be released before the join: the reader needs mu_ to store its last output
    // and would otherwise never finish.
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return ended_; }))
      ::kill(pid_, SIGKILL);
  }
  if (reader_.joinable())
    reader_.join();
  RunResult r;
  r.status = waitChild(pid_);
  std::lock_guard<std::mutex> lock(mu_);
  r.out = out_;
  r.err = err_;
  result_ = r;
  return r;
}

std::string Visible(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // The sequence ESC[0m becomes \e[0m, one character longer; other control characters stay as
    // they are.
    if (c == '\x1b') {
      out += "\\e";
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::string> DirNames(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With ec, a directory that cannot be opened gives an iterator already at its end, so the loop
  // is skipped. The order of entries is unspecified, hence the sort.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kedo::testsupport
