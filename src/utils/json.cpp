// PrettyJson and small encoders shared by the commands.
#include "utils/json.h"

#include "json/encode.h"
#include "json/layout.h"

namespace kedo::utils {

Result<std::string> PrettyJson(std::string_view encoded) {
  return json::Layout(encoded);
}

std::string EncodeStringList(const std::vector<std::string>& list) {
  json::Writer w;
  w.BeginArray();
  for (const std::string& s : list)
    w.String(s);
  w.EndArray();
  return w.Take();
}

}  // namespace kedo::utils
