// The HTTP client over the run-time loaded libcurl.
#include "http/client.h"

#include <dirent.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include "base/ascii.h"
#include "base/sprintf.h"
#include "base/terminal.h"
#include "http/curl_api.h"
#include "http/url.h"

namespace kedo::http {
namespace {

constexpr int kMaxRedirects = 10;
// Receive and send buffers of one fan-out transfer (libcurl's minimums are 1 KiB and 16 KiB).
constexpr long kFanoutBufferSize = 1024;
constexpr long kFanoutUploadBufferSize = 16384;

using Clock = std::chrono::steady_clock;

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

// The header list libcurl sends for one request, shared by the requests of a fan-out that
// carry the same headers.
struct HeaderList {
  const CurlApi* api = nullptr;
  curl_slist* slist = nullptr;
  // What the list was built from.
  std::vector<Header> headers;
  bool sendsBody = false;

  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() {
    if (slist != nullptr)
      api->slist_free_all(slist);
  }
};

bool sameHeaders(const std::vector<Header>& a, const std::vector<Header>& b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name || a[i].value != b[i].value)
      return false;
  }
  return true;
}

// Easy handles of finished transfers, kept for the next ones of a fan-out: a new handle is a
// large zeroed allocation, a reset one is not.
struct EasyPool {
  const CurlApi* api = nullptr;
  std::vector<CURL*> idle;

  EasyPool() = default;
  EasyPool(const EasyPool&) = delete;
  EasyPool& operator=(const EasyPool&) = delete;
  ~EasyPool() {
    for (CURL* e : idle)
      api->easy_cleanup(e);
  }

  CURL* get() {
    if (idle.empty())
      return api->easy_init();
    CURL* e = idle.back();
    idle.pop_back();
    api->easy_reset(e);
    return e;
  }
};

// One request in flight, across the hops of its redirects.
struct Transfer {
  const CurlApi* api = nullptr;
  const ClientOptions* options = nullptr;
  size_t index = 0;
  const Request* req = nullptr;  // the current hop: the caller's request or `redirected`
  std::unique_ptr<Request> redirected;
  int redirects = 0;
  bool fanout = false;  // one of many small exchanges at once
  Clock::time_point deadline;
  std::chrono::system_clock::time_point hopStart;
  CURL* easy = nullptr;
  EasyPool* pool = nullptr;  // where `easy` comes from and goes back to, when set
  std::shared_ptr<HeaderList> headerList;
  char errbuf[CURL_ERROR_SIZE] = {};
  bool tooLarge = false;  // the body went over options->maxBodyBytes
  // Set when this machine could not give the hop a socket (out of descriptors or memory): the
  // request never left, and the node is not to blame.
  int localErrno = 0;
  Response resp;
  std::string responseHead;  // only kept for the exchange log
  std::string sentHead;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() { release(); }

  // Call only once `easy` is out of any multi handle.
  void release() {
    if (easy != nullptr && pool != nullptr)
      pool->idle.push_back(easy);
    else if (easy != nullptr)
      api->easy_cleanup(easy);
    easy = nullptr;
    headerList.reset();
  }

  // The current hop as a request of its own, to be changed for the next hop.
  Request& own() {
    if (!redirected) {
      redirected = std::make_unique<Request>(*req);
      req = redirected.get();
    }
    return *redirected;
  }

  // The URL may carry a password, and after a redirect it and `what` come from the server, so
  // the message shows neither the password nor control characters.
  Error failure(std::string_view what) const {
    return Error(
        ShowForeign(Sprintf("%s %q: %s", methodWord(req->method), RedactURL(req->url), what)));
  }
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t limit = t->options->maxBodyBytes;
  if (limit != 0 && (t->resp.body.size() > limit || size * count > limit - t->resp.body.size())) {
    t->tooLarge = true;
    return 0;  // ends the transfer with a write error
  }
  t->resp.body.append(data, size * count);
  return size * count;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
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

// Whether a failed socket() call means this machine ran short, not that the peer is at fault.
bool isLocalShortage(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Opens the socket of a connection the way libcurl would, remembering a local shortage so that
// the failure can be told apart from a node that cannot be reached.
curl_socket_t onOpenSocket(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  int fd = socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd < 0) {
    if (isLocalShortage(errno))
      t->localErrno = errno;
    return CURL_SOCKET_BAD;
  }
  return fd;
}

int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  if (type == CURLINFO_HEADER_OUT)
    static_cast<Transfer*>(user)->sentHead.append(data, size);
  return 0;
}

