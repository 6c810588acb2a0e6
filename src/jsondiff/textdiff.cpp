// Text patches through the diff-match-patch routine.
#include "jsondiff/textdiff.h"

namespace kedo::jsondiff {

std::vector<dmp::Patch> textPatches(std::string_view from, std::string_view to) {
  const dmp::DiffMatchPatch dmp;  // its defaults are the standard settings
  return dmp.PatchMake(from, to);
}

}  // namespace kedo::jsondiff
