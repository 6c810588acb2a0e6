// What the key-value files of the consul package share: reading Consul's entries and judging a
// write's answer. Only the consul package includes this header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "json/value.h"

namespace kedo::consul {

// The ModifyIndex of a key-value entry; nullopt when it is absent or not an unsigned integer.
std::optional<uint64_t> modifyIndex(const json::Value& entry);

// The stored bytes of a key-value entry ("" for a null Value).
Result<std::string> entryValue(const json::Value& entry);

// Whether a write's answer of `status` (neither 200 nor a 3xx) says that Consul did not store the
// value: Consul itself answers a refusal with a 4xx or a 500. Any other status (a 502, 503 or
// 504 above all) comes from a front that may have lost Consul's answer to a write it passed on.
bool refusesWrite(long status);

}  // namespace kedo::consul
