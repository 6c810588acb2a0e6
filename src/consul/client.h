// Client: the program's access to one Consul cluster (key-value store and catalogue) and the
// HTTP requests to the nodes of a service.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cache/cache.h"
#include "config/cluster.h"
#include "http/client.h"
#include "json/value.h"
#include "utils/env.h"
#include "utils/response.h"

namespace kedo::consul {

// Time limit of every request, Consul's and the nodes' alike.
constexpr std::chrono::milliseconds kRequestTimeout{10000};

// Where the requests of a client go, from a cluster address `[scheme://]host[:port][/prefix]`.
struct Address {
  std::string scheme;      // "http" or "https"
  std::string host;        // host[:port]; "localhost" for a Unix socket
  std::string pathPrefix;  // "" or "/prefix", put in front of every request path
  std::string unixSocket;  // socket path of a unix:// address
};

// Splits `address` at its first "://": "http" keeps `tls` (https when true), "https" forces
// https, "unix" sends everything over the named socket; any other scheme (compared
// case-sensitively) fails with "Unknown protocol scheme: <scheme>". Anything after the first
// "/" behind host[:port] becomes the path prefix (a trailing "/" is dropped).
Result<Address> ParseAddress(std::string_view address, bool tls);

// The raw stored bytes of a document together with the error of reading or decoding it.
struct RawResult {
  std::string raw;
  Error err;
};

// The diff text of a document update together with its error.
struct SetResult {
  std::string diff;
  Error err;
};

// The new value handed to SetJsonValue: bytes used as JSON text as they are, or a value the
// caller already encoded as JSON.
struct NewValue {
  static NewValue Bytes(std::string bytes) { return {std::move(bytes), true}; }
  static NewValue Encoded(std::string json) { return {std::move(json), false}; }
  std::string text;
  bool bytes = false;
};

// How a client is made, besides its cluster.
struct ClientOptions {
  // Time limit of every request.
  std::chrono::milliseconds timeout = kRequestTimeout;
  // The command line recorded with every version the client's cache stores
  // (cache::CommandLine of the process arguments).
  std::string commandLine = "kedo";
  // What the node answers of one fan-out and the bodies made of them may hold at once (see
  // http::Client::DoChained).
  size_t nodeAnswerBudget = http::kAnswerBudget;
};

class Client {
 public:
  // Makes the client of `cluster` (kept as a copy). The address is replaced by
  // CONSUL_HTTP_ADDR, else 127.0.0.1:8500, when empty. Honours CONSUL_HTTP_TOKEN,
  // CONSUL_HTTP_TOKEN_FILE, CONSUL_HTTP_AUTH, CONSUL_HTTP_SSL, CONSUL_NAMESPACE,
  // CONSUL_PARTITION and KEDO_DEBUG, and for the Consul connection CONSUL_CACERT,
  // CONSUL_CAPATH, CONSUL_CLIENT_CERT, CONSUL_CLIENT_KEY, CONSUL_TLS_SERVER_NAME and
  // CONSUL_HTTP_SSL_VERIFY, each overridden by the cluster's own TLS entry. Fails with
  // "Unknown protocol scheme: %s" or "Error loading token file %s : %s". Nothing is sent until
  // the first request; when a TLS file cannot be read, every Consul request fails with
  // "Error loading <what> <file>: <reason>".
  static Result<std::unique_ptr<Client>> NewClient(const config::Cluster& cluster,
                                                   ClientOptions options);
  static Result<std::unique_ptr<Client>> NewClient(
      const config::Cluster& cluster, std::chrono::milliseconds timeout = kRequestTimeout) {
    ClientOptions options;
    options.timeout = timeout;
    return NewClient(cluster, std::move(options));
  }

  const config::Cluster& cfg() const { return cfg_; }
  const Address& address() const { return address_; }
  // Notices the caller may show, e.g. "could not parse CONSUL_HTTP_SSL".
  const std::vector<std::string>& Warnings() const { return warnings_; }

