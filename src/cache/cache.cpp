// The version cache: key-to-directory mapping, version files, pruning and listings.
#include "cache/cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/path.h"
#include "base/sprintf.h"
#include "config/config.h"
#include "config/user.h"
#include "fs/file.h"
#include "json/parse.h"

namespace kedo::cache {
namespace {

constexpr size_t kMaxEntries = 10;
constexpr std::time_t kKeepSeconds = 7 * 24 * 3600;

std::string timeName(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &local);
  return buf;
}

bool olderFirst(const DirEntry& a, const DirEntry& b) {
  if (a.ModTime != b.ModTime)
    return a.ModTime < b.ModTime;
  return a.ModTimeNsec < b.ModTimeNsec;
}

// Writes `head` and then `body` to a new file in `dir` named by the time `t`, or by the next
// free second when that name is taken. A name is claimed by creating the file only while no
// entry has it (O_EXCL), so no version, of this process or another, is ever replaced. The two
// parts are written one after the other rather than joined first, which would copy the whole
// value once more. On a failure the claimed file is removed. Returns the claimed name.
Result<std::string> writeVersionFile(const std::string& dir, std::time_t t, std::string_view head,
                                     std::string_view body) {
  // A directory can hold only so many names; this bounds the search should something other than
  // versions answer every create with "exists".
  constexpr int kMaxTries = 100000;
  for (int i = 0; i < kMaxTries; ++i, ++t) {
    std::string name = timeName(t);
    std::string path = dir + "/" + name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      if (errno == EEXIST)
        continue;
      return fs::OsError("open", path, errno);
    }
    auto fail = [&](Error err) {
      close(fd);
      unlink(path.c_str());
      return err;
    };
    // The umask must not take the read bits that other users of the workstation rely on.
    if (fchmod(fd, 0644) != 0)
      return fail(fs::OsError("chmod", path, errno));
    for (std::string_view data : {head, body}) {
      if (Error err = fs::WriteAll(fd, data, path))
        return fail(std::move(err));
    }
    if (fsync(fd) != 0)
      return fail(fs::OsError("sync", path, errno));
    if (close(fd) != 0) {
      int err = errno;
      unlink(path.c_str());
      return fs::OsError("close", path, err);
    }
    // The new file's directory entry must reach the disk too, so that the file survives a crash.
    fs::SyncDir(dir);
    return name;
  }
  return Error(Sprintf("no free version name in %s after %d tries", dir, kMaxTries));
}

// Reads a version file: the command line (its line end, "\n" or "\r\n", dropped) and, with
// `value`, the value after it, read into its own buffer and moved out, never copied. Without
// `value` only the first line is read. A file without a command line fails.
Result<Entry> readVersionFile(const std::string& path, bool value) {
  Result<fs::FirstLineAndRest> read =
      value ? fs::ReadFileSplitFirstLine(path) : fs::ReadFileFirstLine(path);
  if (!read.ok())
    return read.error();
  fs::FirstLineAndRest& file = read.value();
  if (file.line.empty() && !file.hasLineEnd)
    return Error(Sprintf("version file %s is empty: it holds no command line", path),
                 ErrorKind::kCorrupt);
  if (!file.line.empty() && file.line.back() == '\r')
    file.line.pop_back();
  // An empty value is a key that did not exist before the write; anything else was a document.
  if (value && !file.rest.empty()) {
    if (Error err = json::Validate(file.rest)) {
      return Error(Sprintf("version file %s is damaged: its value is not valid JSON (%s)", path,
                           err.message()),
                   ErrorKind::kCorrupt);
    }
  }
  return Entry{std::move(file.line), std::move(file.rest)};
}

Result<std::vector<DirEntry>> readDirOrEmpty(const std::string& dir) {
  Result<std::vector<DirEntry>> entries = ReadDir(dir);
  if (!entries.ok() && fs::IsNotExist(entries.error()))
    return std::vector<DirEntry>{};
  return entries;
}

}  // namespace

Result<std::string> GetDefaultCacheDir(const config::UserDirSettings& dirs) {
  Result<std::string> base = config::UserCacheDir(dirs);
  if (!base.ok())
    return base.error();
  return JoinPath({base.value(), "kedo", "cache"});
}

