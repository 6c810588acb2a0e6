// Transfer: one request on one easy handle, its callbacks, and the end of each hop.
#include "http/transfer.h"

// The kernel's TCP_INFO, which the C library's header gives without the acknowledged bytes.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "base/ascii.h"
#include "base/sprintf.h"
#include "base/terminal.h"
#include "http/header.h"
#include "http/tls.h"
#include "http/url.h"

namespace kedo::http {
namespace {

constexpr int kMaxRedirects = 10;
// Receive and send buffers of one fan-out transfer (libcurl's minimums are 1 KiB and 16 KiB).
constexpr long kFanoutBufferSize = 1024;
constexpr long kFanoutUploadBufferSize = 16384;

// "GET" -> "Get", the way failures name the request.
std::string methodWord(std::string_view method) {
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i) {
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  }
  return out;
}

bool hasHeader(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (EqualFold(h.name, name))
      return true;
  }
  return false;
}

void dropHeader(std::vector<Header>& headers, std::string_view name) {
  std::erase_if(headers, [&](const Header& h) { return EqualFold(h.name, name); });
}

bool sameHeaders(const std::vector<Header>& a, const std::vector<Header>& b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].value != b[i].value)
      return false;
  }
  return true;
}

// "bytes <first>-<last>/<size>"; size may be "*".
bool parseContentRange(const std::string& v, int64_t& first, int64_t& total) {
  const char* p = v.c_str();
  const char* end = p + v.size();
  if (v.rfind("bytes ", 0) != 0)
    return false;
  p += 6;
  int64_t last = 0;
  auto [a, e1] = std::from_chars(p, end, first);
  if (e1 != std::errc() || a == end || *a != '-')
    return false;
  auto [b, e2] = std::from_chars(a + 1, end, last);
  if (e2 != std::errc() || b == end || *b != '/' || last < first)
    return false;
  if (b + 1 < end && b[1] == '*' && b + 2 == end) {
    total = last + 1;
    return true;
  }
  auto [c, e3] = std::from_chars(b + 1, end, total);
  return e3 == std::errc() && c == end && total > last;
}

// Looks at the head of a download's final answer, once its body begins (or, without a body,
// once it has ended). Returns whether the body is wanted.
bool takeAnswer(Transfer& t) {
  DownloadState& d = *t.download;
  const DownloadOptions& o = *d.options;
  d.answered = true;
  t.api->easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.resp.status);
  if (t.resp.status < 200 || t.resp.status > 299) {
    d.failure = DownloadFailure::kStatus;
    return false;
  }
  int64_t start = 0;
  int64_t total = -1;
  if (t.resp.status == 206) {
    if (t.resp.Header("Last-Modified").empty()) {
      d.failure = DownloadFailure::kUnvalidatedRange;
      return false;
    }
    if (!parseContentRange(t.resp.Header("Content-Range"), start, total) || start != o.offset) {
      d.failure = DownloadFailure::kBadRange;
      return false;
    }
  } else {
    curl_off_t length = -1;
    t.api->easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    total = length;
  }
  if (o.maxBytes > 0 && total > o.maxBytes) {
    d.failure = DownloadFailure::kTooLarge;
    return false;
  }
  if (o.onAnswer) {
    if (Error err = o.onAnswer(t.resp, start, total)) {
      d.failure = DownloadFailure::kSink;
      d.err = std::move(err);
      return false;
    }
  }
  d.start = start;
  d.total = total;
  d.received = start;
  d.accepted = true;
  if (o.onProgress)
    o.onProgress(d.received, d.total);
  return true;
}

size_t onDownloadBody(Transfer& t, const char* data, size_t len) {
  DownloadState& d = *t.download;
  const DownloadOptions& o = *d.options;
  if (!d.answered && !takeAnswer(t))
    return 0;
  if (!d.accepted)
    return 0;
  if (o.maxBytes > 0 && d.received + static_cast<int64_t>(len) > o.maxBytes) {
    d.failure = DownloadFailure::kTooLarge;
    return 0;
  }
  if (o.onData) {
    if (Error err = o.onData(std::string_view(data, len))) {
      d.failure = DownloadFailure::kSink;
      d.err = std::move(err);
      return 0;
    }
  }
  d.received += static_cast<int64_t>(len);
  if (o.onProgress)
    o.onProgress(d.received, d.total);
  return len;
}

