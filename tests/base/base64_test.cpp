// Tests of base64 encoding and decoding.
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace kedo {
namespace {

TEST(Base64Test, RoundTripsEveryPaddingLength) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"user:pass", "dXNlcjpwYXNz"},
      {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoded);
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    Result<std::string> back = Base64Decode(c.encoded);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back.value(), c.plain);
  }
}

TEST(Base64Test, DecodeNamesTheFirstBadByte) {
  struct Case {
    const char *in, *want;
  } cases[] = {
      {"@@@=", "illegal base64 data at input byte 0"},
      {"Zm9", "illegal base64 data at input byte 0"},       // length not a multiple of four
      {"Zm9vYg", "illegal base64 data at input byte 4"},    // the incomplete group
      {"Zg=a", "illegal base64 data at input byte 2"},      // data after padding
      {"Z===", "illegal base64 data at input byte 1"},      // three padding characters
      {"Zg==Zm9v", "illegal base64 data at input byte 2"},  // padding before the last group
      {"Zm 9", "illegal base64 data at input byte 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<std::string> r = Base64Decode(c.in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// Long texts, read several groups at a time: every byte value round trips, and the first bad
// byte is named wherever it stands.
TEST(Base64Test, LongTexts) {
  std::string plain;
  for (int i = 0; i < 770; ++i)
    plain += static_cast<char>(i * 7 % 256);
  for (size_t n : {plain.size(), plain.size() - 1, plain.size() - 2}) {
    SCOPED_TRACE(n);
    const std::string encoded = Base64Encode(plain.substr(0, n));
    Result<std::string> back = Base64Decode(encoded);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back.value(), plain.substr(0, n));
    for (size_t at : {size_t{0}, size_t{5}, size_t{401}, encoded.size() - 5}) {
      for (char c : {'=', '*', '\xff'}) {
        std::string broken = encoded;
        broken[at] = c;
        Result<std::string> r = Base64Decode(broken);
        ASSERT_FALSE(r.ok()) << at;
        EXPECT_EQ(r.error().message(), "illegal base64 data at input byte " + std::to_string(at));
      }
    }
  }
}

}  // namespace
}  // namespace kedo
