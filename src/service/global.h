// The per-cluster global record at <config-prefix>/kedo: whether kedo may act on the cluster and
// the nodes of each service.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kedo::service {

struct Global {
  bool Enable = false;
  std::map<std::string, std::vector<std::string>> Services;  // service -> node addresses
};

// Decodes the stored text of the record. An empty text fails with "unexpected end of JSON
// input"; `null` is a disabled record without services; a root that is not an object, or
// members of the wrong JSON type, fail as the decoder reports them.
Result<Global> DecodeGlobal(std::string_view text);

}  // namespace kedo::service
