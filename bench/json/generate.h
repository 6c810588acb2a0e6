// Generates compact config-like JSON documents of a given size for the benchmarks.
#pragma once

#include <cstdint>
#include <string>

namespace kedo::bench {

// A deterministic document of about `bytes` bytes: an object of buckets, each with limit
// settings, arrays of numbers, percent lists, a server list of objects and some text.
inline std::string GenerateConfig(size_t bytes) {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  auto num = [&](uint64_t mod) { return std::to_string(next() % mod); };
  std::string s;
  s.reserve(bytes + 4096);
  s += R"({"enable":true,"default":"standard","buckets":{)";
  for (size_t i = 0; s.size() < bytes; ++i) {
    if (i)
      s += ',';
    s += "\"bucket-" + std::to_string(next() % 1000000) + "-" + std::to_string(i) + "\":{";
    s += "\"capacity\":" + num(100000) + ",\"interval\":" + num(1000) + ",\"quantum\":" + num(50);
    s += ",\"no_limit\":" + std::string(next() % 2 ? "true" : "false");
    s += ",\"percent\":[" + num(100) + "," + num(100) + "," + num(100) + "]";
    s += ",\"ratio\":" + num(1000) + "." + num(100) + ",\"created\":\"2024-0" + num(9) + "-1" +
         num(9) + "T10:00:00Z\"";
    s += ",\"history\":[";
    for (int k = 0; k < 24; ++k)
      s += (k ? "," : "") + num(1000000);
    s += "],\"limits\":{";
    const char* methods[] = {"GET", "PUT", "DELETE", "HEAD"};
    for (int k = 0; k < 4; ++k) {
      s += (k ? ",\"" : "\"") + std::string(methods[k]) + "\":{\"capacity\":" + num(5000) +
           ",\"quantum\":" + num(10) + ",\"no_delay\":false}";
    }
    s += "},\"servers\":[";
    for (int k = 0; k < 3; ++k) {
      s += (k ? "," : "") + std::string("{\"host\":\"10.") + num(256) + "." + num(256) + "." +
           num(256) + "\",\"port\":" + num(65536) + ",\"weight\":" + num(100) +
           ",\"max_fails\":3,\"fail_timeout\":30}";
    }
    s += "],\"description\":\"bucket \\\"" + std::to_string(i) +
         "\\\" of tenant \\u00e9t\\u00e9, see [docs], {a,b}\"}";
  }
  s += "}}";
  return s;
}

}  // namespace kedo::bench
