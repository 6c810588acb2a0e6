// The text diff and patch maker. The input is the first text, a NUL byte and the second. For
// valid UTF-8 the edits must rebuild both texts exactly; patches of equal texts are empty.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "dmp/dmp.h"

using kedo::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t nul = text.find('\0');
  if (nul == std::string_view::npos)
    nul = text.size() / 2;
  std::string_view a = text.substr(0, nul);
  std::string_view b = text.substr(std::min(nul + 1, text.size()));
  kedo::dmp::DiffMatchPatch dmp;
  dmp.DiffTimeout = 0.2;
  bool valid = kedo::fuzz::ValidUtf8(a) && kedo::fuzz::ValidUtf8(b);
  for (bool checklines : {false, true}) {
    std::vector<kedo::dmp::Diff> diffs = dmp.DiffMain(a, b, checklines);
    std::string left, right;
    for (const kedo::dmp::Diff& d : diffs) {
      Check(!d.text.empty(), "no empty edit");
      if (d.op != kedo::dmp::Operation::kInsert)
        left += d.text;
      if (d.op != kedo::dmp::Operation::kDelete)
        right += d.text;
    }
    if (valid) {
      Check(left == a, "the edits rebuild the first text");
      Check(right == b, "the edits rebuild the second text");
    }
  }
  std::vector<kedo::dmp::Patch> patches = dmp.PatchMake(a, b);
  (void)kedo::dmp::DiffMatchPatch::PatchToText(patches);
  Check(dmp.PatchMake(a, a).empty(), "equal texts give no patch");
  if (valid && a != b)
    Check(!patches.empty(), "different texts give a patch");
  return 0;
}