// The header list of `req`: the one of the previous request when its headers are the same.
std::shared_ptr<HeaderList> headerList(const Transfer& t, bool sendsBody,
                                       std::shared_ptr<HeaderList>* last) {
  const Request& req = *t.req;
  if (last != nullptr && *last && (*last)->sendsBody == sendsBody &&
      sameHeaders((*last)->headers, req.headers)) {
    return *last;
  }
  auto list = std::make_shared<HeaderList>();
  list->api = t.api;
  list->sendsBody = sendsBody;
  list->headers = req.headers;
  // "Name:" removes a header libcurl would add; "Name;" sends one with an empty value.
  auto add = [&](const std::string& line) {
    list->slist = t.api->slist_append(list->slist, line.c_str());
  };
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

// Prepares the easy handle of the current hop. `lastHeaders`, when given, is the header list of
// the previous request of a fan-out, used again when the headers are the same.
Error begin(Transfer& t, std::shared_ptr<HeaderList>* lastHeaders = nullptr) {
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
  t.tooLarge = false;
  t.localErrno = 0;
  for (const Header& h : req.headers) {
    bool nameOk = !h.name.empty();
    for (unsigned char c : h.name)
      nameOk = nameOk && IsTokenChar(c);
    if (!nameOk)
      return t.failure(Sprintf("invalid header field name %q", h.name));
    for (unsigned char c : h.value) {
      if (c == '\r' || c == '\n' || c == '\0') {
        return t.failure(Sprintf("invalid header field value for %q", h.name));
      }
    }
  }
  auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(t.deadline - Clock::now());
  if (remaining.count() <= 0) {
    return t.failure(Sprintf("Operation timed out after %d milliseconds", o.timeout.count()));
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
  api.easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  api.easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  api.easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  api.easy_setopt(e, CURLOPT_PIPEWAIT, 0L);
  // Every connection is fresh, so cached name lookups would only pile up: with one entry per
  // node, libcurl's pruning walks turn a large fan-out quadratic.
  api.easy_setopt(e, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  api.easy_setopt(e, CURLOPT_WRITEFUNCTION, &onBody);
  api.easy_setopt(e, CURLOPT_WRITEDATA, static_cast<void*>(&t));
  api.easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
  api.easy_setopt(e, CURLOPT_HEADERDATA, static_cast<void*>(&t));
  api.easy_setopt(e, CURLOPT_PRIVATE, static_cast<void*>(&t));
  api.easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &onOpenSocket);
  api.easy_setopt(e, CURLOPT_OPENSOCKETDATA, static_cast<void*>(&t));
  if (t.fanout) {
    // Answers of a fan-out are small and all transfers live at once: small buffers keep the
    // memory (and the allocator's work) per transfer low.
    api.easy_setopt(e, CURLOPT_BUFFERSIZE, kFanoutBufferSize);
    api.easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, kFanoutUploadBufferSize);
  }
  if (!o.unixSocket.empty()) {
    api.easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, o.unixSocket.c_str());
    api.easy_setopt(e, CURLOPT_PROXY, "");
  } else if (IsLoopbackHost(UrlHost(req.url))) {
    api.easy_setopt(e, CURLOPT_PROXY, "");  // an empty proxy turns proxies off
  }
  if (o.log) {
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

// A request head for the log when libcurl sent nothing (the connection failed).
std::string plannedHead(const Transfer& t) {
  std::string head = t.req->method + " " + RedactURL(t.req->url) + "\r\n";
  for (const Header& h : t.req->headers)
    head += h.name + ": " + h.value + "\r\n";
  return head;
}

void logHop(const Transfer& t, const std::string& error) {
  Exchange x;
  x.start = t.hopStart;
  x.requestHead = t.sentHead.empty() ? plannedHead(t) : t.sentHead;
  x.requestBody = t.req->body;
  x.responseHead = t.responseHead;
  x.responseBody = t.resp.body;
  x.error = error;
  t.options->log->Write(x);
}

// Ends the current hop. Returns the request's outcome, or nothing when `t` now holds the next
// hop of a redirect (the caller then calls begin again).
std::optional<Result<Response>> finish(Transfer& t, CURLcode code) {
  const CurlApi& api = *t.api;
  if (code != CURLE_OK) {
    std::string what = t.errbuf[0] != '\0' ? std::string(t.errbuf) : api.easy_strerror(code);
    if (t.tooLarge)
      what = Sprintf("response body larger than %d bytes", t.options->maxBodyBytes);
    if (t.localErrno != 0) {
      what = Sprintf("not sent: %s on this machine (a local limit, not a fault of the node)",
                     std::strerror(t.localErrno));
    }
    if (t.options->log)
      logHop(t, what);
    t.release();
    return Result<Response>(t.failure(what));
  }
  long status = 0;
  api.easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
  t.resp.status = status;
  if (t.options->log)
    logHop(t, "");

  bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  char* location = nullptr;
  if (redirect && t.options->followRedirects) {
    api.easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &location);
  }
  if (location == nullptr || *location == '\0') {
    t.release();
    return Result<Response>(std::move(t.resp));
  }
  std::string next = location;
  t.release();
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
  if (UrlOrigin(next) != UrlOrigin(hop.url)) {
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

// libcurl's per-transfer bookkeeping inside one multi handle grows with the number of
// transfers it holds, so a large fan-out is spread over several multi handles, all driven by
// one epoll set on the calling thread.
constexpr size_t kTransfersPerMulti = 256;
// Requests started per turn of the event loop.
constexpr size_t kStartBatch = 256;
// Descriptors left free while transfers are in flight, for what else the run opens meanwhile
// (the exchange log, name lookups through files, libcurl's own).
constexpr size_t kReservedDescriptors = 32;
// Descriptors one transfer may hold at once: its connection's socket and, while a host name is
// being looked up, the resolver's wake-up pair.
constexpr size_t kDescriptorsPerTransfer = 2;

// The descriptors this process has open now; a guess when /proc cannot tell.
size_t openDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr)
    return kReservedDescriptors;
  size_t n = 0;
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.')
      ++n;
  }
  closedir(dir);
  return n - 1;  // the directory's own descriptor
}

