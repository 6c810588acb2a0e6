// ParseDuration.
#include "base/duration.h"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "base/sprintf.h"

namespace kedo {

Result<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  const std::string quoted = Sprintf("%q", text);
  if (text.empty())
    return Error("time: invalid duration " + quoted);
  // The units in nanoseconds; "ms" is tried before "m".
  static const std::pair<std::string_view, double> kUnits[] = {
      {"ns", 1},  {"us", 1e3}, {"\xc2\xb5s", 1e3}, {"ms", 1e6},
      {"s", 1e9}, {"m", 6e10}, {"h", 3.6e12}};
  double total = 0;
  std::string_view rest = text;
  // Each pass takes one number and its unit off the front and adds them in nanoseconds: "1m30s"
  // sums 6e10 and 3e10, returned as 90000 ms.
  while (!rest.empty()) {
    size_t digits = 0;
    bool point = false;
    // A second point ends the number, so "1.2.3s" stops after "1.2" and fails for a missing unit.
    while (digits < rest.size() &&
           ((rest[digits] >= '0' && rest[digits] <= '9') || (rest[digits] == '.' && !point))) {
      point = point || rest[digits] == '.';
      ++digits;
    }
    // Also refuses a sign, since "-5s" starts with no digit, and keeps a lone "." from std::stod,
    // which throws when it finds no number.
    if (digits == 0 || rest.substr(0, digits) == ".")
      return Error("time: invalid duration " + quoted);
    const double number = std::stod(std::string(rest.substr(0, digits)));
    rest.remove_prefix(digits);
    size_t unitLength = 0;
    // The unit is everything up to the next digit or point, blanks included: "5 m" has the unknown
    // unit " m".
    while (unitLength < rest.size() && !(rest[unitLength] >= '0' && rest[unitLength] <= '9') &&
           rest[unitLength] != '.')
      ++unitLength;
    if (unitLength == 0)
      return Error("time: missing unit in duration " + quoted);
    const std::string_view unit = rest.substr(0, unitLength);
    bool known = false;
    for (const auto& [name, scale] : kUnits) {
      if (unit == name) {
        total += number * scale;
        known = true;
        break;
      }
    }
    if (!known)
      return Error(Sprintf("time: unknown unit %q in duration %s", unit, quoted));
    rest.remove_prefix(unitLength);
  }
  // Go's durations end at about 290 years.
  if (total > static_cast<double>(std::numeric_limits<int64_t>::max()))
    return Error("time: invalid duration " + quoted);
  // The cast cuts toward zero: "1.5ms" gives 1 and "999us" gives 0.
  return std::chrono::milliseconds(static_cast<int64_t>(total / 1e6));
}

}  // namespace kedo
