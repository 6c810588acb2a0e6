// FanOut: many requests at once on the calling thread, for push::DoAll and push::DoChained. No
// other module includes this header.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "http/answer_parser.h"
#include "http/budget.h"
#include "http/client.h"
#include "http/curl_api.h"
#include "http/transfer.h"
#include "push/plain.h"

namespace kedo::push {

// The HTTP client's parts that the fan-out drives: its requests and answers, libcurl's
// transfers and the answer reader.
using http::AnswerParser;
using http::Clock;
using http::CurlApi;
using http::EasyPool;
using http::HeaderList;
using http::MemoryBudget;
using http::Request;
using http::SocketTable;
using http::Transfer;

// One multi handle with the timer curl asked for.
struct Shard {
  CURLM* multi = nullptr;
  int epoll = -1;
  // Per descriptor: whether it is in the epoll set (shared by all shards).
  std::vector<char>* watched = nullptr;
  uint32_t id = 0;
  bool timerSet = false;
  Clock::time_point timer;
};

// The plain exchange (see plain.h) of a chain's current hop, and the connection its GET left
// open for its next request.
struct PlainHop {
  int fd = -1;
  PlainTarget to;
  std::string out;   // the request's head; the body is sent from the request itself
  size_t total = 0;  // the bytes of head and body
  size_t sent = 0;   // how many of them went out
  std::optional<AnswerParser> reader;
  bool connected = false;  // a byte went out or came in on this connection
  bool reused = false;     // the connection was kept from the chain's previous request
  bool resent = false;     // sent once more on a new connection after the kept one closed
  bool busy = false;       // a request is in flight on it
  // The answer's head is read and its body waits for room (see MemoryBudget): nothing more is
  // read from the connection meanwhile.
  bool paused = false;
  Clock::time_point pausedAt;
  size_t answerRoom = 0;  // what the answer of this hop asked to reserve, once its head came
  uint64_t serial = 0;    // tells this hop's time limit from an earlier hop's
  // On a kept connection: what its peer had acknowledged when this request started on it.
  uint64_t ackedBefore = 0;
  Clock::time_point began;
  std::chrono::system_clock::time_point sentAt;  // for the exchange log

  // Closes the connection, if one is open.
  void endConnection();
};

// One run of requests and their chains over one epoll set: plain exchanges where a request
// allows one (see plain.h), libcurl's multi interface for the rest. Used once: construct, then
// run().
class FanOut {
 public:
  using OnDone = std::function<std::optional<Request>(size_t index, Result<http::Response> result)>;

  // With `chained`, a GET leaves its connection open for the follow-up of its chain.
  FanOut(const CurlApi& api, const http::ClientOptions& options, const std::vector<Request>& reqs,
         const OnDone& onDone, bool chained);
  FanOut(const FanOut&) = delete;
  FanOut& operator=(const FanOut&) = delete;
  ~FanOut();

  // Sends every request and reports each outcome (and each follow-up's) to `onDone`.
  void run();

