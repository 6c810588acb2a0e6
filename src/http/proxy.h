// ProxyEnvironment and ProxyFor: which proxy, if any, a request goes through. One rule for
// every request of the program (Consul, nodes, downloads), the rule the Go HTTP client follows,
// so that kedo and the Consul command-line tool on the same machine go the same way.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kedo::http {

// The proxy variables of a run, read once and parsed.
class ProxyEnvironment {
 public:
  // No proxy at all.
  ProxyEnvironment() = default;

  // From `lookup(name)`, which gives a variable's value or nullptr when it is unset (an empty
  // value counts as unset):
  // - http:// requests: HTTP_PROXY, else http_proxy. In a CGI environment (REQUEST_METHOD set)
  //   HTTP_PROXY is ignored, since a request's "Proxy:" header arrives there under that name.
  // - https:// requests: HTTPS_PROXY, else https_proxy.
  // - Either, when the above give none: ALL_PROXY, else all_proxy.
  // - NO_PROXY, else no_proxy: comma-separated entries, each "*" (no proxy for anything), an IP
  //   address or a CIDR block, or a domain ("example.com" and ".example.com" match the domain
  //   and its subdomains, "*.example.com" the same), each optionally with ":port".
  static ProxyEnvironment From(const std::function<const char*(const char*)>& lookup);

  const std::string& httpProxy() const { return httpProxy_; }
  const std::string& httpsProxy() const { return httpsProxy_; }
  const std::string& allProxy() const { return allProxy_; }

 private:
  friend std::string ProxyFor(const ProxyEnvironment& env, std::string_view url);

  // An address as 16 bytes, IPv4 in its IPv6-mapped form.
  using Ip = std::array<uint8_t, 16>;
  struct IpEntry {
    Ip ip{};
    int prefixBits = 128;  // a plain address: all of them
    std::string port;      // "" for any port
  };
  struct DomainEntry {
    std::string suffix;          // ".example.com"
    bool matchesItself = false;  // "example.com" itself matches too
    std::string port;
  };
  // Whether a request to `host` (lower case, no brackets) and `port` goes direct.
  bool bypasses(std::string_view host, std::string_view port) const;

  std::string httpProxy_, httpsProxy_, allProxy_;
  bool bypassAll_ = false;
  std::vector<IpEntry> ipEntries_;
  std::vector<DomainEntry> domainEntries_;
};

// The proxy that a request to `url` goes through, as libcurl's CURLOPT_PROXY takes it (the
// variable's value as it is); "" for a direct connection. Never a proxy for this machine
// (localhost, names under .localhost, 127.0.0.0/8, ::1), for a host that NO_PROXY names, or
// for a URL that is neither http:// nor https://. Pure: the same environment and URL always give
// the same answer.
std::string ProxyFor(const ProxyEnvironment& env, std::string_view url);

}  // namespace kedo::http
