// Tests of URL escaping, the host check and the parts of URLs.
#include "http/url.h"

#include <gtest/gtest.h>

namespace kedo::http {
namespace {

TEST(EscapeTest, PathsAndQueryValues) {
  // Each input is escaped both ways, because the rules differ: a path keeps "/" and turns a blank
  // into %20, while a query value turns "/" into %2F and a blank into "+". A literal "+" in a
  // query value therefore has to become %2B.
  struct Case {
    // Strings rather than char pointers, so that the input with a zero byte keeps all of its three
    // bytes.
    std::string in, path, query;
  } cases[] = {
      {"a b?c%", "a%20b%3Fc%25", "a+b%3Fc%25"},
      {"config/orvane/upstreams/web", "config/orvane/upstreams/web",
       "config%2Forvane%2Fupstreams%2Fweb"},
      {"$&+,/:;=@-_.~", "$&+,/:;=@-_.~", "%24%26%2B%2C%2F%3A%3B%3D%40-_.~"},
      {"#!*'()\"[]<>", "%23%21%2A%27%28%29%22%5B%5D%3C%3E", "%23%21%2A%27%28%29%22%5B%5D%3C%3E"},
      {"\xc3\xa9\t", "%C3%A9%09", "%C3%A9%09"},
      {std::string("a\0b", 3), "a%00b", "a%00b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapePath(c.in), c.path);
    EXPECT_EQ(EscapeQuery(c.in), c.query);
  }
}

// The input here is already part of a URL, so "?", "&", "#" and an existing %20 stay as they are.
// Escaping the percent sign again would make %2520 of it and change its meaning.
TEST(EscapeTargetTest, EscapesWhatMayNotBeRawAndKeepsURLSyntax) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"upstreams/web?x=1&y=%20#f", "upstreams/web?x=1&y=%20#f"},
      {"a b", "a%20b"},
      {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"\r\n\x7f\xc3\xa9", "%0D%0A%7F%C3%A9"},
      {std::string("a\0b", 3), "a%00b"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EscapeTarget(c.in), c.want);
  }
}

TEST(ValidURLHostTest, RefusesHostsThatCarryURLSyntax) {
  for (const char* ok : {"127.0.0.1", "node-1.example:1992", "[::1]:80", "a_b"}) {
    EXPECT_TRUE(ValidURLHost(ok)) << ok;
  }
  // The list is typed as std::string so that the last entry keeps its zero byte; as a char pointer
  // it would end at "h" and be a valid host.
  for (const std::string& bad : std::initializer_list<std::string>{
           "",    "h/x", "h?x",   "h#x",   "user@h",    "h\\x", "h%2f",
           "h x", "h\t", "h\r\n", "h\x7f", "h\xc3\xa9", "h\"",  "h<",
           "h>",  "h^",  "h`",    "h{",    "h|",        "h}",   std::string("h\0", 2)}) {
    EXPECT_FALSE(ValidURLHost(bad)) << bad;
  }
}

