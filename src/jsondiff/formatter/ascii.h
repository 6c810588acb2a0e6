// AsciiFormatter: renders a Diff as the old document in indented text, with "+" and "-" lines.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "json/value.h"
#include "jsondiff/compare.h"
#include "jsondiff/delta.h"
#include "jsondiff/position.h"

namespace kedo::jsondiff::formatter {

struct AsciiFormatterConfig {
  bool ShowArrayIndex = false;  // print the index before each item of a walked array
  bool Coloring = false;        // wrap "+" and "-" lines in colour sequences
  bool OnlyDiff = false;        // leave out unchanged keys and items
  int ArrayDiff = 0;  // item count from which an array of scalars shows only changed items
};

// One output line under construction.
struct AsciiLine {
  std::string marker;  // " ", "+" or "-"
  size_t indent = 0;   // depth of the container stack when the line was started
  std::string buffer;
};

// Renders diffs of one old document. Keeps a reference to `left`, which must outlive it. One
// formatter is used by one thread at a time.
class AsciiFormatter {
 public:
  AsciiFormatter(const json::Value& left, AsciiFormatterConfig config)
      : left_(left), config_(config) {}

  // The old document with `diff`'s deltas marked: one value per line, two blanks of indentation
  // per level after a one-character marker, every line ending in a line feed. Fails only when
  // the old document is not an object. Deltas that the text form cannot show (a move, a nested
  // change against an old item of another kind, a null item in a walked array) stop the output
  // for that index or array and are recorded in Problems(); the rest is still rendered.
  Result<std::string> Format(const Diff& diff);

  // What the last Format could not render, in the order met: "Unknown Delta type detected",
  // "Type mismatch" or "invalid value".
  const std::vector<std::string>& Problems() const { return problems_; }

 private:
  void formatObject(const DeltaList& deltas);
  void processObject(const json::Value& object, const DeltaList& deltas);
  // Returns an error when the array walk has to stop (a null item).
  Error processArray(const json::Value& array, const DeltaList& deltas);
  // Returns an error when the index cannot be rendered completely.
  Error processItem(const json::Value& value, const DeltaList& deltas, const Position& position,
                    bool onlyDiff);
  std::vector<const Delta*> searchDeltas(const DeltaList& deltas, const Position& position) const;
  void printRecursive(const std::string& name, const json::Value& value, const char* marker);
  void printKey(const std::string& name);
  void printValue(const json::Value& value);
  void printComma();
  void newLine(const char* marker);
  void closeLine();
  void addLineWith(const char* marker, const std::string& text);
  void push(const std::string& name, int64_t size, bool array);
  void pop();

  const json::Value& left_;
  AsciiFormatterConfig config_;
  std::string buffer_;
  std::vector<std::string> path_;
  std::vector<int64_t> size_;
  std::vector<bool> inArray_;
  AsciiLine line_;
  std::vector<std::string> problems_;
};

}  // namespace kedo::jsondiff::formatter
