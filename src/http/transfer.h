// Transfer: one request on one easy handle, across the hops of its redirects. Shared by the
// single request of http::Client and the node fan-out (push/fanout.h), the one module besides
// this one that includes this header.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/answer_parser.h"
#include "http/client.h"
#include "http/curl_api.h"

namespace kedo::http {

using Clock = std::chrono::steady_clock;

// The header list libcurl sends for one request, shared by the requests of a fan-out that
// carry the same headers.
struct HeaderList {
  const CurlApi* api = nullptr;
  curl_slist* slist = nullptr;
  // What the list was built from.
  std::vector<Header> headers;
  bool sendsBody = false;
  bool closes = false;  // says "Connection: close"

  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList();
};

// Easy handles of finished transfers, kept for the next ones of a fan-out: a new handle is a
// large zeroed allocation, a reset one is not.
struct EasyPool {
  const CurlApi* api = nullptr;
  std::vector<CURL*> idle;

  EasyPool() = default;
  EasyPool(const EasyPool&) = delete;
  EasyPool& operator=(const EasyPool&) = delete;
  ~EasyPool();

  CURL* get();
};

// Whether nothing waits to be read on the connection `fd` and its peer has not closed it: between
// two exchanges a server has nothing to say, so a byte there belongs to no request of ours.
bool ConnectionIsQuiet(int fd);

// The head of `req` for the exchange log when none of it went out (the connection failed).
std::string PlannedRequestHead(const Request& req);

// What the peer of a TCP connection has done with the bytes sent on it.
struct TcpProgress {
  uint64_t acked = 0;  // bytes it acknowledged
  bool reset = false;  // it reset the connection
};

// The progress of the TCP connection `fd`; nothing when the system does not tell.
std::optional<TcpProgress> ReadTcpProgress(int fd);

// Whether the peer of a kept connection that ended before any answer took none of the request
// sent on it: it reset the connection (it closed it with the request unread, or the request
// came after it had closed it), or it acknowledged none of its bytes, of which `ackedBefore`
// were acknowledged before the request went out. Such a request may go again on a new
// connection, a write too: the server never saw it.
bool PeerTookNothing(const std::optional<TcpProgress>& at, uint64_t ackedBefore);

// The sockets of a fan-out's connections, for chains whose GET and PUT share one. libcurl owns
// them and may close one at any time (the server said "Connection: close", a dead connection in
// its cache): the fan-out learns of every close here, so that a descriptor number it holds
// always names the connection it opened, never a later one that got the same number.
struct SocketTable {
  std::vector<int> chainFd;   // per chain: the socket of its latest connection, or -1
  std::vector<size_t> owner;  // per descriptor: the chain that opened it, plus one (0: none)
  std::vector<char> shut;     // per descriptor: shut down here, not yet closed by libcurl
  // Per chain: the progress of its connection that closed last, as it was at its close.
  std::vector<std::optional<TcpProgress>> closedAs;
  // Shut-down connections libcurl has not closed yet: they still hold a descriptor each.
  size_t lingering = 0;

  void opened(int fd, size_t chain);
  void closed(int fd);
  // Ends the connection `chain` still holds, if any: the server sees it closed at once, and
  // libcurl drops it as dead (and closes the descriptor) when it next looks at it.
  void drop(size_t chain);
};

struct Transfer;

// The connections that Client::Do keeps open (ClientOptions::keepAlive): they live in the
// connection cache of one multi handle that every request of the client goes through, one at a
// time, so that a request waits for its answer in one poll of its own rather than in
// curl_easy_perform's loop, which wakes twice a second whatever the request waits for.
struct KeptConnections {
  std::mutex mu;
  EasyPool pool;           // the requests' handles; a reset handle costs less than a new one
  CURLM* multi = nullptr;  // whose cache keeps the connections; made by the first request
  // The sockets of the kept connections, as libcurl opens and closes them.
  std::vector<int> sockets;
  // When the last request ended: its connection has been idle since.
  std::optional<Clock::time_point> lastAnswer;