// libcurl's own low-speed check averages over several seconds; this one fails a download as
// soon as nothing at all has arrived for the stall limit.
int onDownloadProgress(void* user, curl_off_t, curl_off_t now, curl_off_t, curl_off_t) {
  DownloadState& d = *static_cast<Transfer*>(user)->download;
  Clock::time_point at = Clock::now();
  if (now != d.lastBytes) {
    d.lastBytes = now;
    d.lastData = at;
    return 0;
  }
  if (at - d.lastData >= d.options->stallLimit) {
    d.stalled = true;
    return 1;
  }
  return 0;
}

// The body as it came, chunks and all: the answer's reader frames it as the fan-out's own
// exchanges do. A refusal ends the transfer with a write error.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->download != nullptr)
    return onDownloadBody(*t, data, size * count);
  AnswerParser& answer = *t->answer;
  // Room for the body is asked for once the head is known, before any of the body is taken.
  if (t->admitAnswer && !t->answerAdmitted && answer.headDone() &&
      answer.state() == AnswerParser::State::kMore) {
    const int64_t expected = answer.expected();
    const size_t bound = expected >= 0 ? static_cast<size_t>(expected) : t->options->maxBodyBytes;
    if (!t->admitAnswer(*t, bound))
      return CURL_WRITEFUNC_PAUSE;  // libcurl keeps these bytes and hands them over again
    t->answerAdmitted = true;
  }
  if (answer.Feed(std::string_view(data, size * count)) == AnswerParser::State::kFailed)
    return 0;
  // libcurl hands on what it read past the end of a chunked body too: bytes of no answer of
  // ours, so the connection is not used again.
  if (answer.trailingBytes())
    t->dropConnection = true;
  return size * count;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (t->answer) {
    // The lines of each head as they came, the blank end line included; the lines after the
    // final head are the trailers of a chunked body, which the reader has in the body.
    AnswerParser& answer = *t->answer;
    if (!answer.headDone() && answer.Feed(line) == AnswerParser::State::kFailed)
      return 0;
    return size * count;
  }
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line (after an interim 1xx answer) starts the header block over.
    t->resp.headers.clear();
    if (t->options->log)
      t->responseHead.clear();
    std::string_view status = line;
    while (!status.empty() && (status.back() == '\n' || status.back() == '\r')) {
      status.remove_suffix(1);
    }
    t->resp.statusLine = std::string(status);
  } else {
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      while (!value.empty() && (value.back() == '\n' || value.back() == '\r' ||
                                value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
      }
      t->resp.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
  }
  if (t->options->log)
    t->responseHead.append(line);
  return size * count;
}

// Whether the node of a fan-out chain took none of the request sent on the connection kept for
// it, which has died: read from the socket when libcurl has not closed it yet, else from what
// it was at its close.
bool keptTookNothing(const Transfer& t) {
  const SocketTable& table = *t.sockets;
  const auto at = static_cast<size_t>(t.keptFd);
  if (t.keptFd >= 0 && at < table.owner.size() && table.owner[at] == t.index + 1)
    return PeerTookNothing(ReadTcpProgress(t.keptFd), t.ackedBefore);
  return t.index < table.closedAs.size() && PeerTookNothing(table.closedAs[t.index], t.ackedBefore);
}

