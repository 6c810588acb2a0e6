// NoColor: whether the user asked for output without colour sequences.
#pragma once

namespace kedo {

// True when the run was told to write no colour (the command layer sets it from NO_COLOR, set
// and not empty, at start-up; false until then). Tables, diffs, the exchange log and the
// progress line then write no ANSI escape sequences.
bool NoColor();

// Sets what NoColor returns, before any thread that draws starts (tests may change it between
// calls).
void SetNoColor(bool noColor);

}  // namespace kedo
