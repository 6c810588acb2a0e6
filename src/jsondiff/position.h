// Position: where a delta applies inside its parent container (an object key or an array index).
#pragma once

#include <cstdint>
#include <string>

namespace kedo::jsondiff {

class Position {
 public:
  enum class Kind { kName, kIndex };

  static Position Name(std::string key) { return Position(Kind::kName, std::move(key), 0); }
  static Position Index(int64_t index) { return Position(Kind::kIndex, std::string(), index); }

  Kind kind() const { return kind_; }
  bool IsName() const { return kind_ == Kind::kName; }
  bool IsIndex() const { return kind_ == Kind::kIndex; }
  // The key of a Name position (empty for an Index).
  const std::string& name() const { return name_; }
  // The index of an Index position (0 for a Name).
  int64_t index() const { return index_; }

  // The key itself, or the index in decimal digits.
  std::string String() const;

  // Same kind and same key or index: Name("1") never equals Index(1).
  bool operator==(const Position& other) const {
    return kind_ == other.kind_ && index_ == other.index_ && name_ == other.name_;
  }

 private:
  Position(Kind kind, std::string name, int64_t index)
      : kind_(kind), name_(std::move(name)), index_(index) {}

  Kind kind_;
  std::string name_;
  int64_t index_;
};

}  // namespace kedo::jsondiff
