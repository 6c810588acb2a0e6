// The test servers' JSON on nlohmann's library.
#include "devserver/json.h"

#include "base/ascii.h"

namespace kedo::testsupport {

// Wraps the JSON library so that parse errors become an empty result and lookups give null or ""
// instead of throwing.
std::optional<Json> ParseJson(std::string_view text, std::string* error) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    if (error)
      *error = e.what();
    return std::nullopt;
  }
}

const Json* Find(const Json& obj, std::string_view name) {
  if (!obj.is_object())
    return nullptr;
  auto it = obj.find(std::string(name));
  // Points into `obj`, so it is valid only while `obj` lives and is not modified.
  return it == obj.end() ? nullptr : &*it;
}

const Json* FindFold(const Json& obj, std::string_view name) {
  if (!obj.is_object())
    return nullptr;
  // Members keep document order, so with both "ID" and "id" present the earlier one wins.
  for (const auto& [key, value] : obj.items()) {
    if (EqualFold(key, name))
      return &value;
  }
  return nullptr;
}

std::string StringMember(const Json& obj, std::string_view name, bool fold) {
  const Json* n = fold ? FindFold(obj, name) : Find(obj, name);
  return n && n->is_string() ? n->get<std::string>() : std::string();
}

std::string EncodeJson(const Json& value) {
  // The default error handler would throw on invalid UTF-8; -1 selects the compact form.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string EncodeJsonIndented(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string QuoteJson(std::string_view s) {
  // Encoding a string value adds the quotes and escapes: a"b becomes "a\"b".
  return EncodeJson(Json(std::string(s)));
}

}  // namespace kedo::testsupport
