// The checksum list parser and the HTTP date forms of its Last-Modified header.
#include "release/checksum.h"

#include <cstring>
#include <vector>

#include "base/ascii.h"
#include "base/sprintf.h"

namespace kedo::release {
namespace {

// The cap is tested before a byte is appended and after the newline test, so a line of exactly
// 65536 bytes still passes and one more byte fails. Input that never sends a newline therefore
// cannot grow the buffer without end.
constexpr size_t kMaxLine = 64 * 1024;

std::vector<std::string> fields(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsAsciiSpace(line[i]))
      ++i;
    size_t start = i;
    while (i < line.size() && !IsAsciiSpace(line[i]))
      ++i;
    if (i > start)
      out.emplace_back(line.substr(start, i - start));
  }
  return out;
}

// Unlike fields, this keeps empty parts: "a__b" gives "a", "" and "b", and an empty string gives
// one empty part. The result always holds one part more than there are separators, which the count
// check in getCheckSum relies on.
std::vector<std::string> splitAll(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, at - start));
    start = at + 1;
  }
}

bool plainFileName(std::string_view name) {
  // Refusing a leading dot also rules out "." and "..", which would name directories.
  if (name.empty() || name[0] == '.')
    return false;
  for (char c : name) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::strchr("._+-~", c) != nullptr;
    if (!ok)
      return false;
  }
  return true;
}

// Reads one line without its end into `line`; false at the end of the input.
Result<bool> readLine(std::istream& in, std::string& line) {
  line.clear();
  std::streambuf* sb = in.rdbuf();
  if (sb == nullptr)
    return Error("read checksum list: no input");
  // Tells a last line without a newline from the end of input: "a\nb" yields "a", "b", then false,
  // while "a\n" yields "a", then false, with no extra empty line.
  bool any = false;
  while (true) {
    int c = sb->sbumpc();
    if (c == std::char_traits<char>::eof())
      return any;
    any = true;
    if (c == '\n')
      return true;
    if (line.size() >= kMaxLine)
      return Error("checksum list line longer than 64 KiB");
    line += static_cast<char>(c);
  }
}

// A small cursor for the fixed date layouts.
struct Cursor {
  std::string_view s;
  size_t i = 0;
  // The cursor moves only on a match, so oneOf can try its names one after another from the same
  // position.
  bool lit(std::string_view t) {
    if (s.substr(i, t.size()) != t)
      return false;
    i += t.size();
    return true;
  }
  // Exactly `n` digits (or, with `spacePad`, a blank and n-1 digits).
  bool num(int n, int& out, bool spacePad = false) {
    if (i + static_cast<size_t>(n) > s.size())
      return false;
    out = 0;
    for (int k = 0; k < n; ++k) {
      char c = s[i + static_cast<size_t>(k)];
      // The blank adds no digit, so " 6" reads as 6; the remaining places must still be digits.
      if (spacePad && k == 0 && c == ' ')
        continue;
      if (c < '0' || c > '9')
        return false;
      out = out * 10 + (c - '0');
    }
    i += static_cast<size_t>(n);
    return true;
  }
  bool oneOf(const char* const* names, int count, int& out) {
    for (int k = 0; k < count; ++k) {
      if (lit(names[k])) {
        out = k;
        return true;
      }
    }
    return false;
  }
  bool end() const { return i == s.size(); }
};

const char* const kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                 "Thursday", "Friday", "Saturday"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Checks digits only, so "99:99:99" passes here and is refused later by the round trip in
// ParseHttpDate.
bool clock(Cursor& c, std::tm& t) {
  return c.num(2, t.tm_hour) && c.lit(":") && c.num(2, t.tm_min) && c.lit(":") &&
         c.num(2, t.tm_sec);
}

// The weekday must be a known name but is not compared with the date. Like the other two layouts,
// this leaves the full year in tm_year, such as 1994, and ParseHttpDate subtracts the 1900.
bool rfc1123(std::string_view s, std::tm& t) {
  Cursor c{s};
  int wd = 0;
  return c.oneOf(kShortDays, 7, wd) && c.lit(", ") && c.num(2, t.tm_mday) && c.lit(" ") &&
         c.oneOf(kMonths, 12, t.tm_mon) && c.lit(" ") && c.num(4, t.tm_year) && c.lit(" ") &&
         clock(c, t) && c.lit(" GMT") && c.end();
}

bool rfc850(std::string_view s, std::tm& t) {
  Cursor c{s};
  int wd = 0;
  if (!(c.oneOf(kLongDays, 7, wd) && c.lit(", ") && c.num(2, t.tm_mday) && c.lit("-") &&
        c.oneOf(kMonths, 12, t.tm_mon) && c.lit("-") && c.num(2, t.tm_year) && c.lit(" ") &&
        clock(c, t) && c.lit(" GMT") && c.end())) {
    return false;
  }
  // Two-digit years pivot at 69: 94 becomes 1994, 69 becomes 1969 and 68 becomes 2068.
  t.tm_year += t.tm_year >= 69 ? 1900 : 2000;
  return true;
}

