// Client: the program's access to one Consul cluster (key-value store and catalogue).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cache/cache.h"
#include "config/cluster.h"
#include "http/client.h"
#include "json/value.h"

namespace kedo::consul {

// Time limit of every Consul request.
constexpr std::chrono::milliseconds kRequestTimeout{10000};

// The TCP keep-alive interval of every Consul connection.
constexpr std::chrono::seconds kTcpKeepAlive{30};

// The time limit of a blocking read that waits up to `wait`: the wait, Consul's jitter of up to
// a sixteenth of it, and `limit`, the time limit of an ordinary request.
inline std::chrono::milliseconds BlockingReadLimit(std::chrono::milliseconds wait,
                                                   std::chrono::milliseconds limit) {
  return wait + wait / 16 + limit;
}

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

// Checks a cluster address "[scheme://][user[:password]@]host[:port][/prefix]" before it is
// stored: the host must not be empty, and a port, when a colon announces one, must be a decimal
// from 1 to 65535. A unix:// address needs a socket path. The scheme is ParseAddress's to refuse
// when a client is made. Fails with the reason, which never repeats the address (it may hold a
// password).
Error CheckAddress(std::string_view address);

// The raw stored bytes of a document together with the error of reading or decoding it.
struct RawResult {
  std::string raw;
  Error err;
};

// One stored key as a read found it.
struct KvEntry {
  std::string value;  // the stored bytes
  uint64_t modifyIndex = 0;
};

// What one read of a key, or of every key under a prefix, found.
struct KvSnapshot {
  uint64_t index = 0;  // Consul's X-Consul-Index of the answer; 0 when it sent none
  std::map<std::string, KvEntry> entries;  // by full key; none when missing
};

// What a write did to its key, as far as Consul's answer (or a read of the key) tells.
enum class WriteOutcome {
  // Nothing was written: no write was sent (a failure before it, or a preview), or Consul
  // definitely did not store the value (it answered with a refusal, a 3xx, a check-and-set
  // `false`, or the request never left this machine).
  kNotWritten,
  kWritten,  // Consul answered that it stored the value
  // The answer was lost (or came from a front that may have lost Consul's), and reading the key
  // back showed the new value: the write succeeded.
  kWrittenAnswerLost,
  // The answer was lost, and reading the key back could not tell: Consul may hold the new value.
  kUnknown,
};

// The diff text of a document update together with its error and what became of the write.
struct SetResult {
  std::string diff;
  Error err;  // set for kNotWritten after a failure and for kUnknown
  WriteOutcome outcome = WriteOutcome::kNotWritten;
  // The time of the version that keeps the replaced value (cache::StoredVersion::Time) when a
  // write was sent and the version is kept; "" otherwise.
  std::string version;
};

// One entry of a recursive read.
struct TreeEntry {
  std::string key;    // the full key
  std::string value;  // the stored bytes
  uint64_t modifyIndex = 0;
};

// One document of a transaction write (SetDocuments).
struct DocumentWrite {
  std::string key;   // the full key
  std::string text;  // the new value, sent as it is
  // The value the key held when it was read, kept as a version before the write; nullopt when
  // the key did not exist.
  std::optional<std::string> replaced;
  // The key's ModifyIndex at that read; 0 when it did not exist.
  uint64_t index = 0;
};

// An operation that Consul named when it rolled a transaction back.
struct TxnError {
  size_t op = 0;     // its place in the transaction: the index of its DocumentWrite
  std::string what;  // Consul's reason, e.g. `failed to set key "k", index is stale`
};

// What a transaction write did.
struct SetDocumentsResult {
  // Set for kNotWritten after a failure, always ending in "nothing was written", and for
  // kUnknown.
  Error err;
  WriteOutcome outcome = WriteOutcome::kNotWritten;
  // For each write, in order, the time of the version that keeps its replaced value when the
  // version is kept (after a write and for kUnknown); "" for a key that did not exist, and for
  // every write when nothing was written.
  std::vector<std::string> versions;
  // The operations Consul named when it rolled the transaction back (409).
  std::vector<TxnError> rolledBack;
  // Consul refused the transaction as too large (413): too many operations, or a body or value
  // above its limits.
  bool tooLarge = false;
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
// Consul's own client variables, as the run's environment gives them; empty: unset.
struct ConsulVariables {
  std::string httpAddr;       // CONSUL_HTTP_ADDR
  std::string httpSsl;        // CONSUL_HTTP_SSL
  std::string httpSslVerify;  // CONSUL_HTTP_SSL_VERIFY
  std::string httpToken;      // CONSUL_HTTP_TOKEN
  std::string httpTokenFile;  // CONSUL_HTTP_TOKEN_FILE
  std::string httpAuth;       // CONSUL_HTTP_AUTH
  std::string ns;             // CONSUL_NAMESPACE
  std::string partition;      // CONSUL_PARTITION
  std::string caCert;         // CONSUL_CACERT
  std::string caPath;         // CONSUL_CAPATH
  std::string clientCert;     // CONSUL_CLIENT_CERT
  std::string clientKey;      // CONSUL_CLIENT_KEY
  std::string tlsServerName;  // CONSUL_TLS_SERVER_NAME
};

struct ClientOptions {
  // Time limit of every request.
  std::chrono::milliseconds timeout = kRequestTimeout;
  // The command line recorded with every version the client's cache stores
  // (cache::CommandLine of the process arguments).
  std::string commandLine = "kedo";
  // Told, on the thread of the request, what the user should know that is no failure: a
  // Consul request that is tried again after a 429, (once per client) answers from which
  // Consul's ACLs hid entries, at the first https request a client key that group or others may
  // read (http::KeyModeWarning), and at the first request such a token file (TokenModeWarning).
  // Unset: nobody is told.
  std::function<void(const std::string& message)> notice;
  // A kept Consul connection idle for longer than this since its last answer is not used again.
  std::chrono::milliseconds keptIdleLimit{30000};
  // The proxy variables of every Consul request. Null: no proxy.
  std::shared_ptr<const http::ProxyEnvironment> proxies;
  // The machine's trust roots, used when neither the cluster nor CONSUL_CACERT/CONSUL_CAPATH
  // give roots.
  http::TrustRoots machineRoots;
  // Consul's client variables of the run; empty: unset.
  ConsulVariables variables;
  // KEDO_DEBUG: where the exchange log goes (see http::ExchangeLog::FromSetting), JSON bodies
  // indented by json::Indent; empty: none.
  std::string debug;
  // KEDO_CAS: writes are check-and-set from the start (see SetCheckAndSet).
  bool checkAndSet = false;
  // The base directories of the run: the version cache is under their cache base.
  config::UserDirSettings dirs;
  // Whether the diffs of writes and the exchange log on standard error are coloured (not under
  // NO_COLOR).
  bool color = true;
};

// How often a Consul request is sent in all when Consul answers 429 Too Many Requests (which
// means it did nothing), and the pauses before the second, third and fourth attempt unless the
// answer's Retry-After says otherwise. Every attempt ends within the request's time limit,
// counted from the first.
inline constexpr int kMaxAttempts = 4;
inline constexpr std::chrono::milliseconds kRetryPauses[] = {std::chrono::milliseconds(500),
                                                             std::chrono::milliseconds(1000),
                                                             std::chrono::milliseconds(2000)};

// The message given to ClientOptions::notice when entries were hidden.
inline constexpr const char* kFilteredByAclsNotice =
    "Some results were hidden by the token's permissions (X-Consul-Results-Filtered-By-Acls)";

// The pause that a 429 answer's Retry-After `value` asks for at `now`: a number of seconds, or
// an HTTP date (a date already past gives 0); nothing when the value is neither.
std::optional<std::chrono::milliseconds> RetryAfter(std::string_view value,
                                                    std::chrono::system_clock::time_point now);

class Client {
 public:
  // Makes the client of `cluster` (kept as a copy). The address is replaced by
  // CONSUL_HTTP_ADDR, else 127.0.0.1:8500, when empty. Honours, from `options.variables`,
  // CONSUL_HTTP_TOKEN, CONSUL_HTTP_TOKEN_FILE, CONSUL_HTTP_AUTH, CONSUL_HTTP_SSL,
  // CONSUL_NAMESPACE and CONSUL_PARTITION, and for the Consul connection CONSUL_CACERT,
  // CONSUL_CAPATH, CONSUL_CLIENT_CERT, CONSUL_CLIENT_KEY, CONSUL_TLS_SERVER_NAME and
  // CONSUL_HTTP_SSL_VERIFY, each overridden by the cluster's own TLS entry. The cluster's
  // token-file replaces both token variables (an empty file means no token), its namespace and
  // partition replace CONSUL_NAMESPACE and CONSUL_PARTITION, and its datacenter is the `dc` of
  // every request. Fails with "Unknown protocol scheme: %s" or, for CONSUL_HTTP_TOKEN_FILE,
  // "Error loading token file %s : %s". Nothing is sent until the first request; when a TLS
  // file or the cluster's token file cannot be read, every Consul request fails with
  // "Error loading <what> <file>: <reason>" or "Error loading token file %s : %s". The first
  // request tells the notice when the token file in use is readable by group or others.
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
  // The entry of `key` (one leading "/" ignored), or with `recurse` the entries of every key
  // starting with it, and Consul's index of them. With `index` above 0 the read is a blocking
  // query (`?index=<index>&wait=<wait>`): Consul answers when its index of the key or prefix
  // has passed `index`, or once `wait` and its jitter have passed without that; the time limit
  // is BlockingReadLimit(wait, the client's request time limit). Without `index` it is an
  // ordinary read under the ordinary limit. An answer of 429 is not tried again: the caller
  // paces its reads. Fails on a transport failure, any status but 200 and 404
  // ("Unexpected response code: %d (%s)") and an answer that does not decode.
  Result<KvSnapshot> WatchRead(const std::string& key, bool recurse, uint64_t index,
                               std::chrono::milliseconds wait) const;

