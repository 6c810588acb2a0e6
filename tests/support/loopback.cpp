// The loopback address claim: whole 127.X.Y.0/24 blocks, each held with a lock file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

#include "support/env.h"

namespace kedo::testsupport {
namespace {

constexpr int kFirstOctet = 251;  // blocks 127.251.0.0/24 .. 127.255.255.0/24
constexpr int kBlocks = (256 - kFirstOctet) * 256;
constexpr int kHostsPerBlock = 254;  // .1 .. .254

std::string lockDir() {
  const char* dir = std::getenv("KEDO_TEST_ADDRESS_DIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp/kedo-test-addresses";
}

std::string blockPrefix(int block) {
  return "127." + std::to_string(kFirstOctet + block / 256) + "." + std::to_string(block % 256) +
         ".";
}

// The directory is shared by every user who runs the tests, as /tmp is: world-writable with the
// sticky bit, so that nobody can remove another user's lock file.
void makeLockDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 01777) == 0) {
    ::chmod(dir.c_str(), 01777);  // past the umask
    return;
  }
  int err = errno;
  struct stat st {};
  if (err != EEXIST)
    throw std::runtime_error("cannot make " + dir + ": " + std::strerror(err));
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw std::runtime_error(dir + " is not a directory");
}

// Opens the lock file at `path`, making it when missing; -1 with errno set when it cannot be
// used. An existing file is opened without O_CREAT, which a sticky directory refuses for another
// user's file (fs.protected_regular). A link or anything but a regular file is not used, and
// O_NONBLOCK keeps a FIFO planted there from holding the open.
int openLock(const std::string& path) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(path.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
      fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0644);
      if (fd >= 0)
        ::fchmod(fd, 0644);  // readable by the other users who claim, whatever the umask
      else if (errno == EEXIST)
        continue;  // made by another process in between
    }
    if (fd < 0)
      return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      errno = EINVAL;
      return -1;
    }
    return fd;
  }
  errno = EEXIST;
  return -1;
}

// Claims the lowest block no other process holds and returns its prefix "127.X.Y.". The locked
// descriptor stays open for the rest of the process: the kernel drops the lock when it ends.
std::string claimBlock() {
  const std::string dir = lockDir();
  makeLockDir(dir);
  std::string unusable;
  for (int block = 0; block < kBlocks; ++block) {
    const std::string prefix = blockPrefix(block);
    const std::string path = dir + "/" + prefix + "lock";
    int fd = openLock(path);
    if (fd < 0) {
      unusable = "; " + path + ": " + std::strerror(errno);
      continue;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
      return prefix;
    if (errno != EWOULDBLOCK)
      unusable = "; " + path + ": " + std::strerror(errno);
    ::close(fd);
  }
  throw std::runtime_error("no free loopback block among the " + std::to_string(kBlocks) + " of " +
                           blockPrefix(0) + "0/24.." + blockPrefix(kBlocks - 1) + "0/24 in " + dir +
                           unusable);
}

// What LoopbackAddress hands out: a block and the hosts of it given so far. Made on first use,
// so that a claim from a static initialiser finds it ready.
struct Singles {
  std::mutex mu;
  std::string block;
  int used = kHostsPerBlock;
};

Singles& singles() {
  static Singles s;
  return s;
}

}  // namespace

std::string LoopbackAddress() {
  Singles& s = singles();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.used == kHostsPerBlock) {
    s.block = claimBlock();
    s.used = 0;
  }
  return s.block + std::to_string(++s.used);
}

std::string LoopbackNet() {
  Singles& s = singles();
  std::lock_guard<std::mutex> lock(s.mu);
  return claimBlock();
}

}  // namespace kedo::testsupport
