/*
 * Decodes JSON text into an example record and checks the stored values and the exact error
 * messages. decodeUpstream parses the text, passes the members to typed getters and collects their
 * errors in a FirstError; decodeServer does the same for one array element. Getters write straight
 * into the record, so the values it holds beforehand matter wherever a member is absent or null.
 * Integer conversion and the wording of type errors are also tested directly, without a record.
 */
#include "json/decode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kedo::json {
namespace {

// An example record with the member kinds the program's documents use.
struct Server {
  std::string Host;
  int64_t Port = 0;
  int64_t Weight = 0;
};

struct Upstream {
  bool DNS = false;
  // Optional so that an explicit false can be told from a member that is absent or null, which a
  // plain bool such as DNS cannot do.
  std::optional<bool> Enable;
  int64_t Timeout = 0;
  std::vector<std::string> Tags;
  std::vector<Server> Servers;
  std::map<std::string, bool> NoLimitType;
};

// Each getter runs even if an earlier one failed. The caller passes only an object or null; null
// leaves the defaults of *s in place.
Error decodeServer(const Value& v, Server* s) {
  FirstError errs;
  errs.Add(GetString(v, "host", &s->Host));
  errs.Add(GetInt64(v, "port", &s->Port));
  errs.Add(GetInt64(v, "weight", &s->Weight));
  return errs.Take();
}

Error decodeUpstream(std::string_view text, Upstream* u) {
  Result<Value> doc = ParseForDecode(text);
  // A parse failure returns before any getter runs, so *u is untouched. Later failures can leave
  // it partly filled.
  if (!doc.ok())
    return doc.error();
  const Value& v = doc.value();
  FirstError errs;
  errs.Add(GetBool(v, "dns", &u->DNS));
  errs.Add(GetOptionalBool(v, "enable", &u->Enable));
  errs.Add(GetInt64(v, "timeout", &u->Timeout));
  errs.Add(GetStringList(v, "tags", &u->Tags));
  // Get keeps a possible error in errs and hands back the array pointer. The loop is skipped when
  // that pointer is null, and the members after it are still read.
  const Value* servers = errs.Get(GetArray(v, "servers", "ServerList"));
  if (servers) {
    for (const Value& item : servers->AsArray()) {
      Server s;
      // Null is let through on purpose: it becomes a default Server, so later elements keep their
      // index. Any other non-object, such as 80, records an error and adds no element.
      if (!item.IsNull() && !item.IsObject()) {
        errs.Add(Error(std::string("json: cannot unmarshal ") + KindName(item.kind()) +
                       " into field servers of type Server"));
        continue;
      }
      errs.Add(decodeServer(item, &s));
      // Appended even when decodeServer reported an error, with whatever fields it could read.
      u->Servers.push_back(s);
    }
  }
  errs.Add(GetMap<bool>(v, "no_limit_type", "map[string]bool", &u->NoLimitType,
                        [](const Value& item, bool* out) -> Error {
                          // Null does not get this far: the example's "n":null is expected to
                          // become false without an error, whereas this check would reject it.
                          if (!item.IsBool())
                            return Error("json: not a bool");
                          *out = item.AsBool();
                          return Error();
                        }));
  return errs.Take();
}

// One document covers the accepted forms together, including an unknown member, which must be
// ignored rather than reported.
TEST(DecodeTest, ExampleRecord) {
  Upstream u;
  Error err = decodeUpstream(R"({"dns":true,"enable":false,"timeout":9007199254740993,
      "tags":["a",null,"c"],"unknown":{"x":[1]},
      "servers":[{"host":"h1","port":80,"weight":1e1},null,{"host":"h2","port":81.0}],
      "no_limit_type":{"b":true,"a":false,"n":null}})",
                             &u);
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(u.DNS);
  ASSERT_TRUE(u.Enable.has_value());
  EXPECT_FALSE(*u.Enable);
  // This is 2^53 + 1, which a double cannot hold. The check passes only if the integer is read
  // from its digits and not through floating point.
  EXPECT_EQ(u.Timeout, 9007199254740993);
  // A null tag becomes an empty string and keeps its place in the list.
  EXPECT_EQ(u.Tags, (std::vector<std::string>{"a", "", "c"}));
  ASSERT_EQ(u.Servers.size(), 3u);
  EXPECT_EQ(u.Servers[0].Host, "h1");
  EXPECT_EQ(u.Servers[0].Weight, 10);
  EXPECT_EQ(u.Servers[1].Host, "");
  // 81.0 is accepted for an integer field because its value is whole, just as 1e1 is for the
  // weight.
  EXPECT_EQ(u.Servers[2].Port, 81);
  EXPECT_EQ(u.NoLimitType, (std::map<std::string, bool>{{"a", false}, {"b", true}, {"n", false}}));
}

