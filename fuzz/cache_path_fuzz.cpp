// The version cache's mapping from cluster and Consul key to a directory, and back. Whatever the
// cluster name, prefix and key, the directory stays inside the cache root, and the key name read
// back from it has no "." or ".." segment.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "cache/cache.h"
#include "check.h"

using kedo::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  kedo::config::Cluster cluster;
  cluster.Name = in.ConsumeRandomLengthString(64);
  cluster.ConfigPrefix = in.ConsumeRandomLengthString(32);
  std::string key = in.ConsumeRemainingBytesAsString();
  const std::string root = "/var/cache/kedo/cache";
  kedo::cache::Cache cache(root, &cluster);
  std::string dir = cache.GetPathFromConsulKey(key);
  Check(dir == root || dir.rfind(root + "/", 0) == 0, "the key's directory is inside the root");
  Check(dir.find("/../") == std::string::npos && dir.find("/./") == std::string::npos &&
            dir.find("//") == std::string::npos,
        "the key's directory is clean");
  std::string name = cache.KeySkipPrefix(dir);
  std::string_view rest = name;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    Check(seg != "." && seg != "..", "the key name has no dot segment");
    if (slash == std::string_view::npos)
      break;
    rest.remove_prefix(slash + 1);
  }
  Check(cache.GetPathFromConsulKey(cluster.ConfigPrefix + "/" + name) == dir ||
            cache.GetPathFromConsulKey(name) == dir || name.empty(),
        "the key name maps back to its directory");
  return 0;
}
