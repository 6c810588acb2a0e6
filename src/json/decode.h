// Typed reading of record members from a parsed JSON object.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/parse.h"
#include "json/value.h"

namespace kedo::json {

// Reads `text` for decoding into a record: the root must be an object, a root `null` reads as
// an empty object, and empty input fails with "unexpected end of JSON input".
Result<Value> ParseForDecode(std::string_view text);

// Member readers. Each looks `key` up in the object `obj` (obj itself may be any value: a
// non-object has no members). An absent member or a JSON null leaves `*out` as it was; a member
// of another JSON type is an error such as
//   "json: cannot unmarshal string into field port of type int64"
// and leaves `*out` as it was.
Error GetBool(const Value& obj, std::string_view key, bool* out);
// null or absent: *out stays as it was (callers start from nullopt).
Error GetOptionalBool(const Value& obj, std::string_view key, std::optional<bool>* out);
// The number must be an exact integer within int64, judged on its text (so 9007199254740993 is
// exact, and 1.0 or 1e2 are integers); otherwise "json: cannot unmarshal number 1.5 into field
// port of type int64".
Error GetInt64(const Value& obj, std::string_view key, int64_t* out);
Error GetString(const Value& obj, std::string_view key, std::string* out);
// An array of strings; a null element reads as "".
Error GetStringList(const Value& obj, std::string_view key, std::vector<std::string>* out);

// The member as an object or an array (pointing into `obj`), or nullptr when the member is
// absent or null. Another type is an error naming `type` (e.g. "Radio").
Result<const Value*> GetObject(const Value& obj, std::string_view key, std::string_view type);
Result<const Value*> GetArray(const Value& obj, std::string_view key, std::string_view type);

// Reads an object member of any name-to-record map: `decode(element, &item)` is called for each
// member, in key order, into a default T (a null member value gives a default T). `*out` gets
// the entries; the first element error stops the reading and is returned.
template <class T>
Error GetMap(const Value& obj, std::string_view key, std::string_view type,
             std::map<std::string, T>* out, const std::function<Error(const Value&, T*)>& decode) {
  Result<const Value*> found = GetObject(obj, key, type);
  if (!found.ok())
    return found.error();
  const Value* m = found.value();
  if (!m)
    return Error();
  for (const Member& member : m->AsObject()) {
    T item{};
    if (!member.second.IsNull()) {
      if (Error err = decode(member.second, &item))
        return err;
    }
    (*out)[member.first] = std::move(item);
  }
  return Error();
}

// "json: cannot unmarshal <kind of v> into <what>", for a whole value of the wrong type.
Error UnmarshalError(const Value& v, std::string_view what);

// The exact int64 of a number written as `raw`, or an error naming `field`.
Result<int64_t> Int64FromText(std::string_view raw, std::string_view field);

// Collects the first of several errors, the way a record decoder keeps reading the remaining
// members after a type error and reports the first one at the end.
class FirstError {
 public:
  void Add(Error err) {
    if (err && !first_)
      first_ = std::move(err);
  }
  // The value of `r`, or a default T when `r` failed, its error then added as by Add.
  template <class T>
  T Get(Result<T> r) {
    if (!r.ok()) {
      Add(r.error());
      return T{};
    }
    return std::move(r).value();
  }
  Error Take() { return std::move(first_); }

 private:
  Error first_;
};

}  // namespace kedo::json
