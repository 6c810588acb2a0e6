// Tests of the limit records: scaling, multiplier texts, decoding and the re-encoded method map.
#include "service/limits.h"

#include <gtest/gtest.h>

#include "json/parse.h"

namespace kedo::service {
namespace {

// Checks how limit settings are scaled, encoded and decoded, from one Radio up to a map of
// settings by method. Parsed JSON goes through DecodeLimit into a Limit, LimitTypeMethods picks
// one section's map, changeRadio or ScaleLimit gives the scaled settings, and EncodeRadio and
// EncodeRadioMap turn settings back into text. The tests share no changing state, so they can run
// in any order.
const char* const kTooLarge =
    "A scaled capacity, interval or quantum would not fit a 64-bit integer.";

// Sets the three numbers only; the flags and Limits stay as a new Radio has them until a test sets
// them.
Radio radio(int64_t capacity, int64_t interval, int64_t quantum) {
  Radio r;
  r.Capacity = capacity;
  r.Interval = interval;
  r.Quantum = quantum;
  return r;
}

// The factor multiplies the capacity and divides the interval. When the divided interval would
// fall below 1, the interval stays and the quantum is multiplied instead: 5 by 10 would be 0.5, so
// quantum 2 becomes 20. A quantum of 0 counts as 1, hence the 1 in the first row, and fractions
// are cut off: 15 times 0.1 gives 1.
TEST(ChangeRadioTest, WorkedValues) {
  // The last two rows pin the arithmetic to float. It cannot hold 16777217, which rounds to
  // 16777216 and doubles to 2^25. And 0.2f lies slightly above 0.2, so 1000 divided by it in
  // double would be cut to 4999, while float rounds to 5000.
  struct Case {
    const char* name;
    Radio in;
    float factor;
    int64_t capacity, interval, quantum;
  } cases[] = {
      {"double shortens the interval", radio(100, 1000, 0), 2.0f, 200, 500, 1},
      {"half lengthens the interval", radio(100, 1000, 0), 0.5f, 50, 2000, 1},
      {"interval 1 scales the quantum", radio(10, 1, 4), 2.0f, 20, 1, 8},
      {"interval 5 by 10 scales the quantum", radio(7, 5, 2), 10.0f, 70, 5, 20},
      {"quantum 0 scaled as 1", radio(7, 1, 0), 4.0f, 28, 1, 4},
      {"tenth truncates", radio(15, 3, 9), 0.1f, 1, 30, 9},
      {"2^24+1 loses its last bit", radio((1 << 24) + 1, 1000, 1), 2.0f, 1 << 25, 500, 1},
      {"0.2 of 1000 in single precision", radio(1000, 1000, 1), 0.2f, 200, 5000, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Radio> out = changeRadio(c.in, c.factor);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(out.value().Capacity, c.capacity);
    EXPECT_EQ(out.value().Interval, c.interval);
    EXPECT_EQ(out.value().Quantum, c.quantum);
  }
}

// Scaling touches the setting's own numbers. The flags pass through, and the nested override keeps
// capacity 5 where scaling it too would give 10.
TEST(ChangeRadioTest, CarriesTheOtherMembers) {
  Radio in = radio(10, 100, 3);
  in.Enable = in.Token = in.NoLimit = in.NoDelay = true;
  in.Limits["b1"] = radio(5, 0, 0);
  Result<Radio> out = changeRadio(in, 2.0f);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out.value().Enable && out.value().Token && out.value().NoLimit &&
              out.value().NoDelay);
  ASSERT_EQ(out.value().Limits.size(), 1u);
  EXPECT_EQ(out.value().Limits.at("b1").Capacity, 5);
}

// A capacity whose product is below 1 is refused, not raised to 1. In the last row interval 1
// divided by 10 falls below 1, so the quantum is multiplied, and that product, not the capacity of
// 100, leaves the int64 range.
TEST(ChangeRadioTest, Failures) {
  struct Case {
    const char* name;
    Radio in;
    float factor;
    const char* reason;  // the sentence after "failed to limit."
  } cases[] = {
      {"capacity 3 by a tenth", radio(3, 1000, 1), 0.1f,
       "The new capacity would fall below 1: 3 times 0.1 is 0.3."},
      {"zero capacity", radio(0, 1000, 1), 10.0f,
       "The new capacity would fall below 1: 0 times 10 is 0."},
      {"negative capacity", radio(-5, 1000, 1), 2.0f,
       "The new capacity would fall below 1: -5 times 2 is -10."},
      {"capacity beyond int64", radio(INT64_MAX, 1000, 1), 2.0f, kTooLarge},
      {"quantum beyond int64", radio(10, 1, INT64_MAX), 10.0f, kTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Radio> out = changeRadio(c.in, c.factor);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().message(), std::string("failed to limit. ") + c.reason);
  }
}

TEST(CheckLimitMultiplierTest, OnlyTheListedTexts) {
  // The two arrays are parallel: a text and its number share an index, so an entry added to one
  // needs its partner in the other.
  for (size_t i = 0; i < LimitMultiplierString.size(); ++i) {
    auto [value, ok] = checkLimitMultiplier(LimitMultiplierString[i]);
    EXPECT_TRUE(ok) << LimitMultiplierString[i];
    EXPECT_EQ(value, LimitMultiplier[i]);
  }
  // Matching goes by the whole text, not by the number it spells, so a trailing zero or a leading
  // space is enough for refusal.
  for (const char* text : {"0.50", "3", "1", "", "2.0", " 2", "10x", "-2"}) {
    auto [value, ok] = checkLimitMultiplier(text);
    EXPECT_FALSE(ok) << text;
    EXPECT_EQ(value, 0.0f);
  }
}

TEST(EncodeRadioMapTest, LeavesOutEmptyMembersAtEveryDepth) {
  RadioMap m;
  // Zero numbers, false flags and empty Limits are left out of a setting, but its entry in the map
  // stays: b2 and PUT hold nothing and are still written as {}.
  m["GET"] = radio(10, 0, 0);
  m["GET"].Limits["b1"].Enable = true;
  m["GET"].Limits["b2"] = Radio{};
  m["PUT"] = Radio{};
  EXPECT_EQ(EncodeRadioMap(m),
            R"({"GET":{"capacity":10,"limits":{"b1":{"enable":true},"b2":{}}},"PUT":{}})");
  Radio all = radio(-1, 2, 3);
  all.Enable = all.Token = all.NoLimit = all.NoDelay = true;
  EXPECT_EQ(EncodeRadio(all),
            R"({"enable":true,"token":true,"capacity":-1,"interval":2,"quantum":3,)"
            R"("no_limit":true,"no_delay":true})");
}

TEST(DecodeLimitTest, ReadsTheSectionsAndDropsUnknownMembers) {
  Result<json::Value> doc = json::Parse(R"({
    "enable": true, "no_limit_type": {"internal": true}, "extra": [1],
    "bucket_limit": {"capacity": 9, "limits": {"GET": {"capacity": 5, "x": 1,
      "limits": {"b1": {"quantum": 2, "no_delay": true}}}}},
    "uri_limit": {"limits": {"PUT": null}}})");
  ASSERT_TRUE(doc.ok());
  Limit limit;
  ASSERT_FALSE(DecodeLimit(doc.value(), &limit));
  EXPECT_TRUE(limit.Enable);
  EXPECT_TRUE(limit.NoLimitType.at("internal"));
  EXPECT_EQ(limit.BucketLimit.Capacity, 9);
  // The type names differ from the JSON members: bucket reads bucket_limit, but url reads
  // uri_limit.
  const RadioMap& bucket = LimitTypeMethods(limit, "bucket");
  EXPECT_EQ(bucket.at("GET").Capacity, 5);
  EXPECT_TRUE(bucket.at("GET").Limits.at("b1").NoDelay);
  EXPECT_EQ(LimitTypeMethods(limit, "url").count("PUT"), 1u);
  EXPECT_EQ(LimitSection("bucket"), "bucket_limit");
  EXPECT_EQ(LimitSection("url"), "uri_limit");
}

// A named member is reported as a field, while a map entry such as GET has a free key and is
// reported just as a value of its type. A number is quoted when its value, not its kind, does not
// fit.
TEST(DecodeLimitTest, WrongTypesFail) {
  struct Case {
    const char* doc;
    const char* err;
  } cases[] = {
      {R"({"bucket_limit": {"limits": {"GET": {"capacity": "5"}}}})",
       "json: cannot unmarshal string into field capacity of type int64"},
      {R"({"bucket_limit": {"limits": {"GET": {"capacity": 1.5}}}})",
       "json: cannot unmarshal number 1.5 into field capacity of type int64"},
      {R"({"uri_limit": 3})", "json: cannot unmarshal number into field uri_limit of type Radio"},
      {R"({"bucket_limit": {"limits": {"GET": [1]}}})",
       "json: cannot unmarshal array into value of type Radio"},
      {R"({"no_limit_type": {"a": 1}})", "json: cannot unmarshal number into value of type bool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    Result<json::Value> doc = json::Parse(c.doc);
    ASSERT_TRUE(doc.ok());
    Limit limit;
    Error err = DecodeLimit(doc.value(), &limit);
    EXPECT_EQ(err.message(), c.err);
  }
}

// A document of `levels` nested settings: bucket_limit, GET, then x under x.
std::string nestedLimits(int levels) {
  // Holds levels 1 and 2 already, bucket_limit's own setting and GET, so the loop starts at 3.
  // Each round opens two braces, for limits and for x, and adds two to the closing text.
  std::string doc = R"({"bucket_limit":{"limits":{"GET":{"capacity":10)";
  std::string close = "}}}}";
  for (int level = 3; level <= levels; ++level) {
    doc += R"(,"limits":{"x":{"quantum":1)";
    close += "}}";
  }
  return doc + close;
}

// Settings nest two levels in use: a thousand read, scale and encode, deeper ones are refused
// instead of being decoded by a recursion as deep as the reader allows.
TEST(DecodeLimitTest, DeepNesting) {
  // 1000 is the last depth accepted and 1001 the first refused. With 4990 levels the braces nest 4
  // + 2 * 4988 = 9980 deep; json::Parse must still accept that, so the refusal has to come from
  // DecodeLimit.
  struct Case {
    int levels;
    const char* err;
  } cases[] = {
      {1000, ""},
      {1001, "json: limits nested deeper than 1000 levels"},
      {4990, "json: limits nested deeper than 1000 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.levels);
    Result<json::Value> parsed = json::Parse(nestedLimits(c.levels));
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    Limit limit;
    ASSERT_EQ(DecodeLimit(parsed.value(), &limit).message(), c.err);
    if (*c.err)
      continue;
    RadioMap methods = LimitTypeMethods(limit, "bucket");
    Result<Radio> scaled = changeRadio(methods["GET"], 2.0f);
    ASSERT_TRUE(scaled.ok());
    methods["GET"] = scaled.value();
    // Only the start of the long text is compared. Interval 0 cannot be shortened, so quantum 0
    // counts as 1 and doubles to 2, while the nested x keeps its quantum of 1.
    const std::string head = R"({"GET":{"capacity":20,"quantum":2,"limits":{"x":{"quantum":1,)";
    EXPECT_EQ(EncodeRadioMap(methods).substr(0, head.size()), head);
  }
}

// The bucket default scales the method's own setting; another name scales that bucket's override,
// or creates one from the method's numbers if there is none. Comparing as JSON also reveals a
// member that should not be set.
TEST(ScaleLimitTest, Table) {
  RadioMap limits;
  limits["GET"] = radio(100, 10, 2);
  limits["GET"].Limits["pix"] = radio(40, 4, 0);
  limits["GET"].Limits["pix"].NoDelay = true;
  limits["PUT"] = radio(8, 1, 0);
  struct Case {
    const char* method;
    const char* bucket;
    float multiplier;
    const char* old;     // the setting scaled, as JSON
    const char* want;    // the new setting, as JSON; empty when scaling fails
    const char* stored;  // the method's setting in the new map, as JSON
  } cases[] = {
      // The method's own setting, its overrides carried over.
      {"GET", "default", 2.0f,
       R"({"capacity":100,"interval":10,"quantum":2,"limits":{"pix":{"capacity":40,"interval":4,"no_delay":true}}})",
       R"({"capacity":200,"interval":5,"quantum":2,"limits":{"pix":{"capacity":40,"interval":4,"no_delay":true}}})",
       R"({"capacity":200,"interval":5,"quantum":2,"limits":{"pix":{"capacity":40,"interval":4,"no_delay":true}}})"},
      // An existing override; the method's own numbers stay.
      {"GET", "pix", 0.5f, R"({"capacity":40,"interval":4,"no_delay":true})",
       R"({"capacity":20,"interval":8,"quantum":1,"no_delay":true})",
       R"({"capacity":100,"interval":10,"quantum":2,"limits":{"pix":{"capacity":20,"interval":8,"quantum":1,"no_delay":true}}})"},
      // A new override starts from the method's numbers only.
      {"GET", "newb", 2.0f, R"({"capacity":100,"interval":10,"quantum":2})",
       R"({"capacity":200,"interval":5,"quantum":2})",
       R"({"capacity":100,"interval":10,"quantum":2,"limits":{"newb":{"capacity":200,"interval":5,"quantum":2},"pix":{"capacity":40,"interval":4,"no_delay":true}}})"},
      // An interval that would drop below 1 scales the quantum instead.
      {"PUT", "default", 2.0f, R"({"capacity":8,"interval":1})",
       R"({"capacity":16,"interval":1,"quantum":2})",
       R"({"capacity":16,"interval":1,"quantum":2})"},
      {"PUT", "default", 0.1f, R"({"capacity":8,"interval":1})", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.bucket);
    Result<ScaledLimit> got = ScaleLimit(limits, c.method, c.bucket, c.multiplier, "bucket_limit");
    if (*c.want == '\0') {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(),
                "failed to limit. The new capacity would fall below 1: 8 times 0.1 is 0.8.");
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(EncodeRadio(got.value().Old), c.old);
    EXPECT_EQ(EncodeRadio(got.value().New), c.want);
    // For an override this is the enclosing method setting, so it shows that New was stored under
    // its bucket and the method's own numbers did not move.
    EXPECT_EQ(EncodeRadio(got.value().Limits.at(c.method)), c.stored);
    // The other methods are left as they were.
    for (const auto& [method, setting] : limits) {
      if (method != c.method) {
        EXPECT_EQ(EncodeRadio(got.value().Limits.at(method)), EncodeRadio(setting)) << method;
      }
    }
  }
}

// A method the section does not hold has nothing to scale, for its default and its buckets; the
// message names the method and the section, and the map is not touched.
TEST(ScaleLimitTest, MethodWithoutSetting) {
  RadioMap limits;
  limits["GET"] = radio(100, 10, 2);
  for (const char* bucket : {"default", "pix"}) {
    SCOPED_TRACE(bucket);
    Result<ScaledLimit> got = ScaleLimit(limits, "DELETE", bucket, 2.0f, "uri_limit");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(),
              "failed to limit. The method DELETE has no setting in uri_limit.");
  }
  EXPECT_EQ(limits.size(), 1u);
}

// alpha is overridden under both methods and appears once. An override named default adds no
// second default, and the names after it come sorted.
TEST(LimitBucketsTest, DefaultFirstThenEveryOverriddenBucketOnce) {
  RadioMap limits;
  limits["GET"].Limits["zeta"] = radio(1, 1, 1);
  limits["GET"].Limits["alpha"] = radio(1, 1, 1);
  limits["PUT"].Limits["alpha"] = radio(2, 2, 2);
  limits["PUT"].Limits["default"] = radio(2, 2, 2);
  EXPECT_EQ(LimitBuckets(limits), (std::vector<std::string>{"default", "alpha", "zeta"}));
  EXPECT_EQ(LimitBuckets({}), (std::vector<std::string>{"default"}));
}

}  // namespace
}  // namespace kedo::service
