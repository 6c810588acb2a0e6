// The readers of Consul's answers: a key's value (with its base64), a key list, the service
// catalogue and a service's entries. A loopback server answers every request with the status
// and body the input chooses: first byte the reader, second the status, the rest the body.
// Whatever the answer, each reader returns a result or an error; results keep their promises
// (names filtered and sorted); statuses other than 200 and 404 are errors; and a value sent
// base64-encoded comes back byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "check.h"
#include "config/cluster.h"
#include "consul/client.h"
#include "devserver/http_runner.h"

using kedo::fuzz::Check;

namespace {

// Guards answerStatus and answerBody, which the fuzzing thread writes and the server's handler
// reads on another thread.
std::mutex answerMu;
int answerStatus = 200;
std::string answerBody;

// Built once in LLVMFuzzerInitialize and shared by all inputs, which saves starting a server for
// each. The server is never deleted and lives as long as the process.
kedo::testsupport::HttpRunner* server;
std::unique_ptr<kedo::consul::Client> client;
kedo::config::Cluster cluster;

// Call this before the client's request. The answer stays in place until the next call, so a
// reader that sends several requests gets the same one each time.
void answer(int status, std::string body) {
  std::lock_guard<std::mutex> lock(answerMu);
  answerStatus = status;
  answerBody = std::move(body);
}

std::string base64(std::string_view in) {
  static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts through uint8_t matter: a plain char may be signed, and a byte such as 0xFF would
    // then spread ones over the upper bits and index outside `digits`.
    uint32_t n = (uint32_t{static_cast<uint8_t>(in[i])} << 16) |
                 (uint32_t{static_cast<uint8_t>(in[i + 1])} << 8) | static_cast<uint8_t>(in[i + 2]);
    out += digits[n >> 18];
    out += digits[(n >> 12) & 63];
    out += digits[(n >> 6) & 63];
    out += digits[n & 63];
  }
  // One or two bytes are left over and are padded to four digits: "M" gives "TQ==" and "Ma" gives
  // "TWE=".
  if (i < in.size()) {
    uint32_t n = uint32_t{static_cast<uint8_t>(in[i])} << 16;
    if (i + 1 < in.size())
      n |= uint32_t{static_cast<uint8_t>(in[i + 1])} << 8;
    out += digits[n >> 18];
    out += digits[(n >> 12) & 63];
    out += i + 1 < in.size() ? digits[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Equal neighbours pass, so this does not show that names are unique.
bool sorted(const std::vector<std::string>& v) {
  return std::is_sorted(v.begin(), v.end());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Settings from the caller's shell must not steer the client away from the loopback server or
  // alter its requests, so they are removed before NewClient runs.
  for (const char* var :
       {"KEDO_DEBUG", "CONSUL_HTTP_ADDR", "CONSUL_HTTP_TOKEN", "CONSUL_HTTP_TOKEN_FILE",
        "CONSUL_HTTP_AUTH", "CONSUL_HTTP_SSL", "CONSUL_NAMESPACE", "CONSUL_PARTITION", "http_proxy",
        "HTTP_PROXY", "all_proxy", "ALL_PROXY"})
    unsetenv(var);
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char cacheDir[] = "/tmp/kedo-fuzz-cache-XXXXXX";
  Check(mkdtemp(cacheDir) != nullptr, "a temporary cache directory");
  setenv("XDG_CACHE_HOME", cacheDir, 1);

  server = new kedo::testsupport::HttpRunner();
  // The high limit keeps the server from closing a connection after a few requests, so one can
  // serve very many inputs.
  server->server().set_keep_alive_max_count(1000000);
  auto handler = [](const httplib::Request&, httplib::Response& res) {
    // Status and body are read under one lock, so they come from the same call to answer().
    std::lock_guard<std::mutex> lock(answerMu);
    res.status = answerStatus;
    res.set_content(answerBody, "application/json");
  };
  server->server().Get(".*", handler);
  server->server().Put(".*", handler);
  // Port 0 lets the system choose a free port, so the cluster's address can be built only after
  // Start.
  Check(server->Start("127.0.0.1", 0, 4), "the loopback server starts");
  cluster.Name = "fuzz";
  cluster.Address = "127.0.0.1:" + std::to_string(server->port());
  cluster.ConfigPrefix = "config";
  auto made = kedo::consul::Client::NewClient(cluster);
  Check(made.ok(), "the client is made");
  client = std::move(made).value();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Two bytes are needed as selectors. An input of exactly two bytes still runs, with an empty
  // body.
  if (size < 2)
    return 0;
  // 200 fills three of the eight places so that more inputs get as far as having their body
  // parsed. A second byte of 11 gives 11 % 8 = 3, which is 404.
  static const int kStatuses[] = {200, 200, 200, 404, 500, 403, 301, 204};
  const int reader = data[0] % 5;
  const int status = kStatuses[data[1] % 8];
  std::string body(reinterpret_cast<const char*>(data + 2), size - 2);
  // 204 and 301 count as failures too, though HTTP does not class them as errors.
  const bool fails = status != 200 && status != 404;

  // The status byte is ignored here. Base64 output holds no quotes or backslashes, so any body
  // fits in the JSON string without escaping.
  if (reader == 4) {
    // A stored value, sent the way Consul sends it.
    answer(200, R"([{"Key":"config/k","Flags":0,"Value":")" + base64(body) + R"("}])");
    kedo::Result<std::string> v = client->GetValue("config/k");
    Check(v.ok() && v.value() == body, "a base64 value reads back byte for byte");
    return 0;
  }
  answer(status, body);
  switch (reader) {
    case 0: {
      kedo::Result<std::string> v = client->GetValue("config/k");
      // The check goes one way only: a 200 may also end in an error, since the body is arbitrary.
      Check(!fails || !v.ok(), "an unexpected status is an error");
      // This must hold whatever the body says, as the 404 is sent with the input's bytes too.
      if (status == 404)
        Check(v.ok() && v.value().empty(), "a missing key reads as empty");
      break;
    }
    case 1: {
      kedo::Result<std::vector<std::string>> v = client->ListKey("config/");
      Check(!fails || !v.ok(), "an unexpected status is an error");
      break;
    }
    case 2: {
      kedo::Result<std::vector<std::string>> v = client->ListServices("s");
      Check(!fails || !v.ok(), "an unexpected status is an error");
      if (v.ok()) {
        Check(sorted(v.value()), "service names are sorted");
        for (const std::string& name : v.value()) {
          Check(name.rfind("s", 0) == 0, "service names start with the prefix");
          // The words are refused anywhere in a name, not just as whole parts: "shortest" contains
          // "test" and must be left out.
          Check(
              name.find("test") == std::string::npos && name.find("internal") == std::string::npos,
              "test and internal services are left out");
        }
      }
      break;
    }
    case 3: {
      kedo::Result<std::vector<std::string>> v = client->GetService("svc");
      Check(!fails || !v.ok(), "an unexpected status is an error");
      if (v.ok())
        Check(sorted(v.value()), "service addresses are sorted");
      break;
    }
  }
  return 0;
}
