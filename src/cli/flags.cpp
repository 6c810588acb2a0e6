// Option registration, value parsing and the aligned option lines of help texts.
#include "cli/flags.h"

#include <algorithm>
#include <charconv>

#include "base/parse.h"
#include "base/sprintf.h"

namespace kedo::cli {

namespace {

// Gives "-p, --port" for an option with a shorthand and "--port" for one without; Flag::Set quotes
// this form in its errors.
std::string displayName(const Flag& f) {
  if (f.Shorthand.empty())
    return "--" + f.Name;
  return "-" + f.Shorthand + ", --" + f.Name;
}

}  // namespace

// The whole text must be one decimal number: "+5" gives 5 and "-7" gives -7, while "12x", "+-5"
// and an empty string fail.
Result<int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+')
    digits.remove_prefix(1);
  // from_chars accepts a leading '-' itself but not '+', and no second sign after '+'.
  if (digits.empty() || (s.front() == '+' && digits.front() == '-')) {
    return Error("not an integer");
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  // Tested before the check for leftover characters, so digits beyond 64 bits are reported as out
  // of range even when junk follows them.
  if (ec == std::errc::result_out_of_range)
    return Error("value out of range");
  // from_chars stops at the first character that does not fit and still reports success. For "12x"
  // end points at the 'x', and only this comparison rejects it.
  if (ec != std::errc() || end != digits.data() + digits.size())
    return Error("not an integer");
  return v;
}

// Each case writes to the target only after the value was accepted. The casts rely on type
// matching the pointer in target, a pairing that the three VarP methods establish.
Error Flag::Set(std::string_view value) {
  Error err;
  switch (type) {
    case Type::kBool: {
      Result<bool> b = ParseBool(value);
      if (b.ok()) {
        *static_cast<bool*>(target) = b.value();
      } else {
        err = b.error();
      }
      break;
    }
    case Type::kString:
      // The match is exact, including case. Only values passing through Set are checked; the
      // default stored by StringVarP is not.
      if (!Choices.empty() && std::find(Choices.begin(), Choices.end(), value) == Choices.end()) {
        std::string allowed;
        for (const std::string& c : Choices)
          allowed += (allowed.empty() ? "" : ", ") + Sprintf("%q", c);
        err = Error("must be one of " + allowed);
        break;
      }
      *static_cast<std::string*>(target) = std::string(value);
      break;
    case Type::kInt: {
      Result<int64_t> i = ParseInt(value);
      if (i.ok()) {
        *static_cast<int64_t*>(target) = i.value();
      } else {
        err = i.error();
      }
      break;
    }
  }
  if (err) {
    return Error(Sprintf("invalid argument %q for %q flag: %s", value, displayName(*this), err));
  }
  // Reached only on success, so a refused value does not count as given. Completion stops offering
  // an option's name once this is set.
  Changed = true;
  return Error();
}

std::string_view Flag::TypeName() const {
  switch (type) {
    case Type::kString:
      return "string";
    case Type::kInt:
      return "int";
    case Type::kBool:
      break;
  }
  return "";
}

// Compares the text form, so it depends on how the VarP methods write defaults: "true" or "false",
// and std::to_string, which gives "0" for zero.
bool Flag::HasNonZeroDefault() const {
  switch (type) {
    case Type::kBool:
      return DefValue == "true";
    case Type::kString:
      return !DefValue.empty();
    case Type::kInt:
      return DefValue != "0";
  }
  return false;
}

Flag* FlagSet::add(std::string name, std::string shorthand, std::string usage, Flag::Type type,
                   void* target, std::string defValue) {
  // The null result tells the VarP methods to leave the caller's variable alone, so an ignored
  // duplicate does not overwrite it with its default.
  if (Lookup(name) != nullptr)
    return nullptr;
  auto f = std::make_unique<Flag>();
  f->Name = std::move(name);
  // Only a single character can be a shorthand; a clash with an existing one drops it.
  if (shorthand.size() == 1 && ShorthandLookup(shorthand[0]) == nullptr) {
    f->Shorthand = std::move(shorthand);
  }
  f->Usage = std::move(usage);
  f->type = type;
  f->target = target;
  f->DefValue = std::move(defValue);
  flags_.push_back(std::move(f));
  // The vector owns pointers, so this address stays valid when later registrations make it grow.
  return flags_.back().get();
}

void FlagSet::BoolVarP(bool* p, std::string name, std::string shorthand, bool value,
                       std::string usage) {
  if (add(std::move(name), std::move(shorthand), std::move(usage), Flag::Type::kBool, p,
          value ? "true" : "false")) {
    *p = value;
  }
}

void FlagSet::StringVarP(std::string* p, std::string name, std::string shorthand, std::string value,
                         std::string usage) {
  // Here value is copied for the help text, because the original is still needed for the variable
  // below.
  if (add(std::move(name), std::move(shorthand), std::move(usage), Flag::Type::kString, p, value)) {
    *p = std::move(value);
  }
}

void FlagSet::IntVarP(int64_t* p, std::string name, std::string shorthand, int64_t value,
                      std::string usage) {
  if (add(std::move(name), std::move(shorthand), std::move(usage), Flag::Type::kInt, p,
          std::to_string(value))) {
    *p = value;
  }
}

bool FlagSet::Changed(std::string_view name) const {
  const Flag* f = Lookup(name);
  return f != nullptr && f->Changed;
}

Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->Name == name)
      return f.get();
  }
  return nullptr;
}

