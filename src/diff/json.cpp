// JsonDiff: comparison with the system's settings and rendering of the result.
#include "diff/json.h"

#include "base/sprintf.h"
#include "json/parse.h"
#include "jsondiff/compare.h"
#include "jsondiff/formatter/ascii.h"

namespace kedo::diff {

namespace {

constexpr int kTextDiffMinimumLength = 30;
constexpr int kArrayDiff = 10;

// Both texts read as the same JSON value of any kind, or, when either does not read, are the
// same bytes.
bool sameContent(std::string_view oldText, std::string_view newText) {
  Result<json::Value> o = json::Parse(oldText);
  Result<json::Value> n = json::Parse(newText);
  if (o.ok() && n.ok())
    return json::DeepEqual(o.value(), n.value());
  return oldText == newText;
}

}  // namespace

std::string JsonDiff(std::string_view oldText, std::string_view newText, bool onlyDiff,
                     bool color) {
  const jsondiff::Differ differ(kTextDiffMinimumLength);
  Result<jsondiff::Diff> diff = differ.Compare(oldText, newText);
  if (!diff.ok()) {
    if (sameContent(oldText, newText))
      return "";
    // Tell which side failed: the old text is read first.
    const char* side = json::ParseObject(oldText).ok() ? "new" : "old";
    return Sprintf("cannot diff: %s value is not a JSON object: %s\n", side, diff.error());
  }
  if (!diff.value().Modified())
    return "";
  // The old document as read by the comparison is the formatter's left side.
  jsondiff::formatter::AsciiFormatter formatter(diff.value().Left(),
                                                jsondiff::formatter::AsciiFormatterConfig{
                                                    .ShowArrayIndex = true,
                                                    .Coloring = color,
                                                    .OnlyDiff = onlyDiff,
                                                    .ArrayDiff = kArrayDiff,
                                                });
  Result<std::string> text = formatter.Format(diff.value());
  return text.ok() ? std::move(text).value() : std::string();
}

}  // namespace kedo::diff