// How many transfers may be in flight at once without running out of descriptors: a hard
// open-file limit below the fan-out size would otherwise make the later connections fail here,
// and their nodes would look unreachable. The rest wait for a free place.
size_t transferCap() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY)
    return SIZE_MAX;
  size_t limit = static_cast<size_t>(lim.rlim_cur);
  size_t used = openDescriptors() + kReservedDescriptors;
  if (limit <= used + kDescriptorsPerTransfer)
    return 1;
  return (limit - used) / kDescriptorsPerTransfer;
}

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

int onSocket(CURL*, curl_socket_t fd, int what, void* user, void*) {
  auto* shard = static_cast<Shard*>(user);
  std::vector<char>& watched = *shard->watched;
  if (fd < 0)
    return 0;
  if (static_cast<size_t>(fd) >= watched.size())
    watched.resize(static_cast<size_t>(fd) + 1024, 0);
  if (what == CURL_POLL_REMOVE) {
    epoll_ctl(shard->epoll, EPOLL_CTL_DEL, fd, nullptr);
    watched[fd] = 0;
    return 0;
  }
  epoll_event ev{};
  ev.data.u64 = (uint64_t{shard->id} << 32) | static_cast<uint32_t>(fd);
  if (what & CURL_POLL_IN)
    ev.events |= EPOLLIN;
  if (what & CURL_POLL_OUT)
    ev.events |= EPOLLOUT;
  // A new socket is added at once; the fallbacks cover a descriptor closed behind our back
  // and reused.
  if (!watched[fd]) {
    if (epoll_ctl(shard->epoll, EPOLL_CTL_ADD, fd, &ev) != 0 && errno == EEXIST)
      epoll_ctl(shard->epoll, EPOLL_CTL_MOD, fd, &ev);
  } else if (epoll_ctl(shard->epoll, EPOLL_CTL_MOD, fd, &ev) != 0 && errno == ENOENT) {
    epoll_ctl(shard->epoll, EPOLL_CTL_ADD, fd, &ev);
  }
  watched[fd] = 1;
  return 0;
}

