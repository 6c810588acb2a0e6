// The update command: self-update from the release server.
#include "release/update.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <thread>

#include "base/path.h"
#include "base/terminal.h"
#include "cmd/commands.h"
#include "cmd/kedo.h"
#include "cmd/output.h"
#include "config/user.h"
#include "http/url.h"
#include "progress/bar.h"
#include "release/checksum.h"
#include "release/fetch.h"
#include "release/semver.h"
#include "version/version.h"

namespace kedo::cmd {
namespace {

constexpr std::chrono::seconds kDefaultStallLimit{60};
// Far above any real release, low enough that a hostile server cannot fill a disk with it.
constexpr int64_t kDefaultMaxBytes = int64_t{512} << 20;
constexpr std::chrono::minutes kLongestPause{1};
constexpr const char* kLimitHint = "; KEDO_UPDATE_MAX_BYTES sets the limit";

// The options of update.
struct UpdateOptions {
  bool checkFlag = false;
};

// Advice for a checksum list that could not be fetched, when the release address is the
// likely cause; "" otherwise.
std::string releaseUrlHint(Context& ctx, const std::string& base, bool unreachable) {
  std::string suffix = std::string("/") + release::kReleasePath;
  if (base.size() >= suffix.size() &&
      base.compare(base.size() - suffix.size(), suffix.size(), suffix) == 0) {
    std::string bare = base.substr(0, base.size() - suffix.size());
    return Sprintf(
        "KEDO_RELEASE_URL must be the release server's base URL, without %q: %s was tried; "
        "expected the form <base URL>/%s/checksums.txt, such as %s",
        suffix, http::RedactURL(release::ReleaseUrl(base, "checksums.txt")), release::kReleasePath,
        http::RedactURL(release::ReleaseUrl(bare, "checksums.txt")));
  }
  if (unreachable && ctx.env.releaseUrl.empty())
    return Sprintf(
        "The built-in release server %s cannot be reached; set KEDO_RELEASE_URL to "
        "the base URL of your release server",
        http::RedactURL(base));
  return "";
}

// Kills or pauses this process after the step named by a test-only variable. Under
// KEDO_TEST_UPDATE_KILL_AT the process kills itself right after the named step ("read",
// "staged", "checked", "backup" or "swapped") to show what an interruption leaves. To run two
// updates against each other in a fixed order, right after the step KEDO_TEST_UPDATE_PAUSE_AT
// names the process creates the file KEDO_TEST_UPDATE_PAUSE_FILE names and goes on once that
// file is gone (after a minute at most).
void testHooksAtStep(Context& ctx, std::string_view step) {
  const std::optional<std::string>& at = ctx.env.testUpdateKillAt;
  if (at && step == *at) {
    ctx.outWriter->flush();
    ctx.errWriter->flush();
    ::kill(::getpid(), SIGKILL);
  }
  const std::optional<std::string>& pauseAt = ctx.env.testUpdatePauseAt;
  const std::optional<std::string>& pauseFileSetting = ctx.env.testUpdatePauseFile;
  if (pauseAt && pauseFileSetting && step == *pauseAt) {
    const char* pauseFile = pauseFileSetting->c_str();
    ctx.outWriter->flush();
    ctx.errWriter->flush();
    { std::ofstream(pauseFile).flush(); }
    auto until = std::chrono::steady_clock::now() + kLongestPause;
    while (::access(pauseFile, F_OK) == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Ends the program with the message of the stage at which the update stopped.
[[noreturn]] void failed(Context& ctx, const release::UpdateOptions& options,
                         const release::UpdateResult& result) {
  using release::UpdateStage;
  const std::string& archive = result.archive;
  const Error& err = result.err;
  switch (result.stage) {
    case UpdateStage::kDone:
      break;
    case UpdateStage::kLock:
      errorExitf(ctx, "Unable lock the download directory: %s", err);
    case UpdateStage::kBusy:
      errorExitf(ctx, "another update is running");
    case UpdateStage::kListFile:
      errorExitf(ctx, "Unable get checksum %s", err);
    case UpdateStage::kListFetch:
      if (std::string hint = releaseUrlHint(ctx, options.baseUrl, result.listUnreachable);
          !hint.empty())
        errorExitf(ctx, "Unable get checksum %s\n%s", ShowForeign(err), hint);
      [[fallthrough]];
    case UpdateStage::kList:
      errorExitf(ctx, "Unable get checksum %s", ShowForeign(err));
    case UpdateStage::kVersion:
      errorExitf(ctx, "Invalid release version %q in the checksum list", result.listVersion);
    case UpdateStage::kPackaged:
      errorExitf(ctx,
                 "Kedo was installed by the Debian package %s.\nPlease:\n\tsudo apt-get install "
                 "--only-upgrade %s",
                 result.package, result.package);
    case UpdateStage::kDownload:
      errorExitf(ctx, "Unable fetch package %s: %s", archive,
                 ShowForeign(err) + (result.tooLarge ? kLimitHint : ""));
    case UpdateStage::kDigest:
      errorExitf(ctx, "Unable check package %s: %s", archive, err);
    case UpdateStage::kMismatch:
      errorExitf(ctx, "Checksum mismatch of package %s: the list says %s, the download has %s",
                 archive, ShowForeign(result.expectedHash, 200), result.actualHash);
    case UpdateStage::kUnpackOpen:
      errorExitf(ctx, "Untar failed %s", err);
    case UpdateStage::kUnpack: {
      std::string why = ShowForeign(err);
      if (why.find("exceeds the limit") != std::string::npos)
        why += kLimitHint;
      errorExitf(ctx, "Untar failed %s", why);
    }
    case UpdateStage::kVerify:
      errorExitf(ctx, "Refused release %s: %s", archive, err);
    case UpdateStage::kLocate:
      errorExitf(ctx, "Not Found App %s: %s", "kedo", err);
    case UpdateStage::kScoop:
      errorExitf(ctx, "Kedo was installed from scoop.\nPlease:\n\tscoop update kedo");
    case UpdateStage::kRuns:
      errorExitf(ctx, "Refused release %s: the new kedo does not run here: %s", archive, err);
    case UpdateStage::kBackup:
      *ctx.errWriter << err.message() << '\n';
      errorExitf(ctx, "Backup of `%s` to `%s` failed", result.installed, result.installed + ".tmp");
    case UpdateStage::kReplace:
      *ctx.errWriter << err.message() << '\n';
      errorExitf(ctx, "Unable put the new kedo at `%s`; the installed kedo is unchanged",
                 result.installed);
  }
  errorExitf(ctx, "update failed");
}

// The version of the installed executable, as the messages name it.
std::string installedVersionText(const release::UpdateResult& result) {
  return result.installedVersion ? result.installedVersion->String() : "an unknown version";
}

// The running and the newest version, whether the newest is newer, and the installed
// executable with its version; a preview adds the file that the update would replace.
void printCheck(Context& ctx, const release::SemVer& current, const release::UpdateResult& result,
                bool preview) {
  const release::SemVer& latest = result.latest;
  bool available = release::CompareSemVer(latest, current) > 0;
  std::string text = Sprintf("current version: %s\nlatest version: %s\nupdate available: %s\n",
                             current.String(), latest.String(), available ? "yes" : "no");
  JsonValue installed = RawJson{"null"};
  JsonValue installedVersion = RawJson{"null"};
  if (result.installed.empty()) {
    text += "installed version: none (no kedo on PATH)\n";
  } else {
    std::string version = result.installedVersion ? result.installedVersion->String() : "unknown";
    text += Sprintf("installed version: %s (%s)\n", version, ShowForeign(result.installed, 0));
    installed = result.installed;
    if (result.installedVersion)
      installedVersion = version;
  }
  if (preview && available)
    text += Sprintf("would replace: %s\n", ShowForeign(result.installed, 0));
  Output()
      .Text(text)
      .Fields({Hidden("current", current.String()), Hidden("latest", latest.String()),
               Hidden("update_available", available), Hidden("installed", installed),
               Hidden("installed_version", installedVersion)})
      .Print(ctx);
}

void runUpdate(Context& ctx, const UpdateOptions& opts) {
  release::UpdateOptions options;
  Result<release::SemVer> current = release::ParseSemVer(version::GitDescribe);
  if (!current.ok())
    errorExitf(ctx, "current version invalid %s", version::GitDescribe);
  options.current = current.value();
  // Bad settings are refused before anything is fetched.
  options.stallLimit = std::chrono::seconds(positiveSetting(
      ctx, ctx.env.stallTimeout, "KEDO_STALL_TIMEOUT", "seconds", kDefaultStallLimit.count()));
  if (!options.checkOnly)
    options.maxBytes = positiveSetting(ctx, ctx.env.updateMaxBytes, "KEDO_UPDATE_MAX_BYTES",
                                       "bytes", kDefaultMaxBytes);
  Result<std::string> cache = config::UserCacheDir(ctx.dirs);
  if (!cache.ok())
    errorExitf(ctx, "Unable find download directory: %s", cache.error());
  options.dir = JoinPath({cache.value(), "kedo", "dist"});
  options.baseUrl = release::BaseUrl(ctx.env.releaseUrl);
  options.searchPath = ctx.env.path;
  options.childEnvironment = ctx.env.variables;
  options.packageOwner = [&ctx](const std::string& path) {
    return release::DebianPackageOwning(path, ctx.env.variables);
  };
  options.proxies = std::make_shared<const http::ProxyEnvironment>(ctx.env.proxies);
  options.machineRoots = {ctx.env.sslCertFile, ctx.env.sslCertDir};
  options.os = version::OsName();
  options.arch = version::ArchName();
  options.checkOnly = opts.checkFlag && !ctx.previewFlag;
  options.preview = ctx.previewFlag;
  if (ctx.env.scoop)
    options.scoop = *ctx.env.scoop;

  release::UpdateObserver observer;
  // A check or preview shows no download; an update draws a bar on standard error for each
  // file, which animates only when that is a terminal, and says how long each download took.
  if (!options.checkOnly && !options.preview) {
    observer.newBar = [&ctx] {
      return std::make_unique<progress::ProgressBar>(*ctx.errWriter, ::isatty(STDERR_FILENO) == 1,
                                                     ctx.env.noColor);
    };
    observer.downloaded = [&ctx](const std::string& file, std::chrono::nanoseconds elapsed) {
      *ctx.outWriter << Sprintf("Download resource %s in %s\n", file,
                                release::FormatDuration(elapsed));
      ctx.outWriter->flush();
    };
  }
  observer.step = withContext(ctx, testHooksAtStep);

  release::UpdateResult result = release::Update(options, observer);
  if (!result.ok())
    failed(ctx, options, result);
  switch (result.outcome) {
    case release::UpdateOutcome::kChecked:
    case release::UpdateOutcome::kPreviewed:
      printCheck(ctx, options.current, result, options.preview);
      if (options.preview)
        ctx.notePreview(Previewed::kWritten);
      break;
    case release::UpdateOutcome::kUpdatedMeanwhile:
      *ctx.outWriter << Sprintf(
          "kedo at %s was updated to %s by another update meanwhile (the newest release is %s)\n",
          ShowForeign(result.installed, 0), installedVersionText(result), result.latest.String());
      break;
    case release::UpdateOutcome::kUpToDate:
      *ctx.outWriter << Sprintf("kedo %s is up to date (the newest release is %s)\n",
                                options.current.String(), result.latest.String());
      break;
    case release::UpdateOutcome::kUpdated:
      // The version of the file that was replaced, which need not be the running program.
      *ctx.errWriter << Sprintf("kedo updated from %s to %s", installedVersionText(result),
                                result.latest.String());
      if (!result.installedIsRunning)
        *ctx.errWriter << Sprintf(": replaced %s, not the running kedo",
                                  ShowForeign(result.installed, 0));
      *ctx.errWriter << '\n';
      break;
  }
}

}  // namespace

std::unique_ptr<cli::Command> updateCmd(Context& ctx) {
  auto cmd = newCommand("update", "update self");
  // Only --check and --preview print a document; the update itself refuses -o json like every
  // command without one.
  withJsonOutput(*cmd);
  auto opts = std::make_shared<UpdateOptions>();
  cmd->Args = [opts, &ctx](cli::Command& c, const cli::Args& args) {
    if (ctx.jsonOutput() && !opts->checkFlag && !ctx.previewFlag)
      return Error(Sprintf("output \"json\" is not available for %q: it prints no JSON document",
                           c.CommandPath()));
    return cli::ExactArgs(0)(c, args);
  };
  cmd->Flags().BoolVarP(&opts->checkFlag, "check", "", false,
                        "only show the current and the newest version; download no release");
  cmd->Run = [opts, &ctx](cli::Command&, const cli::Args&) { runUpdate(ctx, *opts); };
  withoutCluster(*cmd);
  return cmd;
}

}  // namespace kedo::cmd
