// The JSON text functions: whatever the input, Parse, Layout and SetPath agree on validity and
// never crash. Layout keeps the value a reader sees, also when keys written differently are equal
// once decoded ({"a":1,"\u0061":3} reads as a = 3 before and after), and laying out its own
// output again changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "json/indent.h"
#include "json/layout.h"
#include "json/parse.h"
#include "json/path.h"

using kedo::fuzz::Check;

namespace {

bool longIndex(std::string_view path) {
  size_t run = 0;
  for (char c : path) {
    run = c >= '0' && c <= '9' ? run + 1 : 0;
    if (run >= 6)
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kedo::Result<std::string> laid = kedo::json::Layout(text);
  kedo::Result<kedo::json::Value> parsed = kedo::json::Parse(text);
  // Layout copies numbers as written, so it accepts the few texts the reader refuses for a
  // number beyond the double range.
  if (parsed.ok())
    Check(laid.ok(), "Layout accepts what Parse reads");
  if (laid.ok()) {
    kedo::Result<std::string> again = kedo::json::Layout(laid.value());
    Check(again.ok() && again.value() == laid.value(), "Layout of its output changes nothing");
    kedo::Result<kedo::json::Value> back = kedo::json::Parse(laid.value());
    Check(back.ok() == parsed.ok(), "the laid out text reads as the original does");
    if (parsed.ok())
      Check(kedo::json::DeepEqual(back.value(), parsed.value()),
            "the laid out text reads as the same value");
  }
  // The indenter changes only what the layout takes, and only its blanks and member order.
  std::string indented = kedo::json::Indent(text);
  if (indented != text) {
    Check(laid.ok(), "Indent changes only JSON");
    kedo::Result<std::string> relaid = kedo::json::Layout(indented);
    Check(relaid.ok() && relaid.value() == laid.value(), "the indented text is the same document");
  }
  // The first line, when short, doubles as a path into the rest. Indices of six digits or more
  // only make the setter write long runs of nulls, slowly under the sanitizers: left out.
  size_t nl = text.find('\n');
  if (nl != std::string_view::npos && nl < 64 && !longIndex(text.substr(0, nl))) {
    std::string_view doc = text.substr(nl + 1);
    kedo::Result<std::string> set = kedo::json::SetPath(doc, text.substr(0, nl), "[1,{\"k\":2}]");
    if (set.ok())
      Check(kedo::json::Layout(set.value()).ok(), "SetPath gives valid JSON");
  }
  return 0;
}
