// The exchange log's credential masking and body indenting. The header block is built from the
// input: any lines, among them credential headers (any letter case, blanks around the name)
// whose secret carries a marker byte that nothing else in the input holds. No secret may reach
// the formatted log.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "check.h"
#include "http/exchange_log.h"

using kedo::fuzz::Check;

namespace {

constexpr char kMarker = '\x01';
const char* const kSecretHeaders[] = {"Authorization", "Proxy-Authorization", "Cookie",
                                      "Set-Cookie", "X-Consul-Token"};

// Input bytes with the marker and line ends taken out.
std::string plain(FuzzedDataProvider& in, size_t max) {
  std::string s = in.ConsumeRandomLengthString(max);
  s.erase(std::remove_if(s.begin(), s.end(),
                         [](char c) { return c == kMarker || c == '\r' || c == '\n'; }),
          s.end());
  return s;
}

// A header name that is a credential header to the log: random letter case, blanks around.
std::string secretName(FuzzedDataProvider& in) {
  std::string name = kSecretHeaders[in.ConsumeIntegralInRange<size_t>(0, 4)];
  for (char& c : name) {
    if (in.ConsumeBool())
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    else
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (in.ConsumeBool())
    name = " " + name + "\t";
  return name;
}

// A header block: a request or status line, then header lines.
std::string headBlock(FuzzedDataProvider& in) {
  std::string head = "HTTP/1.1 " + plain(in, 40);  // never empty, as from the transport
  const char* eol = in.ConsumeBool() ? "\r\n" : "\n";
  head += eol;
  int lines = in.ConsumeIntegralInRange(0, 8);
  for (int i = 0; i < lines; ++i) {
    if (in.ConsumeBool()) {
      std::string name = secretName(in);
      std::string secret = std::string(1, kMarker) + plain(in, 16);
      std::string value = secret;
      std::string lower = name;
      for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const bool authorization = lower.find("authorization") != std::string::npos;
      if (authorization || in.ConsumeBool()) {
        // A scheme before the credentials, as "Basic <base64>". The log shows the first word
        // of an Authorization value as its scheme, so those values always have one.
        std::string scheme = plain(in, 8);
        scheme.erase(std::remove_if(scheme.begin(), scheme.end(),
                                    [](char c) { return c == ' ' || c == '\t'; }),
                     scheme.end());
        if (scheme.empty() && authorization)
          scheme = "Basic";
        if (!scheme.empty())
          value = scheme + " " + secret;
      }
      head += name + ":" + (in.ConsumeBool() ? " " : "") + value + eol;
    } else {
      head += plain(in, 40) + eol;
    }
  }
  return head;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  kedo::http::Exchange e;
  e.requestHead = headBlock(in);
  e.responseHead = headBlock(in);
  e.requestBody = plain(in, 256);
  e.responseBody = in.ConsumeRemainingBytesAsString();
  e.responseBody.erase(std::remove(e.responseBody.begin(), e.responseBody.end(), kMarker),
                       e.responseBody.end());
  std::string masked = kedo::http::MaskHeaders(e.requestHead);
  if (masked.find(kMarker) != std::string::npos) {
    std::string shown = "head:\n" + e.requestHead + "\nmasked:\n" + masked + "\n";
    std::fwrite(shown.data(), 1, shown.size(), stderr);
  }
  Check(masked.find(kMarker) == std::string::npos, "masked request headers hold no secret");
  for (bool color : {false, true}) {
    kedo::http::ExchangeLog log(-1, false, color, color ? 0 : 64);
    std::string block = log.Format(e);
    Check(block.find(kMarker) == std::string::npos, "the log holds no secret");
  }
  return 0;
}
