// Writing text values as YAML scalars.
#pragma once

#include <string>
#include <string_view>

namespace kedo::yaml {

// True when `text` cannot be written as a plain scalar and read back as the same text: it is
// empty, would read as another type (true, null, 123, 0x1F, .inf), starts with an indicator
// character, has blanks at either end, contains ": " or " #", or holds control characters.
bool NeedsQuotes(std::string_view text);

// Returns `text` as a YAML scalar: plain when possible, else double-quoted with escapes.
std::string EncodeScalar(std::string_view text);

}  // namespace kedo::yaml
