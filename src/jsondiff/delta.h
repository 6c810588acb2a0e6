// Delta: the seven kinds of change the comparison reports, and their similarity scores.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "dmp/dmp.h"
#include "json/value.h"
#include "jsondiff/position.h"

namespace kedo::jsondiff {

class Delta;
using DeltaList = std::vector<std::unique_ptr<Delta>>;

// Base of every delta. Deltas are built once by the comparison and never changed afterwards; the
// JSON values they refer to belong to the documents owned by the Diff that holds them.
class Delta {
 public:
  enum class Kind { kObject, kArray, kAdded, kModified, kTextDiff, kDeleted, kMoved };

  Delta(const Delta&) = delete;
  Delta& operator=(const Delta&) = delete;
  virtual ~Delta() = default;

  Kind kind() const { return kind_; }

  // How alike the two sides of the delta are (may be NaN or minus infinity). Computed on first
  // use and remembered; safe to call from several threads.
  double Similarity() const;

  // The position of the subject in the new document; nullptr when the delta has no post role
  // (Deleted).
  virtual const Position* PostPosition() const { return nullptr; }
  // The position of the subject in the old document; nullptr when the delta has no pre role
  // (everything but Deleted and Moved).
  virtual const Position* PrePosition() const { return nullptr; }

 protected:
  explicit Delta(Kind kind) : kind_(kind) {}
  // The similarity of a delta without children (Object and Array are averaged by Similarity).
  virtual double leafSimilarity() const { return 0; }

 private:
  // Children of an Object or Array delta, or nullptr for the other kinds.
  const DeltaList* children() const;

  Kind kind_;
  mutable std::atomic<bool> similarityDone_{false};
  mutable std::atomic<uint64_t> similarityBits_{0};
};

// An object on both sides whose contents differ; Deltas is never empty.
class Object final : public Delta {
 public:
  Object(jsondiff::Position position, DeltaList deltas)
      : Delta(Kind::kObject), Position(std::move(position)), Deltas(std::move(deltas)) {}
  const jsondiff::Position* PostPosition() const override { return &Position; }

  const jsondiff::Position Position;
  const DeltaList Deltas;
};

// An array on both sides whose contents differ; Deltas is never empty.
class Array final : public Delta {
 public:
  Array(jsondiff::Position position, DeltaList deltas)
      : Delta(Kind::kArray), Position(std::move(position)), Deltas(std::move(deltas)) {}
  const jsondiff::Position* PostPosition() const override { return &Position; }

  const jsondiff::Position Position;
  const DeltaList Deltas;
};

// A key or array item that exists only in the new document.
class Added final : public Delta {
 public:
  Added(jsondiff::Position position, const json::Value& value)
      : Delta(Kind::kAdded), Position(std::move(position)), Value(value) {}
  const jsondiff::Position* PostPosition() const override { return &Position; }

  const jsondiff::Position Position;
  const json::Value& Value;
};

// A value replaced by another value.
class Modified : public Delta {
 public:
  Modified(jsondiff::Position position, const json::Value& oldValue, const json::Value& newValue)
      : Modified(Kind::kModified, std::move(position), oldValue, newValue) {}
  const jsondiff::Position* PostPosition() const override { return &Position; }

  const jsondiff::Position Position;
  const json::Value& OldValue;
  const json::Value& NewValue;

 protected:
  Modified(Kind kind, jsondiff::Position position, const json::Value& oldValue,
           const json::Value& newValue)
      : Delta(kind), Position(std::move(position)), OldValue(oldValue), NewValue(newValue) {}
  double leafSimilarity() const override;
};

// A string replaced by another one, where the old string is long enough for a text diff. Carries
// everything a Modified carries plus the patch list from the old to the new text. It is a kind of
// its own: kind() is kTextDiff.
class TextDiff final : public Modified {
 public:
  TextDiff(jsondiff::Position position, const json::Value& oldValue, const json::Value& newValue,
           std::vector<dmp::Patch> diff)
      : Modified(Kind::kTextDiff, std::move(position), oldValue, newValue), Diff(std::move(diff)) {}

  const std::vector<dmp::Patch> Diff;
};

// A key or array item that exists only in the old document.
class Deleted final : public Delta {
 public:
  Deleted(jsondiff::Position position, const json::Value& value)
      : Delta(Kind::kDeleted), Position(std::move(position)), Value(value) {}
  const jsondiff::Position* PrePosition() const override { return &Position; }

  const jsondiff::Position Position;
  const json::Value& Value;
};

// An array item that left the common subsequence and has a deep-equal counterpart among the new
// items outside it. PrePos is the old index, PostPos the new one.
class Moved final : public Delta {
 public:
  Moved(jsondiff::Position prePosition, jsondiff::Position postPosition, const json::Value& value)
      : jsondiff::Delta(Kind::kMoved),
        PrePos(std::move(prePosition)),
        PostPos(std::move(postPosition)),
        Value(value) {}
  const jsondiff::Position* PrePosition() const override { return &PrePos; }
  const jsondiff::Position* PostPosition() const override { return &PostPos; }

  const jsondiff::Position PrePos;
  const jsondiff::Position PostPos;
  const json::Value& Value;
  // A nested change of the moved item; the comparison never fills it.
  const std::unique_ptr<jsondiff::Delta> Delta;

 protected:
  double leafSimilarity() const override;
};

// The similarity of a Modified (or TextDiff) from `oldValue` to `newValue`.
double modifiedSimilarity(const json::Value& oldValue, const json::Value& newValue);

// (l / bytes of a) * (l / bytes of b), where l is the length of a longest common subsequence of
// the per-byte code-point lists of a and b. NaN when either string is empty.
double stringSimilarity(std::string_view a, std::string_view b);

// The mean of the similarities of `deltas`, summed in list order (NaN for an empty list).
double deltasSimilarity(const DeltaList& deltas);

}  // namespace kedo::jsondiff