Flag* FlagSet::ShorthandLookup(char c) const {
  for (const auto& f : flags_) {
    if (f->Shorthand.size() == 1 && f->Shorthand[0] == c)
      return f.get();
  }
  return nullptr;
}

bool FlagSet::MarkHidden(std::string_view name) {
  Flag* f = Lookup(name);
  if (f == nullptr)
    return false;
  f->Hidden = true;
  return true;
}

std::vector<const Flag*> VisibleFlags(const std::vector<const Flag*>& flags) {
  std::vector<const Flag*> shown;
  for (const Flag* f : flags) {
    if (!f->Hidden)
      shown.push_back(f);
  }
  std::sort(shown.begin(), shown.end(),
            [](const Flag* a, const Flag* b) { return a->Name < b->Name; });
  return shown;
}

// Works in two passes, since the help column depends on the widest head. The heads are built and
// measured first, then joined with the padded help texts.
std::string FlagUsages(const std::vector<const Flag*>& flags) {
  std::vector<const Flag*> shown = VisibleFlags(flags);
  std::vector<std::string> heads;
  size_t width = 0;
  for (const Flag* f : shown) {
    // The six blanks take the place of "  -p, ", so long names line up with or without a
    // shorthand.
    std::string head =
        f->Shorthand.empty() ? "      --" + f->Name : "  -" + f->Shorthand + ", --" + f->Name;
    if (!f->TypeName().empty()) {
      head += ' ';
      head += f->TypeName();
    }
    width = std::max(width, head.size());
    heads.push_back(std::move(head));
  }
  std::string out;
  for (size_t i = 0; i < shown.size(); ++i) {
    const Flag& f = *shown[i];
    out += heads[i];
    // For heads "  -p, --port int" (16 characters) and "      --verbose" (15), width is 16. They
    // get 3 and 4 blanks, and both help texts start after 19 characters.
    out.append(width - heads[i].size() + 3, ' ');
    // Continuation lines of a multi-line help text line up under its first line.
    for (char c : f.Usage) {
      out += c;
      if (c == '\n')
        out.append(width + 3, ' ');
    }
    if (f.HasNonZeroDefault()) {
      if (f.type == Flag::Type::kString) {
        out += Sprintf(" (default %q)", f.DefValue);
      } else {
        out += " (default " + f.DefValue + ")";
      }
    }
    out += '\n';
  }
  return out;
}

}  // namespace kedo::cli
