// Sprintf: type-safe formatting of the program's message verbs %s %d %t %v %q %w %%.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kedo {

// One formatting argument, captured by type. Built implicitly from the argument types the
// program's messages use.
class FormatArg {
 public:
  enum class Kind { kString, kInt, kUint, kDouble, kBool, kList, kError };

  FormatArg(std::string_view s) : kind_(Kind::kString), str_(s) {}
  FormatArg(const std::string& s) : kind_(Kind::kString), str_(s) {}
  FormatArg(const char* s) : kind_(Kind::kString), str_(s ? s : "") {}
  FormatArg(bool b) : kind_(Kind::kBool), bool_(b) {}
  FormatArg(int i) : kind_(Kind::kInt), int_(i) {}
  FormatArg(long i) : kind_(Kind::kInt), int_(i) {}
  FormatArg(long long i) : kind_(Kind::kInt), int_(i) {}
  FormatArg(unsigned i) : kind_(Kind::kUint), uint_(i) {}
  FormatArg(unsigned long i) : kind_(Kind::kUint), uint_(i) {}
  FormatArg(unsigned long long i) : kind_(Kind::kUint), uint_(i) {}
  FormatArg(double d) : kind_(Kind::kDouble), double_(d) {}
  FormatArg(float d) : kind_(Kind::kDouble), double_(d) {}
  FormatArg(const std::vector<std::string>& l) : kind_(Kind::kList), list_(&l) {}
  FormatArg(const Error& e) : kind_(Kind::kError), str_(e.message()) {}

  // Appends the argument formatted with `verb` ('s', 'd', 't', 'v', 'q', 'w') to `out`.
  // A verb that does not fit the argument's kind writes "%!<verb>(<value>)".
  void AppendTo(std::string& out, char verb) const;

 private:
  Kind kind_;
  std::string_view str_;
  union {
    long long int_;
    unsigned long long uint_;
    double double_;
    bool bool_;
  };
  const std::vector<std::string>* list_ = nullptr;
};

// Formats `format` with `args`. Missing arguments show as "%!<verb>(MISSING)", extra ones are
// appended as "%!(EXTRA <value>)". Arguments are never interpreted as formats.
std::string Sprintfv(std::string_view format, const FormatArg* args, size_t count);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return Sprintfv(format, nullptr, 0);
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return Sprintfv(format, list, sizeof...(Args));
  }
}

// Quotes `s` as a double-quoted literal with backslash escapes for '"', '\\', control
// characters and invalid UTF-8 (printable UTF-8 stays as it is).
std::string Quote(std::string_view s);

// The shortest decimal text that reads back as `d` ("%v" of a number).
std::string FormatDouble(double d);

}  // namespace kedo
