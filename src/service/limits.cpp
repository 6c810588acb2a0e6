// The limit document's records: decoding, the JSON form with its omission rules, and scaling.
#include "service/limits.h"

#include <charconv>
#include <set>

#include "base/sprintf.h"
#include "json/decode.h"
#include "json/encode.h"
#include "json/parse.h"

namespace kedo::service {

// Turns a parsed limit document into Radio records, writes such records back as compact JSON, and
// works out rescaled settings. Decoding runs from DecodeLimit through decodeSection to
// decodeRadio, which calls itself for nested "limits" maps; writeRadio follows the same nesting on
// the way out. For scaling, ScaleLimit picks the setting, changeRadio does the arithmetic, and the
// result goes into a copy of the map, so the caller's map is unchanged even on failure.
const std::vector<std::string> METHODS = {"HEAD", "GET", "PUT", "POST", "DELETE"};
// checkLimitMultiplier reads this list and LimitMultiplier with one index, so an entry added,
// removed or moved here needs the same change there.
const std::vector<std::string> LimitMultiplierString = {"0.1", "0.2", "0.25", "0.5",
                                                        "2",   "4",   "5",    "10"};
const std::vector<float> LimitMultiplier = {0.1f, 0.2f, 0.25f, 0.5f, 2.0f, 4.0f, 5.0f, 10.0f};

namespace {

// Settings nest two levels in use; far deeper nesting is refused rather than decoded by a
// recursion as deep as the reader allows.
constexpr int kMaxRadioDepth = 1000;

// Each member is tried even after an earlier one has failed, so `out` can be partly filled when an
// error comes back.
Error decodeRadio(const json::Value& v, Radio* out, int depth) {
  if (!v.IsObject())
    return json::UnmarshalError(v, "value of type Radio");
  if (depth > kMaxRadioDepth)
    return Error(Sprintf("json: limits nested deeper than %d levels", kMaxRadioDepth));
  json::FirstError first;
  first.Add(json::GetBool(v, "enable", &out->Enable));
  first.Add(json::GetBool(v, "token", &out->Token));
  first.Add(json::GetInt64(v, "capacity", &out->Capacity));
  first.Add(json::GetInt64(v, "interval", &out->Interval));
  first.Add(json::GetInt64(v, "quantum", &out->Quantum));
  first.Add(json::GetBool(v, "no_limit", &out->NoLimit));
  first.Add(json::GetBool(v, "no_delay", &out->NoDelay));
  // A section enters at depth 1, its method settings are depth 2 and their bucket overrides depth
  // 3. Depth 1000 is still decoded, 1001 is refused.
  first.Add(json::GetMap<Radio>(
      v, "limits", "map[string]Radio", &out->Limits,
      [depth](const json::Value& item, Radio* r) { return decodeRadio(item, r, depth + 1); }));
  return first.Take();
}

Error decodeSection(const json::Value& doc, std::string_view key, Radio* out) {
  Result<const json::Value*> section = json::GetObject(doc, key, "Radio");
  if (!section.ok())
    return section.error();
  // A null pointer in a successful result means there is no section to decode: `out` keeps its
  // defaults and that is no error.
  return section.value() ? decodeRadio(*section.value(), out, 1) : Error();
}

Error decodeBool(const json::Value& v, bool* out) {
  if (!v.IsBool())
    return json::UnmarshalError(v, "value of type bool");
  *out = v.AsBool();
  return Error();
}

// Also serves as the item writer for WriteMap, which is how nested settings get the same omission
// rules. A setting with nothing but defaults becomes an empty object, still under its key in the
// map.
void writeRadio(json::Writer& w, const Radio& r) {
  w.BeginObject();
  auto flag = [&w](const char* key, bool b) {
    if (b) {
      w.Key(key);
      w.Bool(true);
    }
  };
  auto number = [&w](const char* key, int64_t i) {
    if (i != 0) {
      w.Key(key);
      w.Int(i);
    }
  };
  flag("enable", r.Enable);
  flag("token", r.Token);
  number("capacity", r.Capacity);
  number("interval", r.Interval);
  number("quantum", r.Quantum);
  flag("no_limit", r.NoLimit);
  flag("no_delay", r.NoDelay);
  if (!r.Limits.empty()) {
    w.Key("limits");
    json::WriteMap(w, r.Limits, writeRadio);
  }
  w.EndObject();
}

// Truncates toward zero; false when `f` lies outside the 64-bit range.
bool toInt64(float f, int64_t* out) {
  // 2^63 is exact in a float, but the largest int64_t, 2^63 - 1, is not and would round up to it.
  // Hence the upper bound is exclusive and the lower one inclusive.
  constexpr float kTwo63 = 9223372036854775808.0f;
  // Written as a negated range so that NaN, which fails every comparison, is refused too; casting
  // a value outside the range would be undefined behaviour.
  if (!(f >= -kTwo63 && f < kTwo63))
    return false;
  *out = static_cast<int64_t>(f);
  return true;
}

}  // namespace

Error DecodeLimit(const json::Value& doc, Limit* out) {
  if (!doc.IsObject())
    return json::UnmarshalError(doc, "value of type Limit");
  json::FirstError first;
  first.Add(json::GetBool(doc, "enable", &out->Enable));
  first.Add(json::GetBool(doc, "token", &out->Token));
  first.Add(
      json::GetMap<bool>(doc, "no_limit_type", "map[string]bool", &out->NoLimitType, decodeBool));
  first.Add(decodeSection(doc, "bucket_limit", &out->BucketLimit));
  first.Add(decodeSection(doc, "uri_limit", &out->URILimit));
  first.Add(decodeSection(doc, "uri_process_limit", &out->URIProcessLimit));
  first.Add(decodeSection(doc, "auth_limit", &out->AuthLimit));
  return first.Take();
}

// Any word other than "bucket" means the uri section. LimitTypeMethods makes the same choice, and
// the two must stay in step.
std::string LimitSection(const std::string& limitType) {
  return limitType == "bucket" ? "bucket_limit" : "uri_limit";
}

// The reference points into `limit`, which has to outlive its use.
const RadioMap& LimitTypeMethods(const Limit& limit, const std::string& limitType) {
  return limitType == "bucket" ? limit.BucketLimit.Limits : limit.URILimit.Limits;
}

std::string EncodeRadio(const Radio& r) {
  json::Writer w;
  writeRadio(w, r);
  return w.Take();
}

std::string EncodeRadioMap(const RadioMap& m) {
  json::Writer w;
  json::WriteMap(w, m, writeRadio);
  return w.Take();
}

std::pair<float, bool> checkLimitMultiplier(const std::string& multi) {
  for (size_t i = 0; i < LimitMultiplierString.size(); ++i) {
    // Compares text, not value: "0.5" matches, while "0.50" and ".5" do not.
    if (LimitMultiplierString[i] == multi)
      return {LimitMultiplier[i], true};
  }
  return {0.0f, false};
}

std::string MultiplierList() {
  std::string out;
  for (size_t i = 0; i < LimitMultiplierString.size(); ++i) {
    if (i > 0)
      out += i + 1 == LimitMultiplierString.size() ? " or " : ", ";
    out += LimitMultiplierString[i];
  }
  return out;
}

namespace {

// The shortest text that reads back as `f`: 0.1f is "0.1", not the double nearest to it.
std::string floatText(float f) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  return ec == std::errc() ? std::string(buf, end) : std::string("?");
}

}  // namespace