Result<std::vector<DirEntry>> ReadDir(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr)
    return fs::OsError("open", dir, errno);
  std::vector<DirEntry> out;
  int dfd = dirfd(d);
  errno = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.')
      continue;  // ".", ".." and unfinished writes
    struct stat st;
    if (fstatat(dfd, e->d_name, &st, 0) != 0) {
      if (errno == ENOENT)
        continue;  // removed while listing
      int err = errno;
      closedir(d);
      return fs::OsError("lstat", dir + "/" + e->d_name, err);
    }
    out.push_back({e->d_name, S_ISDIR(st.st_mode), st.st_mtim.tv_sec, st.st_mtim.tv_nsec});
  }
  int err = errno;
  closedir(d);
  if (err != 0)
    return fs::OsError("readdirent", dir, err);
  return out;
}

std::string CommandLine(const std::vector<std::string>& args) {
  std::string line = "kedo";
  for (const std::string& a : args) {
    line += ' ';
    line += a;
  }
  return line;
}

Cache::Cache(std::string dir, const config::Cluster* cluster, std::string commandLine)
    : dir_(std::move(dir)),
      cfg_(cluster),
      commandLine_(std::move(commandLine)),
      clock_([] { return std::time(nullptr); }) {}

Cache Cache::New(const config::UserDirSettings& dirs, const config::Cluster* cluster,
                 std::string commandLine) {
  Result<std::string> root = GetDefaultCacheDir(dirs);
  std::string dir = root.ok() ? root.value() : "";
  if (!dir.empty())
    (void)fs::MkdirAll(dir, 0755);
  Cache cache(dir, cluster, std::move(commandLine));
  if (!root.ok())
    cache.rootError_ = root.error();
  return cache;
}

Error Cache::checkCluster() const {
  if (Error err = config::CheckClusterName(cfg_->Name)) {
    return Error(Sprintf("the cluster name %s cannot name a folder of the version cache: %s",
                         config::QuotedClusterName(cfg_->Name), err));
  }
  return Error();
}

// Names and keys are cleaned as rooted paths before they are joined to the root, so that ".."
// segments coming from a key or a cluster name never lead outside the version cache. Cleaning
// could still give two clusters one folder ("prod/" and "prod"): every read and write of
// versions first checks the name (checkCluster).
std::string Cache::clusterDir() const {
  return JoinPath({dir_, CleanPath("/" + cfg_->Name)});
}

std::string Cache::GetPathFromConsulKey(std::string_view key) const {
  std::string_view prefix = cfg_->ConfigPrefix;
  if (key.substr(0, prefix.size()) == prefix)
    key.remove_prefix(prefix.size());
  return JoinPath({clusterDir(), CleanPath("/" + std::string(key))});
}

std::string Cache::KeySkipPrefix(std::string_view dir) const {
  std::string base = clusterDir();
  if (dir.substr(0, base.size()) == base) {
    dir.remove_prefix(base.size());
    if (!dir.empty())
      dir.remove_prefix(1);
  }
  return std::string(dir);
}

Result<StoredVersion> Cache::SetValue(std::string_view key, std::string_view value) const {
  if (dir_.empty())
    return rootError_ ? rootError_ : Error("version cache directory is not set");
  if (Error err = checkCluster())
    return err;
  std::string dir = GetPathFromConsulKey(key);
  if (Error err = fs::MkdirAll(dir, 0755))
    return err;
  // Earlier releases wrote versions under hidden temporary names; clear what killed writers of
  // those left behind.
  fs::RemoveStaleTempFiles(dir);
  Result<std::string> name = writeVersionFile(dir, clock_(), commandLine_ + '\n', value);
  if (!name.ok())
    return name.error();
  return StoredVersion{std::move(dir), std::move(name).value()};
}

Error Cache::RemoveVersion(const StoredVersion& stored) const {
  std::string path = stored.Dir + "/" + stored.Time;
  if (unlink(path.c_str()) != 0)
    return fs::OsError("remove", path, errno);
  return {};
}

void Cache::Prune(const StoredVersion& stored) const {
  Result<std::vector<DirEntry>> entries = ReadDir(stored.Dir);
  if (!entries.ok())
    return;
  std::vector<DirEntry> list = std::move(entries).value();
  if (list.size() <= kMaxEntries)
    return;
  std::sort(list.begin(), list.end(), olderFirst);
  std::time_t now = clock_();
  for (const DirEntry& e : list) {
    // The new version counts as recent whatever its time stamp says.
    if (e.Name == stored.Time || e.ModTime + kKeepSeconds >= now)
      break;
    std::string path = stored.Dir + "/" + e.Name;
    if (e.IsDir) {
      (void)rmdir(path.c_str());  // a directory of deeper keys stays unless empty
    } else {
      (void)unlink(path.c_str());
    }
  }
}