// Opens the socket of a connection the way libcurl would, remembering a local shortage so that
// the failure can be told apart from a node that cannot be reached.
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  if ((t->keepAlive || t->reuse) && t->sent) {
    // libcurl sends a request again on a new connection when the kept one closed before any
    // answer came. The server may have acted on it already: only a read goes out once more,
    // or a fan-out chain's write its node never took.
    const std::string& m = t->req->method;
    const bool read = m == "GET" || m == "HEAD";
    if (t->resent || (!read && !(t->reuse && keptTookNothing(*t)))) {
      t->resendRefused = true;
      return CURL_SOCKET_BAD;
    }
    t->resent = true;
    t->sent = false;
    t->sentHead.clear();
  }
  int fd = socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd < 0) {
    if (IsLocalShortage(errno))
      t->localErrno = errno;
    return CURL_SOCKET_BAD;
  }
  if (t->sockets != nullptr)
    t->sockets->opened(fd, t->index);
  if (t->kept != nullptr)
    t->kept->sockets.push_back(fd);
  return fd;
}

// A kept connection closes, now or long after its request (libcurl closes the connections of
// its cache when it prunes it or is cleaned up): the socket is no longer one of the kept ones.
int onKeptCloseSocket(void* user, curl_socket_t fd) {
  std::erase(static_cast<KeptConnections*>(user)->sockets, fd);
  return close(fd);
}

int onCloseSocket(void* user, curl_socket_t fd) {
  static_cast<SocketTable*>(user)->closed(fd);
  return close(fd);
}

int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // libcurl also reports a send that the socket took nothing of (size 0).
  if ((type == CURLINFO_HEADER_OUT || type == CURLINFO_DATA_OUT) && size > 0)
    t->sent = true;
  if (type == CURLINFO_HEADER_OUT && t->options->log)
    t->sentHead.append(data, size);
  return 0;
}

// The header list of `req`: the one of the previous request when its headers are the same.
std::shared_ptr<HeaderList> headerList(const Transfer& t, bool sendsBody,
                                       std::shared_ptr<HeaderList>* last) {
  const Request& req = *t.req;
  const bool closes = !t.keepAlive && !t.mayKeep;
  if (last != nullptr && *last && (*last)->sendsBody == sendsBody && (*last)->closes == closes &&
      sameHeaders((*last)->headers, req.headers)) {
    return *last;
  }
  auto list = std::make_shared<HeaderList>();
  list->api = t.api;
  list->sendsBody = sendsBody;
  list->closes = closes;
  list->headers = req.headers;
  // "Name:" removes a header libcurl would add; "Name;" sends one with an empty value.
  auto add = [&](const std::string& line) {
    list->slist = t.api->slist_append(list->slist, line.c_str());
  };
  if (closes)
    add("Connection: close");
  add("Accept:");
  add("Expect:");
  if (!hasHeader(req.headers, "User-Agent"))
    add("User-Agent: " + t.options->userAgent);
  if (sendsBody && !hasHeader(req.headers, "Content-Type"))
    add("Content-Type:");
  for (const Header& h : req.headers) {
    add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  if (last != nullptr)
    *last = list;
  return list;
}

// The handle options of a download: a file may take long, so there is no limit on the whole
// transfer but one on each pause; libcurl follows the redirects within the transfer; the
// stored part is continued with a range request.
void setDownloadOptions(Transfer& t) {
  const CurlApi& api = *t.api;
  CURL* e = t.easy;
  const DownloadOptions& o = *t.download->options;
  api.easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  api.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  api.easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
  if (o.stallLimit.count() > 0) {
    api.easy_setopt(e, CURLOPT_CONNECTTIMEOUT, static_cast<long>(o.stallLimit.count()));
    t.download->lastData = Clock::now();
    api.easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    api.easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &onDownloadProgress);
    api.easy_setopt(e, CURLOPT_XFERINFODATA, static_cast<void*>(&t));
  }
  if (o.offset > 0) {
    std::string range = std::to_string(o.offset) + "-";
    api.easy_setopt(e, CURLOPT_RANGE, range.c_str());
  }
}

}  // namespace

