// Tests of the proxy rule: which variables count for which URL, NO_PROXY, and this machine.
#include "http/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace kedo::http {
namespace {

// Builds the environment from a map instead of the process's variables, so a case sees exactly
// what it lists.
ProxyEnvironment environmentOf(const std::map<std::string, std::string>& vars) {
  return ProxyEnvironment::From([&](const char* name) -> const char* {
    auto it = vars.find(name);
    // A name that is not in the map gives null, as getenv does, while one listed with "" gives an
    // empty string. The cases on an empty HTTP_PROXY and an empty REQUEST_METHOD depend on that
    // difference. The pointer leads into vars, which the case table keeps alive for the whole
    // test.
    return it == vars.end() ? nullptr : it->second.c_str();
  });
}

TEST(ProxyForTest, FollowsTheGoRules) {
  // The three proxies differ in name and port, so the answer shows which variable it was taken
  // from, and not merely that some proxy was found.
  const std::string up = "http://upper:1";
  const std::string low = "http://lower:2";
  const std::string all = "socks5://all:3";
  struct Case {
    const char* name;
    // The whole environment of the case. Where two variables compete, both are listed with
    // different values; with HTTP_PROXY and http_proxy both set, the answer must be the upper
    // proxy.
    std::map<std::string, std::string> vars;
    const char* url;
    // The proxy's URL exactly as the variable gives it, or empty when the request goes directly.
    // Empty covers several reasons: no variable applies, NO_PROXY matches, the host is this
    // machine, or the scheme is neither http nor https.
    std::string want;
  } cases[] = {
      {"nothing set", {}, "http://10.0.0.1/a", ""},
      // http:// takes HTTP_PROXY first, then http_proxy.
      {"upper case wins", {{"HTTP_PROXY", up}, {"http_proxy", low}}, "http://10.0.0.1/a", up},
      {"lower case alone", {{"http_proxy", low}}, "http://10.0.0.1/a", low},
      {"empty upper case is unset", {{"HTTP_PROXY", ""}, {"http_proxy", low}}, "http://h/a", low},
      // https:// takes only its own variables.
      {"https upper case", {{"HTTPS_PROXY", up}, {"https_proxy", low}}, "https://h/a", up},
      {"https lower case", {{"https_proxy", low}}, "https://h/a", low},
      {"https ignores http's", {{"HTTP_PROXY", up}, {"http_proxy", low}}, "https://h/a", ""},
      {"http ignores https'", {{"HTTPS_PROXY", up}}, "http://h/a", ""},
      {"scheme in any case", {{"HTTPS_PROXY", up}}, "HTTPS://h/a", up},
      // ALL_PROXY, then all_proxy, when the scheme's own give none.
      {"all_proxy for http", {{"all_proxy", all}}, "http://h/a", all},
      {"ALL_PROXY first", {{"ALL_PROXY", all}, {"all_proxy", low}}, "https://h/a", all},
      {"own variable before all", {{"ALL_PROXY", all}, {"https_proxy", low}}, "https://h/a", low},
      // A CGI environment: HTTP_PROXY may be a request's "Proxy:" header.
      {"CGI ignores HTTP_PROXY", {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", up}}, "http://h/", ""},
      {"CGI keeps http_proxy",
       {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", up}, {"http_proxy", low}},
       "http://h/",
       low},
      {"CGI keeps HTTPS_PROXY",
       {{"REQUEST_METHOD", "POST"}, {"HTTPS_PROXY", up}},
       "https://h/",
       up},
      {"empty REQUEST_METHOD is no CGI",
       {{"REQUEST_METHOD", ""}, {"HTTP_PROXY", up}},
       "http://h/",
       up},
      // Never for this machine.
      {"localhost", {{"HTTP_PROXY", up}}, "http://localhost:8500/v1", ""},
      {"LOCALHOST", {{"HTTP_PROXY", up}}, "http://LOCALHOST/", ""},
      {"name under .localhost", {{"HTTP_PROXY", up}}, "http://consul.localhost/", ""},
      {"127.0.0.1", {{"HTTP_PROXY", up}}, "http://127.0.0.1:8500/", ""},
      {"127.5.6.7", {{"ALL_PROXY", all}}, "https://127.5.6.7/", ""},
      {"::1", {{"HTTP_PROXY", up}}, "http://[::1]:8500/", ""},
      {"mapped loopback", {{"HTTP_PROXY", up}}, "http://[::ffff:127.0.0.1]/", ""},
      {"a name that looks like loopback", {{"HTTP_PROXY", up}}, "http://127.example.com/", up},
      {"user info is no host", {{"HTTP_PROXY", up}}, "http://127.0.0.1@10.0.0.1/", up},
      // NO_PROXY, else no_proxy.
      {"NO_PROXY names the host", {{"HTTP_PROXY", up}, {"NO_PROXY", "h"}}, "http://h/", ""},
      {"no_proxy alone", {{"HTTP_PROXY", up}, {"no_proxy", "h"}}, "http://h/", ""},
      {"NO_PROXY first",
       {{"HTTP_PROXY", up}, {"NO_PROXY", "x"}, {"no_proxy", "h"}},
       "http://h/",
       up},
      {"star", {{"HTTPS_PROXY", up}, {"NO_PROXY", "*"}}, "https://any.where/", ""},
      {"domain and its subdomains",
       {{"HTTP_PROXY", up}, {"NO_PROXY", "example.com"}},
       "http://a.b.example.com/",
       ""},
      {"domain itself",
       {{"HTTP_PROXY", up}, {"NO_PROXY", "example.com"}},
       "http://example.com/",
       ""},
      {"only a whole label",
       {{"HTTP_PROXY", up}, {"NO_PROXY", "example.com"}},
       "http://badexample.com/",
       up},
      {"leading dot: subdomains only",
       {{"HTTP_PROXY", up}, {"NO_PROXY", ".example.com"}},
       "http://example.com/",
       up},
      {"leading dot matches a subdomain",
       {{"HTTP_PROXY", up}, {"NO_PROXY", ".example.com"}},
       "http://www.example.com/",
       ""},
      {"star dot", {{"HTTP_PROXY", up}, {"NO_PROXY", "*.example.com"}}, "http://example.com/", up},
      {"case and blanks",
       {{"HTTP_PROXY", up}, {"NO_PROXY", " other , Example.COM "}},
       "http://WWW.example.com/",
       ""},
      {"domain with its port", {{"HTTP_PROXY", up}, {"NO_PROXY", "h:8080"}}, "http://h:8080/", ""},
      {"domain with another port",
       {{"HTTP_PROXY", up}, {"NO_PROXY", "h:8080"}},
       "http://h:80/",
       up},
      {"default port counts", {{"HTTPS_PROXY", up}, {"NO_PROXY", "h:443"}}, "https://h/", ""},
      {"address", {{"HTTP_PROXY", up}, {"NO_PROXY", "10.0.0.1"}}, "http://10.0.0.1:1992/", ""},
      {"another address", {{"HTTP_PROXY", up}, {"NO_PROXY", "10.0.0.1"}}, "http://10.0.0.2/", up},
      {"address with port",
       {{"HTTP_PROXY", up}, {"NO_PROXY", "10.0.0.1:1992"}},
       "http://10.0.0.1:1992/",
       ""},
      {"address with another port",
       {{"HTTP_PROXY", up}, {"NO_PROXY", "10.0.0.1:1994"}},
       "http://10.0.0.1:1992/",
       up},
      {"CIDR", {{"HTTP_PROXY", up}, {"NO_PROXY", "10.1.0.0/16"}}, "http://10.1.200.3/", ""},
      {"outside the CIDR",
       {{"HTTP_PROXY", up}, {"NO_PROXY", "10.1.0.0/16"}},
       "http://10.2.0.3/",
       up},
      {"IPv6 CIDR", {{"HTTP_PROXY", up}, {"NO_PROXY", "fd00::/8"}}, "http://[fd12::1]:80/", ""},
      {"IPv6 address", {{"HTTP_PROXY", up}, {"NO_PROXY", "fd00::1"}}, "http://[fd00::1]/", ""},
      {"IPv6 address with port",
       {{"HTTP_PROXY", up}, {"NO_PROXY", "[fd00::1]:8500"}},
       "http://[fd00::1]:8500/",
       ""},
      {"a broken block names nothing",
       {{"HTTP_PROXY", up}, {"NO_PROXY", "10.0.0.0/99"}},
       "http://10.0.0.1/",
       up},
      // Only http and https.
      {"other scheme", {{"ALL_PROXY", all}}, "ftp://h/", ""},
      {"no scheme", {{"ALL_PROXY", all}}, "h/a", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ProxyFor(environmentOf(c.vars), c.url), c.want);
  }
}

}  // namespace
}  // namespace kedo::http
