// Tests of the decoding of the global record.
#include "service/global.h"

#include <gtest/gtest.h>

namespace kedo::service {
namespace {

// Feeds one text per row to DecodeGlobal and checks either the decoded Enable and Services or the
// exact error message. An absent or null member leaves the record's empty value, a member the
// record does not know is ignored, and a bare null decodes to an empty record. An empty text, by
// contrast, is an error.
TEST(DecodeGlobalTest, Table) {
  using Services = std::map<std::string, std::vector<std::string>>;
  struct Case {
    const char* text;
    bool enable;
    Services services;
    const char* reason;  // empty: decoded
  } cases[] = {
      {R"({"enable":true,"services":{"tesk":["10.0.0.1:80","10.0.0.2:80"],"orvane":[]}})",
       true,
       {{"tesk", {"10.0.0.1:80", "10.0.0.2:80"}}, {"orvane", {}}},
       ""},
      {R"({"enable":false})", false, {}, ""},
      {R"({"enable":true,"services":null,"other":1})", true, {}, ""},
      {R"({"services":{"tesk":null}})", false, {{"tesk", {}}}, ""},
      {"null", false, {}, ""},
      {"", false, {}, "unexpected end of JSON input"},
      {"[1]", false, {}, "json: cannot unmarshal array into a JSON object"},
      {R"("on")", false, {}, "json: cannot unmarshal string into a JSON object"},
      {R"({"enable":"yes"})",
       false,
       {},
       "json: cannot unmarshal string into field enable of type bool"},
      {R"({"enable":true,"services":[]})",
       false,
       {},
       "json: cannot unmarshal array into field services of type map[string][]string"},
      {R"({"services":{"tesk":["a",1]}})",
       false,
       {},
       "json: cannot unmarshal number into field tesk of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Global> got = DecodeGlobal(c.text);
    // The reason doubles as the switch: a refused row stops at continue, so value() is not read
    // from a result that holds an error, and its enable and services are mere fillers.
    if (*c.reason != '\0') {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.reason);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got.value().Enable, c.enable);
    EXPECT_EQ(got.value().Services, c.services);
  }
}

}  // namespace
}  // namespace kedo::service
