// getKey: where each document lives in Consul; setJsonValue: the one way the editors write one.
#include "base/terminal.h"
#include "cmd/commands.h"
#include "cmd/kedo.h"
#include "consul/client.h"
#include "utils/path.h"

namespace kedo::cmd {

std::string getKey(const std::string& service, const std::vector<std::string>& parts) {
  std::vector<std::string_view> views(parts.begin(), parts.end());
  std::string path = utils::JoinPath(views);
  return utils::JoinPath({currentCluster.ConfigPrefix, service, path});
}

std::string setJsonValue(const consul::Client& client, const std::string& key,
                         const std::string& path, std::string encoded, std::string_view raw,
                         std::string_view failure) {
  consul::SetResult result =
      client.SetJsonValue(key, path, consul::NewValue::Encoded(std::move(encoded)), raw,
                          /*preview=*/previewFlag, /*verbose=*/verboseFlag,
                          /*onlyDiff=*/!allDiffFlag);
  if (result.err)
    errorExitf("%s: %s", failure, ShowForeign(result.err));
  notePreview(Previewed::kWritten);
  return std::move(result.diff);
}

}  // namespace kedo::cmd
