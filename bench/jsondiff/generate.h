// Generated document pairs for the diff benchmarks: old and new JSON texts.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace kedo::bench {

// One server record as the upstream documents hold them.
inline std::string server(size_t i, int weight) {
  return "{\"host\": \"10." + std::to_string(i / 65536 % 256) + "." +
         std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) +
         "\", \"port\": " + std::to_string(5000 + i % 1000) +
         ", \"weight\": " + std::to_string(weight) +
         ", \"max_fails\": 3, \"fail_timeout\": \"10s\", \"backup\": false}";
}

// Two documents holding `count` server objects in one array; the new one has a few inserts,
// deletes and edits spread over the array.
inline std::pair<std::string, std::string> objectArrays(size_t count) {
  std::string oldText = "{\"name\": \"orvane\", \"servers\": [";
  std::string newText = oldText;
  for (size_t i = 0; i < count; ++i) {
    if (i)
      oldText += ", ";
    oldText += server(i, 10);
  }
  bool first = true;
  auto add = [&](const std::string& s) {
    if (!first)
      newText += ", ";
    first = false;
    newText += s;
  };
  for (size_t i = 0; i < count; ++i) {
    size_t tenth = count / 10 ? count / 10 : 1;
    if (i % tenth == 3)
      continue;  // delete
    if (i % tenth == 7)
      add(server(count + i, 5));               // insert before
    add(server(i, i % tenth == 5 ? 20 : 10));  // edit the weight
  }
  oldText += "]}";
  newText += "]}";
  return {oldText, newText};
}

// A document of about `bytes` bytes (buckets of limits and server lists), and the same document
// with one number changed near its end.
inline std::pair<std::string, std::string> bigDocument(size_t bytes) {
  std::string oldText = "{\"buckets\": {";
  size_t i = 0;
  while (oldText.size() < bytes) {
    if (i)
      oldText += ", ";
    oldText += "\"bucket-" + std::to_string(i) + "\": {\"limits\": [";
    for (int m = 0; m < 4; ++m) {
      if (m)
        oldText += ", ";
      oldText += "{\"method\": \"GET\", \"rate\": " + std::to_string(100 + (i + m) % 900) +
                 ", \"burst\": " + std::to_string(m * 10) + ", \"nodelay\": true}";
    }
    oldText += "], \"servers\": [" + server(i, 1) + ", " + server(i + 1, 2) +
               "], \"comment\": \"bucket number " + std::to_string(i) + " of the platform\"}";
    ++i;
  }
  oldText += "}}";
  std::string newText = oldText;
  size_t at = newText.rfind("\"burst\": 30");
  newText.replace(at, 11, "\"burst\": 31");
  return {oldText, newText};
}

// Arrays nested `depth` levels deep (objects and arrays in turn), with the innermost value changed.
inline std::pair<std::string, std::string> deepNesting(size_t depth) {
  std::string open, close;
  for (size_t i = 0; i < depth / 2; ++i) {
    open += "[{\"k\": ";
    close += "}]";
  }
  return {"{\"a\": " + open + "1" + close + "}", "{\"a\": " + open + "2" + close + "}"};
}

}  // namespace kedo::bench
