// Node and LoadDocument: a YAML document read into a small tree, with errors in the program's own
// form.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kedo::yaml {

// One node of a loaded document. Aliases are resolved into copies of what they name.
class Node {
 public:
  enum class Kind { kUndefined, kNull, kScalar, kSequence, kMapping };

  Node() = default;
  Node(Kind kind, int line) : kind_(kind), line_(line) {}

  Kind kind() const { return kind_; }
  // False only for the node that operator[] gives for a missing key.
  bool IsDefined() const { return kind_ != Kind::kUndefined; }
  explicit operator bool() const { return IsDefined(); }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool IsScalar() const { return kind_ == Kind::kScalar; }
  bool IsSequence() const { return kind_ == Kind::kSequence; }
  bool IsMap() const { return kind_ == Kind::kMapping; }
  // The 1-based line the node starts on; 0 for an undefined node.
  int line() const { return line_; }

  // The text of a scalar ("" for other nodes).
  const std::string& Scalar() const { return scalar_; }
  // The items of a sequence, in order.
  const std::vector<Node>& items() const { return items_; }
  // The key and value pairs of a mapping, in order (a repeated key appears each time).
  const std::vector<std::pair<Node, Node>>& entries() const { return entries_; }
  // The value of the last entry whose key is the scalar `key`; an undefined node when none.
  const Node& operator[](std::string_view key) const;

 private:
  friend class Loader;

  Kind kind_ = Kind::kUndefined;
  int line_ = 0;
  std::string scalar_;
  std::vector<Node> items_;
  std::vector<std::pair<Node, Node>> entries_;
};

// Parses the first document of `text`, checking the syntax of the whole text. Fails with "EOF"
// when the text holds no document at all (empty, blanks or comments only) and with
// "yaml: line <n>: <reason>" when it is malformed (or an alias names no anchor).
Result<Node> LoadDocument(std::string_view text);

// The error "yaml: line <n>: cannot unmarshal <kind of node> into <what>", for a node of the
// wrong shape; <n> is the node's line.
Error ShapeError(const Node& node, std::string_view what);

// The text of a scalar node; a null or missing node gives "". Other nodes give ShapeError.
Result<std::string> ScalarText(const Node& node, std::string_view what);

}  // namespace kedo::yaml