  // Every entry whose key starts with `prefix` (a byte prefix: "a/b" also reaches "a/bc"), read
  // in one request (`?recurse`), in Consul's order; an empty list when none (404). Fails as
  // GetValue, and when the answer is not a list of entries.
  Result<std::vector<TreeEntry>> GetTree(const std::string& prefix) const;

  // Transactions (txn.cpp).
  //
  // Writes every document of `writes` in one Consul transaction (PUT /v1/txn), so that either all
  // of them are stored or none: one check-and-set operation per write, on the index the caller
  // read (0: only while the key does not exist), in the order given. The replaced values are
  // stored as versions first; when one cannot be stored, nothing is sent. Following no redirect,
  // the answer decides: 200 stored them all; a 3xx, a rollback (409, with the operations Consul
  // named), a 413 or another refusal (a 4xx, a 500) stored nothing, and the versions leave the
  // cache. When the outcome is not known (no answer, a 502, 503 or 504 from a front, a 200 that
  // is not Consul's), everything below `prefix` is read once more, consistently and on a new
  // connection: every key holding the value sent makes the write a success
  // (kWrittenAnswerLost); every key as it was read (the same ModifyIndex, or still missing) makes
  // it kNotWritten; anything else, or a failed read, gives kUnknown with the versions kept. After
  // a write the keys' old versions are pruned. A key that JSON cannot carry byte for byte (not
  // UTF-8) fails before anything is stored.
  SetDocumentsResult SetDocuments(const std::string& prefix,
                                  std::vector<DocumentWrite> writes) const;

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
  // the cause and the way out (KEDO_CACHE). Nothing is written on any earlier failure. With
  // check-and-set on, the write carries the ModifyIndex of this client's last GetValue of `key`
  // and fails with "document <key> changed since it was read; nothing was written" when another
  // writer changed the key in between.
  // The version leaves the cache only when Consul definitely did not store the new value
  // (kNotWritten). When the outcome of the write is not known (no answer, or a 502, 503 or 504
  // from a front), the key is read once more, consistently and on a new connection: the new
  // value there makes the write a success (kWrittenAnswerLost); the value read before it
  // (the same ModifyIndex, or still no key) makes it kNotWritten, with the cause followed by
  // "; nothing was written: the answer was lost and reading the key back shows the old value";
  // anything else, or a failed read, gives kUnknown with the version kept. After a successful
  // write the key's old versions are pruned.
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

