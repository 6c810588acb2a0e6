// Tests of the name and address rules.
#include "service/names.h"

#include <gtest/gtest.h>

namespace kedo::service {
namespace {

// Checks the rules for names that become part of a key, and for server addresses.
// CheckDocumentName accepts names with slashes but refuses empty, "." and ".." segments; KeyBelow
// joins a name to an area and gives the same reasons for a bad name; CheckSegment takes a single
// segment; ParseServerAddress splits host and port. Dots are judged by whole segments, so "..."
// and "..a" pass.
TEST(DocumentNameTest, Table) {
  struct Case {
    const char* name;
    const char* reason;  // empty: accepted
  } cases[] = {
      {"web", ""},
      {"api/v2", ""},
      {"a.b", ""},
      {"..a", ""},
      {"a..", ""},
      {"...", ""},
      {".hidden/x", ""},
      {"", "the name is empty"},
      {".", "it has a \".\" segment"},
      {"..", "it has a \"..\" segment"},
      {"../limits", "it has a \"..\" segment"},
      {"../../kedo", "it has a \"..\" segment"},
      {"../../tesk/upstreams/orvane", "it has a \"..\" segment"},
      {"web/..", "it has a \"..\" segment"},
      {"web/../../limits", "it has a \"..\" segment"},
      {"./web", "it has a \".\" segment"},
      {"api/./v2", "it has a \".\" segment"},
      {"/web", "it has an empty segment"},
      {"web/", "it has an empty segment"},
      {"api//v2", "it has an empty segment"},
      {"/", "it has an empty segment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = CheckDocumentName(c.name);
    EXPECT_EQ(err.message(), c.reason);
    // The message and the truth value must agree: an accepted name gives an Error that is false
    // and has no text.
    EXPECT_EQ(static_cast<bool>(err), *c.reason != '\0');
  }
}

// The key must start with the area as given plus a slash. For config/x/../tesk cleaning gives
// config/tesk/web, which lacks the prefix config/x/../tesk/, so the pair is refused although the
// name is valid by itself.
TEST(DocumentNameTest, KeyStaysBelowItsArea) {
  struct Case {
    const char* area;
    const char* name;
    const char* key;     // when accepted
    const char* reason;  // when refused
  } cases[] = {
      {"config/tesk/upstreams", "web", "config/tesk/upstreams/web", ""},
      {"config/tesk/upstreams", "api/v2", "config/tesk/upstreams/api/v2", ""},
      {"tesk/upstreams", "web", "tesk/upstreams/web", ""},
      {"config/tesk", "upstreams/web", "config/tesk/upstreams/web", ""},
      {"config/tesk/upstreams", "../limits", "", "it has a \"..\" segment"},
      {"config/tesk/upstreams", "", "", "the name is empty"},
      // An area the key builder would clean differs from the key joined by hand.
      {"config//tesk/upstreams", "web", "", "its key falls outside config//tesk/upstreams/"},
      {"config/tesk/upstreams/", "web", "", "its key falls outside config/tesk/upstreams//"},
      {"config/./tesk", "web", "", "its key falls outside config/./tesk/"},
      {"config/x/../tesk", "web", "", "its key falls outside config/x/../tesk/"},
      {"", "web", "", "its key falls outside /"},
      {"/config/tesk", "web", "/config/tesk/web", ""},
      // Leading ".." of a relative area cannot be resolved, so cleaning keeps them.
      {"../tesk", "web", "../tesk/web", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.area) + " + " + c.name);
    Result<std::string> key = KeyBelow(c.area, c.name);
    if (*c.reason == '\0') {
      ASSERT_TRUE(key.ok()) << key.error().message();
      EXPECT_EQ(key.value(), c.key);
    } else {
      // value() is evaluated only when this assertion fails, that is when a key was built after
      // all.
      ASSERT_FALSE(key.ok()) << key.value();
      EXPECT_EQ(key.error().message(), c.reason);
    }
  }
}

// A slash is refused here, unlike in a document name. It also wins over the dots: ../x is reported
// for its slash, not for its ".." part.
TEST(SegmentTest, Table) {
  struct Case {
    const char* segment;
    const char* reason;
  } cases[] = {
      {"2024-01-02_15-04-05", ""},       {"limits", ""},
      {"", "the name is empty"},         {".", "it has a \".\" segment"},
      {"..", "it has a \"..\" segment"}, {"../x", "it has a \"/\""},
      {"a/b", "it has a \"/\""},         {"/", "it has a \"/\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.segment);
    EXPECT_EQ(CheckSegment(c.segment).message(), c.reason);
  }
}

// The address needs exactly one colon, so ::1:80 is refused. The host is checked before the port,
// which is why ":" reports the host. A minus before digits is read as part of the number, so -1 is
// out of range, while +80 and a lone minus are not numbers. A leading zero does no harm, so 080 is
// 80, and twenty digits are reported as out of range instead of overflowing.
TEST(ServerAddressTest, Table) {
  struct Case {
    const char* addr;
    const char* host;  // when accepted
    int64_t port;
    const char* reason;  // when refused
  } cases[] = {
      {"192.0.2.10:5100", "192.0.2.10", 5100, ""},
      {"h:1", "h", 1, ""},
      {"h:65535", "h", 65535, ""},
      {"h:080", "h", 80, ""},
      {"web.example:8080", "web.example", 8080, ""},
      {"h:65536", "", 0, "port 65536 out of range 1-65535"},
      {"10.0.0.7:99999", "", 0, "port 99999 out of range 1-65535"},
      {"h:99999999999999999999", "", 0, "port 99999999999999999999 out of range 1-65535"},
      {"h:0", "", 0, "port 0 out of range 1-65535"},
      {"h:-1", "", 0, "port -1 out of range 1-65535"},
      {"h:", "", 0, "empty port"},
      {"h:-", "", 0, "port is not a decimal number"},
      {"h:51x", "", 0, "port is not a decimal number"},
      {"h:0x10", "", 0, "port is not a decimal number"},
      {"h:+80", "", 0, "port is not a decimal number"},
      {"h: 80", "", 0, "port is not a decimal number"},
      {":5100", "", 0, "empty host"},
      {":", "", 0, "empty host"},
      {"h", "", 0, "expected host:port"},
      {"", "", 0, "expected host:port"},
      {"h:1:2", "", 0, "expected host:port"},
      {"::1:80", "", 0, "expected host:port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    Result<HostPort> parsed = ParseServerAddress(c.addr);
    if (*c.reason == '\0') {
      ASSERT_TRUE(parsed.ok()) << parsed.error().message();
      EXPECT_EQ(parsed.value().host, c.host);
      EXPECT_EQ(parsed.value().port, c.port);
    } else {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error().message(), c.reason);
    }
  }
}

}  // namespace
}  // namespace kedo::service
