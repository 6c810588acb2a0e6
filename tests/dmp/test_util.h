// Helpers shared by the dmp tests: readable printing of diffs and short ways to write them.
#pragma once

#include <ostream>
#include <string>

#include "dmp/internal.h"

namespace kedo::dmp {

inline const char* opName(Operation op) {
  switch (op) {
    case Operation::kDelete:
      return "DEL";
    case Operation::kInsert:
      return "INS";
    case Operation::kEqual:
      return "EQ";
  }
  return "?";
}

inline void PrintTo(const Diff& d, std::ostream* os) {
  *os << opName(d.op) << "(\"" << d.text << "\")";
}

namespace internal {

inline void PrintTo(const UDiff& d, std::ostream* os) {
  *os << opName(d.op) << "(\"" << EncodeUtf8(d.text) << "\")";
}

inline UDiff Del(const char32_t* text) {
  return {Operation::kDelete, text};
}
inline UDiff Ins(const char32_t* text) {
  return {Operation::kInsert, text};
}
inline UDiff Eq(const char32_t* text) {
  return {Operation::kEqual, text};
}

// The texts before and after a diff.
inline Text Source(const UDiffs& diffs) {
  Text out;
  for (const UDiff& d : diffs) {
    if (d.op != Operation::kInsert)
      out += d.text;
  }
  return out;
}

inline Text Target(const UDiffs& diffs) {
  Text out;
  for (const UDiff& d : diffs) {
    if (d.op != Operation::kDelete)
      out += d.text;
  }
  return out;
}

}  // namespace internal
}  // namespace kedo::dmp