  // Key-value store (kv.cpp).
  //
  // The stored bytes of `key` (one leading "/" ignored); "" and no error when the key does not
  // exist. Other answers than 200 and 404 fail with "Unexpected response code: %d (%s)".
  Result<std::string> GetValue(const std::string& key) const;
  // Replaces the value of `key`. A key starting with "/" fails with "Invalid key. Key must not
  // begin with a '/': <key>"; any answer but 200 fails as above.
  // The value becomes the request body: a caller done with it moves it in.
  Error SetValue(const std::string& key, std::string value) const;
  // Check-and-set write: replaces the value of `key` only while its ModifyIndex is still
  // `index` (0: only while the key does not exist). Returns false, with nothing written, when
  // Consul refused because the key changed; fails as SetValue otherwise.
  Result<bool> CheckAndSetValue(const std::string& key, std::string value, uint64_t index) const;
  // Every key starting with `prefix`, at any depth, with the prefix cut off, in the order
  // Consul returns them; an empty list when none (404).
  Result<std::vector<std::string>> ListKey(const std::string& prefix) const;

  // JSON documents (json_kv.cpp).
  //
  // Reads `key` and hands the decoded JSON to `decode`. Returns the raw bytes with the error of
  // the read, the parse ("unexpected end of JSON input" for a missing key) or `decode`.
  RawResult GetJsonValue(const std::string& key,
                         const std::function<Error(const json::Value&)>& decode) const;
  // The one write path of documents: sets `value` at `path` inside `origin` (the whole document
  // when `path` is empty), lays the text out in the stored layout, computes the diff when
  // `verbose`, stops there when `preview`, stores `origin` as a version of `key` and only then
  // writes `key`. When the version cannot be stored, nothing is written and the call fails with
  // the cause and the way out (KEDO_CACHE). When the write fails, the version is removed again;
  // after a successful write the key's old versions are pruned. Nothing is written on any
  // earlier failure. With check-and-set on, the write carries the ModifyIndex of this client's
  // last GetValue of `key` and fails with "document <key> changed since it was read; nothing was
  // written" when another writer changed the key in between; no version is kept then.
  // `value` is taken over so that its text, possibly a large document, is freed as soon as the
  // laid-out text exists.
  SetResult SetJsonValue(const std::string& key, const std::string& path, NewValue value,
                         std::string_view origin, bool preview, bool verbose, bool onlyDiff) const;

  // The version cache of this cluster.
  cache::Cache& Cache() const { return *cache_; }

  // Whether SetJsonValue writes with check-and-set; KEDO_CAS when the client is made.
  bool CheckAndSet() const { return checkAndSet_; }
  void SetCheckAndSet(bool on) { checkAndSet_ = on; }

  // Catalogue (service.cpp).
  //
  // Service names starting with `prefix` that contain neither "test" nor "internal", sorted.
  Result<std::vector<std::string>> ListServices(const std::string& prefix) const;
  // The node Address of every instance of service `name` (duplicates kept), sorted.
  Result<std::vector<std::string>> GetService(const std::string& name) const;