Result<Entry> Cache::GetValue(std::string_view key) const {
  if (Error err = checkCluster())
    return err;
  return readVersionFile(GetPathFromConsulKey(key), /*value=*/true);
}

Result<std::vector<Version>> Cache::versionsOf(const std::string& dir,
                                               std::vector<Error>* skipped) const {
  Result<std::vector<DirEntry>> entries = readDirOrEmpty(dir);
  if (!entries.ok())
    return entries.error();
  std::vector<DirEntry> list = std::move(entries).value();
  // Directories of deeper keys are not versions of this key.
  list.erase(std::remove_if(list.begin(), list.end(), [](const DirEntry& e) { return e.IsDir; }),
             list.end());
  std::stable_sort(list.begin(), list.end(),
                   [](const DirEntry& a, const DirEntry& b) { return olderFirst(b, a); });
  std::vector<Version> out;
  std::string name = KeySkipPrefix(dir);
  for (const DirEntry& e : list) {
    // One damaged file must not hide the other versions of the key.
    Result<Entry> entry = readVersionFile(dir + "/" + e.Name, /*value=*/false);
    if (!entry.ok()) {
      skipped->push_back(entry.error());
      continue;
    }
    out.push_back({name, e.Name, std::move(entry.value().Command)});
  }
  return out;
}

Result<std::vector<Version>> Cache::GetVersions(std::string_view key, bool folder,
                                                std::vector<Error>* skipped) const {
  if (Error err = checkCluster())
    return err;
  std::string dir = GetPathFromConsulKey(key);
  if (!folder)
    return versionsOf(dir, skipped);
  Result<std::vector<DirEntry>> entries = readDirOrEmpty(dir);
  if (!entries.ok())
    return entries.error();
  std::vector<Version> out;
  for (const DirEntry& e : entries.value()) {
    if (!e.IsDir)
      continue;
    Result<std::vector<Version>> sub = versionsOf(dir + "/" + e.Name, skipped);
    if (!sub.ok())
      return sub.error();
    for (Version& v : sub.value())
      out.push_back(std::move(v));
  }
  return out;
}

Result<std::vector<std::string>> Cache::GetNamesFromConsulKey(std::string_view key) const {
  if (Error err = checkCluster())
    return err;
  Result<std::vector<DirEntry>> entries = readDirOrEmpty(GetPathFromConsulKey(key));
  if (!entries.ok())
    return entries.error();
  std::vector<std::string> names;
  for (const DirEntry& e : entries.value())
    names.push_back(e.Name);
  return names;
}

Result<std::vector<std::string>> Cache::leafDirs(const std::string& dir,
                                                 const std::string& prefix) const {
  Result<std::vector<DirEntry>> entries = readDirOrEmpty(dir);
  if (!entries.ok())
    return entries.error();
  std::vector<std::string> out;
  for (const DirEntry& e : entries.value()) {
    if (!e.IsDir)
      continue;
    std::string name = prefix.empty() ? e.Name : prefix + "/" + e.Name;
    Result<std::vector<std::string>> sub = leafDirs(dir + "/" + e.Name, name);
    if (!sub.ok())
      return sub.error();
    if (sub.value().empty()) {
      out.push_back(name);
    } else {
      for (std::string& s : sub.value())
        out.push_back(std::move(s));
    }
  }
  return out;
}

Result<std::vector<std::string>> Cache::GetNamesFromPrefix(
    bool directory, const std::vector<std::string>& segments) const {
  if (Error err = checkCluster())
    return err;
  std::vector<std::string_view> parts;
  for (const std::string& s : segments)
    parts.push_back(s);
  std::string dir = JoinPath({clusterDir(), CleanPath("/" + JoinPath(parts))});
  if (directory)
    return leafDirs(dir, "");
  Result<std::vector<DirEntry>> entries = readDirOrEmpty(dir);
  if (!entries.ok())
    return entries.error();
  std::vector<std::string> names;
  for (const DirEntry& e : entries.value())
    names.push_back(e.Name);
  return names;
}

}  // namespace kedo::cache
