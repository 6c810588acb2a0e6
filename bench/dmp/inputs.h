// The benchmark inputs, made by the same seeded generator as reference.js so both time the same
// texts.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kedo::dmp::bench {

class Rng {
 public:
  explicit Rng(uint32_t seed) : a_(seed) {}

  double Next() {
    a_ += 0x6D2B79F5u;
    uint32_t t = a_;
    t = (t ^ (t >> 15)) * (t | 1u);
    t ^= t + (t ^ (t >> 7)) * (t | 61u);
    return static_cast<double>(t ^ (t >> 14)) / 4294967296.0;
  }
  size_t Below(size_t n) { return static_cast<size_t>(Next() * static_cast<double>(n)); }

 private:
  uint32_t a_;
};

enum class Kind { kAscii, kLines, kUnicode };

// A text of length characters and a copy with `edits` ten-character replacements spread over it.
// kLines has a line break about every sixty characters; kUnicode mixes in Latin, Greek and
// Chinese letters (all in the Basic Multilingual Plane).
inline std::pair<std::string, std::string> EditedPair(size_t length, int edits, Kind kind) {
  std::vector<std::string> alphabet;
  for (char c = 'a'; c <= 'z'; ++c)
    alphabet.emplace_back(1, c);
  for (const char* s : {" ", " ", " ", " "})
    alphabet.emplace_back(s);
  if (kind == Kind::kLines) {
    alphabet.emplace_back(" ");
    alphabet.emplace_back("\n");
  } else if (kind == Kind::kAscii) {
    alphabet.emplace_back(".");
  } else {
    for (const char* s : {"\xC3\xA9", "\xC3\xBC", "\xC3\x9F", "\xCE\xBB", "\xE4\xB8\x80", "."})
      alphabet.emplace_back(s);
  }
  Rng rng(42 + static_cast<uint32_t>(kind));
  std::vector<size_t> a(length);
  for (size_t i = 0; i < length; ++i) {
    a[i] = rng.Below(alphabet.size());
    // Keep line breaks at about one in sixty characters.
    if (alphabet[a[i]] == "\n" && rng.Below(2) != 0)
      a[i] = 26;
  }
  std::vector<size_t> b = a;
  for (int e = 0; e < edits; ++e) {
    size_t at = rng.Below(b.size() - 10);
    for (size_t k = 0; k < 10; ++k)
      b[at + k] = rng.Below(26);
  }
  auto join = [&](const std::vector<size_t>& codes) {
    std::string out;
    for (size_t c : codes)
      out += alphabet[c];
    return out;
  };
  return {join(a), join(b)};
}

}  // namespace kedo::dmp::bench
