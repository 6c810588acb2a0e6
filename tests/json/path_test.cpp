/*
 * Checks lookups and edits that address a value inside JSON text by a dotted path, comparing the
 * text itself so that the bytes around the value count too. Successful edits run through mustSet,
 * which makes each one with SetPath and again with SetPathInPlace; the error table also calls
 * both, so the two are held to one behaviour. The FindPath tables tell three outcomes apart: a
 * value, no value, and an error for invalid text. The last test covers the splitting and escaping
 * of components on which the paths rest.
 */
#include "json/path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kedo::json {
namespace {

// SetPath's result; SetPathInPlace must come to the same text.
std::string mustSet(std::string_view doc, std::string_view path, std::string_view value) {
  Result<std::string> r = SetPath(doc, path, value);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
  // function returns a string. After a failure the empty string goes back to the caller, whose
  // comparison then fails as well.
  EXPECT_TRUE(r.ok()) << r.error().message();
  std::string inPlace(doc);
  // An Error tests true when there is one, so EXPECT_FALSE asks for success.
  EXPECT_FALSE(SetPathInPlace(inPlace, path, value));
  EXPECT_EQ(inPlace, r.ok() ? r.value() : std::string());
  return r.ok() ? r.value() : std::string();
}

// A replacement swaps the bytes of the old value and nothing else. A new member goes straight
// after the last one, ahead of the blanks before the brace: {"pool_size": 8 } becomes
// {"pool_size": 8,"servers":[] }. In an empty object it follows the opening brace, so { } becomes
// {"limits":{} }.
TEST(SetPathTest, ReplacesAndCreates) {
  struct Case {
    const char* name;
    // A component of digits means an index or a key depending on what it meets. In an object it is
    // a key, so "buckets.2024" adds "2024"; in an array it is a position, padded with nulls up to
    // it. Where nothing exists yet it starts an array: "a.1.b" on {} gives {"a":[null,{"b":3}]}.
    std::string doc, path, value, want;
  } cases[] = {
      {"servers replaced", R"({"servers": [1], "pool_size": 8})", "servers", R"([{"host":"a"}])",
       R"({"servers": [{"host":"a"}], "pool_size": 8})"},
      {"servers created", R"({"pool_size": 8 })", "servers", "[]",
       R"({"pool_size": 8,"servers":[] })"},
      {"uri_limit.limits replaced", R"({"uri_limit":{"capacity":3,"limits":{"GET":{}}}})",
       "uri_limit.limits", R"({"PUT":{"capacity":1}})",
       R"({"uri_limit":{"capacity":3,"limits":{"PUT":{"capacity":1}}}})"},
      {"bucket_limit.limits created with its section", R"({"uri_limit":{}})", "bucket_limit.limits",
       "{}", R"({"uri_limit":{},"bucket_limit":{"limits":{}}})"},
      {"bucket_limit.limits in an empty section", R"({"bucket_limit":{ }})", "bucket_limit.limits",
       "{}", R"({"bucket_limit":{"limits":{} }})"},
      {"cluster.0.servers replaced", R"({"cluster":[{"servers":[],"x":1},{"servers":[9]}]})",
       "cluster.0.servers", "[5]", R"({"cluster":[{"servers":[5],"x":1},{"servers":[9]}]})"},
      {"cluster.1.servers", R"({"cluster":[{"servers":[]},{"servers":[9]}]})", "cluster.1.servers",
       "[5]", R"({"cluster":[{"servers":[]},{"servers":[5]}]})"},
      {"cluster.0.servers created", "{}", "cluster.0.servers", "[5]",
       R"({"cluster":[{"servers":[5]}]})"},
      {"index padded with nulls", R"({"a":[1]})", "a.3", "true", R"({"a":[1,null,null,true]})"},
      {"index equal to length appends", R"({"a":[1, 2]})", "a.2", "3", R"({"a":[1, 2,3]})"},
      {"empty array padded", R"({"a":[]})", "a.2", "3", R"({"a":[null,null,3]})"},
      {"new array padded", "{}", "a.1.b", "3", R"({"a":[null,{"b":3}]})"},
      {"bucket with dots", R"({"buckets":{"a.b":{"x":1},"a":{"b":2}}})", "buckets.a\\.b", "7",
       R"({"buckets":{"a.b":7,"a":{"b":2}}})"},
      {"numeric bucket name in an object", R"({"buckets":{"a":1}})", "buckets.2024", "[1]",
       R"({"buckets":{"a":1,"2024":[1]}})"},
      {"escaped key matched decoded", R"({"\u0061":1,"b":2})", "a", "5", R"({"\u0061":5,"b":2})"},
      {"duplicate keys: last one set", R"({"a":1,"b":2,"a":3})", "a", "9",
       R"({"a":1,"b":2,"a":9})"},
      {"scalar replaced by an object", R"({"a":null,"z":0})", "a.b", "1", R"({"a":{"b":1},"z":0})"},
      {"scalar replaced by an array", R"({"a":"s"})", "a.1", "1", R"({"a":[null,1]})"},
      {"empty doc", "", "servers", "[1]", R"({"servers":[1]})"},
      {"blank doc", " \n ", "a.b", "1", R"({"a":{"b":1}})"},
      {"empty path replaces the root", " {\"a\":1} \n", "", "[2]", " [2] \n"},
      {"value kept as written", R"({"a":1})", "a", " { \"z\" : 1.50 } ",
       R"({"a": { "z" : 1.50 } })"},
      {"key with escapes created", "{}", "q\"<", "1", R"({"q\"\u003c":1})"},
      {"strings with brackets skipped", R"({"s":"}],{\"a\":1}","a":[ "]" ,{}]})", "a.1.k", "0",
       R"({"s":"}],{\"a\":1}","a":[ "]" ,{"k":0}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mustSet(c.doc, c.path, c.value), c.want);
  }
}

