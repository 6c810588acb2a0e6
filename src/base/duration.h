// ParseDuration: durations written as "30s", "5m" or "1m30s".
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"

namespace kedo {

// Reads a duration as Go's time.ParseDuration writes and reads them (and as Consul reads its
// `wait`): one or more decimal numbers, each with a unit of ns, us (or µs), ms, s, m or h, as
// "300ms", "1.5s", "5m" or "1h2m3s"; a sign is not accepted. The result is cut to whole
// milliseconds. Fails with `time: invalid duration "<text>"`, `time: missing unit in duration
// "<text>"` or `time: unknown unit "<unit>" in duration "<text>"`.
Result<std::chrono::milliseconds> ParseDuration(std::string_view text);

}  // namespace kedo
