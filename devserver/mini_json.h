// A small JSON tree for the test servers: seed files, catalogue registrations and node documents.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kedo::testsupport {

// One JSON value. Objects keep their members in source order; numbers keep their source text.
struct JsonNode {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;  // number text as written, or the decoded string
  std::vector<JsonNode> items;
  // A name and its value. Not a std::pair: a pair may not hold the type still being defined.
  struct Member;
  std::vector<Member> members;

  // Member with exactly this name, or nullptr (also for non-objects).
  const JsonNode* Find(std::string_view name) const;
  // Member whose name equals `name` ignoring ASCII case, or nullptr.
  const JsonNode* FindFold(std::string_view name) const;
};

struct JsonNode::Member {
  Member() = default;
  Member(std::string name, JsonNode value) : first(std::move(name)), second(std::move(value)) {}
  std::string first;
  JsonNode second;
};

// Parses one JSON text (surrounding whitespace allowed). On failure returns nullopt and sets
// `*error` (when given) to a short description with the byte offset.
std::optional<JsonNode> ParseJson(std::string_view text, std::string* error = nullptr);

// Compact encoding without any whitespace.
std::string EncodeJson(const JsonNode& node);
// Two-space indented encoding with a final line end.
std::string EncodeJsonIndented(const JsonNode& node);
// A JSON string literal for `s` (quotes included).
std::string QuoteJson(std::string_view s);

}  // namespace kedo::testsupport
