// Indent and Compact: JSON text made readable as it was sent, for logs, or put on one line.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kedo::json {

// Indents `text` when it is one valid JSON object or array (blanks around it allowed): two
// spaces of indent per level, one member or element per line, each line but a container's last
// ending in ",", `key: value` for members, "{}" and "[]" for empty containers, no final line
// end. Members keep their order and every string, number and literal is copied byte for byte.
// Any other text (a lone string, number or literal, text that is not JSON, nesting deeper than
// kMaxDepth) comes back unchanged. Never fails.
std::string Indent(std::string_view text);

// `text`, which must be one valid JSON value, without the blanks between its tokens: members and
// elements keep their order, and every string, number and literal is copied byte for byte.
// Fails as Parse does.
Result<std::string> Compact(std::string_view text);

}  // namespace kedo::json