  // The options of Consul's requests: among them the exchange log (KEDO_DEBUG) and the proxy
  // variables, which the node requests share.
  const http::ClientOptions& HttpOptions() const { return http_->options(); }

  // A Consul API request to `path` (unescaped, starting with "/") with the client's headers
  // and its query parameters merged with `params`, sorted by name.
  http::Request NewRequest(std::string method, std::string_view path,
                           std::vector<std::pair<std::string, std::string>> params = {}) const;

 private:
  Client() = default;
  // Sends a Consul request as `how` says; the answer of any status, or the transport failure. A
  // 429 answer is followed by up to kMaxAttempts - 1 more attempts, each told to the notice
  // first; the last answer is returned whatever its status. `sent`, when given, tells whether
  // any of the last attempt reached Consul (http::SendResult).
  Result<http::Response> send(const http::Request& req, const http::SendOptions& how = {},
                              bool* sent = nullptr) const;
  // Hands the warning about the client key's mode to notice_ before the first https request.
  void checkKeyOnce(const http::Request& req) const;
  // Hands the warning about the token file's mode (TokenModeWarning) to notice_ before the first
  // request.
  void checkTokenOnce() const;
  // Tells the notice, once per client, that an answer came with entries hidden by ACLs.
  void noteFiltered(const http::Response& resp) const;
  // GETs `path` and decodes the JSON answer. A 404 gives a null value when `missingIsNull`;
  // any other status than 200 fails with StatusError.
  Result<json::Value> getJson(std::string_view path,
                              std::vector<std::pair<std::string, std::string>> params,
                              bool missingIsNull, const http::SendOptions& how = {}) const;
  // A write's answer of status 200 or its failure, what that says of the value, and the value
  // sent (handed back for a read of the key, so that a document is never copied).
  struct Put {
    Result<http::Response> resp;
    WriteOutcome outcome;  // kWritten with an answer; kNotWritten or kUnknown with a failure
    std::string value;
  };
  // PUTs `value` to `key` with `params`, following no redirect: a 3xx answer fails with
  // "Consul answered <status> to the write of <key> (Location <target>); nothing was written".
  Put putValue(const std::string& key, std::string value,
               std::vector<std::pair<std::string, std::string>> params) const;
  // The write of SetJsonValue: SetValue, or with check-and-set on, CheckAndSetValue with the
  // index that the last read of `key` saw. `value` of the result is the text sent.
  Put writeDocument(const std::string& key, std::string text) const;
  // The value and ModifyIndex of `key` as Consul's leader holds them (`?consistent`), read on a
  // new connection; nullopt when the key does not exist.
  struct Stored {
    std::string value;
    std::optional<uint64_t> index;
  };
  Result<std::optional<Stored>> readBack(const std::string& key) const;
  // The entries below `prefix` (see GetTree), with `params` and sent as `how` says.
  Result<std::vector<TreeEntry>> readTree(const std::string& prefix,
                                          std::vector<std::pair<std::string, std::string>> params,
                                          const http::SendOptions& how) const;