TEST(SetPathTest, BytesOutsideTheValueUntouched) {
  std::string prefix = "\n{ \"z\"  :\t[ 1.0 ,1e2 ],\n  \"x\": {\"servers\" :  ";
  std::string old = "[ {\"host\" : \"a\"} ]";
  std::string suffix = " ,\"\\u00e9\":\"\\ud83d\" } \n  }  \n";
  std::string doc = prefix + old + suffix;
  std::string got = mustSet(doc, "x.servers", "[]");
  EXPECT_EQ(got, prefix + "[]" + suffix);
}

// Errors in the value carry the prefix "invalid JSON value: ", which sets them apart from errors
// in the document. The index of many nines does not fit 64 bits, yet the message quotes it in
// full. 100000000 would fit, but is refused before an array of that many nulls is made.
TEST(SetPathTest, Errors) {
  struct Case {
    const char* name;
    std::string doc, path, value, want;
  } cases[] = {
      {"invalid doc", "{\"a\":", "a", "1", "unexpected end of JSON input"},
      {"trailing garbage", "{} x", "a", "1", "invalid character 'x' after top-level value"},
      {"invalid value", "{}", "a", "[1,", "invalid JSON value: unexpected end of JSON input"},
      {"empty value", "{}", "a", "", "invalid JSON value: unexpected end of JSON input"},
      {"name on an array", R"({"a":[1]})", "a.b", "1",
       "cannot set \"b\" in an array: not an index"},
      {"negative index", R"([1])", "-1", "1", "cannot set \"-1\" in an array: not an index"},
      {"huge index", R"({"a":[]})", "a.99999999999999999999999", "1",
       "array index 99999999999999999999999 out of range"},
      {"huge index created", "{}", "a.100000000", "1", "array index 100000000 out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> r = SetPath(c.doc, c.path, c.value);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
    std::string inPlace = c.doc;
    Error err = SetPathInPlace(inPlace, c.path, c.value);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(inPlace, c.doc);  // nothing half done
  }
}

TEST(SetPathInPlaceTest, ADocumentWithRoomIsNeverCopied) {
  // Longer by 22 bytes than the list it replaces, so the tail of the document, over 100,000 bytes,
  // has to move.
  const std::string list = R"([{"host":"192.0.2.10","port":5100},{"host":"192.0.2.11"}])";
  std::string doc = R"({"cluster":[{"servers":[{"host":"192.0.2.10","port":5100}]}],"pad":")" +
                    std::string(100000, 'x') + "\"}";
  // The search for the comma starts at 50 to pass the one inside the old list, at offset 44, and
  // lands on the one before "pad", at 60. The "}]" between them is written out by hand.
  const std::string want =
      R"({"cluster":[{"servers":)" + list + "}]" + doc.substr(doc.find(',', 50));
  // Reserve has to come before the address is taken, since it may itself move the text. The 1024
  // spare bytes more than cover the growth.
  doc.reserve(doc.size() + 1024);
  const char* buffer = doc.data();
  ASSERT_FALSE(SetPathInPlace(doc, "cluster.0.servers", list));
  EXPECT_EQ(doc, want);
  EXPECT_EQ(doc.data(), buffer);

  // Without room it makes one buffer of the exact size.
  std::string tight = want;
  tight.shrink_to_fit();
  // tight already holds list, so list plus a blank makes it exactly one byte longer than before.
  ASSERT_FALSE(SetPathInPlace(tight, "cluster.0.servers", list + " "));
  EXPECT_EQ(tight.size(), want.size() + 1);
  // Growing by appending would usually leave spare capacity, so equality shows that the new buffer
  // was sized for the result.
  EXPECT_EQ(tight.capacity(), tight.size());
}

