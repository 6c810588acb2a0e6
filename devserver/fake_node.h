// FakeNode: a service node that serves and accepts upstream documents at /upstream/<name>.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devserver/http_runner.h"
#include "devserver/recorded_request.h"

namespace kedo::testsupport {

class FakeNode {
 public:
  // Listens on host:port (SO_REUSEADDR), e.g. an address of the test's own on the service's
  // fixed port, so nodes of parallel tests never collide. ok() is false when the address cannot
  // be bound.
  FakeNode(std::string host, int port);
  ~FakeNode();
  FakeNode(const FakeNode&) = delete;
  FakeNode& operator=(const FakeNode&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return runner_.error(); }
  const std::string& host() const { return host_; }
  int port() const { return runner_.port(); }

  // The document answered for GET /upstream/<name>; an unknown name gets 404.
  void SetUpstream(const std::string& name, std::string jsonText);
  // The document last stored for `name` by SetUpstream or a PUT.
  std::optional<std::string> Upstream(const std::string& name) const;
  // A node document whose server list sits at cluster.0.servers.
  static std::string NodeDocument(std::string_view name, std::string_view serversJson);
  // Drift: the node now holds the server list `serversJson` (a JSON array) for `name` instead of
  // the one it was last sent, as a node restarted with an old file does; the rest of its
  // document stays. The next PUT replaces it as usual. False, and nothing changed, when the node
  // holds no document for `name` with a list at cluster.0.servers, or `serversJson` is not JSON.
  bool Drift(const std::string& name, std::string_view serversJson);

  // Failure modes; each replaces the previous one.
  // Every request (or only those of `method`, when given) gets `status` and `body`.
  void FailWith(int status, std::string body = "failure", std::string method = "");
  // GET answers 200 with an empty body.
  void EmptyBody();
  // Every request is held for `d` (cut short by destruction) and then answered 504, so a
  // client with a shorter time limit sees no answer at all.
  void Hang(std::chrono::milliseconds d);
  // Every request is answered normally after `d`.
  void Latency(std::chrono::milliseconds d);
  void ClearFaults();

  // Tests only: GET answers go out piece by piece, so that the node sees when the client has
  // taken its whole answer (a client that does not read leaves the node's writes blocked once
  // the socket buffers are full).
  void TimeAnswers();
  // When the last GET answer's last byte was handed to the connection, and when the last PUT
  // arrived; nothing before the first.
  std::optional<std::chrono::steady_clock::time_point> AnswerWrittenAt() const;
  std::optional<std::chrono::steady_clock::time_point> PutArrivedAt() const;

  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();

  struct State;

 private:
  HttpRunner runner_;
  std::shared_ptr<State> state_;
  std::string host_;
  bool ok_ = false;
};

}  // namespace kedo::testsupport
