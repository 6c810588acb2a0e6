// getKey: where each document lives in Consul.
#include "cmd/commands.h"
#include "cmd/kedo.h"
#include "utils/path.h"

namespace kedo::cmd {

std::string getKey(const std::string& service, const std::vector<std::string>& parts) {
  std::vector<std::string_view> views(parts.begin(), parts.end());
  std::string path = utils::JoinPath(views);
  return utils::JoinPath({currentCluster.ConfigPrefix, service, path});
}

}  // namespace kedo::cmd