  config::Cluster cfg_;
  std::unique_ptr<http::Client> http_;  // Consul's requests, with its TLS settings
  std::unique_ptr<cache::Cache> cache_;
  Address address_;
  std::vector<http::Header> headers_;                        // token and basic authentication
  std::vector<std::pair<std::string, std::string>> params_;  // dc, ns, partition
  std::vector<std::string> warnings_;
  std::function<void(const std::string&)> notice_;
  std::chrono::milliseconds timeout_ = kRequestTimeout;
  mutable bool filteredNoticed_ = false;
  Error tlsError_;  // why the TLS files cannot be used: every Consul request fails with it
  // The client key shown to Consul over https (empty when none).
  std::string keyFile_;
  mutable bool keyChecked_ = false;
  // The token file read when the client was made (empty when none), and why the cluster's own
  // token file could not be read: every Consul request then fails with it.
  std::string tokenFile_;
  mutable bool tokenChecked_ = false;
  Error tokenError_;
  bool checkAndSet_ = false;
  bool color_ = true;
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

// "Warning: token file <path> is readable by group or others; chmod 600 it" when the mode of the
// file at `path` lets its group or others read it; "" otherwise (also when it cannot be looked
// at).
std::string TokenModeWarning(const std::string& path);

// "json: cannot unmarshal <kind of v> into <what>".
Error UnmarshalError(const json::Value& v, std::string_view what);

}  // namespace kedo::consul
