// The test servers' JSON (seed files, catalogue registrations, node documents): nlohmann's
// values with members kept in document order, independent of kedo's own JSON code.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kedo::testsupport {

using Json = nlohmann::ordered_json;

// Parses one JSON text (surrounding whitespace allowed). On failure returns nullopt and sets
// `*error` (when given) to the parser's description, which holds the byte offset.
std::optional<Json> ParseJson(std::string_view text, std::string* error = nullptr);

// The member of `obj` with exactly this name, or nullptr (also when `obj` is no object).
const Json* Find(const Json& obj, std::string_view name);
// The first member whose name equals `name` ignoring ASCII case, or nullptr.
const Json* FindFold(const Json& obj, std::string_view name);
// The string member `name` (FindFold when `fold`), or "" when it is missing or no string.
std::string StringMember(const Json& obj, std::string_view name, bool fold = false);

// Compact encoding without any whitespace. Bytes that are not UTF-8 become U+FFFD.
std::string EncodeJson(const Json& value);
// Two-space indented encoding with a final line end.
std::string EncodeJsonIndented(const Json& value);
// A JSON string literal for `s` (quotes included).
std::string QuoteJson(std::string_view s);

}  // namespace kedo::testsupport
