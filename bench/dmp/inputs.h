// The benchmark inputs, made by the same seeded generator as reference.js so both time the same
// texts.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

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

// A text of length ASCII characters and a copy with `edits` ten-character replacements spread over
// it. With lines, about one character in sixty is a line break.
inline std::pair<std::string, std::string> EditedPair(size_t length, int edits, bool lines) {
  const std::string alphabet =
      lines ? "abcdefghijklmnopqrstuvwxyz     \n" : "abcdefghijklmnopqrstuvwxyz    .";
  Rng rng(lines ? 42 : 43);
  std::string a;
  a.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    char c = alphabet[rng.Below(alphabet.size())];
    // Keep line breaks at about one in sixty characters.
    if (c == '\n' && rng.Below(2) != 0)
      c = ' ';
    a.push_back(c);
  }
  std::string b = a;
  for (int e = 0; e < edits; ++e) {
    size_t at = rng.Below(b.size() - 10);
    for (size_t k = 0; k < 10; ++k)
      b[at + k] = alphabet[rng.Below(26)];
  }
  return {a, b};
}

}  // namespace kedo::dmp::bench
