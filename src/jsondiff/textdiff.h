// The patch list of a text change.
#pragma once

#include <string_view>
#include <vector>

#include "dmp/dmp.h"

namespace kedo::jsondiff {

// The diff-match-patch patch list that turns `from` into `to`, with the standard settings
// (1 s diff time-out, edit cost 4, match threshold 0.5, match distance 1000, patch delete
// threshold 0.5, patch margin 4, match maximum bits 32).
std::vector<dmp::Patch> textPatches(std::string_view from, std::string_view to);

}  // namespace kedo::jsondiff
