// Indent in one pass of the scanner, which writes each token as it checks it; on a fault the
// text written so far is dropped and the input given back.
#include "json/indent.h"

#include <vector>

#include "json/scanner.h"

namespace kedo::json {
namespace {

// Writes each token as the scanner checks it, with a comma before every entry but a
// container's first. Indented: each entry on a line of its own, two blanks per level, ": " after
// a key; compact: no blank anywhere, ":" after a key.
class Writer {
 public:
  Writer(std::string* out, bool indented) : out_(out), indented_(indented) {}

  bool BeginObject(const char*) { return Begin('{'); }
  bool BeginArray(const char*) { return Begin('['); }
  bool EndObject(const char*) { return End('}'); }
  bool EndArray(const char*) { return End(']'); }
  bool Key(const char* begin, const char* end, bool) {
    Item();
    out_->append(begin, end);
    out_->append(indented_ ? ": " : ":");
    afterKey_ = true;
    return true;
  }
  bool String(const char* begin, const char* end, bool) { return Token(begin, end); }
  bool Number(const char* begin, const char* end) { return Token(begin, end); }
  bool Literal(const char* begin, const char* end) { return Token(begin, end); }
  Error Failure() { return Error(); }

 private:
  // Starts a member or an element: the comma after the one before, then its own line. A value
  // after its key stays on the key's line.
  void Item() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    if (filled_.empty())
      return;
    if (filled_.back())
      *out_ += ',';
    filled_.back() = true;
    NewLine();
  }
  void NewLine() {
    if (!indented_)
      return;
    *out_ += '\n';
    out_->append(filled_.size() * 2, ' ');
  }
  bool Begin(char open) {
    Item();
    *out_ += open;
    filled_.push_back(false);
    return true;
  }
  bool End(char close) {
    bool filled = filled_.back();
    filled_.pop_back();
    if (filled)
      NewLine();
    *out_ += close;
    return true;
  }
  bool Token(const char* begin, const char* end) {
    Item();
    out_->append(begin, end);
    return true;
  }

  std::string* out_;
  bool indented_;
  std::vector<bool> filled_;  // per open container: whether an entry was written
  bool afterKey_ = false;
};

}  // namespace

Result<std::string> Compact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  Writer compact(&out, /*indented=*/false);
  if (Error err = detail::Scan(text, compact))
    return err;
  return out;
}

std::string Indent(std::string_view text) {
  const char* first = detail::SkipSpace(text.data(), text.data() + text.size());
  if (first == text.data() + text.size() || (*first != '{' && *first != '['))
    return std::string(text);
  std::string out;
  out.reserve(text.size() + text.size() / 4);
  Writer indenter(&out, /*indented=*/true);
  if (Error err = detail::Scan(text, indenter))
    return std::string(text);
  return out;
}

}  // namespace kedo::json
