// SetPath: replaces one value inside raw JSON text, addressed by a dotted path.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/value.h"

namespace kedo::json {

// Sets the value at `path` in `doc` to the JSON text `valueJson` and returns the new text.
//
// `path` is a list of components separated by "."; "\." in a component stands for a literal "."
// and "\\" for a backslash (see EscapePathComponent). From the root down, a component names a
// member when the value there is an object (matched by the key's decoded text; with duplicate
// keys the last one, the one a reader keeps) and selects an element by zero-based decimal index
// when it is an array. An empty path addresses the whole document.
//
// Only the bytes of the addressed value are replaced; every other byte of `doc` stays as it is.
// What is missing is created: a member for a name, an array for an index (null elements before
// it; an index equal to the length appends). An intermediate value that is neither an object
// nor an array (null, a number...) is replaced by the container the next component needs.
// An empty or whitespace-only `doc` counts as "{}".
//
// Fails, leaving nothing half done, when `doc` or `valueJson` is not valid JSON, when a
// component that is not an index meets an array, or when an index is above kMaxPathIndex.
Result<std::string> SetPath(std::string_view doc, std::string_view path,
                            std::string_view valueJson);

// The same, changing `doc` itself: when the new text fits in the string's capacity no byte of
// the document is copied elsewhere, so a large document is never held twice. On failure `doc`
// is left as it was.
Error SetPathInPlace(std::string& doc, std::string_view path, std::string_view valueJson);

// The text of the value at `path` in `doc`, addressed as SetPath addresses it (an empty path is
// the whole document), with no space around it; nothing when the path reaches no value: a member
// or an element that is not there, or a container of the other kind or a scalar in the way.
// Fails when `doc` is not valid JSON; an empty or whitespace-only `doc` holds no value. The text
// points into `doc`; nothing is decoded but the keys on the way.
Result<std::optional<std::string_view>> FindPath(std::string_view doc, std::string_view path);
// The same with the path already split into its components (SplitPath), for many documents.
Result<std::optional<std::string_view>> FindPath(std::string_view doc,
                                                 std::span<const std::string> comps);

// Reading the value texts FindPath hands out, without building a tree: for a few small values of
// a large document. Each takes text cut from a document FindPath has validated (anything else is
// a programming error), and returns views into it.
//
// The kind of the value text `value`, by its first byte.
Value::Kind KindOfText(std::string_view value);
// The items of the array text `array`, in order, each without space around it.
std::vector<std::string_view> ArrayItems(std::string_view array);
// The value texts of the members named `keys` of the object text `object`, in one pass:
// `values[i]` for `keys[i]`, the last of duplicate keys as a reader keeps it, empty when absent.
void MemberTexts(std::string_view object, std::span<const std::string_view> keys,
                 std::span<std::string_view> values);
// The text of the string token `token` (with its quotes), escapes decoded as the reader does.
std::string TokenText(std::string_view token);

// The largest array index SetPath accepts (it may have to write that many nulls).
inline constexpr size_t kMaxPathIndex = 1u << 24;

// Escapes "\" and "." so that `name` is read back as one path component.
std::string EscapePathComponent(std::string_view name);

// Splits `path` into its components, resolving escapes.
std::vector<std::string> SplitPath(std::string_view path);

}  // namespace kedo::json
