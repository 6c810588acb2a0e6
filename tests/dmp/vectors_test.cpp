// Compares patch texts and diffs with vectors made by the reference JavaScript library
// (tools/dmp-vectors/gen.js writes testdata/vectors.json).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <variant>

#include "dmp/internal.h"
#include "test_util.h"

namespace kedo::dmp {
namespace {

// Just enough JSON for the vectors file: objects, arrays, strings, numbers.
struct Json {
  // The null alternative comes first, so a new Json holds null until the reader assigns a value.
  std::variant<std::nullptr_t, double, std::string, std::vector<Json>, std::map<std::string, Json>>
      v;

  // The accessors throw std::bad_variant_access when the value is of another kind, so a vectors
  // file of the wrong shape fails the test instead of comparing defaults.
  const std::string& str() const { return std::get<std::string>(v); }
  double num() const { return std::get<double>(v); }
  const std::vector<Json>& arr() const { return std::get<std::vector<Json>>(v); }
  // Returns null for an absent member, which is how the test recognises cases without "diffs". The
  // pointer refers into this object and lives no longer than it.
  const Json* get(const std::string& key) const {
    const auto& obj = std::get<std::map<std::string, Json>>(v);
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &it->second;
  }
};

// A recursive descent parser over one cursor, i_, that only moves forward. The methods return
// false at the first error and may leave the output partly filled. It keeps a view, so the text
// must outlive the reader.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // Only whitespace may follow the value: "[1] x" fails because the cursor stops before the end.
  bool Parse(Json& out) {
    bool ok = value(out);
    space();
    return ok && i_ == s_.size();
  }

 private:
  void space() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) {
      ++i_;
    }
  }

  // The first character decides the kind. Whatever is not a quote, bracket or brace must be a
  // number, so true, false and null are rejected.
  bool value(Json& out) {
    space();
    if (i_ >= s_.size())
      return false;
    char c = s_[i_];
    if (c == '"') {
      std::string str;
      if (!string(str))
        return false;
      out.v = std::move(str);
      return true;
    }
    if (c == '[') {
      ++i_;
      std::vector<Json> items;
      space();
      // The empty array is handled here because the loop below demands a value before it looks for
      // "]". For the same reason "[1,]" is an error.
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        out.v = std::move(items);
        return true;
      }
      while (true) {
        items.emplace_back();
        // Parsing straight into the last element is fine: nested arrays grow their own vectors, so
        // this reference stays valid during the recursion.
        if (!value(items.back()))
          return false;
        space();
        if (i_ >= s_.size())
          return false;
        // The cursor steps past the separator whichever it is, which is why the comma test looks
        // at i_ - 1.
        if (s_[i_++] == ']')
          break;
        if (s_[i_ - 1] != ',')
          return false;
      }
      out.v = std::move(items);
      return true;
    }
    if (c == '{') {
      ++i_;
      std::map<std::string, Json> obj;
      while (true) {
        space();
        std::string key;
        if (!string(key))
          return false;
        space();
        if (i_ >= s_.size() || s_[i_++] != ':')
          return false;
        // A repeated key is parsed over the earlier value, so the last one wins.
        if (!value(obj[key]))
          return false;
        space();
        if (i_ >= s_.size())
          return false;
        if (s_[i_++] == '}')
          break;
        if (s_[i_ - 1] != ',')
          return false;
      }
      out.v = std::move(obj);
      return true;
    }
    size_t end = i_;
    while (end < s_.size() &&
           std::string_view("-+.eE0123456789").find(s_[end]) != std::string_view::npos) {
      ++end;
    }
    if (end == i_)
      return false;
    // strtod needs a terminating NUL, which a string_view does not promise, hence the copy.
    out.v = std::strtod(std::string(s_.substr(i_, end - i_)).c_str(), nullptr);
    i_ = end;
    return true;
  }

  // Reads four hex digits, highest first, in either case: "00e9" builds up 0, 0, 0xe, 0xe9.
  bool hex4(uint32_t& out) {
    if (i_ + 4 > s_.size())
      return false;
    out = 0;
    for (int k = 0; k < 4; ++k) {
      char h = s_[i_++];
      out <<= 4;
      if (h >= '0' && h <= '9') {
        out |= static_cast<uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        out |= static_cast<uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        out |= static_cast<uint32_t>(h - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  // Expects the cursor on the opening quote and leaves it after the closing one. It appends to out
  // without clearing it, so callers pass a fresh string. Text that ends before the closing quote
  // is an error.
  bool string(std::string& out) {
    if (i_ >= s_.size() || s_[i_] != '"')
      return false;
    ++i_;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"')
        return true;
      if (c != '\\') {
        // Bytes are copied as they are, so unescaped UTF-8 passes through unchanged.
        out.push_back(c);
        continue;
      }
      if (i_ >= s_.size())
        return false;
      char e = s_[i_++];
      switch (e) {
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp))
            return false;
          // The vectors hold no surrogates, so each escape is one code point.
          out += internal::EncodeUtf8(internal::Text(1, static_cast<char32_t>(cp)));
          break;
        }
        default:
          // Covers the escapes that stand for themselves: quote, backslash and slash.
          out.push_back(e);
      }
    }
    return false;
  }

  std::string_view s_;
  size_t i_ = 0;
};