  // Node requests.
  //
  // One request to "http://<host>:<port>/<path>" (one leading "/" of path dropped) with
  // `headers` under canonical names. Returns the answer body; transport failures, time-outs and
  // statuses of 400 or more are errors.
  Result<std::string> RawHttpRequest(const std::string& method, const std::string& path,
                                     const std::string& host, int port,
                                     const std::map<std::string, std::string>& headers,
                                     std::string_view body) const;
  // The same request to every host at once (bodies[i] goes to hosts[i]; a missing body is
  // empty). Returns one Response per host, in completion order, once every request has
  // finished.
  std::vector<utils::Response> MultiHttpRequest(const std::string& method, const std::string& path,
                                                const std::vector<std::string>& hosts, int port,
                                                const std::map<std::string, std::string>& headers,
                                                const std::vector<std::string>& bodies) const;
  // One GET-then-PUT chain per host, all at once on one fan-out: a GET of
  // "http://<host>:<port>/<path>" and, when it succeeds, a PUT to the same URL of the body that
  // `edit(host index, GET answer body)` makes of it; an edit that changes the body it is given
  // in place (json::SetPathInPlace) holds no second copy of a large document. Each host's PUT
  // goes out as soon as its own GET is answered. Returns one Response per host, in the order the
  // chains finished: success with no body (the PUT's answer is not kept: many large answers
  // would otherwise be held until the end), or the failure of the GET, of `edit` or of the PUT
  // (statuses of 400 or more fail).
  // `finished`, when given, is told of each host as soon as its result is known, whether it
  // succeeded, on the calling thread.
  std::vector<utils::Response> MultiHttpGetPut(
      const std::string& path, const std::vector<std::string>& hosts, int port,
      const std::map<std::string, std::string>& headers,
      const std::function<Result<std::string>(size_t host, std::string body)>& edit,
      const std::function<void(bool ok)>& finished = nullptr) const;

  // Whether the HTTP exchange log is written to standard error (KEDO_DEBUG naming no file).
  bool LogsToStderr() const;

  // A Consul API request to `path` (unescaped, starting with "/") with the client's headers
  // and its query parameters merged with `params`, sorted by name.
  http::Request NewRequest(std::string method, std::string_view path,
                           std::vector<std::pair<std::string, std::string>> params = {}) const;

 private:
  Client() = default;
  // Sends a Consul request; the answer of any status, or the transport failure.
  Result<http::Response> send(const http::Request& req) const;
  // GETs `path` and decodes the JSON answer. A 404 gives a null value when `missingIsNull`;
  // any other status than 200 fails with StatusError.
  Result<json::Value> getJson(std::string_view path,
                              std::vector<std::pair<std::string, std::string>> params,
                              bool missingIsNull) const;
  // PUTs `value` to `key` with `params`; the answer of status 200, or the failure.
  Result<http::Response> putValue(const std::string& key, std::string value,
                                  std::vector<std::pair<std::string, std::string>> params) const;
  // The write of SetJsonValue: SetValue, or with check-and-set on, CheckAndSetValue with the
  // index that the last read of `key` saw.
  Error writeDocument(const std::string& key, std::string text) const;

  config::Cluster cfg_;
  std::unique_ptr<http::Client> http_;      // Consul's requests, with its TLS settings
  std::unique_ptr<http::Client> nodeHttp_;  // the nodes' requests
  std::unique_ptr<cache::Cache> cache_;
  Address address_;
  std::vector<http::Header> headers_;                        // token and basic authentication
  std::vector<std::pair<std::string, std::string>> params_;  // ns, partition
  std::vector<std::string> warnings_;
  Error tlsError_;  // why the TLS files cannot be used: every Consul request fails with it
  bool checkAndSet_ = utils::GetBoolEnv("cas");
  // ModifyIndex of each key as GetValue last read it (0 for a missing key): the index that a
  // check-and-set write of the document sends.
  mutable std::map<std::string, uint64_t, std::less<>> readIndex_;
};

// Convenience spelling used by callers: consul::NewClient(cluster).
inline Result<std::unique_ptr<Client>> NewClient(const config::Cluster& cluster) {
  return Client::NewClient(cluster);
}

// How much of an error body StatusError shows; the rest is counted, not shown.
inline constexpr size_t kShownBodyLimit = 1024;

// "Unexpected response code: <status> (<body trimmed>)", the body with its control characters
// escaped and cut after kShownBodyLimit bytes, so that a hostile answer can neither drive the
// terminal nor flood it.
Error StatusError(const http::Response& resp);

// "json: cannot unmarshal <kind of v> into <what>".
Error UnmarshalError(const json::Value& v, std::string_view what);

}  // namespace kedo::consul