Error beginHop(Transfer& t, std::shared_ptr<HeaderList>* lastHeaders) {
  const CurlApi& api = *t.api;
  const ClientOptions& o = *t.options;
  const Request& req = *t.req;
  t.release();
  t.resp = Response{};
  t.resp.headers.reserve(8);
  if (o.log) {
    t.responseHead.clear();
    t.sentHead.clear();
  }
  t.errbuf[0] = '\0';
  if (t.download == nullptr)
    t.answer.emplace(req.method == "HEAD", o.maxBodyBytes, /*keepHead=*/o.log != nullptr);
  t.answerAdmitted = false;
  t.paused = false;
  t.waited = std::chrono::milliseconds(0);
  t.localErrno = 0;
  t.sent = false;
  t.resent = false;
  t.resendRefused = false;
  t.dropConnection = false;
  for (const Header& h : req.headers) {
    if (!IsToken(h.name))
      return t.failure(Sprintf("invalid header field name %q", h.name));
    if (!IsHeaderValue(h.value))
      return t.failure(Sprintf("invalid header field value for %q", h.name));
  }
  auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(t.deadline - Clock::now());
  if (t.download == nullptr && remaining.count() <= 0) {
    return t.failure(o.ownFailureWords
                         ? TimeoutBeforeSending(t.timeout)
                         : Sprintf("Operation timed out after %d milliseconds", t.timeout.count()));
  }

  t.easy = t.pool != nullptr ? t.pool->get() : api.easy_init();
  if (t.easy == nullptr)
    return t.failure("unable to create a transfer");
  CURL* e = t.easy;
  api.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  if (api.easy_setopt(e, CURLOPT_URL, req.url.c_str()) != CURLE_OK) {
    return t.failure("malformed URL");
  }
  api.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  t.hopLimit = remaining;
  if (t.download == nullptr)
    api.easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  api.easy_setopt(e, CURLOPT_PIPEWAIT, 0L);
  if (!t.keepAlive) {
    // A fan-out chain's GET may leave its connection for the chain's PUT, which takes it and
    // then closes it; every other request has a fresh connection of its own.
    if (!t.mayKeep)
      api.easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    if (!t.reuse)
      api.easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    // A connection is found again by its host name, without a lookup, so cached name lookups
    // would only pile up: with one entry per node, libcurl's pruning walks turn a large
    // fan-out quadratic.
    api.easy_setopt(e, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  }
  api.easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
  api.easy_setopt(e, CURLOPT_WRITEDATA, static_cast<void*>(&t));
  api.easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  api.easy_setopt(e, CURLOPT_HEADERDATA, static_cast<void*>(&t));
  api.easy_setopt(e, CURLOPT_PRIVATE, static_cast<void*>(&t));
  api.easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket);
  api.easy_setopt(e, CURLOPT_OPENSOCKETDATA, static_cast<void*>(&t));
  if (t.kept != nullptr) {
    api.easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &onKeptCloseSocket);
    api.easy_setopt(e, CURLOPT_CLOSESOCKETDATA, static_cast<void*>(t.kept));
  }
  if (o.tcpKeepAlive.count() > 0) {
    const auto seconds = static_cast<long>(o.tcpKeepAlive.count());
    api.easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    api.easy_setopt(e, CURLOPT_TCP_KEEPIDLE, seconds);
    api.easy_setopt(e, CURLOPT_TCP_KEEPINTVL, seconds);
  }
  if (t.sockets != nullptr) {
    api.easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &onCloseSocket);
    api.easy_setopt(e, CURLOPT_CLOSESOCKETDATA, static_cast<void*>(t.sockets));
    t.keptFd = -1;
    if (t.reuse && t.index < t.sockets->chainFd.size()) {
      t.keptFd = t.sockets->chainFd[t.index];
      std::optional<TcpProgress> progress = ReadTcpProgress(t.keptFd);
      t.ackedBefore = progress ? progress->acked : 0;
    }
  }
  if (t.answer) {
    // The reader gets the body as it came (see onBody), and never the head of a proxy's tunnel.
    api.easy_setopt(e, CURLOPT_HTTP_TRANSFER_DECODING, 0L);
    api.easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  }
  if (t.fanout) {
    // Answers of a fan-out are small and all transfers live at once: small buffers keep the
    // memory (and the allocator's work) per transfer low.
    api.easy_setopt(e, CURLOPT_BUFFERSIZE, kFanoutBufferSize);
    api.easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kFanoutUploadBufferSize);
  }
  // The proxy is decided here alone: an empty CURLOPT_PROXY means none, and an empty
  // CURLOPT_NOPROXY keeps libcurl from reading no_proxy itself.
  std::string proxy;
  if (!o.unixSocket.empty())
    api.easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, o.unixSocket.c_str());
  else if (o.proxies)
    proxy = ProxyFor(*o.proxies, req.url);
  api.easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  api.easy_setopt(e, CURLOPT_NOPROXY, "");
  if (Error err = ApplyTls(api, e, o.tls, req.url))
    return t.failure(err.message());
  if (t.download != nullptr)
    setDownloadOptions(t);
  // Keep-alive needs to know whether any of the request went out (see onOpenSocket), and so
  // does a caller that must tell a request the server never saw from one whose answer was lost.
  if (o.log || t.keepAlive || t.reuse || t.tracksSent) {
    api.easy_setopt(e, CURLOPT_DEBUGFUNCTION, &onDebug);
    api.easy_setopt(e, CURLOPT_DEBUGDATA, static_cast<void*>(&t));
    api.easy_setopt(e, CURLOPT_VERBOSE, 1L);
  }

  const std::string& m = req.method;
  bool sendsBody = !req.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "GET" && !sendsBody) {
    api.easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD" && !sendsBody) {
    api.easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (sendsBody) {
      api.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      api.easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    }
    if (m != "POST")
      api.easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  t.headerList = headerList(t, sendsBody, lastHeaders);
  api.easy_setopt(e, CURLOPT_HTTPHEADER, t.headerList->slist);
  if (o.log)
    t.hopStart = std::chrono::system_clock::now();
  return Error();
}