 private:
  // Prepares `t`'s current hop and adds it to its multi handle, or starts its plain exchange.
  Error start(Transfer& t);
  // Starts the plain exchange of `t`'s current hop to `to`.
  Error startPlain(Transfer& t, PlainTarget to);
  // Opens a new connection for `h`. Returns why it could not, in the words of a failure.
  std::optional<std::string> connectPlain(Transfer& t, PlainHop& h);
  // Sends what is left of `h`'s request and, when `events` (epoll's) say the socket has
  // something, reads what arrived of its answer.
  void pumpPlain(Transfer& t, PlainHop& h, uint32_t events);
  // Ends `h`'s hop with `failure`, or with the answer read (or the reader's failure).
  void finishPlain(Transfer& t, PlainHop& h, std::optional<std::string> failure);
  // Whether `h`'s request may go once more on a new connection after the kept one ended
  // (with `err`, 0 for a close) before answering; if so, it has been.
  bool resendPlain(Transfer& t, PlainHop& h, int err);
  // Writes `h`'s exchange to the exchange log, with `failure` when it failed.
  void logPlain(const Transfer& t, const PlainHop& h, const std::string& failure) const;
  // Fails the plain hops whose time is up.
  void expirePlain();
  // Ends the connection chain `index` holds for its next request, if any.
  void dropConnection(size_t index);
  // The same, for a connection of a plain exchange only.
  void closePlain(size_t index);
  // Goes on with `t` after its hop ended: the next hop of a redirect, a wait for a free place
  // when this machine ran short, or the outcome to `onDone`.
  void conclude(Transfer& t, std::optional<Result<http::Response>> out);
  // Hands the outcome of the request in flight for `index` to `onDone` and starts the
  // follow-up it asks for, if any. Returns whether a request of `index` is in flight again;
  // when not, the transfer is gone.
  bool report(size_t index, Result<http::Response> result);
  // Starts the requests that wait for a free place, then the next batch of new ones.
  void startBatch();
  // Ends the finished transfers of `shard`: redirects go on, the rest are reported.
  void finishDone(Shard& shard);
  // The room the answer of `t`'s current hop keeps beside its body for the edit that may make
  // the chain's next request of it.
  size_t editRoom(const Transfer& t) const;
  // The head of `h`'s answer is read: reserves what its body may hold. False when it must wait
  // first; `h` is then paused.
  bool admitPlain(Transfer& t, PlainHop& h);
  // The same for a transfer of libcurl's, from its write callback.
  bool admitCurl(Transfer& t, size_t bound);
  // Lets the body of `t`'s answer take `room` in memory.
  void reserveCurlBody(Transfer& t, size_t room);
  // Gives back what the body of `t`'s request held, once all of it went out on a plain
  // exchange and it can never be sent again (asked when it is all out, and at the first byte
  // of the answer).
  void freeSentBody(Transfer& t, const PlainHop& h);
  // Lets the answers that waited for room read on, as far as the budget allows.
  void admitWaiting();
  // Reads on with the answer of `index`, whose room has been reserved.
  void resume(size_t index);
  // Has libcurl look at the resumed transfers whose time limit, moved by the wait, is up.
  void kickResumed();
  // Fails every request still in flight or not yet started with `why`.
  void failAll(const std::string& why);
  // A new transfer of request `index` of this fan-out.
  std::unique_ptr<Transfer> newFanoutTransfer(size_t index, const Request& req);
  // Whether another transfer may start: each in flight and each connection not yet given back
  // holds descriptors.
  bool hasRoom();
  // Creates the multi handle of `sh`.
  void openShard(Shard& sh);
  // Closes the connections idle in the multi handles' caches. Only with nothing in flight.
  void closeIdleConnections();
  // Whether the connection that `index`'s last hop left open may carry its next request, by the
  // answer that came on it (see isQuiet for the rest).
  bool mayReuse(size_t index, const Result<http::Response>& result) const;
  // Whether that connection has nothing to read and has not been closed by the peer.
  bool isQuiet(size_t index) const;

  const CurlApi& api_;
  const http::ClientOptions& options_;
  const std::vector<Request>& reqs_;
  const OnDone& onDone_;
  const bool chained_;

  int epoll_ = -1;
  std::vector<Shard> shards_;
  std::vector<char> watched_;  // per descriptor: whether it is in the epoll set
  EasyPool pool_;              // outlives the transfers, which give their handles back to it
  SocketTable sockets_;        // outlives the multi handles, whose connections report to it
  std::vector<std::unique_ptr<Transfer>> transfers_;
  size_t pending_ = 0;  // chains started and not yet ended, waiting ones included
  size_t active_ = 0;   // transfers inside a multi handle
  // At most this many transfers at once; lowered when the machine runs short all the same.
  size_t cap_ = 0;
  // Chains whose current request could not get a socket here: started again, request and all,
  // once a transfer in flight has given its descriptor back.
  std::deque<size_t> waiting_;
  std::shared_ptr<HeaderList> lastHeaders_;
  // Plain exchanges, per chain; and their time limits, in the order they end (every hop has
  // the same limit, so the order they started in).
  std::vector<std::unique_ptr<PlainHop>> plain_;
  struct PlainLimit {
    Clock::time_point deadline;
    size_t index;
    uint64_t serial;
  };
  std::deque<PlainLimit> limits_;
  // What the answers and the bodies made of them hold, per chain; and how many hops in flight
  // wait for room.
  MemoryBudget budget_;
  size_t paused_ = 0;
  // Transfers of libcurl's that waited for room: libcurl armed its timer for the limit before the
  // wait, so the loop has it look again once the moved limit is up.
  struct Kick {
    Clock::time_point at;
    size_t index;
    CURL* easy;
  };
  std::vector<Kick> kicks_;
  std::vector<char> touched_;  // per shard: libcurl has news to look at
  uint64_t serial_ = 0;
  size_t next_ = 0;  // the first request not yet started
};

}  // namespace kedo::push