  KeptConnections() = default;
  KeptConnections(const KeptConnections&) = delete;
  KeptConnections& operator=(const KeptConnections&) = delete;
  ~KeptConnections();
};

// Closes every kept connection: the next request gets a new one.
void DropKeptConnections(KeptConnections& kept);

// Closes the kept connections when one of them has bytes waiting or was closed by the server,
// so that the next request does not read those bytes as its answer.
void DropStaleConnections(KeptConnections& kept);

// Runs the hop that beginHop prepared in `t` (whose `kept` is `kept`) to its end through
// kept.multi and returns libcurl's outcome, as curl_easy_perform would. Between the events of
// the transfer the thread sleeps in poll until the next one, or until libcurl's next deadline.
CURLcode PerformKept(KeptConnections& kept, Transfer& t);

// What a download (Client::Download) keeps while its answer arrives.
struct DownloadState {
  const DownloadOptions* options = nullptr;
  bool answered = false;  // the final answer's head has been looked at
  bool accepted = false;  // and its body goes to the caller
  DownloadFailure failure = DownloadFailure::kNone;
  Error err;  // the caller's own failure (kSink)
  int64_t start = 0;
  int64_t total = -1;
  int64_t received = 0;
  // For the stall check: the bytes libcurl last reported, and when they changed.
  curl_off_t lastBytes = -1;
  Clock::time_point lastData;
  bool stalled = false;
};

// One request in flight, across the hops of its redirects.
struct Transfer {
  const CurlApi* api = nullptr;
  const ClientOptions* options = nullptr;
  size_t index = 0;
  const Request* req = nullptr;  // the current hop: the caller's request or `redirected`
  std::unique_ptr<Request> redirected;
  int redirects = 0;
  // Whether a 3xx answer with a Location is followed (ClientOptions::followRedirects, or less).
  bool followRedirects = true;
  // The caller wants to know whether any of the request went out (`sent`), whether or not the
  // connection is kept.
  bool tracksSent = false;
  bool fanout = false;     // one of many small exchanges at once
  bool keepAlive = false;  // on a connection kept open across requests
  // Fan-out chains: this hop goes on a new connection that may be kept for the chain's next
  // request (no "Connection: close"), or on the connection its previous hop kept (it closes it).
  bool mayKeep = false;
  bool reuse = false;
  // With `reuse`: the kept connection's socket, and what its peer had acknowledged when this hop
  // started on it.
  int keptFd = -1;
  uint64_t ackedBefore = 0;
  SocketTable* sockets = nullptr;   // fan-out only: where its connections' sockets are tracked
  KeptConnections* kept = nullptr;  // keep-alive only: where its connection is kept
  // Keep-alive, reuse or tracksSent only: part of the request went out on the current
  // connection. Keep-alive or reuse only: it was sent once more on a new one, or a new
  // connection for sending it again was refused.
  bool sent = false;
  bool resent = false;
  bool resendRefused = false;
  // The connection may hold bytes of no known answer (or is in an unknown state): release()
  // closes it with its handle instead of keeping it for the next request.
  bool dropConnection = false;
  DownloadState* download = nullptr;     // set for a download: the body goes to its callbacks
  std::chrono::milliseconds timeout{0};  // the request's time limit, which `deadline` ends
  Clock::time_point deadline;
  std::chrono::system_clock::time_point hopStart;
  CURL* easy = nullptr;
  EasyPool* pool = nullptr;  // where `easy` comes from and goes back to, when set
  std::shared_ptr<HeaderList> headerList;
  char errbuf[CURL_ERROR_SIZE] = {};
  // Reads the answer of every request but a download, from the head lines and the body as
  // libcurl hands them on (with its transfer decoding off): the same reader as the fan-out's
  // own exchanges, so both take and refuse the same answers.
  std::optional<AnswerParser> answer;
  // Fan-out only: asked once per hop, when the first bytes of the answer's body arrive (the
  // head is whole by then), with the most that body can hold: its length, or
  // options->maxBodyBytes when the head gave none. False pauses the transfer, with nothing
  // taken, until the fan-out lets it read on. A length above options->maxBodyBytes has failed
  // the answer at its head.
  std::function<bool(Transfer&, size_t bound)> admitAnswer;
  bool answerAdmitted = false;
  bool paused = false;
  Clock::time_point pausedAt;
  // The time limit libcurl was given for this hop, counted from its start; and how long the hop
  // was paused: that time does not count toward the limit.
  std::chrono::milliseconds hopLimit{0};
  std::chrono::milliseconds waited{0};
  // Set when this machine could not give the hop a socket (out of descriptors or memory): the
  // request never left, and the node is not to blame.
  int localErrno = 0;
  Response resp;
  std::string responseHead;  // a download's, only kept for the exchange log
  std::string sentHead;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() { release(); }