// This layout names no zone; ParseHttpDate reads it as UTC like the others.
bool ansiC(std::string_view s, std::tm& t) {
  Cursor c{s};
  int wd = 0;
  return c.oneOf(kShortDays, 7, wd) && c.lit(" ") && c.oneOf(kMonths, 12, t.tm_mon) && c.lit(" ") &&
         c.num(2, t.tm_mday, /*spacePad=*/true) && c.lit(" ") && clock(c, t) && c.lit(" ") &&
         c.num(4, t.tm_year) && c.end();
}

}  // namespace

std::string BaseUrl(std::string_view setting) {
  std::string url(setting);
  if (url.empty())
    url = KEDO_RELEASE_URL;
  while (!url.empty() && url.back() == '/')
    url.pop_back();
  return url;
}

std::string ReleaseUrl(std::string_view base, std::string_view name) {
  return Sprintf("%s/%s/%s", base, kReleasePath, name);
}

Result<CheckSum> getCheckSum(std::istream& reader, std::string_view os, std::string_view arch) {
  std::string line;
  for (int number = 1;; ++number) {
    Result<bool> more = readLine(reader, line);
    if (!more.ok())
      return more.error();
    if (!more.value())
      break;
    std::vector<std::string> f = fields(line);
    // "checksum failed []" would say nothing about where or what.
    if (f.empty())
      return Error(Sprintf(
          "checksum failed: line %d is empty; expected \"<sha256> "
          "<app>_<version>_<os>_<arch>.<format>\" lines, one of them naming the %s_%s archive",
          number, os, arch));
    if (f.size() != 2)
      return Error(Sprintf("checksum failed %v", f));
    std::vector<std::string> parts = splitAll(f[1], '_');
    // For example, "kedo_v1.2.0_linux_amd64.tar.gz" gives "kedo", "v1.2.0", "linux" and
    // "amd64.tar.gz". An architecture with an underscore, such as x86_64, would make five parts
    // and be refused.
    if (parts.size() != 4)
      return Error(Sprintf("checksum failed %v", parts));
    // The first dot divides the last part, so "amd64.tar.gz" becomes the architecture "amd64" and
    // the format "tar.gz".
    size_t dot = parts[3].find('.');
    if (dot == std::string::npos)
      return Error(Sprintf("checksum failed %v", parts));
    CheckSum c;
    c.Name = f[1];
    c.Hash = f[0];
    c.App = parts[0];
    c.Version = parts[1];
    // Only Version loses the "v"; Name stays as listed because it must still match the file on the
    // server.
    if (!c.Version.empty() && c.Version[0] == 'v')
      c.Version.erase(0, 1);
    c.Os = parts[2];
    c.Arch = parts[3].substr(0, dot);
    c.Format = parts[3].substr(dot + 1);
    // The comparison is exact and case-sensitive. The name check waits for the match, so an
    // unusual name on another platform's line does not fail the lookup.
    if (c.Os == os && c.Arch == arch) {
      if (!plainFileName(c.Name))
        return Error(Sprintf("invalid archive name %q", c.Name));
      return c;
    }
  }
  if (reader.bad())
    return Error("read checksum list: input/output error");
  return Error(Sprintf("not support platform %s_%s", os, arch));
}

Result<std::time_t> ParseHttpDate(std::string_view text) {
  // The three attempts share `t`, and a failed one may leave values behind; a layout that succeeds
  // overwrites all six date and time fields.
  std::tm t{};
  if (rfc1123(text, t) || rfc850(text, t) || ansiC(text, t)) {
    std::tm want = t;
    want.tm_year -= 1900;
    // timegm rewrites its argument, so it gets a copy and `want` keeps the parsed fields for the
    // comparison. 31 Feb 1994 comes back as 3 March, whose day differs from 31, and is refused.
    std::tm copy = want;
    std::time_t when = ::timegm(&copy);
    std::tm back{};
    // timegm normalises out-of-range fields (31 Feb); a real date comes back unchanged.
    if (when != static_cast<std::time_t>(-1) && ::gmtime_r(&when, &back) != nullptr &&
        back.tm_mday == want.tm_mday && back.tm_mon == want.tm_mon &&
        back.tm_year == want.tm_year && back.tm_hour == want.tm_hour &&
        back.tm_min == want.tm_min && back.tm_sec == want.tm_sec) {
      return when;
    }
  }
  return Error(Sprintf("parsing time %q: not an HTTP date", text));
}

}  // namespace kedo::release
