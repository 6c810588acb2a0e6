// Test helpers: temporary directories, scoped environment changes and running the kedo binary.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kedo::testsupport {

// A fresh directory under /tmp (mkdtemp), removed with everything in it on destruction, also
// directories a test made read-only.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Absolute path without a trailing '/'; empty if the directory could not be made.
  const std::string& path() const { return path_; }
  // path() + "/" + rel.
  std::string Join(std::string_view rel) const;
  // Writes `content` to path()/rel, making missing parent directories. False on failure.
  bool WriteFile(std::string_view rel, std::string_view content) const;

 private:
  std::string path_;
};

// The names of the entries of `dir`, sorted; none when it does not exist.
std::vector<std::string> DirNames(const std::string& dir);

// Sets and unsets environment variables of this process; the destructor restores every
// variable it touched to its value (or absence) from before the first change.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& name, const std::string& value);
  void Unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

struct RunResult {
  std::string out, err;
  int status = -1;  // exit status; 128 + signal when killed by a signal; -1 when not started
};

// Runs the kedo binary named by $KEDO_BIN with `args`, feeding `stdinText` on its standard input.
// The child gets a clean environment: PATH, HOME (a fresh temporary directory unless `env`
// gives one), LANG=C, this process's TSAN_OPTIONS if set (so an instrumented child reports
// the same way), then every entry of `env`; nothing else of this process's environment,
// in particular no KEDO_* or CONSUL_* variable. Standard output and error are captured
// separately. When KEDO_BIN is unset or the start fails, status is -1 and err says why.
RunResult RunKedo(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env, std::string_view stdinText = "");

// Runs any program the same way (argv[0] is the program path, not searched in PATH).
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env,
                     std::string_view stdinText = "");

// Runs kedo the same way with standard output and standard error on one pseudo-terminal of 80
// columns in raw mode (standard input is /dev/null): `out` holds everything the terminal
// received, in the order it was written, and `err` is empty unless the run could not start.
RunResult RunKedoOnTerminal(const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env);
RunResult RunProgramOnTerminal(const std::string& program, const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env);

// The kedo binary run in the background, with the child set up as RunKedo sets it up (standard
// input /dev/null): its standard output and error are collected as they come, so that a test
// can wait for what it prints while it changes the world around it, signal it, close its
// standard output, and at last wait for its end. The destructor kills a child still running.
class KedoProcess {
 public:
  KedoProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);
  ~KedoProcess();
  KedoProcess(const KedoProcess&) = delete;
  KedoProcess& operator=(const KedoProcess&) = delete;

  // Whether it started; when not, Wait() gives status -1 and err says why.
  bool started() const { return pid_ > 0; }

  // Waits until `done(out, err)` holds for what has arrived so far, or `timeout` passes, or the
  // child closed both streams; returns whether it holds.
  bool WaitUntil(const std::function<bool(const std::string& out, const std::string& err)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits until standard output (error) holds `text` `times` times.
  bool WaitForOut(std::string_view text, size_t times = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool WaitForErr(std::string_view text, size_t times = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string Out() const;
  std::string Err() const;

  void Signal(int sig) const;
  // Closes the read end of the child's standard output, as a `head` that has read enough.
  void CloseOut();
  // Waits for the child to end (killing it after `timeout`) and returns what it printed and
  // its status.
  RunResult Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  void pump();

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  int wake_[2] = {-1, -1};  // tells the reader to close outFd_
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool closeOut_ = false;
  bool ended_ = false;  // both streams closed
  std::thread reader_;
  std::optional<RunResult> result_;
};

// `s` with ESC shown as "\e", so colour sequences are readable in failure messages.
std::string Visible(std::string_view s);

// Loopback addresses of this process's own.
//
// The nodes listen on fixed ports (1992, 1994), so it is the address that keeps two tests apart,
// also in two test programs running at once (ctest -j, two build trees, two users). Take every
// loopback address a test binds, or expects only its own server (or nothing) to answer on, from
// here, never a fixed one:
//
//   FakeNode node(testsupport::LoopbackAddress(), 1992);
//   const std::string net = testsupport::LoopbackNet();  // then net + "1" .. net + "n"
//
// Port 0 on 127.0.0.1 needs nothing: the kernel gives each listener a port of its own; for a port
// there on which nothing answers, take UnusedPort() (devserver/http_runner.h).
//
// The process claims whole blocks 127.X.Y.0/24 with X in 251..255 (kept clear of every other
// address kedo's tests, benchmarks and demo use) by holding an exclusive flock(2) on
// /tmp/kedo-test-addresses/127.X.Y.lock until it ends; a block whose lock another process holds
// is skipped for the next one. The lock goes with the process however it ends, and a lock file
// left behind claims nothing, so the block is free again at once. The lock is not inherited: a
// server started as a child process must end with the test that started it. Both functions are
// thread-safe; when no block can be claimed they throw std::runtime_error saying why, which
// fails the test that asked. KEDO_TEST_ADDRESS_DIR, meant only for the tests of the claim
// itself, names another directory for the lock files.
//
// LoopbackAddress: one address of its own, "127.X.Y.Z" (Z in 1..254), each call a new one.
std::string LoopbackAddress();
// LoopbackNet: a whole block of its own, as the prefix "127.X.Y."; append 1..254 for the hosts
// (nodes numbered 1..n then sort, and print, as their numbers do for n < 10).
std::string LoopbackNet();

}  // namespace kedo::testsupport

namespace kedo::testsupport {

// Whether this build runs under AddressSanitizer or ThreadSanitizer, whose shadow memory cannot
// live under an address-space cap: tests keep their time caps there and drop the memory cap
// (kSanitizerShadow says whether either is on).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif
inline constexpr bool kSanitizerShadow = kAddressSanitizer || kThreadSanitizer;

}  // namespace kedo::testsupport
