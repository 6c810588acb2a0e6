// The rate-limit document of a service: token-bucket records, their JSON form and scaling.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "json/value.h"

namespace kedo::service {

// One token-bucket setting. Every member is left out of its JSON form when false, zero or
// empty.
struct Radio {
  bool Enable = false;
  bool Token = false;
  int64_t Capacity = 0;
  int64_t Interval = 0;
  int64_t Quantum = 0;  // 0 counts as 1
  bool NoLimit = false;
  bool NoDelay = false;
  std::map<std::string, Radio> Limits;  // method -> default, or bucket -> override
};

using RadioMap = std::map<std::string, Radio>;

// The whole limit document. Only the method maps of the bucket and uri sections are used.
struct Limit {
  bool Enable = false;
  bool Token = false;
  std::map<std::string, bool> NoLimitType;
  Radio BucketLimit;
  Radio URILimit;
  Radio URIProcessLimit;
  Radio AuthLimit;
};

// The methods in display order.
extern const std::vector<std::string> METHODS;
// The accepted multiplier texts and their single-precision values, position by position.
extern const std::vector<std::string> LimitMultiplierString;
extern const std::vector<float> LimitMultiplier;

// Decodes a limit document. Members of the wrong JSON type fail as the decoder reports them;
// undeclared members are ignored.
Error DecodeLimit(const json::Value& doc, Limit* out);

// The section member of a type word: "bucket" -> "bucket_limit", "url" -> "uri_limit".
std::string LimitSection(const std::string& limitType);
// The method map of the section of `limitType`.
const RadioMap& LimitTypeMethods(const Limit& limit, const std::string& limitType);

// The compact JSON of a setting and of a name-to-setting map, members in declaration order with
// the omission rules applied at every depth.
std::string EncodeRadio(const Radio& r);
std::string EncodeRadioMap(const RadioMap& m);

// The accepted multiplier texts for a message: "0.1, 0.2, ... 5 or 10".
std::string MultiplierList();

// The factor of an accepted multiplier text, or (0, false).
std::pair<float, bool> checkLimitMultiplier(const std::string& multi);

// Scales a setting by `multiplier` in single precision, truncating toward zero: capacity times
// the factor (below 1 fails), then the interval divided by the factor, or, when that would drop
// below 1, the quantum (0 counting as 1) times the factor. Fails with "failed to limit" also
// when a scaled value does not fit a 64-bit integer; a sentence after it names the cause.
// Other members are carried over.
Result<Radio> changeRadio(const Radio& r, float multiplier);

// One scaled setting: the one before and after, and the method map that holds the new one.
struct ScaledLimit {
  Radio Old;
  Radio New;
  RadioMap Limits;
};

// Scales the setting of `bucket` under `method` in `limits` by `multiplier` (see changeRadio).
// "default" is the method's own setting; another bucket is its override, or, when it has none,
// a new override that starts from the method's capacity, interval and quantum. A method that
// `limits` does not hold fails with "failed to limit" and a sentence naming it and `section`,
// the section member that holds `limits`.
Result<ScaledLimit> ScaleLimit(const RadioMap& limits, const std::string& method,
                               const std::string& bucket, float multiplier,
                               const std::string& section);

// "default", then every other bucket with an override under any method of `limits`, each once
// and in name order.
std::vector<std::string> LimitBuckets(const RadioMap& limits);

}  // namespace kedo::service
