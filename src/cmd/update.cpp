// The update command: self-update from the release server.
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>

#include "base/ascii.h"
#include "base/terminal.h"
#include "cmd/commands.h"
#include "cmd/kedo.h"
#include "release/checksum.h"
#include "release/fetch.h"
#include "release/install.h"
#include "release/package_owner.h"
#include "utils/archive.h"
#include "utils/env.h"
#include "utils/file.h"
#include "utils/path.h"
#include "utils/pb.h"
#include "utils/semver.h"
#include "utils/sha256.h"
#include "utils/user.h"
#include "version/version.h"

namespace kedo::cmd {
namespace {

constexpr std::chrono::seconds kDefaultStallLimit{60};

// The text of an error that may carry server-sent text, made safe for the terminal.
std::string shown(const Error& err) {
  return ShowForeign(err.message());
}

// How long a download may go without receiving a byte: KEDO_STALL_TIMEOUT seconds, else 60.
std::chrono::seconds stallLimit() {
  std::string v = utils::GetStrEnv("stall_timeout");
  long secs = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || secs <= 0)
    return kDefaultStallLimit;
  return std::chrono::seconds(secs);
}

std::string getDefaultDistDir() {
  Result<std::string> base = utils::UserCacheDir();
  if (!base.ok())
    errorExitf("Unable find download directory: %s", base.error());
  return utils::JoinPath({base.value(), "kedo", "dist"});
}

// Downloads `url` into the file `to` with a progress bar on standard error and says how long
// it took, whatever the outcome.
release::FetchResult fetch(const std::string& url, const std::string& to) {
  // The bar animates only when standard error, where errWriter writes, is a terminal.
  utils::ProgressBar bar(*errWriter, ::isatty(STDERR_FILENO) == 1);
  release::FetchOptions options;
  options.stallLimit = stallLimit();
  release::FetchResult result = release::Fetch(url, to, bar, options);
  *outWriter << Sprintf("Download resource %s in %s\n", to,
                        release::FormatDuration(result.elapsed));
  outWriter->flush();
  return result;
}

Result<release::CheckSum> getCheckSumFromUri(const std::string& filename) {
  release::FetchResult fetched =
      fetch(release::ReleaseUrl(release::BaseUrl(), "checksums.txt"), filename);
  if (fetched.err)
    return fetched.err;
  std::ifstream reader(filename, std::ios::binary);
  if (!reader)
    return utils::OsError("open", filename, errno);
  Result<release::CheckSum> check =
      release::getCheckSum(reader, version::OsName(), version::ArchName());
  if (!check.ok())
    return check.error();
  Result<std::time_t> modified = release::ParseHttpDate(fetched.Header("Last-Modified"));
  if (!modified.ok())
    return modified.error();
  check.value().Time = modified.value();
  return check;
}

// The Debian package that owns the installed or the running executable, if any: the package
// manager alone updates its files.
std::string debianPackage(const std::string& installed) {
  std::string pkg = release::DebianPackageOwning(installed);
  return pkg.empty() ? release::DebianPackageOwning("/proc/self/exe") : pkg;
}

// Downloads, checks and unpacks the release archive of `check` into `dir`, then puts its
// executable in place of the installed one.
void update(const std::string& dir, const release::CheckSum& check) {
  std::string to = utils::JoinPath({dir, check.Name});
  release::FetchResult fetched = fetch(release::ReleaseUrl(release::BaseUrl(), check.Name), to);
  if (fetched.err)
    errorExitf("Unable fetch package %s: %s", check.Name, shown(fetched.err));

  // Nothing of the archive is unpacked before its digest matches the list.
  Result<std::string> digest = utils::FileSha256(to);
  if (!digest.ok())
    errorExitf("Unable check package %s: %s", check.Name, digest.error());
  if (!EqualFold(digest.value(), check.Hash)) {
    // A bad file would otherwise be taken as complete by every later run.
    (void)utils::RemoveAll(to);
    errorExitf("Checksum mismatch of package %s: the list says %s, the download has %s", check.Name,
               ShowForeign(check.Hash, 200), digest.value());
  }

  {
    std::ifstream archive(to, std::ios::binary);
    if (!archive)
      errorExitf("Untar failed %s", utils::OsError("open", to, errno));
    if (Error err = utils::Untar(archive, dir))
      errorExitf("Untar failed %s", shown(err));
  }

  std::string fromName = utils::JoinPath({dir, release::ExecutableName("kedo")});
  Result<std::string> installed = release::LookPath(release::ExecutableName("kedo"));
  if (!installed.ok())
    errorExitf("Not Found App %s: %s", "kedo", installed.error());
  const std::string& toName = installed.value();
  const char* scoop = std::getenv("SCOOP");
  if (scoop != nullptr && release::UnderScoop(toName, scoop))
    errorExitf("Kedo was installed from scoop.\nPlease:\n\tscoop update kedo");
  if (std::string pkg = debianPackage(toName); !pkg.empty())
    errorExitf(
        "Kedo was installed by the Debian package %s.\nPlease:\n\tsudo apt-get install "
        "--only-upgrade %s",
        pkg, pkg);

  release::SwapResult swap = release::Replace(fromName, toName);
  if (swap.stage == release::SwapStage::kBackup) {
    *errWriter << swap.err.message();
    errorExitf("Backup of `%s` to `%s` failed", toName, toName + ".tmp");
  }
  if (swap.stage == release::SwapStage::kReplace) {
    *errWriter << swap.err.message();
    errorExitf("Please rename `%s` to `%s` manually", fromName, toName);
  }
}

void runUpdate(cli::Command&, const cli::Args&) {
  Result<utils::SemVer> current = utils::ParseSemVer(version::GitDescribe);
  if (!current.ok())
    errorExitf("current version invalid %s", version::GitDescribe);
  std::string dir = getDefaultDistDir();
  std::string filename = utils::JoinPath(
      {dir, Sprintf("%s_%d", "checksums.txt", static_cast<long long>(std::time(nullptr)))});
  Result<release::CheckSum> check = getCheckSumFromUri(filename);
  if (!check.ok())
    errorExitf("Unable get checksum %s", shown(check.error()));
  Result<utils::SemVer> latest = utils::ParseSemVer(check.value().Version);
  if (!latest.ok())
    errorExitf("Invalid release version %q in the checksum list", check.value().Version);
  if (utils::CompareSemVer(latest.value(), current.value()) <= 0) {
    *outWriter << Sprintf("current version %s is not less than global version %s\n",
                          current.value().String(), latest.value().String());
    return;
  }
  update(dir, check.value());
}

}  // namespace

std::unique_ptr<cli::Command> updateCmd() {
  auto cmd = newCommand("update", "update self");
  cmd->Args = cli::ExactArgs(0);
  cmd->Run = runUpdate;
  return cmd;
}

}  // namespace kedo::cmd