namespace {

void logHop(const Transfer& t, const std::string& error) {
  Exchange x;
  x.start = t.hopStart;
  x.requestHead = t.sentHead.empty() ? PlannedRequestHead(*t.req) : t.sentHead;
  x.requestBody = t.req->body;
  x.responseHead = t.answer ? t.answer->rawHead() : t.responseHead;
  x.responseBody = t.resp.body;
  x.error = error;
  t.options->log->Write(x);
}

// Why libcurl's transfer `code` failed, in this client's words where the plain exchanges have
// the same failure; libcurl's words for what only libcurl does (names, TLS, proxies).
std::string ownWords(Transfer& t, CURLcode code) {
  const CurlApi& api = *t.api;
  AnswerParser& answer = *t.answer;
  long err = 0;
  api.easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &err);
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return ConnectFailure(static_cast<int>(err));
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connectTime = 0;
      api.easy_getinfo(t.easy, CURLINFO_CONNECT_TIME_T, &connectTime);
      return TimeoutFailure(t.timeout, t.reuse || connectTime > 0, answer);
    }
    case CURLE_SEND_ERROR:
      return SendFailure(static_cast<int>(err));
    case CURLE_RECV_ERROR:
      if (err != 0)
        return ReceiveFailure(static_cast<int>(err));
      // libcurl's cap on a whole head (the same as the reader's) may stop it first.
      if (!answer.headDone())
        return Sprintf("invalid answer: a head larger than %d bytes", kMaxAnswerHeadBytes);
      break;
    case CURLE_OUT_OF_MEMORY:
      // So does its cap on a head line, which it refuses before the reader sees it.
      if (!answer.headDone())
        return Sprintf("invalid answer: a head line longer than %d bytes", kMaxAnswerLineBytes);
      break;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      if (answer.End() == AnswerParser::State::kFailed)
        return answer.error();
      break;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
      // libcurl refuses a status line before handing it on, and a head line before it reaches
      // the reader.
      return answer.anyByte() ? "invalid answer: invalid header line"
                              : "invalid answer: invalid status line";
    default:
      break;
  }
  if (code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING || code == CURLE_PARTIAL_FILE ||
      code == CURLE_OUT_OF_MEMORY) {
    return "invalid answer";
  }
  return t.errbuf[0] != '\0' ? std::string(t.errbuf) : api.easy_strerror(code);
}

}  // namespace

