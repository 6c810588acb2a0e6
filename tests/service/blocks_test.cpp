// Tests of the block records: percent lists, the tiling check, bars, lookups and the
// redistribution of shares.
#include "service/blocks.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <optional>

#include "json/parse.h"

namespace kedo::service {
namespace {

std::vector<std::string> names(const std::vector<PercentPair>& pairs) {
  std::vector<std::string> out;
  for (const PercentPair& p : pairs)
    out.push_back(p.Block + "=" + std::to_string(p.Percent.at(0)) + ".." +
                  std::to_string(p.Percent.at(1)));
  return out;
}

TEST(BlockPercentTest, Valid) {
  struct Case {
    const char* name;
    BlockPercent p;
    bool valid;
  } cases[] = {
      {"two ranges tile", {{"a", {1, 60}}, {"b", {61, 100}}}, true},
      {"gap", {{"a", {1, 60}}, {"b", {62, 100}}}, false},
      {"starts at 2", {{"a", {2, 100}}}, false},
      {"ends at 99", {{"a", {1, 99}}}, false},
      {"overlap", {{"a", {1, 60}}, {"b", {50, 100}}}, false},
      {"beyond 100", {{"a", {1, 60}}, {"b", {61, 101}}}, false},
      {"empty share ignored", {{"a", {1, 100}}, {"b", {40, 39}}}, true},
      {"three numbers", {{"a", {1, 100}}, {"b", {1, 2, 3}}}, false},
      {"one number", {{"a", {1, 100}}, {"b", {5}}}, false},
      {"no ranges at all", {{"a", {1, 0}}}, true},
      {"nothing", {}, true},
      {"order by first slot, not by name", {{"z", {1, 30}}, {"a", {31, 100}}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.p.Valid(), c.valid);
  }
}

TEST(BlockPercentTest, Lists) {
  BlockPercent p = {{"b", {1, 30}}, {"a", {31, 100}}, {"c", {40, 39}}, {"d", {5, 6, 7}}};
  EXPECT_EQ(names(p.SortPrint()), (std::vector<std::string>{"a=31..100", "b=1..30", "d=5..6"}));
  EXPECT_EQ(p.SortPrint()[2].Percent.size(), 2u);
  auto [sorted, ok] = p.Sort();
  EXPECT_FALSE(ok);
  EXPECT_TRUE(sorted.empty());

  p.erase("d");
  std::tie(sorted, ok) = p.Sort();
  EXPECT_TRUE(ok);
  EXPECT_EQ(names(sorted), (std::vector<std::string>{"b=1..30", "a=31..100"}));
}

TEST(BlockPercentTest, ShortEntriesDisplayWithoutFailing) {
  BlockPercent p = {{"a", {}}, {"b", {7}}, {"c", {1, 100}}};
  EXPECT_EQ(names(p.SortPrint()), (std::vector<std::string>{"c=1..100"}));
  EXPECT_FALSE(p.Sort().second);
  EXPECT_FALSE(p.Valid());
}

TEST(PercentPairTest, Bars) {
  struct Case {
    int64_t first, last;
    const char* bar;
    std::vector<int> color;
  } cases[] = {
      {1, 5, "[..........] 5%", {1, 32}},
      {1, 25, "[##........] 25%", {1, 32}},
      {1, 50, "[#####.....] 50%", {1, 32}},
      {1, 51, "[#####.....] 51%", {1, 33}},
      {1, 80, "[########..] 80%", {1, 33}},
      {1, 81, "[########..] 81%", {1, 31}},
      {1, 100, "[##########] 100%", {1, 31}},
      {1, 109, "[##########] 109%", {1, 31}},
      {1, 110, "[##########] 110%", {1, 31}},
      {-1000, 5000, "[##########] 6001%", {1, 31}},
      {INT64_MIN, INT64_MAX, "[##########] 9223372036854775807%", {1, 31}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bar);
    PercentPair p{"a", {c.first, c.last}};
    EXPECT_EQ(p.PrintPercentage(), c.bar);
    EXPECT_EQ(p.PercentageColor(), c.color);
  }
  EXPECT_EQ((PercentPair{"a", {3}}.Percentage()), 0);
}

Block decode(const char* text) {
  Result<json::Value> doc = json::Parse(text);
  EXPECT_TRUE(doc.ok());
  Block block;
  EXPECT_FALSE(DecodeBlock(doc.value(), &block));
  return block;
}

TEST(BlockTest, GetPercent) {
  Block block = decode(R"({"single": {}, "freq": {"a": [1, 100]},
      "buckets": {"single": {"b": [1, 100]}, "pix.bank": {"c": [1, 100]}, "empty": {}}})");
  struct Case {
    const char* name;
    Type typ;
    const char* lookup;
    Type want;
    const char* path;
    size_t entries;
  } cases[] = {
      {"section by its word", Type::None, "freq", Type::BLOCK_TYPE, "freq", 1},
      {"empty section falls back to the bucket", Type::None, "single", Type::BUCKET_NAME,
       "buckets.single", 1},
      {"bucket", Type::None, "pix.bank", Type::BUCKET_NAME, "buckets.pix\\.bank", 1},
      {"nothing", Type::None, "nobody", Type::None, "", 0},
      {"empty bucket", Type::None, "empty", Type::None, "", 0},
      {"block type keeps the empty section", Type::BLOCK_TYPE, "single", Type::BLOCK_TYPE, "single",
       0},
      {"block type does not look at buckets", Type::BLOCK_TYPE, "pix.bank", Type::BLOCK_TYPE, "",
       0},
      {"bucket type", Type::BUCKET_NAME, "single", Type::BUCKET_NAME, "buckets.single", 1},
      {"bucket type, no bucket", Type::BUCKET_NAME, "freq", Type::BUCKET_NAME, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Percent p = block.GetPercent(c.typ, c.lookup);
    EXPECT_EQ(p.Typ, c.want);
    EXPECT_EQ(p.Path, c.path);
    EXPECT_EQ(p.Value.size(), c.entries);
  }
  EXPECT_EQ(String(Type::BLOCK_TYPE), "BLOCK_TYPE");
  EXPECT_EQ(String(Type::BUCKET_NAME), "BUCKET_NAME");
  EXPECT_EQ(String(Type::None), "");
}

TEST(BlockTest, DecodeFailures) {
  struct Case {
    const char* doc;
    const char* err;
  } cases[] = {
      {R"({"single": {"a": [1.5, 2]}})",
       "json: cannot unmarshal number 1.5 into field a of type int64"},
      {R"({"single": {"a": ["1", 2]}})", "json: cannot unmarshal string into value of type int"},
      {R"({"single": {"a": 5}})", "json: cannot unmarshal number into value of type []int"},
      {R"({"single": [1]})", "json: cannot unmarshal array into field single of type BlockPercent"},
      {R"({"default": 1})", "json: cannot unmarshal number into field default of type string"},
      {R"({"multi": {"single": {"a": true}}})",
       "json: cannot unmarshal bool into value of type []int"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    Result<json::Value> doc = json::Parse(c.doc);
    ASSERT_TRUE(doc.ok());
    Block block;
    EXPECT_EQ(DecodeBlock(doc.value(), &block).message(), c.err);
  }
}

TEST(BlockTest, EncodeKeepsEveryEntry) {
  EXPECT_EQ(EncodeBlockPercent({{"b", {1, 0}}, {"a", {1, 100}}, {"c", {}}}),
            R"({"a":[1,100],"b":[1,0],"c":[]})");
}

// Nested documents are carried but never used: a thousand levels read, deeper ones are refused
// instead of being decoded by a recursion as deep as the reader allows.
TEST(BlockTest, DeepNesting) {
  struct Case {
    int depth;
    const char* err;
  } cases[] = {
      {1000, ""},
      {1001, "json: multi nested deeper than 1000 levels"},
      {9997, "json: multi nested deeper than 1000 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    std::string doc;
    for (int depth = 1; depth < c.depth; ++depth)
      doc += R"({"multi":)";
    doc += R"({"single":{"a":[1,100]}})" + std::string(c.depth - 1, '}');
    Result<json::Value> parsed = json::Parse(doc);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    Block block;
    EXPECT_EQ(DecodeBlock(parsed.value(), &block).message(), c.err);
  }
}

TEST(RedistributeTest, Table) {
  const BlockPercent current{{"a", {1, 25}}, {"b", {26, 75}}, {"c", {76, 100}}, {"d", {1, 0}}};
  struct Case {
    const char* what;
    std::map<std::string, int64_t> shares;
    BlockPercent want;   // when accepted
    const char* reason;  // when refused
  } cases[] = {
      {"two named blocks swap their widths",
       {{"a", 50}, {"b", 25}},
       {{"a", {1, 50}}, {"b", {51, 75}}, {"c", {76, 100}}, {"d", {1, 0}}},
       ""},
      {"a named block hands its width to a new one",
       {{"a", 10}, {"d", 15}},
       {{"a", {1, 10}}, {"b", {11, 60}}, {"c", {61, 85}}, {"d", {86, 100}}},
       ""},
      {"a block not in the distribution yet is added",
       {{"c", 5}, {"e", 20}},
       {{"a", {1, 25}}, {"b", {26, 75}}, {"c", {76, 80}}, {"d", {1, 0}}, {"e", {81, 100}}},
       ""},
      {"a share of 0 empties a block",
       {{"a", 0}, {"b", 75}},
       {{"a", {1, 0}}, {"b", {1, 75}}, {"c", {76, 100}}, {"d", {1, 0}}},
       ""},
      {"a full set replaces the distribution",
       {{"a", 40}, {"d", 60}},
       {{"a", {1, 40}}, {"b", {1, 0}}, {"c", {1, 0}}, {"d", {41, 100}}},
       ""},
      {"over 100", {{"a", 60}, {"b", 41}}, {}, "Invalid percent 101%"},
      {"unchanged in a full set", {{"a", 25}, {"d", 75}}, {}, "Block a percent not changed."},
      {"unchanged in a partial set", {{"b", 50}, {"d", 10}}, {}, "Block b percent not changed."},
      {"widths that do not add up",
       {{"a", 20}, {"b", 40}},
       {},
       "Invalid percent old 75 new 60. The named blocks hold 75 % and the new shares give them 60 "
       "%."},
      {"an empty block gives no width",
       {{"d", 5}},
       {},
       "Invalid percent old 0 new 5. The named blocks hold 0 % and the new shares give them 5 %."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<BlockPercent> got = Redistribute(current, c.shares);
    if (*c.reason == '\0') {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got.value(), c.want);
      EXPECT_TRUE(got.value().Valid());
    } else {
      ASSERT_FALSE(got.ok()) << EncodeBlockPercent(got.value());
      EXPECT_EQ(got.error().message(), c.reason);
    }
  }
}

TEST(RedistributeTest, NamesAreShownSafely) {
  const BlockPercent current{{"a\x1b[31m", {1, 100}}};
  Result<BlockPercent> got = Redistribute(current, {{"a\x1b[31m", 100}});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().find('\x1b'), std::string::npos) << got.error().message();
}

TEST(RedistributeTest, WidthsOfBrokenDocumentsSaturate) {
  EXPECT_EQ(AddSaturating(std::numeric_limits<int64_t>::max(), 1),
            std::numeric_limits<int64_t>::max());
  EXPECT_EQ(AddSaturating(std::numeric_limits<int64_t>::min(), -1),
            std::numeric_limits<int64_t>::min());
  EXPECT_EQ(AddSaturating(40, -1), 39);
  const BlockPercent huge{{"a", {std::numeric_limits<int64_t>::min(), 0}}, {"b", {1, 50}}};
  Result<BlockPercent> got = Redistribute(huge, {{"a", 10}});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "Invalid percent old 9223372036854775807 new 10. The named blocks hold "
            "9223372036854775807 % and the new shares give them 10 %.");
}

TEST(ParsePercentTest, Table) {
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},     {"7", 7},
      {"100", 100}, {"007", 7},
      {"101", {}},  {"", {}},
      {"-1", {}},   {"+5", {}},
      {" 5", {}},   {"5 ", {}},
      {"5%", {}},   {"2.5", {}},
      {"0x10", {}}, {"99999999999999999999", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParsePercent(c.text), c.want);
  }
}

TEST(BlockNamesTest, KeepsPrefixedNamesOnceInOrder) {
  EXPECT_EQ(BlockNames({"web", "tundrel_cg", "ruv", "ombrel_01", "tundrel_cg", "xruv", "veskar_2",
                        "Ruv_a"}),
            (std::vector<std::string>{"tundrel_cg", "ruv", "ombrel_01", "veskar_2"}));
  EXPECT_TRUE(BlockNames({}).empty());
}

}  // namespace
}  // namespace kedo::service
