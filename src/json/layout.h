// Layout: rewrites any JSON text in the fixed pretty-printed form every stored document gets.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kedo::json {

// Lays out `text`, which must be one valid JSON value, in the stored document form:
// - two spaces of indent per level, no prefix, one final "\n";
// - object members one per line as `key: value`, lines ending in ",", sorted by the key bytes
//   between the quotes as written (escapes not decoded). Duplicate keys are all kept, in their
//   document order. Keys a reader takes for one (equal once decoded, such as "a" and "\u0061")
//   are duplicates too: they all sort by the bytes of the last of them, so that the value a
//   reader keeps (the last) stays the same and laying out the result again changes nothing;
// - an array holding no object at any depth is written on one line, elements separated by ", ",
//   when its one-line form fits the room of its line: room = 79 - characters already on the
//   line (80 on the first line of the text), and the room must be more than 3;
// - any other array has one element per line, each line but the last ending in ", ";
// - "{}" and "[]" for empty containers; strings, numbers and literals copied byte for byte.
// Characters are counted as bytes. Fails, with no partial output, on invalid JSON (same messages
// as Parse) and on nesting deeper than kMaxDepth ("exceeded max depth").
Result<std::string> Layout(std::string_view text);

// Lays `encoded` (JSON text from the encoder) out in the stored document layout, for verbose read
// commands: Layout under the name the commands use.
Result<std::string> PrettyJson(std::string_view encoded);

}  // namespace kedo::json