std::optional<Result<Response>> finishHop(Transfer& t, CURLcode code) {
  const CurlApi& api = *t.api;
  AnswerParser* answer = t.answer ? &*t.answer : nullptr;
  // libcurl ended the answer where its framing says: so must the reader (a body that lasts
  // until the connection ends ends here).
  if (code == CURLE_OK && answer != nullptr && answer->End() == AnswerParser::State::kFailed)
    code = CURLE_WRITE_ERROR;
  if (code != CURLE_OK) {
    std::string what = t.errbuf[0] != '\0' ? std::string(t.errbuf) : api.easy_strerror(code);
    if (answer != nullptr && answer->state() == AnswerParser::State::kFailed) {
      what = answer->error();
    } else if (answer != nullptr && t.options->ownFailureWords) {
      what = ownWords(t, code);
    }
    if (t.resendRefused)
      what = std::string(kClosedBeforeAnswer);
    if (t.localErrno != 0)
      what = LocalShortageFailure(t.localErrno);
    if (answer != nullptr)
      t.resp.body = std::move(answer->response().body);
    if (t.options->log)
      logHop(t, what);
    t.dropConnection = true;
    t.release();
    return Result<Response>(t.failure(what));
  }
  long status = 0;
  api.easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  if (answer != nullptr)
    t.resp = std::move(answer->response());
  t.resp.status = status;
  // An answer that by the protocol has no body (to HEAD, 1xx, 204, 304) ends at its head, so a
  // server that sent a body anyway left it on the connection, where it would be read as the next
  // answer: such a connection is not kept.
  if (t.req->method == "HEAD" || status < 200 || status == 204 || status == 304)
    t.dropConnection = true;
  if (t.options->log)
    logHop(t, "");

  const bool redirect = IsRedirectStatus(status);
  char* location = nullptr;
  if (redirect && t.followRedirects) {
    api.easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &location);
  }
  if (location == nullptr || *location == '\0') {
    t.release();
    return Result<Response>(std::move(t.resp));
  }
  std::string next = location;
  t.release();
  return followRedirect(t, status, std::move(next));
}

std::optional<Result<Response>> followRedirect(Transfer& t, long status, std::string next) {
  if (++t.redirects > kMaxRedirects) {
    return Result<Response>(t.failure(Sprintf("stopped after %d redirects", kMaxRedirects)));
  }
  Request& hop = t.own();
  if (status <= 303 && hop.method != "GET" && hop.method != "HEAD") {
    hop.method = "GET";
    hop.body.clear();
    dropHeader(hop.headers, "Content-Type");
    dropHeader(hop.headers, "Content-Length");
  }
  // A URL whose origin cannot be read counts as another origin.
  const std::string nextOrigin = UrlOrigin(next);
  if (nextOrigin.empty() || nextOrigin != UrlOrigin(hop.url)) {
    // Credentials and request bodies stay with the server they were meant for: another host
    // (or port, or scheme) gets neither the token, nor basic authentication, nor cookies, and a
    // write that would have to be sent again there, body and all, fails instead.
    if (!hop.body.empty() || (hop.method != "GET" && hop.method != "HEAD")) {
      return Result<Response>(
          t.failure(Sprintf("redirect of a %s request to another host refused (%s)", hop.method,
                            WithoutUserInfo(next))));
    }
    for (std::string_view name :
         {"Authorization", "Proxy-Authorization", "Cookie", "X-Consul-Token"}) {
      dropHeader(hop.headers, name);
    }
    next = WithoutUserInfo(next);
  }
  hop.url = std::move(next);
  return std::nullopt;
}

