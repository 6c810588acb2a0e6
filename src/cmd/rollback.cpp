// The rollback commands: list, compare and write back stored versions.
#include <functional>
#include <string_view>

#include "base/path.h"
#include "base/terminal.h"
#include "cache/cache.h"
#include "cmd/commands.h"
#include "cmd/kedo.h"
#include "cmd/output.h"
#include "cmd/service.h"
#include "cmd/upstream.h"
#include "consul/client.h"
#include "diff/json.h"
#include "service/names.h"

namespace kedo::cmd {
namespace {

// Used three times: as the completions of the first argument of `ls`, as the check on a lone
// argument, and as the list of documents shown when no argument is given.
const std::vector<std::string> ALL_KEYS = {"limits", "clusters", "upstreams"};

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  // The loop runs one step past the end so that the last piece is stored too. The result is never
  // empty: "" gives one empty piece and "upstreams/" gives "upstreams" and "".
  // validDetailRollbackArgs relies on this when it steps back from end().
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Ends the run, before anything is read or written, when the document name or a version time
// typed for it could reach another key or file than a version of that document.
void checkVersionArgs(Context& ctx, const cli::Args& args) {
  if (Error err = service::CheckDocumentName(args[0]))
    errorExitf(ctx, "Invalid document name %q: %s", args[0], err);
  for (size_t i = 1; i < args.size(); ++i) {
    if (Error err = service::CheckSegment(args[i]))
      errorExitf(ctx, "Invalid version time %q: %s", args[i], err);
  }
}

// The upstream that the document name `name` ("upstreams/<upstream>") stands for; empty for
// every other document.
std::string upstreamOf(const std::string& name) {
  std::string clean = JoinPath({name});
  constexpr std::string_view kPrefix = "upstreams/";
  if (clean.size() <= kPrefix.size() || clean.compare(0, kPrefix.size(), kPrefix) != 0)
    return "";
  return clean.substr(kPrefix.size());
}

cache::Entry readVersion(Context& ctx, const std::string& service, const std::string& name,
                         const std::string& time) {
  Result<cache::Entry> entry = ctx.currentClient->Cache().GetValue(JoinPath({service, name, time}));
  if (!entry.ok())
    errorExitf(ctx, "Unable get %s version %s: %s", name, time, entry.error());
  return std::move(entry).value();
}

std::vector<std::string> listCache(Context& ctx, bool directory,
                                   const std::vector<std::string>& segments) {
  Result<std::vector<std::string>> names =
      ctx.currentClient->Cache().GetNamesFromPrefix(directory, segments);
  if (!names.ok())
    errorExitf(ctx, "Unable list cache: %s", names.error());
  return std::move(names).value();
}

cli::Completions validRollbackArgs(Context& ctx, const std::string& service,
                                   const cli::Args& args) {
  cli::Completions out{{}, cli::kCompNoFileComp};
  if (args.empty()) {
    out.items = ALL_KEYS;
  } else if (args.size() == 1 && args[0] == "upstreams") {
    // validGetUpstreamRollbackArgs: the upstreams that have versions.
    Result<std::vector<std::string>> names =
        ctx.currentClient->Cache().GetNamesFromConsulKey(getKey(ctx, service, {"upstreams"}));
    if (!names.ok())
      errorExitf(ctx, "Unable list cache: %s", names.error());
    out.items = std::move(names).value();
  }
  return out;
}

cli::Completions validDetailRollbackArgs(Context& ctx, const std::string& service,
                                         const cli::Args& args, const std::string& toComplete) {
  cli::Completions out{{}, cli::kCompNoFileComp};
  if (args.empty()) {
    // Directories typed so far that could lead out of the service's versions are offered
    // nothing.
    if (size_t slash = toComplete.rfind('/');
        slash != std::string::npos && service::CheckDocumentName(toComplete.substr(0, slash)))
      return out;
    std::vector<std::string> pieces = split(toComplete, '/');
    std::vector<std::string> typed(pieces.begin(), pieces.end() - 1);
    std::vector<std::string> segments = {service};
    segments.insert(segments.end(), typed.begin(), typed.end());
    for (const std::string& leaf : listCache(ctx, true, segments)) {
      std::string item;
      for (const std::string& t : typed)
        item += t + "/";
      out.items.push_back(item + leaf);
    }
  } else if (args.size() <= 2) {
    if (service::CheckDocumentName(args[0]))
      return out;
    std::vector<std::string> segments = {service};
    for (const std::string& p : split(args[0], '/'))
      segments.push_back(p);
    out.items = listCache(ctx, false, segments);
  }
  return out;
}

}  // namespace

std::unique_ptr<cli::Command> rollbackVersionsCmd(Context& ctx, const std::string& service) {
  auto cmd = newCommand("ls [limits|clusters|upstreams] [upstream]", "List rollback versions");
  cmd->Args = cli::MaximumNArgs(2);
  cmd->DocNotes =
      "### JSON output\n\n"
      "With `-o json` the versions are printed as one JSON array in the order of the table,\n"
      "each with the document name, the version time and the command line that stored it; no\n"
      "versions give `[]`:\n\n"
      "```\n"
      "[{\"name\":\"upstreams/web\",\"time\":\"2024-01-02_15-04-05\",\n"
      "  \"command\":\"kedo tesk upstream add web 192.0.2.15:5100\"}]\n"
      "```";
  withJsonOutput(*cmd);
  // The versions are local files: a Consul that is down, or a global record that is missing
  // or disabled, is warned about and the history still listed.
  cmd->PersistentPreRun = [&ctx](cli::Command&, const cli::Args&) {
    validLocalHistory(ctx, "listing the local versions");
  };
  cmd->ValidArgsFunction = [service, &ctx](cli::Command&, const cli::Args& args,
                                           const std::string&) {
    return validRollbackArgs(ctx, service, args);
  };
  cmd->Run = [service, &ctx](cli::Command&, const cli::Args& args) {
    std::vector<std::string> names;
    if (args.empty()) {
      names = ALL_KEYS;
    } else if (args.size() == 1) {
      if (std::find(ALL_KEYS.begin(), ALL_KEYS.end(), args[0]) == ALL_KEYS.end()) {
        errorExitf(ctx, "Invalid args");
      }
      names = {args[0]};
    } else {
      if (args[0] != "upstreams")
        errorExitf(ctx, "Invalid args");
      if (Error err = service::CheckDocumentName(args[1]))
        errorExitf(ctx, "Invalid upstream name %q: %s", args[1], err);
      names = {JoinPath({"upstreams", args[1]})};
    }
    Rows rows;
    rows.columns = {{"NAME", "name"}, {"TIME", "time"}, {"COMMAND", "command"}};
    rows.rowLine = true;
    rows.colWidth = 35;
    rows.whenEmpty = "Not Found Rollback Versions\n";
    for (const std::string& name : names) {
      // A file that cannot be read as a version is named on the error stream and left out;
      // the other versions are still listed.
      std::vector<Error> skipped;
      Result<std::vector<cache::Version>> versions = ctx.currentClient->Cache().GetVersions(
          getKey(ctx, service, {name}), name == "upstreams", &skipped);
      for (const Error& err : skipped)
        *ctx.errWriter << "Skipped a version that cannot be read: " << ShowForeign(err, 0) << "\n";
      if (!versions.ok())
        errorExitf(ctx, "Unable list versions: %s", versions.error());
      for (const cache::Version& v : versions.value()) {
        std::string shown = v.Name;
        if (shown.compare(0, service.size(), service) == 0) {
          shown.erase(0, std::min(shown.size(), service.size() + 1));
        }
        // Names and command lines come from files anyone with access to the cache could have
        // written: control characters are shown escaped.
        rows.rows.push_back({Shown("name", shown, ShowForeign(shown, 0)),
                             Shown("time", v.Time, ShowForeign(v.Time, 0)),
                             Shown("command", v.Command, ShowForeign(v.Command))});
      }
    }
    Output().List("", std::move(rows)).Print(ctx);
  };
  return cmd;
}

std::unique_ptr<cli::Command> rollbackDiffCmd(Context& ctx, const std::string& service) {
  auto cmd = newCommand("diff Name New-Time [Old-Time]", "Show difference details");
  cmd->Long =
      "Show difference details.\n\n"
      "The first time names the version to go back to. The diff runs from Old-Time's version,\n"
      "or from the value in Consul now when Old-Time is left out, to New-Time's version: with\n"
      "one time it shows what `rollback set Name New-Time` would write. A version holds the\n"
      "value from before the command in its row of `rollback ls`.";
  cmd->Args = cli::RangeArgs(2, 3);
  // Two stored versions are local files, compared whatever Consul says; the current document
  // needs Consul and the whole gate.
  cmd->PersistentPreRun = [&ctx](cli::Command& c, const cli::Args& args) {
    if (args.size() == 3)
      validLocalHistory(ctx, "comparing the local versions");
    else
      validServiceCluster(ctx, c, args);
  };
  cmd->ValidArgsFunction = [service, &ctx](cli::Command&, const cli::Args& args,
                                           const std::string& toComplete) {
    return validDetailRollbackArgs(ctx, service, args, toComplete);
  };
  cmd->Run = [service, &ctx](cli::Command&, const cli::Args& args) {
    checkVersionArgs(ctx, args);
    cache::Entry newer = readVersion(ctx, service, args[0], args[1]);
    std::string old;
    if (args.size() == 2) {
      std::string key = getKey(ctx, service, {args[0]});
      Result<std::string> current = ctx.currentClient->GetValue(key);
      if (!current.ok())
        errorExitf(ctx, "Unable get key %s: %s", key, current.error());
      if (current.value().empty())
        errorExitf(ctx, "Not found key %s", key);
      old = std::move(current).value();
    } else {
      old = readVersion(ctx, service, args[0], args[2]).Value;
    }
    *ctx.outWriter << ShowForeign(newer.Command) << "\n";
    *ctx.outWriter << diff::JsonDiff(old, newer.Value, !ctx.allDiffFlag, !ctx.env.noColor);
  };
  return cmd;
}

std::unique_ptr<cli::Command> rollbackSetCmd(Context& ctx, const std::string& service) {
  auto cmd = newCommand("set Name Time", "rollback specific version");
  cmd->Args = cli::ExactArgs(2);
  cmd->DocNotes = kPushProgress;
  cmd->ValidArgsFunction = [service, &ctx](cli::Command&, const cli::Args& args,
                                           const std::string& toComplete) {
    return validDetailRollbackArgs(ctx, service, args, toComplete);
  };
  cmd->Run = [service, &ctx](cli::Command&, const cli::Args& args) {
    checkVersionArgs(ctx, args);
    cache::Entry version = readVersion(ctx, service, args[0], args[1]);
    if (version.Value.empty()) {
      errorExitf(
          ctx, "Unable get %s version %s: version file %s holds no document to write back", args[0],
          args[1],
          ctx.currentClient->Cache().GetPathFromConsulKey(JoinPath({service, args[0], args[1]})));
    }
    std::string key = getKey(ctx, service, {args[0]});
    Result<std::string> current = ctx.currentClient->GetValue(key);
    if (!current.ok())
      errorExitf(ctx, "Unable get key %s: %s", key, current.error());
    // An upstream's nodes serve the list themselves: restoring only Consul would leave them on
    // the list being rolled back. What to push is settled before the write.
    std::function<void()> push;
    std::string upstream = upstreamOf(args[0]);
    if (!upstream.empty())
      push = prepareUpstreamRollbackPush(ctx, service, upstream, version.Value);
    // The version's value, possibly a large document, is handed on without a copy.
    consul::SetResult result = ctx.currentClient->SetJsonValue(
        key, "", consul::NewValue::Bytes(std::move(version.Value)), current.value(),
        /*preview=*/ctx.previewFlag, /*verbose=*/ctx.verboseFlag,
        /*onlyDiff=*/!ctx.allDiffFlag);
    if (result.err)
      errorExitf(ctx, "Unable get key %s: %s%s", key, result.err,
                 unknownOutcomeAdvice(ctx, result, key));
    noteLostAnswer(ctx, result, key);
    ctx.notePreview(Previewed::kWritten);
    *ctx.outWriter << result.diff;
    *ctx.outWriter << "Rollback finished\n";
    if (push)
      push();
  };
  return cmd;
}

}  // namespace kedo::cmd
