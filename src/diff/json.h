// JsonDiff: the one entry to the diff engine, as the document writer uses it.
#pragma once

#include <string>
#include <string_view>

namespace kedo::diff {

// Compares the old and new JSON texts structurally and returns the marked text of the change,
// coloured when `color` is on (off under NO_COLOR), with array indices shown and arrays of 10 or
// more scalars reduced to their changed items when `onlyDiff` is on; or the empty string when
// nothing changed. Strings of 30 bytes or more are
// compared as texts.
//
// When a side is not a JSON object (empty, another kind of value, malformed), no structural diff
// exists. Then the result is the empty string when both texts read as the same JSON value (or
// are byte-identical when they do not read at all), and otherwise one plain line naming the first
// side that failed and the reader's message, for example
// "cannot diff: old value is not a JSON object: unexpected end of JSON input\n".
// Never fails and never ends the process.
std::string JsonDiff(std::string_view oldText, std::string_view newText, bool onlyDiff, bool color);

}  // namespace kedo::diff
