// The proxy rule: the environment read once, and the choice for one URL.
#include "http/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/ascii.h"
#include "http/url.h"

namespace kedo::http {
namespace {

// `text` as an address of 16 bytes (IPv4 mapped into IPv6); nothing when it is no address.
std::optional<std::array<uint8_t, 16>> parseIp(std::string_view text, bool* v4 = nullptr) {
  // inet_pton reads up to a terminating zero, which a string_view does not promise, hence the
  // copy.
  std::string s(text);
  std::array<uint8_t, 16> out{};
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(out.data() + 12, &a4, 4);
    if (v4 != nullptr)
      *v4 = true;
    return out;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(out.data(), &a6, 16);
    if (v4 != nullptr)
      *v4 = false;
    return out;
  }
  return std::nullopt;
}

// Compares whole bytes while at least 8 bits are left, then the high bits of one more. With 108
// bits, 13 bytes must be equal and the 14th is masked with 0xf0. With 0 bits any two addresses
// match.
bool samePrefix(const std::array<uint8_t, 16>& a, const std::array<uint8_t, 16>& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    int mask = bits >= 8 ? 0xff : (0xff << (8 - bits)) & 0xff;
    if ((a[i] & mask) != (b[i] & mask))
      return false;
  }
  return true;
}

bool isLoopbackIp(const std::array<uint8_t, 16>& ip) {
  static const std::array<uint8_t, 16> kV4{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 0};
  static const std::array<uint8_t, 16> kV6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return samePrefix(ip, kV4, 104) || ip == kV6;
}

// The first of `names` set to a non-empty value.
std::string firstSet(const std::function<const char*(const char*)>& lookup,
                     std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* v = lookup(name);
    if (v != nullptr && *v != '\0')
      return v;
  }
  return "";
}

}  // namespace

ProxyEnvironment ProxyEnvironment::From(const std::function<const char*(const char*)>& lookup) {
  ProxyEnvironment env;
  const char* cgi = lookup("REQUEST_METHOD");
  if (cgi != nullptr && *cgi != '\0')
    env.httpProxy_ = firstSet(lookup, {"http_proxy"});
  else
    env.httpProxy_ = firstSet(lookup, {"HTTP_PROXY", "http_proxy"});
  env.httpsProxy_ = firstSet(lookup, {"HTTPS_PROXY", "https_proxy"});
  env.allProxy_ = firstSet(lookup, {"ALL_PROXY", "all_proxy"});

  const std::string list = firstSet(lookup, {"NO_PROXY", "no_proxy"});
  // A view into `list`, which has to outlive the loop.
  std::string_view noProxy = list;
  while (!noProxy.empty()) {
    size_t comma = noProxy.find(',');
    // Lower case because ProxyFor lowers the host before it compares. For the last entry `comma`
    // is npos and substr takes all that is left.
    std::string entry = AsciiLower(Trim(noProxy.substr(0, comma), " \t"));
    noProxy = comma == std::string_view::npos ? std::string_view() : noProxy.substr(comma + 1);
    if (entry.empty())
      continue;
    if (entry == "*") {
      // Nothing after "*" can matter, since bypasses() tests this flag before any entry.
      env.bypassAll_ = true;
      break;
    }
    if (size_t slash = entry.find('/'); slash != std::string::npos) {
      bool v4 = false;
      std::optional<Ip> ip = parseIp(std::string_view(entry).substr(0, slash), &v4);
      std::string_view bitsText = std::string_view(entry).substr(slash + 1);
      int bits = -1;
      // The whole text after the slash must be the number: "8x" stops short of the end, and an
      // empty text gives an error.
      auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
      if (ip && ec == std::errc() && end == bitsText.data() + bitsText.size() && bits >= 0 &&
          bits <= (v4 ? 32 : 128)) {
        env.ipEntries_.push_back({*ip, v4 ? bits + 96 : bits, ""});
      }
      continue;  // a block that is no block names nothing
    }
    // "host:port" and "[v6]:port"; a bare IPv6 address has more than one colon.
    std::string host = entry;
    std::string port;
    if (entry.front() == '[') {
      size_t close = entry.find(']');
      if (close == std::string::npos)
        continue;
      host = entry.substr(1, close - 1);
      if (close + 1 < entry.size() && entry[close + 1] == ':')
        port = entry.substr(close + 2);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      size_t colon = entry.find(':');
      host = entry.substr(0, colon);
      port = entry.substr(colon + 1);
    }
    if (host.empty())
      continue;
    if (std::optional<Ip> ip = parseIp(host)) {
      env.ipEntries_.push_back({*ip, 128, port});
      continue;
    }
    // "*.example.com" becomes ".example.com" and is then treated exactly as that entry.
    if (host.rfind("*.", 0) == 0)
      host.erase(0, 1);
    DomainEntry d;
    d.port = port;
    // An entry without a leading dot, "example.com", is stored as ".example.com" and marked to
    // match the bare name as well; one that came with the dot matches only longer names. The dot
    // in the suffix keeps "badexample.com" from matching.
    if (host.front() != '.') {
      d.matchesItself = true;
      host.insert(0, 1, '.');
    }
    d.suffix = host;
    env.domainEntries_.push_back(std::move(d));
  }
  return env;
}

bool ProxyEnvironment::bypasses(std::string_view host, std::string_view port) const {
  if (bypassAll_)
    return true;
  if (!ipEntries_.empty()) {
    // A host that is a name, or an address that no entry covers, goes on to the domain entries.
    if (std::optional<Ip> ip = parseIp(host)) {
      for (const IpEntry& e : ipEntries_) {
        if (samePrefix(*ip, e.ip, e.prefixBits) && (e.port.empty() || e.port == port))
          return true;
      }
    }
  }
  for (const DomainEntry& d : domainEntries_) {
    // `suffix` holds at least its dot, so dropping the first character is valid.
    bool named = host.ends_with(d.suffix) ||
                 (d.matchesItself && host == std::string_view(d.suffix).substr(1));
    if (named && (d.port.empty() || d.port == port))
      return true;
  }
  return false;
}

std::string ProxyFor(const ProxyEnvironment& env, std::string_view url) {
  if (env.httpProxy_.empty() && env.httpsProxy_.empty() && env.allProxy_.empty())
    return "";  // the usual case, and the one a fan-out to thousands of nodes asks for each
  size_t sep = url.find("://");
  if (sep == std::string_view::npos)
    return "";
  std::string scheme = AsciiLower(url.substr(0, sep));
  const std::string* proxy = nullptr;
  if (scheme == "http")
    proxy = &env.httpProxy_;
  else if (scheme == "https")
    proxy = &env.httpsProxy_;
  else
    return "";
  // The scheme's own variable wins; ALL_PROXY only fills in when that one is empty.
  if (proxy->empty())
    proxy = &env.allProxy_;
  if (proxy->empty())
    return "";
  std::string host = AsciiLower(UrlHost(url));
  if (host.empty() || IsLoopbackHost(host))
    return "";
  // Tested before NO_PROXY, so loopback addresses go direct whatever the list says.
  if (std::optional<std::array<uint8_t, 16>> ip = parseIp(host); ip && isLoopbackIp(*ip))
    return "";
  std::string origin = UrlOrigin(url);
  // The last colon, as an IPv6 host has colons of its own. Without a colon, npos + 1 wraps to 0
  // and the whole text is taken, so an empty origin gives an empty port, which matches only
  // entries for any port.
  std::string_view port = std::string_view(origin).substr(origin.rfind(':') + 1);
  if (env.bypasses(host, port))
    return "";
  return *proxy;
}

}  // namespace kedo::http
