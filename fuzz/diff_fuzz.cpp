// The diff engine and its text formatter on two JSON documents, as the document writer calls
// them. The input is the old text, a NUL byte and the new text. JsonDiff never fails; the same
// document, or two texts that read as the same value, give no diff; two different objects give
// one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "diff/json.h"
#include "json/parse.h"

using kedo::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t nul = text.find('\0');
  if (nul == std::string_view::npos)
    nul = text.size() / 2;
  std::string_view oldText = text.substr(0, nul);
  std::string_view newText = text.substr(std::min(nul + 1, text.size()));
  for (bool onlyDiff : {false, true}) {
    std::string out = kedo::diff::JsonDiff(oldText, newText, onlyDiff, true);
    Check(kedo::diff::JsonDiff(oldText, oldText, onlyDiff, true).empty(),
          "a document equals itself");
    kedo::Result<kedo::json::Value> a = kedo::json::Parse(oldText);
    kedo::Result<kedo::json::Value> b = kedo::json::Parse(newText);
    if (a.ok() && b.ok()) {
      bool same = kedo::json::DeepEqual(a.value(), b.value());
      if (same)
        Check(out.empty(), "equal documents give no diff");
      else if (a.value().IsObject() && b.value().IsObject())
        Check(!out.empty(), "different objects give a diff");
    }
  }
  return 0;
}