DownloadResult finishDownload(Transfer& t, CURLcode code) {
  DownloadState& d = *t.download;
  if (!d.answered && code == CURLE_OK)
    (void)takeAnswer(t);  // a 2xx answer without a body still makes (or empties) the file
  t.api->easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &t.resp.status);
  DownloadResult out;
  out.received = d.received;
  if (d.failure != DownloadFailure::kNone) {
    out.failure = d.failure;
    out.err = d.err;
  } else if (code == CURLE_OK && (t.resp.status < 200 || t.resp.status > 299)) {
    out.failure = DownloadFailure::kStatus;
  } else if (d.stalled || code == CURLE_OPERATION_TIMEDOUT) {
    out.failure = DownloadFailure::kStalled;
  } else if (code != CURLE_OK) {
    out.failure = DownloadFailure::kTransport;
    out.err = Error(t.errbuf[0] != '\0' ? std::string(t.errbuf) : t.api->easy_strerror(code));
  }
  if (t.options->log)
    logHop(t, out.err ? out.err.message() : "");
  out.head = std::move(t.resp);
  t.release();
  return out;
}

void SocketTable::opened(int fd, size_t chain) {
  auto at = static_cast<size_t>(fd);
  if (at >= owner.size()) {
    owner.resize(at + 1024, 0);
    shut.resize(at + 1024, 0);
  }
  owner[at] = chain + 1;
  if (chain < chainFd.size())
    chainFd[chain] = fd;
}

void SocketTable::closed(int fd) {
  auto at = static_cast<size_t>(fd);
  if (at >= owner.size())
    return;
  size_t chain = owner[at];
  // A chain's follow-up may be sent again after its kept connection died: whether the node
  // took any of it can be read from the socket only until it is closed.
  if (chain != 0 && chain - 1 < chainFd.size()) {
    if (closedAs.size() < chainFd.size())
      closedAs.resize(chainFd.size());
    closedAs[chain - 1] = ReadTcpProgress(fd);
  }
  if (chain != 0 && chain - 1 < chainFd.size() && chainFd[chain - 1] == fd)
    chainFd[chain - 1] = -1;
  owner[at] = 0;
  if (shut[at] != 0) {
    shut[at] = 0;
    --lingering;
  }
}

void SocketTable::drop(size_t chain) {
  if (chain >= chainFd.size() || chainFd[chain] < 0)
    return;
  int fd = chainFd[chain];
  chainFd[chain] = -1;
  auto at = static_cast<size_t>(fd);
  if (shut[at] == 0) {
    shut[at] = 1;
    ++lingering;
    shutdown(fd, SHUT_RDWR);
  }
}

HeaderList::~HeaderList() {
  if (slist != nullptr)
    api->slist_free_all(slist);
}

EasyPool::~EasyPool() {
  for (CURL* e : idle)
    api->easy_cleanup(e);
}

std::string PlannedRequestHead(const Request& req) {
  std::string head = req.method + " " + RedactURL(req.url) + "\r\n";
  for (const Header& h : req.headers)
    head += h.name + ": " + h.value + "\r\n";
  return head;
}

std::optional<TcpProgress> ReadTcpProgress(int fd) {
  if (fd < 0)
    return std::nullopt;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    return std::nullopt;
  }
  TcpProgress out;
  out.acked = info.tcpi_bytes_acked;
  // TCP_CLOSE (7): a connection not closed here that is in no state at all was reset.
  out.reset = info.tcpi_state == 7;
  return out;
}

bool PeerTookNothing(const std::optional<TcpProgress>& at, uint64_t ackedBefore) {
  return at && (at->reset || at->acked <= ackedBefore);
}

std::string ConnectFailure(int err) {
  if (err == ECONNREFUSED)
    return "connection refused";
  if (err == 0)
    return "cannot connect";
  return Sprintf("cannot connect: %s", std::strerror(err));
}

std::string SendFailure(int err) {
  return Sprintf("send failed: %s", std::strerror(err));
}

std::string ReceiveFailure(int err) {
  return Sprintf("receive failed: %s", std::strerror(err));
}

std::string TimeoutFailure(std::chrono::milliseconds limit, bool connected,
                           const AnswerParser& answer) {
  std::string out = Sprintf("timed out after %d ms", limit.count());
  if (!connected)
    return out + " while connecting";
  if (!answer.headDone())
    return out + " waiting for the answer";
  if (answer.expected() >= 0)
    return out + Sprintf(" with %d of %d bytes of the body", answer.bodyBytes(), answer.expected());
  return out + Sprintf(" with %d bytes of the body", answer.bodyBytes());
}

