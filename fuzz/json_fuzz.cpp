// One libFuzzer target for the JSON text functions: whatever the input, Parse, Layout and SetPath
// must agree on validity, never crash, and Layout must keep the value and be stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/layout.h"
#include "json/parse.h"
#include "json/path.h"

namespace {

void check(bool ok) {
  if (!ok)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kedo::Result<std::string> laid = kedo::json::Layout(text);
  kedo::Result<kedo::json::Value> parsed = kedo::json::Parse(text);
  if (parsed.ok())
    check(laid.ok());
  if (laid.ok()) {
    kedo::Result<std::string> again = kedo::json::Layout(laid.value());
    check(again.ok() && again.value() == laid.value());
    kedo::Result<kedo::json::Value> back = kedo::json::Parse(laid.value());
    check(back.ok() == parsed.ok());
    if (parsed.ok())
      check(kedo::json::DeepEqual(back.value(), parsed.value()));
  }
  // The first line, when short, doubles as a path into the rest.
  size_t nl = text.find('\n');
  if (nl != std::string_view::npos && nl < 64) {
    std::string_view doc = text.substr(nl + 1);
    kedo::Result<std::string> set = kedo::json::SetPath(doc, text.substr(0, nl), "[1,{\"k\":2}]");
    if (set.ok())
      check(kedo::json::Layout(set.value()).ok());
  }
  return 0;
}