TEST(UrlHostTest, HostWithoutUserInfoPortOrBrackets) {
  // An empty host stands for a URL that could not be read, such as h:8500, which has no "//" part.
  // Short addresses come out in full: 127.1 gives 127.0.0.1.
  struct Case {
    const char* url;
    const char* host;
  } cases[] = {
      {"http://h:1/x", "h"},
      {"http://u:p@127.0.0.1:80/x?y", "127.0.0.1"},
      {"https://[::1]:443/", "::1"},
      {"http://127.1/", "127.0.0.1"},
      {"http://a@b@c/", ""},  // libcurl refuses it
      {"h:8500", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(UrlHost(c.url), c.host) << c.url;
}

// One rule for every request of the program: names that only look like a loopback address
// must still go through the proxy.
TEST(IsLoopbackHostTest, DigitsOnlyAfter127) {
  for (const char* yes : {"127.0.0.1", "127.1.2.3", "localhost", "LOCALHOST", "a.localhost", "::1"})
    EXPECT_TRUE(IsLoopbackHost(yes)) << yes;
  // The first two start like a loopback address but are names that DNS may resolve to some other
  // machine. A host that is empty is not this machine either.
  for (const char* no : {"127.example.com", "127.0.0.1.nip.io", "128.0.0.1", "localhost.com",
                         "10.0.0.1", "", "127x0.0.1"})
    EXPECT_FALSE(IsLoopbackHost(no)) << no;
}

TEST(RedactURLTest, MasksOnlyThePassword) {
  EXPECT_EQ(RedactURL("http://user:secret@h:1/softwares/kedo/checksums.txt"),
            "http://user:***@h:1/softwares/kedo/checksums.txt");
  EXPECT_EQ(RedactURL("http://user@h/"), "http://user@h/");
  // The "a:b@c" stands after the "?", so it is part of the query and not a user with a password;
  // it must come through unchanged.
  EXPECT_EQ(RedactURL("http://h/?q=a:b@c"), "http://h/?q=a:b@c");
}

TEST(WithoutUserInfoTest, DropsOnlyTheUserInformation) {
  EXPECT_EQ(WithoutUserInfo("http://user:secret@h:1/x"), "http://h:1/x");
  EXPECT_EQ(WithoutUserInfo("https://user@h/"), "https://h/");
  EXPECT_EQ(WithoutUserInfo("http://h/?q=a:b@c"), "http://h/?q=a:b@c");
  // Without a scheme there is nothing to remove, and the text comes back as it was.
  EXPECT_EQ(WithoutUserInfo("h:1/x"), "h:1/x");
}

// Two URLs reach the same server exactly when their origins are equal: case, default ports,
// user information and IPv6 brackets must not make a difference.
TEST(UrlOriginTest, SchemeHostAndPortWithDefaults) {
  struct Case {
    const char* url;
    const char* origin;
  } cases[] = {
      {"http://h/x", "http://h:80"},
      {"HTTP://H.Example:8080/x?y#z", "http://h.example:8080"},
      {"https://user:pw@h/", "https://h:443"},
      {"http://[::1]:8500/v1", "http://::1:8500"},
      {"http://[::1]/", "http://::1:80"},
      {"http://h:1@evil:2/", "http://evil:2"},
      {"http://127.1:080/", "http://127.0.0.1:80"},  // as libcurl connects
      {"no-scheme/x", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(UrlOrigin(c.url), c.origin) << c.url;
}

TEST(RedirectTargetTest, LocationsReadAgainstTheRequestURL) {
  struct Case {
    const char* location;
    const char* target;
  } cases[] = {
      {"https://other:8443/a?b#f", "https://other:8443/a?b"},
      {"//other/a", "http://other/a"},
      {"/root?q", "http://h:1/root?q"},
      {"?q2", "http://h:1/dir/page?q2"},
      {"sibling", "http://h:1/dir/sibling"},
      {"a/b?x=http://y", "http://h:1/dir/a/b?x=http://y"},
      {"../up#f", "http://h:1/up"},
      {"a b", "http://h:1/dir/a%20b"},
      {"node:1992/x", "node:1992/x"},  // a URL of the scheme "node"
  };
  for (const Case& c : cases)
    EXPECT_EQ(RedirectTarget("http://h:1/dir/page?q=1", c.location), c.target) << c.location;
  // A request URL without a path counts as having "/", so the result is /x and not a name glued to
  // the port.
  EXPECT_EQ(RedirectTarget("http://h:1", "x"), "http://h:1/x");
  // The request's own server stays named as the request names it.
  EXPECT_EQ(RedirectTarget("http://127.1:1992/a", "/b"), "http://127.1:1992/b");
}

TEST(ParseURLTest, ReadsAsLibcurlDoes) {
  struct Case {
    const char* url;
    bool ok;
    // In the order scheme, user, password, host, zone, port, portGiven. The port is filled in even
    // when the URL has none, 443 for https, and portGiven tells the two apart. An IPv6 host keeps
    // its brackets here, unlike in UrlHost, and its zone is split off: %25eth0 gives "eth0".
    UrlParts want;
  } cases[] = {
      {"HTTP://u:p@127.1:8080/x", true, {"http", "u", "p", "127.0.0.1", "", "8080", true}},
      {"https://[fe80::1%25eth0]/", true, {"https", "", "", "[fe80::1]", "eth0", "443", false}},
      {"gopher2://h/", true, {"gopher2", "", "", "h", "", "80", false}},
      {"h:8500", false, {}},
      {"http://a b/", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::optional<UrlParts> got = ParseURL(c.url);
    // Stops the test on a mismatch, so got is not dereferenced when a URL was unexpectedly
    // refused.
    ASSERT_EQ(got.has_value(), c.ok);
    if (!got)
      continue;
    EXPECT_EQ(got->scheme, c.want.scheme);
    EXPECT_EQ(got->user, c.want.user);
    EXPECT_EQ(got->password, c.want.password);
    EXPECT_EQ(got->host, c.want.host);
    EXPECT_EQ(got->zone, c.want.zone);
    EXPECT_EQ(got->port, c.want.port);
    EXPECT_EQ(got->portGiven, c.want.portGiven);
  }
  // Only the host is exchanged: the user, path and query stay, and the default port is written out
  // as :443. If there is no result, value_or makes the comparison fail instead of reading an empty
  // optional.
  EXPECT_EQ(URLWithHost("https://u@10.0.0.7/a?b", "consul.example").value_or(""),
            "https://u@consul.example:443/a?b");
}

}  // namespace
}  // namespace kedo::http