std::string TimeoutBeforeSending(std::chrono::milliseconds limit) {
  return Sprintf("timed out after %d ms before the request went out", limit.count());
}

bool IsLocalShortage(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

std::string LocalShortageFailure(int err) {
  return Sprintf("not sent: %s on this machine (a local limit, not a fault of the node)",
                 std::strerror(err));
}

bool ConnectionIsQuiet(int fd) {
  char c = 0;
  ssize_t n = recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

KeptConnections::~KeptConnections() {
  DropKeptConnections(*this);
}

void DropKeptConnections(KeptConnections& kept) {
  if (kept.multi != nullptr)
    kept.pool.api->multi_cleanup(kept.multi);
  kept.multi = nullptr;
  kept.sockets.clear();
}

void DropStaleConnections(KeptConnections& kept) {
  for (int fd : kept.sockets) {
    if (!ConnectionIsQuiet(fd)) {
      DropKeptConnections(kept);
      return;
    }
  }
}

CURLcode PerformKept(KeptConnections& kept, Transfer& t) {
  const CurlApi& api = *t.api;
  if (kept.multi == nullptr)
    kept.multi = api.multi_init();
  if (kept.multi == nullptr || api.multi_add_handle(kept.multi, t.easy) != CURLM_OK)
    return CURLE_OUT_OF_MEMORY;
  // libcurl's own deadlines (the time limit, a connect attempt) end the poll early; without
  // them it lasts until the socket has something to say.
  constexpr int kLongestPollMs = 3600 * 1000;
  CURLcode code = CURLE_RECV_ERROR;
  for (;;) {
    int running = 0;
    if (api.multi_perform(kept.multi, &running) != CURLM_OK) {
      code = CURLE_OUT_OF_MEMORY;
      break;
    }
    bool done = false;
    int queued = 0;
    while (CURLMsg* msg = api.multi_info_read(kept.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == t.easy) {
        code = msg->data.result;
        done = true;
      }
    }
    if (done || running == 0)
      break;
    if (api.multi_poll(kept.multi, nullptr, 0, kLongestPollMs, nullptr) != CURLM_OK) {
      code = CURLE_OUT_OF_MEMORY;
      break;
    }
  }
  api.multi_remove_handle(kept.multi, t.easy);
  return code;
}

CURL* EasyPool::get() {
  if (idle.empty())
    return api->easy_init();
  CURL* e = idle.back();
  idle.pop_back();
  api->easy_reset(e);
  return e;
}

void Transfer::release() {
  if (easy != nullptr && pool != nullptr && !(keepAlive && dropConnection))
    pool->idle.push_back(easy);
  else if (easy != nullptr)
    api->easy_cleanup(easy);
  easy = nullptr;
  headerList.reset();
}

Request& Transfer::own() {
  if (!redirected) {
    redirected = std::make_unique<Request>(*req);
    req = redirected.get();
  }
  return *redirected;
}

// The URL may carry a password, and after a redirect it and `what` come from the server, so
// the message shows neither the password nor control characters.
Error Transfer::failure(std::string_view what) const {
  if (download != nullptr)
    return Error(std::string(what));
  return Error(
      ShowForeign(Sprintf("%s %q: %s", methodWord(req->method), RedactURL(req->url), what)),
      ErrorKind::kTransport);
}

std::unique_ptr<Transfer> newTransfer(const CurlApi* api, const ClientOptions& o, size_t index,
                                      const Request& req,
                                      std::optional<std::chrono::milliseconds> timeout) {
  auto t = std::make_unique<Transfer>();
  t->api = api;
  t->options = &o;
  t->index = index;
  t->req = &req;
  t->followRedirects = o.followRedirects;
  t->timeout = timeout.value_or(o.timeout);
  t->deadline = Clock::now() + t->timeout;
  return t;
}

}  // namespace kedo::http
