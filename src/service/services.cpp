// Lookups in the table of services.
#include "service/services.h"

#include <cstdlib>

namespace kedo::service {

// Scans the constant SERVICES table afresh on each call, so the pointers, references and names it
// returns stay valid for the whole program; an unknown name gives nullptr or false, but aborts in
// UpstreamInfoTable::at.
const ServiceInfo* FindService(std::string_view name) {
  for (const ServiceInfo& s : SERVICES) {
    if (s.Name == name)
      return &s;
  }
  return nullptr;
}

bool HasBlocks(std::string_view name) {
  const ServiceInfo* s = FindService(name);
  return s != nullptr && s->HasBlocks;
}

std::string_view BlockService() {
  for (const ServiceInfo& s : SERVICES) {
    if (s.HasBlocks)
      return s.Name;
  }
  std::abort();  // the table always has one
}

const UpstreamInfo& UpstreamInfoTable::at(std::string_view service) const {
  const ServiceInfo* s = FindService(service);
  if (s == nullptr)
    std::abort();
  return s->Upstream;
}

}  // namespace kedo::service