// Fields are filled first, so that a getter which resets its target on null or on a missing member
// is noticed.
TEST(DecodeTest, AbsentAndNullLeaveFieldsUnchanged) {
  Upstream u;
  u.DNS = true;
  u.Timeout = 7;
  u.Tags = {"keep"};
  ASSERT_FALSE(decodeUpstream(R"({"dns":null,"enable":null,"tags":null,"servers":null})", &u));
  EXPECT_TRUE(u.DNS);
  EXPECT_FALSE(u.Enable.has_value());
  EXPECT_EQ(u.Timeout, 7);
  EXPECT_EQ(u.Tags, std::vector<std::string>{"keep"});
  EXPECT_TRUE(u.Servers.empty());
  // A document that is just null behaves like an object without members.
  ASSERT_FALSE(decodeUpstream("null", &u));
  EXPECT_EQ(u.Timeout, 7);
}

// A wrong kind is reported by kind alone, as for "enable":1. A number that is no int64 is reported
// with its source text, as for 1.5 or 9223372036854775808, which is one above the maximum.
TEST(DecodeTest, Errors) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {"[]", "json: cannot unmarshal array into a JSON object"},
      {R"({"timeout":"5"})", "json: cannot unmarshal string into field timeout of type int64"},
      {R"({"timeout":1.5})", "json: cannot unmarshal number 1.5 into field timeout of type int64"},
      {R"({"timeout":1e-1})",
       "json: cannot unmarshal number 1e-1 into field timeout of type int64"},
      {R"({"timeout":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field timeout of type int64"},
      {R"({"dns":"true"})", "json: cannot unmarshal string into field dns of type bool"},
      {R"({"enable":1})", "json: cannot unmarshal number into field enable of type bool"},
      {R"({"tags":"a"})", "json: cannot unmarshal string into field tags of type []string"},
      {R"({"tags":["a",1]})", "json: cannot unmarshal number into field tags of type string"},
      {R"({"servers":{}})", "json: cannot unmarshal object into field servers of type ServerList"},
      {R"({"servers":[{"host":80}]})",
       "json: cannot unmarshal number into field host of type string"},
      {R"({"no_limit_type":[]})",
       "json: cannot unmarshal array into field no_limit_type of type map[string]bool"},
      // The first error wins; later members are still read.
      {R"({"dns":1,"timeout":"x"})", "json: cannot unmarshal number into field dns of type bool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Upstream u;
    Error err = decodeUpstream(c.text, &u);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.want);
  }
  // Shows that reading goes on after an error: dns fails, yet the timeout behind it is stored.
  Upstream u;
  ASSERT_TRUE(decodeUpstream(R"({"dns":1,"timeout":5})", &u));
  EXPECT_EQ(u.Timeout, 5);
}

// The value decides, not the spelling: "1.5e1" is 15, while "1500e-3" is 1.5 and refused.
// "922337203685477580.7e1" lands exactly on the maximum. The minimum has a magnitude one above the
// maximum, so the sign must count in the range check. Zero digits stay zero under a huge exponent,
// while "1e999999999999" must be refused.
TEST(Int64FromTextTest, ExactIntegersOnly) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* raw;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"0.000", 0},
      {"0e999999999999", 0},
      {"42", 42},
      {"-42", -42},
      {"1.0", 1},
      {"1e2", 100},
      {"1.5e1", 15},
      {"1000e-3", 1},
      {"1500e-3", std::nullopt},
      {"9007199254740993", 9007199254740993},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"922337203685477580.7e1", kMax},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"1e19", std::nullopt},
      {"1e999999999999", std::nullopt},
      {"1.5", std::nullopt},
      {"1e-1", std::nullopt},
      {"1234e-2", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    Result<int64_t> r = Int64FromText(c.raw, "f");
    // Asserted so that value() is not read from a failed result; the message shows why an expected
    // success failed.
    ASSERT_EQ(r.ok(), c.want.has_value()) << (r.ok() ? "" : r.error().message());
    if (c.want) {
      EXPECT_EQ(r.value(), *c.want);
    }
  }
}

// The caller supplies the whole target phrase, and only the kind is taken from the value. The
// getters' messages above have the same shape with "field x of type y".
TEST(UnmarshalErrorTest, NamesTheKindAndTheTarget) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"\"x\"", "json: cannot unmarshal string into value of type Limit"},
      {"[1]", "json: cannot unmarshal array into value of type Limit"},
      {"12", "json: cannot unmarshal number into value of type Limit"},
      {"true", "json: cannot unmarshal bool into value of type Limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Value> v = Parse(c.text);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(UnmarshalError(v.value(), "value of type Limit").message(), c.want);
  }
}

}  // namespace
}  // namespace kedo::json
