// getKey: where each document lives in Consul; setJsonValue: the one way the editors write one.
#include <algorithm>

#include "base/path.h"
#include "base/terminal.h"
#include "cmd/commands.h"
#include "cmd/kedo.h"
#include "consul/client.h"
#include "service/services.h"

namespace kedo::cmd {

// The parts are joined first, then the cluster's prefix and the service go in front. With prefix
// "cfg", service "tesk" and parts {"limits"} the key is "cfg/tesk/limits", the shape documentOf
// takes apart again.
std::string getKey(Context& ctx, const std::string& service,
                   const std::vector<std::string>& parts) {
  std::vector<std::string_view> views(parts.begin(), parts.end());
  std::string path = JoinPath(views);
  return JoinPath({ctx.currentCluster.ConfigPrefix, service, path});
}

namespace {

// The service and document words that name `key` in the rollback commands ("tesk" and
// "upstreams/web" for "<config-prefix>/tesk/upstreams/web"); false when `key` is no document key
// of a service.
bool documentOf(Context& ctx, const std::string& key, std::string& service, std::string& document) {
  // Put through the same JoinPath as in getKey, so that both sides of the comparison below have
  // the same form.
  std::string prefix = JoinPath({ctx.currentCluster.ConfigPrefix});
  std::string_view rest = key;
  if (!prefix.empty()) {
    // The size test comes first because the last test reads the byte after the prefix. That byte
    // must be a slash: with prefix "cfg", the key "cfgold/tesk/limits" does not belong to this
    // cluster.
    if (rest.size() <= prefix.size() || rest.compare(0, prefix.size(), prefix) != 0 ||
        rest[prefix.size()] != '/')
      return false;
    rest.remove_prefix(prefix.size() + 1);
  }
  // Only the first slash separates the service, so a document name may itself hold slashes. "tesk"
  // and "tesk/" are both refused because they name no document.
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash + 1 == rest.size())
    return false;
  service = std::string(rest.substr(0, slash));
  document = std::string(rest.substr(slash + 1));
  // Both out-parameters are already filled here even when the answer is false, so callers may use
  // them only on true.
  return service::IsService(service);
}

}  // namespace

std::string unknownOutcomeAdvice(Context& ctx, const consul::SetResult& result,
                                 const std::string& key) {
  // Empty for the other outcomes, which lets setJsonValue append the advice to every error it
  // reports.
  if (result.outcome != consul::WriteOutcome::kUnknown)
    return "";
  std::string advice = Sprintf(
      "\nThe outcome of the write of %s is unknown: Consul may hold the new value. The replaced "
      "value is kept as version %s",
      key, result.version);
  std::string service, document;
  // No rollback command can be spelled out for such a key, so the advice stops at the kept
  // version.
  if (!documentOf(ctx, key, service, document))
    return ShowForeign(advice + " in the version cache", 0);
  std::string cluster =
      ctx.currentCluster.Name.empty() ? "" : Sprintf("--cluster %s ", ctx.currentCluster.Name);
  return ShowForeign(Sprintf("%s; restore it with: kedo %s%s rollback set %s %s", advice, cluster,
                             service, document, result.version),
                     0);
}

void noteLostAnswer(Context& ctx, const consul::SetResult& result, const std::string& key) {
  if (result.outcome == consul::WriteOutcome::kWrittenAnswerLost) {
    *ctx.errWriter << "The answer to the write of " << ShowForeign(key, 0)
                   << " was lost; reading it back shows the change stored.\n";
  }
}

std::string setJsonValue(Context& ctx, const consul::Client& client, const std::string& key,
                         const std::string& path, std::string encoded, std::string_view raw,
                         std::string_view failure) {
  // The all-diff flag is passed inverted, since the client asks whether to show only the
  // differences.
  consul::SetResult result =
      client.SetJsonValue(key, path, consul::NewValue::Encoded(std::move(encoded)), raw,
                          /*preview=*/ctx.previewFlag, /*verbose=*/ctx.verboseFlag,
                          /*onlyDiff=*/!ctx.allDiffFlag);
  // errorExitf does not return, so the notes below and the returned diff belong to a call without
  // an error.
  if (result.err)
    errorExitf(ctx, "%s: %s%s", failure, ShowForeign(result.err),
               unknownOutcomeAdvice(ctx, result, key));
  noteLostAnswer(ctx, result, key);
  ctx.notePreview(Previewed::kWritten);
  return std::move(result.diff);
}

}  // namespace kedo::cmd
