// Semantic version parsing and precedence comparison.
#include "release/semver.h"

#include <charconv>

#include "base/sprintf.h"

namespace kedo::release {
namespace {

// Parsing cuts the text from the right: build metadata at the first '+', then the pre-release at
// the first '-', and what is left must be three dot-separated numbers. The comparison walks the
// resulting fields from the most to the least significant and stops at the first difference. It
// relies on the parser having refused leading zeros, so a SemVer filled in by hand must keep that
// rule too.
bool isDigits(std::string_view s) {
  if (s.empty())
    return false;
  for (char c : s) {
    if (c < '0' || c > '9')
      return false;
  }
  return true;
}

bool isIdentifier(std::string_view s) {
  if (s.empty())
    return false;
  for (char c : s) {
    bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok)
      return false;
  }
  return true;
}

// The digit check also keeps out signs and spaces. A value beyond 64 bits, such as
// 18446744073709551616, makes from_chars report an error, so it is refused rather than wrapped.
bool parseNumber(std::string_view s, uint64_t& out) {
  if (!isDigits(s) || (s.size() > 1 && s[0] == '0'))
    return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Empty pieces are kept: "a..b" gives "a", "" and "b", and an empty text gives one empty piece.
// That is how callers notice doubled or trailing separators.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    out.push_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos)
      return out;
    start = at + 1;
  }
}

}  // namespace

std::string SemVer::String() const {
  std::string out =
      std::to_string(Major) + "." + std::to_string(Minor) + "." + std::to_string(Patch);
  for (size_t i = 0; i < Pre.size(); ++i)
    out += (i == 0 ? "-" : ".") + Pre[i];
  if (!Build.empty())
    out += "+" + Build;
  return out;
}

Result<SemVer> ParseSemVer(std::string_view text) {
  Error invalid(Sprintf("invalid semantic version %q", text));
  std::string_view s = text;
  if (!s.empty() && s[0] == 'v')
    s.remove_prefix(1);
  SemVer v;
  // Build metadata goes first because it may itself hold a '-': in "1.2.3+a-b" the dash must not
  // start a pre-release.
  size_t plus = s.find('+');
  if (plus != std::string_view::npos) {
    std::string_view build = s.substr(plus + 1);
    for (std::string_view id : split(build, '.')) {
      if (!isIdentifier(id))
        return invalid;
    }
    v.Build = std::string(build);
    s = s.substr(0, plus);
  }
  size_t dash = s.find('-');
  if (dash != std::string_view::npos) {
    for (std::string_view id : split(s.substr(dash + 1), '.')) {
      // "rc.01" is refused, while "0" and "01a" pass. Build identifiers have no such limit.
      if (!isIdentifier(id) || (isDigits(id) && id.size() > 1 && id[0] == '0'))
        return invalid;
      v.Pre.emplace_back(id);
    }
    s = s.substr(0, dash);
  }
  std::vector<std::string_view> core = split(s, '.');
  if (core.size() != 3 || !parseNumber(core[0], v.Major) || !parseNumber(core[1], v.Minor) ||
      !parseNumber(core[2], v.Patch)) {
    return invalid;
  }
  return v;
}

int CompareSemVer(const SemVer& a, const SemVer& b) {
  auto cmp = [](uint64_t x, uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.Major, b.Major))
    return c;
  if (int c = cmp(a.Minor, b.Minor))
    return c;
  if (int c = cmp(a.Patch, b.Patch))
    return c;
  if (a.Pre.empty() || b.Pre.empty())
    return a.Pre.empty() == b.Pre.empty() ? 0 : (a.Pre.empty() ? 1 : -1);
  for (size_t i = 0; i < a.Pre.size() && i < b.Pre.size(); ++i) {
    const std::string& x = a.Pre[i];
    const std::string& y = b.Pre[i];
    bool xNum = isDigits(x), yNum = isDigits(y);
    if (xNum && yNum) {
      // Numeric identifiers have no leading zeros, so the longer one is the larger.
      if (x.size() != y.size())
        return x.size() < y.size() ? -1 : 1;
      // With equal lengths, text order is numeric order, so numbers of any length compare without
      // conversion or overflow.
      if (int c = x.compare(y))
        return c < 0 ? -1 : 1;
    } else if (xNum != yNum) {
      return xNum ? -1 : 1;  // numeric identifiers sort below alphanumeric ones
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // All shared identifiers are equal here, so the longer list ranks higher: "1.0.0-rc" sorts below
  // "1.0.0-rc.1".
  return cmp(a.Pre.size(), b.Pre.size());
}

}  // namespace kedo::release
