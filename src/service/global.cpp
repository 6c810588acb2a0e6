// Decoding of the global record.
#include "service/global.h"

#include "json/decode.h"

namespace kedo::service {

// Decodes the record step by step and stops at the first error, so a caller gets either a whole
// record or an error, not a partial one.
Result<Global> DecodeGlobal(std::string_view text) {
  Result<json::Value> doc = json::ParseForDecode(text);
  if (!doc.ok())
    return doc.error();
  const json::Value& v = doc.value();
  Global out;
  if (v.IsNull())
    return out;
  if (!v.IsObject())
    return json::UnmarshalError(v, "value of type Global");
  if (Error err = json::GetBool(v, "enable", &out.Enable))
    return err;
  Result<const json::Value*> found = json::GetObject(v, "services", "map[string][]string");
  if (!found.ok())
    return found.error();
  const json::Value* services = found.value();
  if (services == nullptr)
    return out;
  for (const json::Member& m : services->AsObject()) {
    // The map entry is created before its list is read, so a service without addresses still
    // appears as a key.
    if (Error err = json::GetStringList(*services, m.first, &out.Services[m.first]))
      return err;
  }
  return out;
}

}  // namespace kedo::service