int onTimer(CURLM*, long timeoutMs, void* user) {
  auto* shard = static_cast<Shard*>(user);
  shard->timerSet = timeoutMs >= 0;
  if (shard->timerSet)
    shard->timer = Clock::now() + std::chrono::milliseconds(timeoutMs);
  return 0;
}

std::unique_ptr<Transfer> newTransfer(const CurlApi* api, const ClientOptions& o, size_t index,
                                      const Request& req) {
  auto t = std::make_unique<Transfer>();
  t->api = api;
  t->options = &o;
  t->index = index;
  t->req = &req;
  t->deadline = Clock::now() + o.timeout;
  return t;
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const http::Header& h : headers) {
    if (EqualFold(h.name, name))
      return h.value;
  }
  return "";
}

void RaiseOpenFileLimit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
      lim.rlim_cur = lim.rlim_max;
      (void)setrlimit(RLIMIT_NOFILE, &lim);
    }
  });
}

Client::Client(ClientOptions options) : options_(std::move(options)) {}

Result<Response> Client::Do(const Request& req) const {
  Result<const CurlApi*> api = LoadCurl();
  if (!api.ok())
    return api.error();
  std::unique_ptr<Transfer> t = newTransfer(api.value(), options_, 0, req);
  for (;;) {
    if (Error err = begin(*t))
      return err;
    CURLcode code = t->api->easy_perform(t->easy);
    std::optional<Result<Response>> out = finish(*t, code);
    if (out)
      return std::move(*out);
  }
}

void Client::DoAll(const std::vector<Request>& reqs,
                   const std::function<void(size_t, Result<Response>)>& onDone) const {
  DoChained(reqs, [&](size_t index, Result<Response> result) -> std::optional<Request> {
    onDone(index, std::move(result));
    return std::nullopt;
  });
}

