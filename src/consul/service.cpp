// Catalogue reads: ListServices and GetService.
#include <algorithm>

#include "base/sprintf.h"
#include "consul/client.h"
#include "json/parse.h"

namespace kedo::consul {

Result<std::vector<std::string>> Client::ListServices(const std::string& prefix) const {
  Result<http::Response> resp = send(NewRequest("GET", "/v1/catalog/services"));
  if (!resp.ok())
    return resp.error();
  if (resp.value().status != 200)
    return StatusError(resp.value());
  Result<json::Value> doc = json::Parse(resp.value().body);
  if (!doc.ok())
    return doc.error();
  const json::Value& v = doc.value();
  std::vector<std::string> names;
  if (v.IsNull())
    return names;
  if (!v.IsObject()) {
    return Error(Sprintf("json: cannot unmarshal %s into a service map", json::KindName(v.kind())));
  }
  for (const json::Member& m : v.AsObject()) {
    const std::string& name = m.first;
    if (name.find("test") != std::string::npos || name.find("internal") != std::string::npos) {
      continue;
    }
    if (name.compare(0, prefix.size(), prefix) != 0)
      continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::vector<std::string>> Client::GetService(const std::string& name) const {
  Result<http::Response> resp = send(NewRequest("GET", "/v1/catalog/service/" + name));
  if (!resp.ok())
    return resp.error();
  if (resp.value().status != 200)
    return StatusError(resp.value());
  Result<json::Value> doc = json::Parse(resp.value().body);
  if (!doc.ok())
    return doc.error();
  const json::Value& v = doc.value();
  std::vector<std::string> addresses;
  if (v.IsNull())
    return addresses;
  if (!v.IsArray()) {
    return Error(
        Sprintf("json: cannot unmarshal %s into a service entry list", json::KindName(v.kind())));
  }
  for (const json::Value& entry : v.AsArray()) {
    if (!entry.IsObject()) {
      return Error(
          Sprintf("json: cannot unmarshal %s into a service entry", json::KindName(entry.kind())));
    }
    const json::Value* address = entry.Find("Address");
    addresses.emplace_back(address != nullptr && address->IsString() ? address->AsString()
                                                                     : std::string_view());
  }
  std::sort(addresses.begin(), addresses.end());
  return addresses;
}

}  // namespace kedo::consul