// FindPath reaches what SetPath would replace, and nothing where SetPath would create.
TEST(FindPathTest, FindsTheValueSetPathWouldReplace) {
  // One blank stands at either end, so the whole document is expected as substr(1, size - 2): a
  // found value comes without the blanks around it. The value of "pad" has an escape because the
  // text is returned as written, not decoded.
  const std::string node =
      R"( {"cluster": [ {"name": "web", "servers" : [ {"host": "a"} ] , "x": 1}, {"servers": [9]}],)"
      R"( "a.b": {"c": true}, "dup": 1, "dup": [2], "pad": "\u0073ervers"} )";
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> want;
  } cases[] = {
      {"the servers of the first cluster", "cluster.0.servers", R"([ {"host": "a"} ])"},
      {"of the second", "cluster.1.servers", "[9]"},
      {"a scalar", "cluster.0.x", "1"},
      {"the whole document", "", node.substr(1, node.size() - 2)},
      {"an escaped dot", "a\\.b.c", "true"},
      {"the last of duplicate keys", "dup", "[2]"},
      {"an escaped key", "pad", "\"\\u0073ervers\""},
      {"a missing member", "cluster.0.weight", std::nullopt},
      {"past the last element", "cluster.2.servers", std::nullopt},
      {"a name in an array", "cluster.first", std::nullopt},
      {"an index in an object", "a\\.b.0", std::nullopt},
      {"below a scalar", "cluster.0.x.y", std::nullopt},
      {"a negative index", "cluster.-1", std::nullopt},
      {"a huge index", "cluster.99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::optional<std::string_view>> r = FindPath(node, c.path);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value().has_value(), c.want.has_value());
    // Both sides are tested because a mismatch has already been recorded above, and reading an
    // empty optional would be undefined.
    if (r.value() && c.want) {
      EXPECT_EQ(std::string(*r.value()), *c.want);
    }
  }
  // A key written with escapes matches its decoded text.
  Result<std::optional<std::string_view>> escaped =
      FindPath(R"({"cluster":[{"\u0073ervers":[1]}]})", "cluster.0.servers");
  ASSERT_TRUE(escaped.ok());
  EXPECT_EQ(escaped.value().value_or("<none>"), "[1]");
  // A later duplicate key replaces the whole value of the earlier one, with what lies below it.
  struct Dup {
    const char* doc;
    const char* path;
    const char* want;
  } dups[] = {
      {R"({"a": {"b": 1}, "a": 5})", "a.b", "<none>"},
      {R"({"a": {"b": 1}, "a": {"c": 2}})", "a.b", "<none>"},
      {R"({"a": {"c": 1}, "a": {"b": [2]}})", "a.b", "[2]"},
      {R"({"a": [{"b": 1}], "x": {"a": [{"b": 2}]}})", "a.0.b", "1"},
  };
  // In the first row a.b exists under the earlier "a", but the later "a" is 5, so that match has
  // to be dropped. In the last row the second "a" lies inside "x"; being in another object it is
  // no duplicate, and 1 stands.
  for (const Dup& d : dups) {
    SCOPED_TRACE(d.doc);
    Result<std::optional<std::string_view>> r = FindPath(d.doc, d.path);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().value_or("<none>"), d.want);
  }
}

// Blank text is a document without the value, not an error. The text is checked to its end:
// {"cluster":[]} x is refused for its x, although the path is already known to lead nowhere.
TEST(FindPathTest, InvalidAndBlankDocuments) {
  struct Case {
    const char* name;
    std::string doc;
    std::string want;  // the error, "" when nothing is found
  } cases[] = {
      {"cut short", R"({"cluster":[{"servers":)", "unexpected end of JSON input"},
      {"trailing garbage", R"({"cluster":[]} x)", "invalid character 'x' after top-level value"},
      {"not JSON", "upstream web not found",
       "invalid character 'u' looking for beginning of value"},
      {"empty", "", ""},
      {"blank", " \n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::optional<std::string_view>> r = FindPath(c.doc, "cluster.0.servers");
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_FALSE(r.value().has_value());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

// A backslash disappears before a dot or another backslash and stays before other characters, so
// a\b is one component of three characters. An empty path splits into one empty component, not
// into none; that "" addresses the whole document is therefore not something SplitPath expresses.
TEST(PathComponentTest, EscapeRoundTrips) {
  struct Case {
    std::string path;
    std::vector<std::string> want;
  } cases[] = {
      {"servers", {"servers"}},
      {"cluster.0.servers", {"cluster", "0", "servers"}},
      {"a\\.b.c", {"a.b", "c"}},
      {"a\\\\.b", {"a\\", "b"}},
      {"a\\b", {"a\\b"}},
      {"a..b", {"a", "", "b"}},
      {"", {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(SplitPath(c.path), c.want);
  }
  // The size check shows that no dot of the name acted as a separator. Unescaped, ".." would give
  // "buckets...", which splits into four components.
  for (std::string name : {"plain", "a.b", "x\\.y", "..", "\\", "trail\\"}) {
    SCOPED_TRACE(name);
    std::vector<std::string> back = SplitPath("buckets." + EscapePathComponent(name));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[1], name);
  }
}

}  // namespace
}  // namespace kedo::json
