// DisplayWidth: how many terminal columns a text takes.
#pragma once

#include <string_view>

namespace kedo::table {

// Returns the number of terminal columns `text` occupies: escape sequences (ESC "[" ... final
// byte) count 0, East Asian wide and fullwidth characters 2, combining marks and control
// characters 0, everything else 1. Bytes that are not valid UTF-8 count 1 each.
int DisplayWidth(std::string_view text);

// Returns the column width of one code point by the rules of DisplayWidth.
int RuneWidth(char32_t r);

}  // namespace kedo::table
