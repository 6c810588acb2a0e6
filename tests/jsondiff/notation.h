// Compact text forms of JSON values and delta lists for test expectations.
#pragma once

#include <string>

#include "json/encode.h"
#include "json/value.h"
#include "jsondiff/delta.h"

namespace kedo::jsondiff::testing {

// `v` in compact JSON, members in their order in `v`.
inline void write(json::Writer& w, const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::kNull:
      return w.Null();
    case json::Value::Kind::kBool:
      return w.Bool(v.AsBool());
    case json::Value::Kind::kNumber:
      return w.Double(v.AsDouble());
    case json::Value::Kind::kString:
      return w.String(v.AsString());
    case json::Value::Kind::kArray:
      w.BeginArray();
      for (const json::Value& item : v.AsArray())
        write(w, item);
      return w.EndArray();
    case json::Value::Kind::kObject:
      w.BeginObject();
      for (const auto& [k, m] : v.AsObject()) {
        w.Key(k);
        write(w, m);
      }
      return w.EndObject();
  }
}

// The compact JSON text of `v`: the test documents' text and the values in expectations.
inline std::string render(const json::Value& v) {
  json::Writer w;
  write(w, v);
  return w.Take();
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
