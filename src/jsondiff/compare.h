// Differ and Diff: structural comparison of two JSON object documents.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "json/value.h"
#include "jsondiff/delta.h"

namespace kedo::jsondiff {

// The result of one comparison. It owns both parsed documents and the delta tree; the values
// that deltas refer to live inside those documents, so they stay valid as long as the Diff (also
// after it is moved).
class Diff {
 public:
  Diff(Diff&&) = default;
  Diff& operator=(Diff&&) = default;

  // The deltas of the root object: first the changed and deleted old keys in key order, then the
  // added keys in key order.
  const DeltaList& Deltas() const { return deltas_; }
  // True exactly when Deltas() is not empty.
  bool Modified() const { return !deltas_.empty(); }

  // The parsed old (left) and new (right) documents.
  const json::Value& Left() const { return *left_; }
  const json::Value& Right() const { return *right_; }
  // The deepest nesting of containers in either document.
  size_t Depth() const { return depth_; }

 private:
  friend class Differ;
  Diff(std::unique_ptr<json::Value> left, std::unique_ptr<json::Value> right, DeltaList deltas,
       size_t depth)
      : left_(std::move(left)),
        right_(std::move(right)),
        deltas_(std::move(deltas)),
        depth_(depth) {}

  std::unique_ptr<json::Value> left_;
  std::unique_ptr<json::Value> right_;
  DeltaList deltas_;
  size_t depth_;
};

// Compares documents. It holds only its setting, so one Differ serves any number of comparisons,
// also from several threads at once.
class Differ {
 public:
  static constexpr int kDefaultTextDiffMinimumLength = 30;

  explicit Differ(int textDiffMinimumLength = kDefaultTextDiffMinimumLength)
      : textDiffMinimumLength_(textDiffMinimumLength) {}

  int textDiffMinimumLength() const { return textDiffMinimumLength_; }

  // Parses `left` (the old document) and then `right` (the new one) as JSON objects and compares
  // them. Fails with the reader's error when a text is malformed or its root is not an object
  // (a root null reads as an empty object); when both are bad, the error is the left one's.
  Result<Diff> Compare(std::string_view left, std::string_view right) const;

  // Compares two documents that are already parsed, taking ownership of them. Both must be
  // objects; otherwise an error is returned.
  Result<Diff> CompareDocuments(json::Value left, json::Value right) const;

 private:
  int textDiffMinimumLength_;
};

}  // namespace kedo::jsondiff