std::string vectorsPath() {
  const char* root = std::getenv("KEDO_SOURCE_DIR");
  if (root != nullptr && *root != '\0')
    return std::string(root) + "/tests/dmp/testdata/vectors.json";
  // The macro must expand to a string literal, since it is joined to the file name at compile
  // time. An empty environment variable counts as unset.
  return KEDO_DMP_TESTDATA "/vectors.json";
}

// The patch text made by the code point engine, which the public entry points skip for ASCII.
std::string codePointPatchText(const DiffMatchPatch& dmp, const std::string& a,
                               const std::string& b) {
  internal::Text t1 = internal::DecodeUtf8(a);
  internal::Text t2 = internal::DecodeUtf8(b);
  internal::UDiffs diffs = internal::DiffMain(dmp, t1, t2, true, internal::DeadlineFor(dmp));
  // Diffs of one or two entries skip both cleanups. The order of the passes matters, as the second
  // works on what the first leaves.
  if (diffs.size() > 2) {
    internal::DiffCleanupSemantic(diffs);
    internal::DiffCleanupEfficiency(diffs, dmp.DiffEditCost);
  }
  std::vector<Patch> patches;
  // Starts and lengths are copied without conversion. They count code points, which equal bytes
  // for the ASCII texts this is called with, so the patch texts can be compared directly.
  for (const internal::UPatch& p : internal::PatchMake<char32_t>(dmp, t1, t2, diffs)) {
    patches.push_back({internal::ToUtf8(p.diffs), p.start1, p.start2, p.length1, p.length2});
  }
  return DiffMatchPatch::PatchToText(patches);
}

TEST(ReferenceVectorsTest, SamePatchTextsAndDiffs) {
  std::ifstream in(vectorsPath(), std::ios::binary);
  // The ASSERT checks guard what the loop depends on; inside the loop EXPECT lets the remaining
  // cases run.
  ASSERT_TRUE(in) << vectorsPath();
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  Json root;
  ASSERT_TRUE(Reader(text).Parse(root));
  const std::vector<Json>& cases = root.arr();
  // Without a lower bound, a vectors file cut down to an empty array would pass with nothing
  // compared.
  ASSERT_GE(cases.size(), 200u);

  size_t withDiffs = 0;
  size_t ascii = 0;
  for (const Json& c : cases) {
    SCOPED_TRACE(c.get("name")->str());
    DiffMatchPatch dmp;
    // Set before the first diff, because both engines read their settings from this object.
    dmp.DiffTimeout = c.get("timeout")->num();
    const std::string& a = c.get("a")->str();
    const std::string& b = c.get("b")->str();
    EXPECT_EQ(DiffMatchPatch::PatchToText(dmp.PatchMake(a, b)), c.get("patch")->str());
    if (internal::IsAscii(a) && internal::IsAscii(b)) {
      // Both engines must agree where both apply.
      ++ascii;
      EXPECT_EQ(codePointPatchText(dmp, a, b), c.get("patch")->str());
    }
    if (const Json* diffs = c.get("diffs")) {
      ++withDiffs;
      std::vector<Diff> want;
      for (const Json& d : diffs->arr()) {
        // Only the sign counts: [-1, "abc"] becomes a deletion of "abc", and 0 marks equal text.
        int op = static_cast<int>(d.arr()[0].num());
        want.push_back({op < 0   ? Operation::kDelete
                        : op > 0 ? Operation::kInsert
                                 : Operation::kEqual,
                        d.arr()[1].str()});
      }
      EXPECT_EQ(dmp.DiffMain(a, b), want);
    }
  }
  // These floors show that the conditional comparisons above really ran; if no case had a "diffs"
  // member, the loop alone would still pass.
  EXPECT_GE(withDiffs, 200u);
  EXPECT_GE(ascii, 100u);
}

}  // namespace
}  // namespace kedo::dmp
