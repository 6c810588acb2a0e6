// Compact text forms of JSON values and delta lists for test expectations.
#pragma once

#include <string>

#include "base/sprintf.h"
#include "json/value.h"
#include "jsondiff/delta.h"

namespace kedo::jsondiff::testing {

// Compact JSON-like text: strings quoted as they are, numbers in their shortest form.
inline std::string render(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::kNull:
      return "null";
    case json::Value::Kind::kBool:
      return v.AsBool() ? "true" : "false";
    case json::Value::Kind::kNumber:
      return FormatDouble(v.AsDouble());
    case json::Value::Kind::kString:
      return "\"" + std::string(v.AsString()) + "\"";
    case json::Value::Kind::kArray: {
      std::string out = "[";
      for (size_t i = 0; i < v.AsArray().size(); ++i) {
        if (i)
          out += ",";
        out += render(v.AsArray()[i]);
      }
      return out + "]";
    }
    case json::Value::Kind::kObject: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, m] : v.AsObject()) {
        if (!first)
          out += ",";
        first = false;
        out += "\"" + k + "\":" + render(m);
      }
      return out + "}";
    }
  }
  return "?";
}

// A name position as its key, an index position as "#" and the index.
inline std::string render(const Position& p) {
  return p.IsIndex() ? "#" + p.String() : p.String();
}

std::string render(const DeltaList& deltas);

// One delta: "~pos old>new" (Modified), "t pos old>new" (TextDiff), "+pos value" (Added),
// "-pos value" (Deleted), "mv pre>post value" (Moved), "obj pos{...}" and "arr pos{...}".
inline std::string render(const Delta& d) {
  switch (d.kind()) {
    case Delta::Kind::kObject: {
      const auto& o = static_cast<const Object&>(d);
      return "obj " + render(o.Position) + "{" + render(o.Deltas) + "}";
    }
    case Delta::Kind::kArray: {
      const auto& a = static_cast<const Array&>(d);
      return "arr " + render(a.Position) + "{" + render(a.Deltas) + "}";
    }
    case Delta::Kind::kAdded: {
      const auto& a = static_cast<const Added&>(d);
      return "+" + render(a.Position) + " " + render(a.Value);
    }
    case Delta::Kind::kModified: {
      const auto& m = static_cast<const Modified&>(d);
      return "~" + render(m.Position) + " " + render(m.OldValue) + ">" + render(m.NewValue);
    }
    case Delta::Kind::kTextDiff: {
      const auto& m = static_cast<const TextDiff&>(d);
      return "t " + render(m.Position) + " " + render(m.OldValue) + ">" + render(m.NewValue);
    }
    case Delta::Kind::kDeleted: {
      const auto& x = static_cast<const Deleted&>(d);
      return "-" + render(x.Position) + " " + render(x.Value);
    }
    case Delta::Kind::kMoved: {
      const auto& m = static_cast<const Moved&>(d);
      return "mv " + render(m.PrePos) + ">" + render(m.PostPos) + " " + render(m.Value);
    }
  }
  return "?";
}

inline std::string render(const DeltaList& deltas) {
  std::string out;
  for (size_t i = 0; i < deltas.size(); ++i) {
    if (i)
      out += "; ";
    out += render(*deltas[i]);
  }
  return out;
}

// Shows the escape character as "<ESC>" so that a failed comparison of coloured text is legible.
inline std::string visible(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\x1b') {
      out += "<ESC>";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace kedo::jsondiff::testing
