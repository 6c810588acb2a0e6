// ConsulServer: an in-memory server that answers the key-value, transaction and catalogue calls
// of Consul's HTTP API the way a real agent does, with hooks for faults, delays and request
// recording. Its connections are treated as the agent treats them: a kept connection stays open
// however long it is idle, and an answer of 413 closes its connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devserver/http_runner.h"
#include "devserver/recorded_request.h"

namespace kedo::testsupport {

// One registered service instance of the catalogue.
struct Instance {
  std::string node;            // node name
  std::string address;         // node address: what catalogue readers must use
  std::string service;         // service name
  std::string id;              // service ID; empty means the service name
  std::string serviceAddress;  // the instance's own address, "" when none
  int port = 0;
  std::vector<std::string> tags;
};

class ConsulServer {
 public:
  static constexpr size_t kDefaultMaxValueSize = 524288;
  // The agent's limits.txn_max_req_len by default.
  static constexpr size_t kDefaultMaxTxnSize = 524288;

  // Starts serving on host:port (0 = ephemeral) before returning. When the address cannot be
  // bound, ok() is false, error() says why and port() is 0.
  explicit ConsulServer(std::string host = "127.0.0.1", int port = 0);
  // The same over https with `tls` (see HttpRunner::UseTls).
  ConsulServer(std::string host, int port, const TlsFiles& tls);
  ~ConsulServer();
  ConsulServer(const ConsulServer&) = delete;
  ConsulServer& operator=(const ConsulServer&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return runner_->error(); }
  int port() const { return runner_->port(); }
  std::string address() const;  // "host:port"
  // Connections accepted so far, refused ones included.
  size_t AcceptedConnections() const { return runner_->AcceptedConnections(); }
  // Connections open now, and those refused with the canned 429 so far.
  size_t OpenConnections() const;
  size_t RefusedConnections() const;

  // Key-value store, byte-ordered. Put and Delete advance the index like HTTP writes; a deleted
  // key leaves a tombstone, so that the index of a recursive read under it never goes back.
  void Put(const std::string& key, const std::string& value);
  std::optional<std::string> Get(const std::string& key) const;
  void Delete(const std::string& key);
  std::map<std::string, std::string> Snapshot() const;
  // The index a read answer would carry now (starts at 1, one up per write).
  uint64_t Index() const;
  // Largest accepted PUT body; one byte more gets 413.
  void SetMaxValueSize(size_t bytes);
  // limits.txn_max_req_len: the largest accepted body of PUT /v1/txn (or the value size limit,
  // when that is larger, as the agent does); one byte more gets 413 and closes the connection.
  void SetMaxTxnSize(size_t bytes);
  // As after a restore from an older snapshot: the table's index goes back to `to` (at least 1),
  // every key and tombstone of a later index is given `to`, and every blocking read in progress
  // answers at once, with the lower index.
  void RewindIndex(uint64_t to);
  // Blocking reads in progress now: GETs with `index` above 0 that wait for a change.
  size_t BlockedReads() const;
  // Waits until at least `n` blocking reads are in progress, or `timeout` passes; returns
  // whether they are.
  bool WaitForBlockedReads(size_t n, std::chrono::milliseconds timeout) const;

  // As an agent that shuts down: blocking reads answer at once, every connection is closed and
  // nothing listens on the address any more.
  void Stop();
  // Stops if still serving, then serves again on the same address, as an agent that was
  // restarted: with the store, its indexes, the catalogue, the settings and the request record
  // as they were when `keepData`, or all new (the index starts again at 1) otherwise. The
  // connections are counted anew. Returns ok().
  bool Restart(bool keepData);

  // Catalogue. An instance with the same node and service ID replaces the earlier one.
  void RegisterService(Instance instance);
  // Lists `name` in /v1/catalog/services with no tags and no instances.
  void AddEmptyService(const std::string& name);

  // ACL mode: from now on only `token` is accepted; "" turns ACLs off again.
  void SetToken(std::string token);
  // The name of the server's datacenter, "dc1" unless set. A request whose `dc` parameter names
  // another one gets 500 "No path to datacenter" before anything else is checked, on every
  // path; the parameter is kept with the request (RecordedRequest::QueryValue).
  void SetDatacenter(std::string name);

  // Answers every request whose decoded path starts with `pathPrefix` with `status` and a
  // plain-text `body`. Later calls for the same prefix replace earlier ones.
  void FailPath(std::string pathPrefix, int status, std::string body);
  // Holds every request whose decoded path starts with `pathPrefix` for `delay` before it is
  // answered. Other requests are served meanwhile, and destruction cuts the wait short.
  void HangPath(std::string pathPrefix, std::chrono::milliseconds delay);
  // A second writer: just before the next PUT of `key` (or transaction that writes `key`) is
  // served, `key` is set to `value` (removed when nullopt) with its own index step, as if
  // another client had written between the caller's read and its write. Happens once.
  void WriteBeforeNextPut(const std::string& key, std::optional<std::string> value);
  // The per-client connection limit of the agent (http_max_conns_per_client): a client address
  // may hold `n` connections (0: any number, the default); each one beyond gets
  // "429 Too Many Requests" with "Connection: close" before any request of it is read, and its
  // requests are not recorded.
  void LimitConnectionsPerClient(size_t n);
  // A rate limit: the next `count` requests (of `method` only, when given; recorded as usual) are
  // answered 429 "rate limit exceeded, try again later" from the handler, with `retryAfter` as
  // Retry-After when not empty.
  void LimitRate(size_t count, std::string retryAfter = "", std::string method = "");
  // ACLs that hide what starts with `prefix`, from every token: such keys are left out of key
  // listings and their reads get 403, and catalogue reads leave out the services of such a name
  // and the instances on nodes of such a name. Answers that left something out carry
  // "X-Consul-Results-Filtered-By-Acls: true". Several calls add up.
  void HideFromToken(std::string prefix);

  // A write whose answer goes wrong on its way back, as when a front before the agent
  // redirects, or a leader election, an agent restart or a proxy loses the answer of a write.
  struct WriteFault {
    enum class Kind {
      kNone,
      kRedirect,      // answers `status` (301 when 0) with Location `location`; stores nothing
      kDropAnswer,    // closes the connection with no answer
      kLateAnswer,    // holds the answer for `delay`
      kGatewayError,  // answers `status` (502 when 0), as a front that lost the agent's answer
    };
    Kind kind = Kind::kNone;
    // kDropAnswer, kLateAnswer, kGatewayError: whether the write is applied as usual first.
    bool apply = true;
    int status = 0;
    std::string location;
    std::chrono::milliseconds delay{0};
    // Above 0: once the fault has met a write, every read of that key is answered with this
    // status, as by an agent that has lost its leader.
    int failReadsAfter = 0;
  };
  // Every later PUT of a key-value key, and every transaction that writes (PUT /v1/txn), meets
  // `fault` (until ClearFaults or the next call). A transaction is applied whole or not at all;
  // `failReadsAfter` then fails the reads of every key it writes, and the recursive reads of any
  // prefix of them.
  void SetWriteFault(WriteFault fault);

  // Ends the faults above (FailPath, HangPath, WriteBeforeNextPut, LimitRate, SetWriteFault).
  void ClearFaults();

  // Every request received so far, in arrival order (recorded before any delay or fault).
  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();

  struct State;  // shared with the request handlers

 private:
  void start(int port);

  std::unique_ptr<HttpRunner> runner_ = std::make_unique<HttpRunner>();
  std::shared_ptr<State> state_;
  std::string host_;
  std::optional<TlsFiles> tls_;
  bool ok_ = false;
};

}  // namespace kedo::testsupport