// All requests run on the calling thread, driven by libcurl's multi interface over one epoll set:
// a thread per node would cost a stack and a context switch each for 10,000 nodes, and
// select/poll would scan every socket on every wake-up. The outcome of each request reaches
// `onDone` on this thread, so the callers need no locking. A chain is one transfer that, once
// its request is done, takes its next request on the same loop: a slow request of one index
// holds up only that index's follow-ups.
void Client::DoChained(
    const std::vector<Request>& reqs,
    const std::function<std::optional<Request>(size_t, Result<Response>)>& onDone) const {
  if (reqs.empty())
    return;
  Result<const CurlApi*> loaded = LoadCurl();
  if (!loaded.ok()) {
    for (size_t i = 0; i < reqs.size(); ++i)
      (void)onDone(i, loaded.error());
    return;
  }
  const CurlApi& api = *loaded.value();
  RaiseOpenFileLimit();

  int epoll = epoll_create1(EPOLL_CLOEXEC);
  if (epoll < 0) {
    Error err(Sprintf("not sent: unable to start the transfers on this machine (%s)",
                      std::strerror(errno)));
    for (size_t i = 0; i < reqs.size(); ++i)
      (void)onDone(i, err);
    return;
  }
  std::vector<Shard> shards((reqs.size() + kTransfersPerMulti - 1) / kTransfersPerMulti);
  std::vector<char> watched(1024, 0);
  for (size_t i = 0; i < shards.size(); ++i) {
    Shard& sh = shards[i];
    sh.id = static_cast<uint32_t>(i);
    sh.epoll = epoll;
    sh.watched = &watched;
    sh.multi = api.multi_init();
    if (sh.multi == nullptr)
      continue;
    // Every request gets its own connection at once: no per-host or total cap, no waiting for
    // a connection to multiplex on.
    api.multi_setopt(sh.multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, 0L);
    api.multi_setopt(sh.multi, CURLMOPT_MAX_HOST_CONNECTIONS, 0L);
    api.multi_setopt(sh.multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
    api.multi_setopt(sh.multi, CURLMOPT_SOCKETFUNCTION, &onSocket);
    api.multi_setopt(sh.multi, CURLMOPT_SOCKETDATA, static_cast<void*>(&sh));
    api.multi_setopt(sh.multi, CURLMOPT_TIMERFUNCTION, &onTimer);
    api.multi_setopt(sh.multi, CURLMOPT_TIMERDATA, static_cast<void*>(&sh));
  }

  EasyPool pool;  // outlives the transfers, which give their handles back to it
  pool.api = &api;
  std::vector<std::unique_ptr<Transfer>> transfers(reqs.size());
  size_t pending = 0;  // chains started and not yet ended, waiting ones included
  size_t active = 0;   // transfers inside a multi handle
  // At most this many transfers at once; lowered when the machine runs short all the same.
  size_t cap = transferCap();
  // Chains whose current request could not get a socket here: started again, request and all,
  // once a transfer in flight has given its descriptor back.
  std::deque<size_t> waiting;
  std::shared_ptr<HeaderList> lastHeaders;
  auto start = [&](Transfer& t) -> Error {
    if (Error err = begin(t, &lastHeaders))
      return err;
    CURLM* multi = shards[t.index / kTransfersPerMulti].multi;
    if (multi == nullptr)
      return t.failure("not sent: unable to start the transfer on this machine");
    CURLMcode mc = api.multi_add_handle(multi, t.easy);
    if (mc != CURLM_OK)
      return t.failure(api.multi_strerror(mc));
    ++active;
    return Error();
  };
  // Hands the outcome of the request in flight for `index` to `onDone` and starts the follow-up
  // it asks for, if any. Returns whether a request of `index` is in flight again; when not, the
  // transfer is gone.
  auto report = [&](size_t index, Result<Response> result) -> bool {
    std::unique_ptr<Transfer>& t = transfers[index];
    for (;;) {
      std::optional<Request> follow = onDone(index, std::move(result));
      if (!follow) {
        t.reset();
        return false;
      }
      if (!t) {
        t = newTransfer(&api, options_, index, reqs[index]);
        t->fanout = true;
        t->pool = &pool;
      }
      t->redirected = std::make_unique<Request>(std::move(*follow));
      t->req = t->redirected.get();
      t->redirects = 0;
      t->deadline = Clock::now() + options_.timeout;
      Error err = start(*t);
      if (!err)
        return true;
      result = std::move(err);
    }
  };
  // Requests start in batches between turns of the event loop rather than all before the
  // first turn: none waits for another's answer, but the early ones are answered (and their
  // memory freed) while the later ones are still being started, which keeps the number of
  // live transfers, and with it the memory, far below the fan-out size.
  size_t next = 0;
  auto startBatch = [&] {
    while (!waiting.empty() && active < cap) {
      size_t i = waiting.front();
      waiting.pop_front();
      transfers[i]->deadline = Clock::now() + options_.timeout;
      if (Error err = start(*transfers[i])) {
        if (!report(i, std::move(err)))
          --pending;
      }
    }
    for (size_t end = std::min(reqs.size(), next + kStartBatch); next < end && active < cap;
         ++next) {
      size_t i = next;
      transfers[i] = newTransfer(&api, options_, i, reqs[i]);
      transfers[i]->fanout = true;
      transfers[i]->pool = &pool;
      if (Error err = start(*transfers[i])) {
        if (!report(i, std::move(err)))
          continue;
      }
      ++pending;
    }
  };

  auto finishDone = [&](Shard& sh) {
    int queued = 0;
    while (CURLMsg* msg = api.multi_info_read(sh.multi, &queued)) {
      if (msg->msg != CURLMSG_DONE)
        continue;
      CURL* easy = msg->easy_handle;
      CURLcode code = msg->data.result;
      char* priv = nullptr;
      api.easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
      auto* t = reinterpret_cast<Transfer*>(priv);
      api.multi_remove_handle(sh.multi, easy);
      --active;
      std::optional<Result<Response>> out = finish(*t, code);
      if (!out) {
        if (Error err = start(*t)) {
          out = Result<Response>(err);
        } else {
          continue;
        }
      }
      if (!out->ok() && t->localErrno != 0 && active > 0) {
        // The limit left less room than reckoned: wait for the transfers in flight, and keep
        // below their number from now on. With none in flight the shortage is reported.
        cap = std::max<size_t>(1, active);
        waiting.push_back(t->index);
        continue;
      }
      if (!report(t->index, std::move(*out)))
        --pending;
    }
  };

  // curl tells which sockets to watch and when to wake; epoll reports only the sockets with
  // activity, so each wake-up costs in proportion to what happened, not to the fan-out size.
  std::vector<epoll_event> events(1024);
  std::vector<char> touched(shards.size(), 1);
  while (pending > 0 || next < reqs.size()) {
    startBatch();
    for (size_t i = 0; i < shards.size(); ++i) {
      if (touched[i] && shards[i].multi != nullptr)
        finishDone(shards[i]);
      touched[i] = 0;
    }
    if (pending == 0 && next == reqs.size())
      break;
    const bool canStart = active < cap && (next < reqs.size() || !waiting.empty());
    int wait = canStart ? 0 : 1000;
    for (const Shard& sh : shards) {
      if (!sh.timerSet)
        continue;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(sh.timer - Clock::now());
      wait = std::min(wait, static_cast<int>(std::clamp<long long>(left.count(), 0, 1000)));
    }
    int n = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), wait);
    if (n < 0 && errno != EINTR) {
      std::string why = Sprintf("waiting for the transfers: %s", std::strerror(errno));
      for (auto& t : transfers) {
        if (!t)
          continue;
        Shard& sh = shards[t->index / kTransfersPerMulti];
        if (t->easy != nullptr)
          api.multi_remove_handle(sh.multi, t->easy);
        Error err = t->failure(why);
        size_t index = t->index;
        t.reset();
        (void)onDone(index, err);  // no follow-up can run any more
      }
      for (; next < reqs.size(); ++next) {
        transfers[next] = newTransfer(&api, options_, next, reqs[next]);
        (void)onDone(next, transfers[next]->failure(why));
        transfers[next].reset();
      }
      break;
    }
    int running = 0;
    for (int i = 0; i < n; ++i) {
      uint32_t id = static_cast<uint32_t>(events[i].data.u64 >> 32);
      int fd = static_cast<int>(events[i].data.u64 & 0xffffffffu);
      int flags = 0;
      if (events[i].events & EPOLLIN)
        flags |= CURL_CSELECT_IN;
      if (events[i].events & EPOLLOUT)
        flags |= CURL_CSELECT_OUT;
      if (events[i].events & (EPOLLERR | EPOLLHUP))
        flags |= CURL_CSELECT_ERR;
      api.multi_socket_action(shards[id].multi, fd, flags, &running);
      touched[id] = 1;
    }
    auto now = Clock::now();
    for (size_t i = 0; i < shards.size(); ++i) {
      Shard& sh = shards[i];
      if (sh.timerSet && now >= sh.timer) {
        sh.timerSet = false;
        api.multi_socket_action(sh.multi, CURL_SOCKET_TIMEOUT, 0, &running);
        touched[i] = 1;
      }
    }
  }
  for (Shard& sh : shards) {
    if (sh.multi != nullptr)
      api.multi_cleanup(sh.multi);
  }
  close(epoll);
}

}  // namespace kedo::http
