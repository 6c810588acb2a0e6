// Catalogue reads: ListServices and GetService.
#include <algorithm>

#include "base/sprintf.h"
#include "consul/client.h"
#include "json/parse.h"

namespace kedo::consul {

// Consul returns a map from service name to tags; only the names are used, and both filters run
// here, after the whole catalogue is fetched.
Result<std::vector<std::string>> Client::ListServices(const std::string& prefix) const {
  Result<json::Value> doc = getJson("/v1/catalog/services", {}, false);
  if (!doc.ok())
    return doc.error();
  const json::Value& v = doc.value();
  std::vector<std::string> names;
  if (v.IsNull())
    return names;
  if (!v.IsObject()) {
    return UnmarshalError(v, "a service map");
  }
  for (const json::Member& m : v.AsObject()) {
    const std::string& name = m.first;
    // The words match anywhere in the name and in lower case only, so "latest-api" is left out too
    // while "Test-api" stays.
    if (name.find("test") != std::string::npos || name.find("internal") != std::string::npos) {
      continue;
    }
    // A name shorter than the prefix compares unequal, and an empty prefix lets every remaining
    // name through.
    if (name.compare(0, prefix.size(), prefix) != 0)
      continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::vector<std::string>> Client::GetService(const std::string& name) const {
  Result<json::Value> doc = getJson("/v1/catalog/service/" + name, {}, false);
  if (!doc.ok())
    return doc.error();
  const json::Value& v = doc.value();
  std::vector<std::string> addresses;
  if (v.IsNull())
    return addresses;
  if (!v.IsArray()) {
    return UnmarshalError(v, "a service entry list");
  }
  for (const json::Value& entry : v.AsArray()) {
    if (!entry.IsObject()) {
      return UnmarshalError(entry, "a service entry");
    }
    const json::Value* address = entry.Find("Address");
    // An entry without a string Address still adds an empty string, so the result has one item per
    // entry; equal addresses are kept.
    addresses.emplace_back(address != nullptr && address->IsString() ? address->AsString()
                                                                     : std::string_view());
  }
  std::sort(addresses.begin(), addresses.end());
  return addresses;
}

}  // namespace kedo::consul