  // Gives the easy handle back. Call only once `easy` is out of any multi handle.
  void release();

  // The current hop as a request of its own, to be changed for the next hop.
  Request& own();

  // The failure of this request: "<Method> <url>: <what>" (just `what` for a download, whose
  // caller words the message).
  Error failure(std::string_view what) const;
};

// A transfer of `req` for `index` whose time limit (`timeout`, else the options' own) starts
// now.
std::unique_ptr<Transfer> newTransfer(const CurlApi* api, const ClientOptions& o, size_t index,
                                      const Request& req,
                                      std::optional<std::chrono::milliseconds> timeout = {});

// Prepares the easy handle of the current hop: the one place where handle options are set.
// `lastHeaders`, when given, is the header list of the previous request of a fan-out, used
// again when the headers are the same.
Error beginHop(Transfer& t, std::shared_ptr<HeaderList>* lastHeaders = nullptr);

// Ends the current hop. Returns the request's outcome, or nothing when `t` now holds the next
// hop of a redirect (the caller then calls beginHop again).
std::optional<Result<Response>> finishHop(Transfer& t, CURLcode code);

// Whether a failed socket() call (or registration) means this machine ran short, not that the
// peer is at fault.
bool IsLocalShortage(int err);

// The failure words of a request this machine could not send for `err` (a local shortage).
std::string LocalShortageFailure(int err);

// The failure words of a request the server may have acted on, whose kept connection closed
// before any answer came.
inline constexpr std::string_view kClosedBeforeAnswer =
    "the server closed the connection before answering; the request was not sent again";

// The words of a request that failed on the way, the same whichever way it went (the fan-out's
// own exchanges or libcurl, see ClientOptions::ownFailureWords). `err` is the system's error.
// "connection refused", or "cannot connect: <reason>".
std::string ConnectFailure(int err);
// "send failed: <reason>".
std::string SendFailure(int err);
// "receive failed: <reason>".
std::string ReceiveFailure(int err);
// A hop that ran out of its `limit`, by where it was: "timed out after <n> ms" followed by
// " while connecting" (not `connected`), " waiting for the answer" (no whole head in
// `answer`), or " with <k> of <n> bytes of the body" (" with <k> bytes of the body" when the
// head gave no length).
std::string TimeoutFailure(std::chrono::milliseconds limit, bool connected,
                           const AnswerParser& answer);
// A hop whose time was up before its request went out.
std::string TimeoutBeforeSending(std::chrono::milliseconds limit);

// Whether `status` is a redirect that is followed (with a Location).
inline bool IsRedirectStatus(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Takes `t` to the next hop of a redirect (answer `status`, absolute URL `next`): nothing when
// `t` now holds that hop, or the request's failure when the redirect may not be followed.
std::optional<Result<Response>> followRedirect(Transfer& t, long status, std::string next);

// Ends a download's transfer (redirects were followed within it).
DownloadResult finishDownload(Transfer& t, CURLcode code);

}  // namespace kedo::http
