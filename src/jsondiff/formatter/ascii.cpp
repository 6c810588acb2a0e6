// The text rendering of a Diff: the old document walked against its deltas.
#include "jsondiff/formatter/ascii.h"

#include <algorithm>

#include "base/sprintf.h"
#include "jsondiff/deep_stack.h"

namespace kedo::jsondiff::formatter {

namespace {

// SGR parameters per marker; the blank marker has none.
const char* styleOf(const std::string& marker) {
  // Black text on a green background; removed lines below get black on red.
  if (marker == "+")
    return "30;42";
  if (marker == "-")
    return "30;41";
  return nullptr;
}

// Null counts as neither scalar nor container here. The only caller, processArray, has already
// left its loop on a null item before it asks.
bool isScalar(const json::Value& v) {
  return v.IsBool() || v.IsNumber() || v.IsString();
}

}  // namespace

// Only a left document that is not an object makes the call fail. Trouble met during the walk is
// collected in problems_, and the text built so far is still returned.
Result<std::string> AsciiFormatter::Format(const Diff& diff) {
  // The previous call left its problems behind and buffer_ moved from, so the state is reset
  // before reuse. line_ needs no reset because newLine refills it before anything is appended.
  buffer_.clear();
  path_.clear();
  size_.clear();
  inArray_.clear();
  problems_.clear();
  if (!left_.IsObject())
    return Error("the old document is not a JSON object");
  // The walk recurses into the old document and into added values from the new one.
  size_t depth =
      &left_ == &diff.Left() ? diff.Depth() : std::max(nestingDepth(left_), diff.Depth());
  // Capturing by reference works even on a helper thread, because runWithStackFor joins that
  // thread before returning.
  runWithStackFor(depth, [&] { formatObject(diff.Deltas()); });
  return std::move(buffer_);
}

void AsciiFormatter::formatObject(const DeltaList& deltas) {
  addLineWith(" ", "{");
  // The root entry is pushed after the opening brace, so both root braces stay unindented. It also
  // gives printKey and printComma a back() element to read for the top-level keys.
  push("ROOT", static_cast<int64_t>(left_.AsObject().size()), false);
  processObject(left_, deltas);
  pop();
  addLineWith(" ", "}");
}

// Old keys come first, each matched with its deltas. Added keys have no old entry to meet in that
// loop, so a second pass prints them.
void AsciiFormatter::processObject(const json::Value& object, const DeltaList& deltas) {
  for (const auto& [key, value] : object.AsObject()) {
    // A problem stops only this key; it is already recorded.
    (void)processItem(value, deltas, Position::Name(key), config_.OnlyDiff);
  }
  for (const auto& d : deltas) {
    if (d->kind() != Delta::Kind::kAdded)
      continue;
    const auto& added = static_cast<const Added&>(*d);
    printRecursive(added.Position.String(), added.Value, "+");
  }
}

Error AsciiFormatter::processArray(const json::Value& array, const DeltaList& deltas) {
  const json::Value::Array& items = array.AsArray();
  const int64_t length = static_cast<int64_t>(items.size());
  for (int64_t i = 0; i < length; ++i) {
    const json::Value& item = items[static_cast<size_t>(i)];
    if (item.IsNull()) {
      problems_.push_back("invalid value");
      return Error("invalid value");
    }
    // Decided afresh for each item. With ArrayDiff at 10, a 9-item array still prints its
    // unchanged numbers while a 10-item array skips them; nested containers follow OnlyDiff at any
    // length.
    bool onlyDiff = config_.OnlyDiff;
    // Short arrays of scalars show every item; long ones only their changed items.
    if (onlyDiff && isScalar(item))
      onlyDiff = length >= config_.ArrayDiff;
    (void)processItem(item, deltas, Position::Index(i), onlyDiff);
  }
  for (const auto& d : deltas) {
    if (d->kind() != Delta::Kind::kAdded)
      continue;
    const auto& added = static_cast<const Added&>(*d);
    // Added items below the old length were already printed by processItem at the matching index.
    // With 3 old items, one added at 1 appears inside the loop and one added at 3 appears here.
    if (added.Position.index() >= length) {
      printRecursive(added.Position.String(), added.Value, "+");
    }
  }
  return Error();
}

Error AsciiFormatter::processItem(const json::Value& value, const DeltaList& deltas,
                                  const Position& position, bool onlyDiff) {
  const std::string name = position.String();
  std::vector<const Delta*> found = searchDeltas(deltas, position);
  if (found.empty()) {
    // An item left out does not lower its container's counter.
    if (!onlyDiff)
      printRecursive(name, value, " ");
    return Error();
  }
  // One array index can carry several deltas, such as a deletion and an addition, and they are
  // printed in list order.
  for (const Delta* d : found) {
    switch (d->kind()) {
      case Delta::Kind::kObject: {
        // left_ may be a different document from the one the deltas were made for, so the kind is
        // checked before AsObject. Returning before newLine and push leaves the output and the
        // stacks balanced.
        if (!value.IsObject()) {
          problems_.push_back("Type mismatch");
          return Error("Type mismatch");
        }
        newLine(" ");
        printKey(name);
        line_.buffer += "{";
        closeLine();
        push(name, static_cast<int64_t>(value.AsObject().size()), false);
        processObject(value, static_cast<const Object*>(d)->Deltas);
        // Must precede the closing line, so that the brace takes the parent's indent and
        // printComma counts against the parent's entries.
        pop();
        newLine(" ");
        line_.buffer += "}";
        printComma();
        closeLine();
        break;
      }
      case Delta::Kind::kArray: {
        if (!value.IsArray()) {
          problems_.push_back("Type mismatch");
          return Error("Type mismatch");
        }
        newLine(" ");
        printKey(name);
        line_.buffer += "[";
        closeLine();
        push(name, static_cast<int64_t>(value.AsArray().size()), true);
        // A stopped walk is recorded; the closing bracket still follows.
        (void)processArray(value, static_cast<const Array*>(d)->Deltas);
        pop();
        newLine(" ");
        line_.buffer += "]";
        printComma();
        closeLine();
        break;
      }
      case Delta::Kind::kAdded:
        // printRecursive lowers this counter exactly once, even for a container, whose own push
        // and pop cancel out. A single increment therefore undoes it.
        printRecursive(name, static_cast<const Added*>(d)->Value, "+");
        // The added value is not one of the old entries the counter counts.
        ++size_.back();
        break;
      case Delta::Kind::kModified:
      case Delta::Kind::kTextDiff: {
        // TextDiff derives from Modified, so one cast serves both. Its patch list is not used;
        // both strings are printed whole.
        const auto* m = static_cast<const Modified*>(d);
        // Old and new lines take the same comma decision and count as one entry.
        int64_t noted = size_.back();
        printRecursive(name, m->OldValue, "-");
        // With 2 entries left, both lines get a comma and the counter ends at 1. Without this
        // reset the new line would lower it to 0 and lose its comma.
        size_.back() = noted;
        printRecursive(name, m->NewValue, "+");
        break;
      }
      case Delta::Kind::kDeleted:
        printRecursive(name, static_cast<const Deleted*>(d)->Value, "-");
        break;
      case Delta::Kind::kMoved:
        // The text form has no rendering for a move.
        problems_.push_back("Unknown Delta type detected");
        return Error("Unknown Delta type detected");
    }
  }
  return Error();
}

std::vector<const Delta*> AsciiFormatter::searchDeltas(const DeltaList& deltas,
                                                       const Position& position) const {
  std::vector<const Delta*> found;
  for (const auto& d : deltas) {
    // The new position wins when a delta has both: an item moved from 4 to 1 is found at 1, not at
    // 4. Deleted has only the old one.
    if (const Position* post = d->PostPosition()) {
      if (*post == position)
        found.push_back(d.get());
    } else if (const Position* pre = d->PrePosition()) {
      if (*pre == position)
        found.push_back(d.get());
    }
  }
  return found;
}

// Prints a whole subtree with the same marker on every line, and uses up one entry of the
// enclosing container.
void AsciiFormatter::printRecursive(const std::string& name, const json::Value& value,
                                    const char* marker) {
  if (value.IsObject()) {
    newLine(marker);
    printKey(name);
    line_.buffer += "{";
    closeLine();
    push(name, static_cast<int64_t>(value.AsObject().size()), false);
    for (const auto& [key, member] : value.AsObject())
      printRecursive(key, member, marker);
    pop();
    newLine(marker);
    line_.buffer += "}";
    printComma();
    closeLine();
  } else if (value.IsArray()) {
    newLine(marker);
    printKey(name);
    line_.buffer += "[";
    closeLine();
    push("", static_cast<int64_t>(value.AsArray().size()), true);
    static const std::string kNoName;
    for (const auto& item : value.AsArray())
      printRecursive(kNoName, item, marker);
    pop();
    newLine(marker);
    line_.buffer += "]";
    printComma();
    closeLine();
  } else {
    newLine(marker);
    printKey(name);
    printValue(value);
    printComma();
    closeLine();
  }
}

void AsciiFormatter::printKey(const std::string& name) {
  // The enclosing container decides the form, so a nested container's key must be written before
  // its own push.
  if (!inArray_.back()) {
    line_.buffer += '"';
    line_.buffer += name;
    line_.buffer += "\": ";
  } else if (config_.ShowArrayIndex) {
    line_.buffer += name;
    line_.buffer += ": ";
  }
}

void AsciiFormatter::printValue(const json::Value& value) {
  switch (value.kind()) {
    case json::Value::Kind::kNull:
      line_.buffer += "null";
      break;
    case json::Value::Kind::kString:
      // Written byte for byte, without escaping.
      line_.buffer += '"';
      line_.buffer += value.AsString();
      line_.buffer += '"';
      break;
    case json::Value::Kind::kBool:
      line_.buffer += value.AsBool() ? "true" : "false";
      break;
    case json::Value::Kind::kNumber:
      line_.buffer += FormatDouble(value.AsDouble());
      break;
    case json::Value::Kind::kArray:
    case json::Value::Kind::kObject:
      break;  // containers are printed by printRecursive
  }
}

void AsciiFormatter::printComma() {
  // Counts down the entries left in the enclosing container: 3 entries give 2, 1, 0, so the first
  // two get a comma and the last does not.
  --size_.back();
  if (size_.back() > 0)
    line_.buffer += ",";
}

void AsciiFormatter::newLine(const char* marker) {
  line_.marker = marker;
  // The indent is fixed here, so any push or pop meant to affect this line must come first.
  line_.indent = path_.size();
  line_.buffer.clear();
}

void AsciiFormatter::closeLine() {
  const char* style = config_.Coloring ? styleOf(line_.marker) : nullptr;
  if (style != nullptr) {
    buffer_ += "\x1b[";
    buffer_ += style;
    buffer_ += "m";
  }
  buffer_ += line_.marker;
  // The marker keeps the first column and the indent follows it: two open containers give four
  // spaces. The colour reset goes before the line break, so the background ends with the line.
  buffer_.append(line_.indent * 2, ' ');
  buffer_ += line_.buffer;
  if (style != nullptr)
    buffer_ += "\x1b[0m";
  buffer_ += '\n';
}

void AsciiFormatter::addLineWith(const char* marker, const std::string& text) {
  newLine(marker);
  line_.buffer += text;
  closeLine();
}

// The three stacks grow and shrink together: path_ sets the indent, size_ drives the commas and
// inArray_ the key form. Each push needs its pop on every path, or all later lines are misplaced.
void AsciiFormatter::push(const std::string& name, int64_t size, bool array) {
  path_.push_back(name);
  size_.push_back(size);
  inArray_.push_back(array);
}

void AsciiFormatter::pop() {
  path_.pop_back();
  size_.pop_back();
  inArray_.pop_back();
}

}  // namespace kedo::jsondiff::formatter
