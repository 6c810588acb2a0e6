// Parse and ParseObject: the generic JSON reader that turns text into json::Value trees.
#pragma once

#include <string_view>

#include "base/error.h"
#include "json/value.h"

namespace kedo::json {

// Reads one JSON value of any kind, with optional whitespace around it.
// - Numbers become doubles and keep their text as written (Value::RawNumber).
// - Objects keep the last of duplicate keys.
// - Invalid UTF-8 bytes and unpaired surrogate escapes inside strings read as U+FFFD.
// Fails on malformed text (empty input: "unexpected end of JSON input"), on anything after the
// value, on a number beyond the double range, and on nesting deeper than kMaxDepth levels
// ("exceeded max depth"). Never recurses per nesting level.
Result<Value> Parse(std::string_view text);

// As Parse, but the root must be an object; a root `null` reads as an empty object. Any other
// root is an error such as "json: cannot unmarshal array into a JSON object".
Result<Value> ParseObject(std::string_view text);

// Checks that `text` is one JSON value with optional whitespace around it, as Layout accepts
// it, without building it; fails with Parse's messages for malformed text.
Error Validate(std::string_view text);

// The JSON kind name used in messages: "object", "array", "string", "number", "bool", "null".
const char* KindName(Value::Kind kind);

}  // namespace kedo::json
