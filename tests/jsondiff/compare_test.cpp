// Tests of the structural comparison: delta lists, similarities and failures.
#include "jsondiff/compare.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/parse.h"
#include "jsondiff/notation.h"
#include "jsondiff/random_docs.h"

namespace kedo::jsondiff {
namespace {

using testing::render;

// Runs one whole comparison and flattens the outcome into a string, so each table row needs a
// single string check. An empty string means no deltas. A failed comparison becomes "error: ..."
// and shows up as a readable mismatch instead of an access to a missing value. `minimum` is the
// byte length of the old string from which a text diff replaces a plain modification.
std::string deltasOf(std::string_view left, std::string_view right, int minimum = 30) {
  Result<Diff> diff = Differ(minimum).Compare(left, right);
  if (!diff.ok())
    return "error: " + diff.error().message();
  return render(diff.value().Deltas());
}

// `left` and `right` are the old and new JSON texts; `expected` is the delta list in the form
// notation.h renders, joined by "; ".
struct DeltaCase {
  const char* name;
  const char* left;
  const char* right;
  const char* expected;
};

TEST(CompareTest, ObjectsAndValues) {
  // Changes and deletions at the old document's keys come first, and added keys follow even when
  // they sort earlier: "+b" comes after "-c". The string rows pin the threshold of 30 as inclusive
  // and tied to the old value: 30 bytes against an empty string is a text diff, while 5 bytes
  // against a long string is not.
  const DeltaCase cases[] = {
      {"identical", R"({"a": 1, "b": [1, {"c": null}]})", R"({"a": 1, "b": [1, {"c": null}]})", ""},
      {"key order and number notation", R"({"a": 1, "b": 1e2, "c": {"x": 1, "y": 2}})",
       R"({"c": {"y": 2.0, "x": 1}, "b": 100, "a": 1.0})", ""},
      {"root null is an empty object", "null", "{}", ""},
      {"changed, deleted, then added keys", R"({"a": 1, "c": true})", R"({"a": 2, "b": "x"})",
       R"(~a 1>2; -c true; +b "x")"},
      {"added keys come after all old keys", R"({"b": 1, "z": 2})", R"({"z": 2, "a": 0, "c": 3})",
       "-b 1; +a 0; +c 3"},
      {"null to a value", R"({"a": null})", R"({"a": 0})", "~a null>0"},
      {"number to string", R"({"a": 1})", R"({"a": "1"})", R"(~a 1>"1")"},
      {"array to object", R"({"a": [1]})", R"({"a": {"0": 1}})", R"(~a [1]>{"0":1})"},
      {"nested object", R"({"o": {"a": 1, "b": {"c": 2}}})", R"({"o": {"a": 1, "b": {"c": 3}}})",
       "obj o{obj b{~c 2>3}}"},
      {"29 bytes is a plain modification", R"({"s": "12345678901234567890123456789"})",
       R"({"s": "x"})", R"(~s "12345678901234567890123456789">"x")"},
      {"30 bytes is a text diff", R"({"s": "123456789012345678901234567890"})", R"({"s": ""})",
       R"(t s "123456789012345678901234567890">"")"},
      {"only the old length counts", R"({"s": "short"})",
       R"({"s": "a new text that is much longer than thirty bytes"})",
       R"(~s "short">"a new text that is much longer than thirty bytes")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(deltasOf(c.left, c.right), c.expected);
  }
}

// Changed and nested items carry their index in the new array, deletions the index in the old
// array, additions the index in the new one, and moves show old>new. This is why one list can hold
// both "obj #0" and "-#0": the first is new item 0, the second old item 0.
TEST(CompareTest, Arrays) {
  // Unequal gaps are paired by similarity, and leftovers follow the pairs. For [1, 100, 3] against
  // [100.5], old 100 scores 0.6 + 0.4 * 100/100.5, about 0.998, while 1 and 3 stay near 0.6, so
  // 100 is paired and 1 and 3 are deleted. In the move rows only "a" is kept from [a, X, b]
  // against [b, X, a], so "X" counts as moved although its index is 1 on both sides.
  const DeltaCase cases[] = {
      {"one item changed", R"({"x": [1, 2, 3]})", R"({"x": [1, 5, 3]})", "arr x{~#1 2>5}"},
      {"swap is one move", R"({"x": ["a", "b"]})", R"({"x": ["b", "a"]})",
       R"(arr x{mv #1>#0 "b"})"},
      {"ties step over the old item", R"({"x": ["a", "X", "b"]})", R"({"x": ["b", "X", "a"]})",
       R"(arr x{mv #1>#1 "X"; mv #2>#0 "b"})"},
      {"equal counts pair in order", R"({"x": [1, 2]})", R"({"x": ["x", "y"]})",
       R"(arr x{~#0 1>"x"; ~#1 2>"y"})"},
      {"more alike item is paired, first free", R"({"x": [{"a": 1}, {"b": 2}]})",
       R"({"x": [{"b": 3}]})", R"(arr x{obj #0{~b 2>3}; -#0 {"a":1}})"},
      {"walk ends when the new side is used up", R"({"x": [{"b": 2}, {"a": 1}]})",
       R"({"x": [{"b": 3}]})", R"(arr x{obj #0{~b 2>3}; -#1 {"a":1}})"},
      {"insertion", R"({"x": [1, 2, 3]})", R"({"x": [1, 9, 2, 3]})", "arr x{+#1 9}"},
      {"append", R"({"x": [1, 2]})", R"({"x": [1, 2, 3]})", "arr x{+#2 3}"},
      {"removal at the end", R"({"x": [1, 2, 3]})", R"({"x": [1, 2]})", "arr x{-#2 3}"},
      {"empty to one", R"({"x": []})", R"({"x": [[]]})", "arr x{+#0 []}"},
      {"equal items pair from the end", R"({"x": ["a", "a"]})", R"({"x": ["a"]})",
       R"(arr x{-#0 "a"})"},
      {"equal items with a change before", R"({"x": [1, "a", "a", 2]})", R"({"x": [3, "a", 2]})",
       R"(arr x{~#0 1>3; -#1 "a"})"},
      {"gaps in order", R"({"x": [1, 2, 3, 4, 5]})", R"({"x": [1, 7, 3, 8, 5]})",
       "arr x{~#1 2>7; ~#3 4>8}"},
      {"moves first, then gap by gap", R"({"x": [1, "m", 2, 3]})", R"({"x": [1, 5, 3, "m"]})",
       R"(arr x{mv #3>#2 3; +#1 5; -#2 2})"},
      {"more old than new: best pairing", R"({"x": [1, 100, 3]})", R"({"x": [100.5]})",
       "arr x{~#0 100>100.5; -#0 1; -#2 3}"},
      {"more new than old: best pairing", R"({"x": [100.5]})", R"({"x": [1, 100, 3]})",
       "arr x{~#1 100.5>100; +#0 1; +#2 3}"},
      {"NaN never wins a cell", R"({"x": ["", "abc"]})", R"({"x": ["abd"]})",
       R"(arr x{~#0 "abc">"abd"; -#0 ""})"},
      {"minus infinity never wins a cell", R"({"x": [-5, 7]})", R"({"x": [0]})",
       "arr x{~#0 7>0; -#0 -5}"},
      {"minus infinity later in the gap", R"({"x": [7, -5]})", R"({"x": [0]})",
       "arr x{~#0 7>0; -#1 -5}"},
      {"nested arrays", R"({"x": [[1, 2], [3]]})", R"({"x": [[1, 2], [4]]})",
       "arr x{arr #1{~#0 3>4}}"},
      {"array of objects with an edit", R"({"x": [{"id": 1, "v": 1}, {"id": 2, "v": 2}]})",
       R"({"x": [{"id": 1, "v": 1}, {"id": 2, "v": 3}]})", "arr x{obj #1{~v 2>3}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(deltasOf(c.left, c.right), c.expected);
  }
}

TEST(CompareTest, TextDiffKeepsPatches) {
  Result<Diff> diff = Differ().Compare(R"({"s": "the quick brown fox jumps over the lazy dog"})",
                                       R"({"s": "the quick brown cat jumps over the lazy dog"})");
  ASSERT_TRUE(diff.ok());
  ASSERT_EQ(diff.value().Deltas().size(), 1u);
  // The kind has to be settled before the cast below, because static_cast does no check of its
  // own.
  ASSERT_EQ(diff.value().Deltas()[0]->kind(), Delta::Kind::kTextDiff);
  const auto& t = static_cast<const TextDiff&>(*diff.value().Deltas()[0]);
  ASSERT_FALSE(t.Diff.empty());
  // `t.Diff` is the delta's patch list, not the Diff class. Comparing serialized patches with ones
  // made directly from both strings checks the contents without spelling out the patch format
  // here.
  EXPECT_EQ(dmp::DiffMatchPatch::PatchToText(t.Diff),
            dmp::DiffMatchPatch().PatchToText(
                dmp::DiffMatchPatch().PatchMake(t.OldValue.AsString(), t.NewValue.AsString())));
}

// The old string has 3 bytes, so a minimum of 3 is just met and gives a text diff, while 4 falls
// back to a plain modification.
TEST(CompareTest, SettingDecidesTextDiff) {
  EXPECT_EQ(deltasOf(R"({"s": "abc"})", R"({"s": "abd"})", 3), R"(t s "abc">"abd")");
  EXPECT_EQ(deltasOf(R"({"s": "abc"})", R"({"s": "abd"})", 4), R"(~s "abc">"abd")");
}

TEST(CompareTest, FailuresReportTheReaderError) {
  struct Case {
    const char* name;
    const char* left;
    const char* right;
    const char* failing;  // the text whose reader error is expected
  };
  // A root that parses as JSON but is an array or string fails just like malformed text. In the
  // last row both sides are bad, and the error must belong to the old text.
  const Case cases[] = {
      {"empty old", "", "{}", ""},
      {"old array", "[1]", "{}", "[1]"},
      {"old string", R"("x")", "{}", R"("x")"},
      {"malformed new", "{}", R"({"a": )", R"({"a": )"},
      {"both bad: the old one is reported", "[", "7", "["},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Diff> diff = Differ().Compare(c.left, c.right);
    ASSERT_FALSE(diff.ok());
    // The expected message comes from running the reader on the failing text alone, so rewording a
    // reader error does not break the table.
    Result<json::Value> reader = json::ParseObject(c.failing);
    ASSERT_FALSE(reader.ok());
    EXPECT_EQ(diff.error().message(), reader.error().message());
  }
  // One message is pinned literally, since the loop above would still pass if the reader's own
  // wording changed.
  EXPECT_EQ(Differ().Compare("", "{}").error().message(), "unexpected end of JSON input");
  // Documents handed over as values skip the parsing step, yet a root that is not an object must
  // still be refused.
  EXPECT_FALSE(
      Differ().CompareDocuments(json::Value::MakeArray({}), json::Value::MakeObject({})).ok());
}

TEST(CompareTest, DiffOwnsItsDocuments) {
  Result<Diff> result = Differ().Compare(R"({"a": {"deep": [1, 2]}, "b": "old"})",
                                         R"({"a": {"deep": [1, 3]}, "b": "new"})");
  ASSERT_TRUE(result.ok());
  // The Diff is moved out of its Result and then assigned over another Diff that already holds
  // documents, so both ways of moving are exercised before the deltas are read.
  Diff moved = std::move(result).value();
  Diff target = Differ().Compare("{}", "{}").value();
  target = std::move(moved);
  EXPECT_TRUE(target.Modified());
  EXPECT_EQ(render(target.Deltas()), R"(obj a{arr deep{~#1 2>3}}; ~b "old">"new")");
  // Compares addresses, not contents: OldValue must be the very value inside the left document.
  // Moving a Diff therefore has to keep the document values in place, or its deltas would refer to
  // the wrong storage.
  EXPECT_EQ(&static_cast<const Modified&>(*target.Deltas()[1]).OldValue, target.Left().Find("b"));
}

// A name and an index are different positions even if they print alike: Name("1") and Index(1)
// both give "1" but are unequal. The empty name must not pass for index 0 either.
TEST(PositionTest, StringAndEquality) {
  EXPECT_EQ(Position::Name("key").String(), "key");
  EXPECT_EQ(Position::Index(42).String(), "42");
  EXPECT_EQ(Position::Index(-3).String(), "-3");
  EXPECT_EQ(Position::Name("1"), Position::Name("1"));
  EXPECT_EQ(Position::Index(1), Position::Index(1));
  EXPECT_FALSE(Position::Name("1") == Position::Index(1));
  EXPECT_FALSE(Position::Name("") == Position::Index(0));
  EXPECT_FALSE(Position::Index(1) == Position::Index(2));
  EXPECT_FALSE(Position::Name("a") == Position::Name("b"));
}

// `left` and `right` are JSON values in one test and raw bytes in another. `expected` may be NaN
// or minus infinity, which are real results here and not error marks.
struct SimilarityCase {
  const char* name;
  const char* left;
  const char* right;
  double expected;
};

TEST(SimilarityTest, OfTheOnlyDelta) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Values of different kinds score 0.3; changed values of one kind score 0.6 plus 0.4 times a
  // ratio. For numbers the ratio is the smaller over the larger: 2 to 5 gives 0.76, 5 to -5 gives
  // 0.2, and -5 to 0 divides by zero into minus infinity. Containers average their deltas only, so
  // an unchanged member such as "a" does not raise the mean.
  const SimilarityCase cases[] = {
      {"2 to 5", "2", "5", 0.6 + 0.4 * (2.0 / 5.0)},
      {"8080 to 80", "8080", "80", 0.6 + 0.4 * (80.0 / 8080.0)},
      {"80 to 8080", "80", "8080", 0.6 + 0.4 * (80.0 / 8080.0)},
      {"sign change", "5", "-5", 0.6 + 0.4 * -1.0},
      {"positive to zero", "5", "0", 0.6},
      {"zero to positive", "0", "5", 0.6},
      {"negative to zero", "-5", "0", -inf},
      {"booleans", "true", "false", 0.6},
      {"strings", R"("abc")", R"("abd")", 0.6 + 0.4 * ((2.0 / 3.0) * (2.0 / 3.0))},
      {"empty to text", R"("")", R"("a")", nan},
      {"text to empty", R"("a")", R"("")", nan},
      {"kinds differ", "1", R"("1")", 0.3},
      {"null to number", "null", "1", 0.3},
      {"text diff scores like a modification", R"("123456789012345678901234567890")",
       R"("123456789012345678901234567891")", 0.6 + 0.4 * ((29.0 / 30.0) * (29.0 / 30.0))},
      {"object: mean of children", R"({"a": 1, "b": 2})", R"({"a": 1, "b": 3, "c": 4})",
       ((0.6 + 0.4 * (2.0 / 3.0)) + 0.0) / 2.0},
      {"array: mean of children", "[1, 2, 3]", "[1, 5, 3, 4]",
       ((0.6 + 0.4 * (2.0 / 5.0)) + 0.0) / 2.0},
      {"object with minus infinity child", R"({"a": -1, "b": 1})", R"({"a": 0, "b": 2})", -inf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Wrapping both values under the same key makes the pair under test the only delta, at index
    // 0.
    Result<Diff> diff = Differ().Compare(std::string(R"({"v": )") + c.left + "}",
                                         std::string(R"({"v": )") + c.right + "}");
    ASSERT_TRUE(diff.ok());
    ASSERT_EQ(diff.value().Deltas().size(), 1u);
    double s = diff.value().Deltas()[0]->Similarity();
    // NaN is unequal even to itself, so EXPECT_DOUBLE_EQ could not accept it. Infinity does
    // compare equal to itself and needs no branch.
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(s)) << s;
    } else {
      EXPECT_DOUBLE_EQ(s, c.expected);
    }
    // Remembered: asking again gives the same value.
    double again = diff.value().Deltas()[0]->Similarity();
    EXPECT_TRUE(again == s || (std::isnan(again) && std::isnan(s)));
  }
}

// The expected move scores equal 0.6 + 0.4 * smaller index / larger index: 2 and 4 give 0.8, 0 and
// 3 give 0.6, in either direction. Additions and deletions score 0 and so pull down the mean of
// their container.
TEST(SimilarityTest, MovedAndAddedDeleted) {
  const json::Value v = json::Value::Number(1);
  EXPECT_DOUBLE_EQ(Moved(Position::Index(2), Position::Index(4), v).Similarity(), 0.8);
  EXPECT_DOUBLE_EQ(Moved(Position::Index(4), Position::Index(2), v).Similarity(), 0.8);
  EXPECT_DOUBLE_EQ(Moved(Position::Index(0), Position::Index(3), v).Similarity(), 0.6);
  EXPECT_DOUBLE_EQ(Moved(Position::Index(3), Position::Index(0), v).Similarity(), 0.6);
  EXPECT_DOUBLE_EQ(Moved(Position::Index(1), Position::Index(1), v).Similarity(), 1.0);
  EXPECT_EQ(Added(Position::Name("a"), v).Similarity(), 0.0);
  EXPECT_EQ(Deleted(Position::Index(0), v).Similarity(), 0.0);
}

TEST(SimilarityTest, StringSimilarityCountsBytes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The score is the common subsequence length over the left length, times the same over the right
  // length. "abc" and "abd" share 2 of 3 on each side, giving 4/9. An empty side makes this 0/0,
  // hence NaN.
  const SimilarityCase cases[] = {
      {"abc abd", "abc", "abd", (2.0 / 3.0) * (2.0 / 3.0)},
      {"identical", "same", "same", 1.0},
      {"disjoint", "abc", "xyz", 0.0},
      {"both empty", "", "", nan},
      {"one empty", "", "x", nan},
      // A two-byte character is its code point and one continuation marker.
      {"different accents share the marker", "\xC3\xA9", "\xC3\xA8", 0.25},
      {"accent against plain letter", "\xC3\xA9", "e", 0.0},
      {"same accented char", "a\xC3\xA9", "\xC3\xA9", (2.0 / 3.0) * (2.0 / 2.0)},
      // An invalid byte counts as U+FFFD, equal to the code point of a real U+FFFD.
      {"invalid byte", "\xFF", "\xEF\xBF\xBD", (1.0 / 1.0) * (1.0 / 3.0)},
      {"surrogate bytes are invalid", "\xED\xA0\x80", "\xEF\xBF\xBD", (1.0 / 3.0) * (1.0 / 3.0)},
      {"truncated sequence", "\xE2\x82", "\xE2\x82\xAC", 0.0},
      {"four-byte char", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x81", (3.0 / 4.0) * (3.0 / 4.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    double s = stringSimilarity(c.left, c.right);
    if (std::isnan(c.expected)) {
      EXPECT_TRUE(std::isnan(s)) << s;
    } else {
      EXPECT_DOUBLE_EQ(s, c.expected);
    }
  }
}

TEST(SimilarityTest, DeltasSimilaritySumsInOrder) {
  // The deltas refer to these values, so both are declared before the list and outlive it.
  const json::Value a = json::Value::Number(2), b = json::Value::Number(5);
  DeltaList list;
  list.push_back(std::make_unique<Modified>(Position::Index(0), a, b));
  list.push_back(std::make_unique<Added>(Position::Index(1), a));
  // The modification from 2 to 5 scores 0.6 + 0.4 * 0.4 = 0.76 and the addition 0, so the mean
  // over two deltas is 0.38.
  EXPECT_DOUBLE_EQ(deltasSimilarity(list), 0.76 / 2);
}

// Random documents: a document never differs from itself, and a diff is empty exactly when the
// documents are deep-equal.
TEST(ComparePropertyTest, ModifiedAgreesWithDeepEqual) {
  testing::RandomDocs gen(20240601);
  int modified = 0;
  for (int round = 0; round < 400; ++round) {
    json::Value a = gen.object(3);
    json::Value b = a;
    // About one round in four keeps `b` equal to `a`, so the empty diff is tested as well as the
    // changed one.
    if (gen.pick(4) != 0) {
      // A mutation can replace the root by another kind, which Compare would refuse. Each retry
      // starts again from `a`, so changes do not pile up.
      do {
        b = gen.mutate(a, 3);
      } while (!b.IsObject());
    }
    std::string ta = testing::render(a), tb = testing::render(b);
    SCOPED_TRACE(ta + " vs " + tb);
    Result<Diff> self = Differ().Compare(ta, ta);
    ASSERT_TRUE(self.ok());
    EXPECT_FALSE(self.value().Modified());
    Result<Diff> diff = Differ().Compare(ta, tb);
    ASSERT_TRUE(diff.ok());
    // Compare works on the rendered texts and DeepEqual on the values in memory, so this also
    // covers the way through rendering and parsing.
    EXPECT_EQ(diff.value().Modified(), !json::DeepEqual(a, b));
    modified += diff.value().Modified();
  }
  EXPECT_GT(modified, 150);  // the generator really produces changes
}

// Wraps `leaf` in `depth` containers below "root": depth 2 with leaf 1 gives {"root": [[1]]} or
// {"root": {"k": {"k": 1}}}.
std::string nested(int depth, const char* leaf, bool arrays) {
  std::string text = "{\"root\": ";
  for (int i = 0; i < depth; ++i)
    text += arrays ? "[" : "{\"k\": ";
  text += leaf;
  for (int i = 0; i < depth; ++i)
    text += arrays ? "]" : "}";
  return text + "}";
}

TEST(CompareTest, DeepNestingDoesNotOverflow) {
  for (bool arrays : {false, true}) {
    SCOPED_TRACE(arrays ? "arrays" : "objects");
    const int depth = 9990;
    Result<Diff> diff = Differ().Compare(nested(depth, "1", arrays), nested(depth, "2", arrays));
    ASSERT_TRUE(diff.ok()) << diff.error().message();
    ASSERT_TRUE(diff.value().Modified());
    // Walk down to the leaf change.
    const Delta* d = diff.value().Deltas()[0].get();
    int levels = 0;
    // A loop keeps the test's own descent off the call stack; render would recurse once per level,
    // so it is used only on the leaf. Each container must hold exactly one delta, which makes
    // `levels` equal the nesting depth.
    while (d->kind() == Delta::Kind::kObject || d->kind() == Delta::Kind::kArray) {
      const DeltaList& kids = d->kind() == Delta::Kind::kObject
                                  ? static_cast<const Object*>(d)->Deltas
                                  : static_cast<const Array*>(d)->Deltas;
      ASSERT_EQ(kids.size(), 1u);
      d = kids[0].get();
      ++levels;
    }
    EXPECT_EQ(levels, depth);
    EXPECT_EQ(render(*d), arrays ? "~#0 1>2" : "~k 1>2");
    // The mean of a single child is the child's own score, so the leaf's 0.6 + 0.4 * 1/2 = 0.8
    // must reach the top unchanged through all levels.
    EXPECT_DOUBLE_EQ(diff.value().Deltas()[0]->Similarity(), 0.6 + 0.4 * 0.5);
  }
}

}  // namespace
}  // namespace kedo::jsondiff
