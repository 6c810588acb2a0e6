// NoColor: whether the user asked for output without colour sequences.
#pragma once

namespace kedo {

// True when the NO_COLOR environment variable is set and not empty (the common convention).
// Tables, diffs, the exchange log and the progress line then write no ANSI escape sequences.
// Read on every call, so a test may change the variable between calls.
bool NoColor();

}  // namespace kedo