Result<Radio> changeRadio(const Radio& r, float multiplier) {
  // Every step runs in single precision, as the stored settings have always been scaled: a
  // capacity above 2^24 loses its lowest bits before it is multiplied.
  const Error failed(
      "failed to limit. A scaled capacity, interval or quantum would not fit a 64-bit integer.");
  Radio out = r;
  float capacity = static_cast<float>(r.Capacity) * multiplier;
  // A capacity of 5 times 0.1 gives 0.5 and is refused; a capacity of 0 is refused with every
  // multiplier.
  if (capacity < 1.0f) {
    return Error(Sprintf("failed to limit. The new capacity would fall below 1: %d times %s is %s.",
                         r.Capacity, floatText(multiplier), floatText(capacity)));
  }
  if (!toInt64(capacity, &out.Capacity))
    return failed;
  int64_t quantum = r.Quantum == 0 ? 1 : r.Quantum;
  // The interval moves against the factor: 10 with factor 4 gives 2.5, stored as 2. An interval of
  // 1 would give 0.25, so it stays 1 and a quantum of 0, taken as 1, becomes 4 instead.
  float interval = static_cast<float>(r.Interval) / multiplier;
  if (interval < 1.0f) {
    if (!toInt64(static_cast<float>(quantum) * multiplier, &out.Quantum))
      return failed;
  } else {
    if (!toInt64(interval, &out.Interval))
      return failed;
    // A stored quantum of 0 becomes an explicit 1 here, so it then appears in the JSON form.
    out.Quantum = quantum;
  }
  return out;
}

Result<ScaledLimit> ScaleLimit(const RadioMap& limits, const std::string& method,
                               const std::string& bucket, float multiplier,
                               const std::string& section) {
  // A method without a setting has nothing to scale, for its default and its buckets alike.
  if (limits.find(method) == limits.end())
    return Error(Sprintf("failed to limit. The method %s has no setting in %s.", method, section));
  ScaledLimit out;
  out.Limits = limits;
  // The check above ensures that this lookup inserts nothing. The reference leads into out.Limits,
  // so the assignments at the end change the returned map.
  Radio& methodRadio = out.Limits[method];
  if (bucket == "default") {
    out.Old = methodRadio;
  } else if (auto override = methodRadio.Limits.find(bucket);
             override != methodRadio.Limits.end()) {
    out.Old = override->second;
  } else {
    // A bucket without an override starts from the method's own bucket setting.
    out.Old.Capacity = methodRadio.Capacity;
    out.Old.Interval = methodRadio.Interval;
    out.Old.Quantum = methodRadio.Quantum;
  }
  Result<Radio> scaled = changeRadio(out.Old, multiplier);
  if (!scaled.ok())
    return scaled.error();
  out.New = scaled.value();
  // For "default" the whole method setting is replaced; its bucket overrides survive because
  // changeRadio starts from a full copy of the old setting.
  if (bucket == "default")
    methodRadio = out.New;
  else
    methodRadio.Limits[bucket] = out.New;
  return out;
}

// The set merges buckets that occur under several methods and sorts them: overrides b and a under
// GET and b under PUT give default, a, b.
std::vector<std::string> LimitBuckets(const RadioMap& limits) {
  std::set<std::string> buckets;
  for (const auto& [method, radio] : limits) {
    for (const auto& [bucket, setting] : radio.Limits)
      buckets.insert(bucket);
  }
  std::vector<std::string> out{"default"};
  for (const std::string& bucket : buckets) {
    // An override actually keyed "default" would otherwise be listed twice.
    if (bucket != "default")
      out.push_back(bucket);
  }
  return out;
}

}  // namespace kedo::service
