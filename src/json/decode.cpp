// Typed member readers with exact integer decoding from the number text.
#include "json/decode.h"

#include <charconv>
#include <limits>

#include "json/parse.h"

namespace kedo::json {
namespace {

// Reads typed fields out of a parsed JSON object and reports a mismatch as an Error value. The
// getters with an out parameter first ask member for the value, so absent and null both end in
// success with the target untouched; they then check the kind and write the target as the last
// step, which keeps a caller's default intact after a failure. Integers take a longer path:
// GetInt64 hands the number's source text to Int64FromText, which works on decimal digits and
// never goes through a double. No state is shared between calls.
Error typeError(const Value& v, std::string_view key, std::string_view type) {
  return Error(std::string("json: cannot unmarshal ") + KindName(v.kind()) + " into field " +
               std::string(key) + " of type " + std::string(type));
}

// The member, or nullptr when absent or null.
const Value* member(const Value& obj, std::string_view key) {
  const Value* v = obj.Find(key);
  if (!v || v->IsNull())
    return nullptr;
  return v;
}

}  // namespace

Error UnmarshalError(const Value& v, std::string_view what) {
  return Error(std::string("json: cannot unmarshal ") + KindName(v.kind()) + " into " +
               std::string(what));
}

Result<Value> ParseForDecode(std::string_view text) {
  return ParseObject(text);
}

Result<int64_t> Int64FromText(std::string_view raw, std::string_view field) {
  auto fail = [&] {
    return Error("json: cannot unmarshal number " + std::string(raw) + " into field " +
                 std::string(field) + " of type int64");
  };
  size_t i = 0;
  bool negative = i < raw.size() && raw[i] == '-';
  if (negative)
    ++i;
  // Most numbers are a few plain digits: read them at once.
  if (raw.size() - i <= 18) {
    int64_t v = 0;
    size_t k = i;
    for (; k < raw.size() && raw[k] >= '0' && raw[k] <= '9'; ++k)
      v = v * 10 + (raw[k] - '0');
    if (k == raw.size() && k > i)
      return negative ? -v : v;
  }
  // Significant digits and the power of ten they are scaled by.
  std::string digits;
  int64_t exp10 = 0;
  bool any = false;
  for (; i < raw.size() && raw[i] >= '0' && raw[i] <= '9'; ++i) {
    digits += raw[i];
    any = true;
  }
  if (i < raw.size() && raw[i] == '.') {
    for (++i; i < raw.size() && raw[i] >= '0' && raw[i] <= '9'; ++i) {
      digits += raw[i];
      --exp10;
    }
  }
  if (i < raw.size() && (raw[i] == 'e' || raw[i] == 'E')) {
    ++i;
    bool expNegative = i < raw.size() && raw[i] == '-';
    if (i < raw.size() && (raw[i] == '-' || raw[i] == '+'))
      ++i;
    int64_t e = 0;
    for (; i < raw.size() && raw[i] >= '0' && raw[i] <= '9'; ++i) {
      if (e < 1000000000)
        e = e * 10 + (raw[i] - '0');
    }
    exp10 += expNegative ? -e : e;
  }
  if (!any || i != raw.size())
    return fail();
  size_t lead = digits.find_first_not_of('0');
  if (lead == std::string::npos)
    return int64_t{0};
  digits.erase(0, lead);
  while (digits.back() == '0') {
    digits.pop_back();
    ++exp10;
  }
  if (exp10 < 0)
    return fail();  // a fraction remains
  if (static_cast<int64_t>(digits.size()) + exp10 > 19)
    return fail();
  uint64_t mag = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  if (r.ec != std::errc())
    return fail();
  for (int64_t k = 0; k < exp10; ++k) {
    if (mag > std::numeric_limits<uint64_t>::max() / 10)
      return fail();
    mag *= 10;
  }
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (mag > limit)
    return fail();
  if (negative)
    return static_cast<int64_t>(0 - mag);
  return static_cast<int64_t>(mag);
}

Error GetBool(const Value& obj, std::string_view key, bool* out) {
  const Value* v = member(obj, key);
  if (!v)
    return Error();
  if (!v->IsBool())
    return typeError(*v, key, "bool");
  *out = v->AsBool();
  return Error();
}

Error GetOptionalBool(const Value& obj, std::string_view key, std::optional<bool>* out) {
  const Value* v = member(obj, key);
  if (!v)
    return Error();
  if (!v->IsBool())
    return typeError(*v, key, "bool");
  *out = v->AsBool();
  return Error();
}

Error GetInt64(const Value& obj, std::string_view key, int64_t* out) {
  const Value* v = member(obj, key);
  if (!v)
    return Error();
  if (!v->IsNumber())
    return typeError(*v, key, "int64");
  Result<int64_t> r = Int64FromText(v->RawNumber(), key);
  if (!r.ok())
    return r.error();
  *out = r.value();
  return Error();
}

Error GetString(const Value& obj, std::string_view key, std::string* out) {
  const Value* v = member(obj, key);
  if (!v)
    return Error();
  if (!v->IsString())
    return typeError(*v, key, "string");
  *out = v->AsString();
  return Error();
}

Error GetStringList(const Value& obj, std::string_view key, std::vector<std::string>* out) {
  const Value* v = member(obj, key);
  if (!v)
    return Error();
  if (!v->IsArray())
    return typeError(*v, key, "[]string");
  // Filled apart from *out, so a bad element halfway through leaves the caller's list unchanged.
  std::vector<std::string> list;
  list.reserve(v->AsArray().size());
  for (const Value& item : v->AsArray()) {
    if (item.IsNull()) {
      list.emplace_back();
    } else if (item.IsString()) {
      list.emplace_back(item.AsString());
    } else {
      return typeError(item, key, "string");
    }
  }
  *out = std::move(list);
  return Error();
}

Result<const Value*> GetObject(const Value& obj, std::string_view key, std::string_view type) {
  const Value* v = member(obj, key);
  if (v && !v->IsObject())
    return typeError(*v, key, type);
  return v;
}

Result<const Value*> GetArray(const Value& obj, std::string_view key, std::string_view type) {
  const Value* v = member(obj, key);
  if (v && !v->IsArray())
    return typeError(*v, key, type);
  return v;
}

}  // namespace kedo::json
