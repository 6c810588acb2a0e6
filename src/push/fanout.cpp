// FanOut: the event loop that drives many transfers at once.
#include "push/fanout.h"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/ascii.h"
#include "base/sprintf.h"
#include "http/url.h"

namespace kedo::push {

// The single transfer's parts that the fan-out shares.
using http::ConnectFailure;
using http::ConnectionIsQuiet;
using http::Exchange;
using http::IsLocalShortage;
using http::IsRedirectStatus;
using http::kClosedBeforeAnswer;
using http::kEditRoom;
using http::LocalShortageFailure;
using http::PeerTookNothing;
using http::ReadTcpProgress;
using http::ReceiveFailure;
using http::RedirectTarget;
using http::SendFailure;
using http::TcpProgress;
using http::TimeoutBeforeSending;
using http::UrlOrigin;

namespace {

// Whether two URLs reach the same server; one whose origin cannot be read reaches no known one.
bool sameOrigin(std::string_view a, std::string_view b) {
  const std::string origin = UrlOrigin(a);
  return !origin.empty() && origin == UrlOrigin(b);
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

// Whether `resp` leaves its connection fit for another request: a 200 answer over HTTP/1.1
// whose body ends where its framing says (a length or chunks), and no "Connection: close". Any
// other answer (one without a body by its status may still be followed by bytes that would be
// read as the next answer) ends the connection.
bool leavesConnectionClean(const http::Response& resp) {
  if (resp.status != 200 || !resp.statusLine.starts_with("HTTP/1.1 "))
    return false;
  if (AsciiLower(resp.Header("Connection")).find("close") != std::string::npos)
    return false;
  std::string coding = resp.Header("Transfer-Encoding");
  if (!coding.empty())
    return EqualFold(coding, "chunked");
  return !resp.Header("Content-Length").empty();
}

// The epoll tag of a plain exchange: this in the upper half, the chain in the lower.
constexpr uint64_t kPlainTag = 0xffffffffu;

// The head of a request's bytes, for the exchange log.
std::string_view requestHead(std::string_view bytes) {
  size_t end = bytes.find("\r\n\r\n");
  return end == std::string_view::npos ? bytes : bytes.substr(0, end + 4);
}

int onTimer(CURLM*, long timeoutMs, void* user) {
  auto* shard = static_cast<Shard*>(user);
  shard->timerSet = timeoutMs >= 0;
  if (shard->timerSet)
    shard->timer = Clock::now() + std::chrono::milliseconds(timeoutMs);
  return 0;
}

}  // namespace

FanOut::FanOut(const CurlApi& api, const http::ClientOptions& options,
               const std::vector<Request>& reqs, const OnDone& onDone, bool chained)
    : api_(api),
      options_(options),
      reqs_(reqs),
      onDone_(onDone),
      chained_(chained),
      transfers_(reqs.size()),
      budget_(options.answerBudget, reqs.size(), options.budgetObserver) {
  pool_.api = &api;
  sockets_.chainFd.assign(reqs.size(), -1);
  if (options.plainExchanges)
    plain_.resize(reqs.size());
}

FanOut::~FanOut() {
  for (Shard& sh : shards_) {
    if (sh.multi != nullptr)
      api_.multi_cleanup(sh.multi);
  }
  for (const std::unique_ptr<PlainHop>& h : plain_) {
    if (h)
      h->endConnection();
  }
  if (epoll_ >= 0)
    close(epoll_);
}

std::unique_ptr<Transfer> FanOut::newFanoutTransfer(size_t index, const Request& req) {
  std::unique_ptr<Transfer> t = newTransfer(&api_, options_, index, req);
  t->fanout = true;
  t->pool = &pool_;
  t->sockets = &sockets_;
  // A chain's GET is usually followed by a write to the same node: one connection for both
  // spares the node and this machine a connection set-up and tear-down each.
  t->mayKeep = chained_ && req.method == "GET" && req.body.empty();
  t->admitAnswer = [this](Transfer& at, size_t bound) { return admitCurl(at, bound); };
  return t;
}

bool FanOut::hasRoom() {
  if (active_ > 0)
    return active_ + sockets_.lingering < cap_;
  // With nothing in flight, nothing would give a descriptor back, and libcurl closes a dead
  // connection of its cache only when it next looks there: close them all now.
  if (sockets_.lingering > 0)
    closeIdleConnections();
  return true;
}

void FanOut::openShard(Shard& sh) {
  sh.timerSet = false;
  sh.multi = api_.multi_init();
  if (sh.multi == nullptr)
    return;
  // Every request gets its own connection at once: no per-host or total cap, no waiting for
  // a connection to multiplex on.
  api_.multi_setopt(sh.multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, 0L);
  api_.multi_setopt(sh.multi, CURLMOPT_MAX_HOST_CONNECTIONS, 0L);
  api_.multi_setopt(sh.multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
  api_.multi_setopt(sh.multi, CURLMOPT_SOCKETFUNCTION, &onSocket);
  api_.multi_setopt(sh.multi, CURLMOPT_SOCKETDATA, static_cast<void*>(&sh));
  api_.multi_setopt(sh.multi, CURLMOPT_TIMERFUNCTION, &onTimer);
  api_.multi_setopt(sh.multi, CURLMOPT_TIMERDATA, static_cast<void*>(&sh));
}

void FanOut::closeIdleConnections() {
  for (Shard& sh : shards_) {
    if (sh.multi == nullptr)
      continue;
    api_.multi_cleanup(sh.multi);
    openShard(sh);
  }
}

bool FanOut::mayReuse(size_t index, const Result<http::Response>& result) const {
  const std::unique_ptr<Transfer>& t = transfers_[index];
  if (!t || !t->mayKeep || !result.ok() || !leavesConnectionClean(result.value()))
    return false;
  // Whether it is still open and quiet is asked once the follow-up has been made (see report).
  if (!plain_.empty() && plain_[index] && plain_[index]->fd >= 0)
    return !plain_[index]->reader->trailingBytes();
  return !t->answer || !t->answer->trailingBytes();
}

bool FanOut::isQuiet(size_t index) const {
  if (!plain_.empty() && plain_[index] && plain_[index]->fd >= 0)
    return ConnectionIsQuiet(plain_[index]->fd);
  int fd = sockets_.chainFd[index];
  return fd >= 0 && ConnectionIsQuiet(fd);
}

void FanOut::dropConnection(size_t index) {
  sockets_.drop(index);
  closePlain(index);
}

void FanOut::closePlain(size_t index) {
  if (!plain_.empty() && plain_[index])
    plain_[index]->endConnection();
}

void PlainHop::endConnection() {
  if (fd >= 0)
    close(fd);
  fd = -1;
}

Error FanOut::start(Transfer& t) {
  if (!plain_.empty()) {
    if (std::optional<PlainTarget> to = PlainTargetOf(options_, *t.req))
      return startPlain(t, std::move(*to));
    closePlain(t.index);  // libcurl cannot take over a connection of ours
  }
  if (Error err = beginHop(t, &lastHeaders_))
    return err;
  CURLM* multi = shards_[t.index / kTransfersPerMulti].multi;
  if (multi == nullptr)
    return t.failure("not sent: unable to start the transfer on this machine");
  CURLMcode mc = api_.multi_add_handle(multi, t.easy);
  if (mc != CURLM_OK)
    return t.failure(api_.multi_strerror(mc));
  ++active_;
  return Error();
}

bool FanOut::report(size_t index, Result<http::Response> result) {
  std::unique_ptr<Transfer>& t = transfers_[index];
  for (;;) {
    bool reuse = mayReuse(index, result);
    const std::string lastUrl = reuse ? t->req->url : std::string();
    // From here on the answer holds its body (and the room to edit it), no longer its bound.
    if (result.ok() && t) {
      size_t holds = result.value().body.size() + editRoom(*t);
      if (holds < budget_.held(index))
        budget_.Set(index, holds);
    }
    std::optional<Request> follow = onDone_(index, std::move(result));
    // The kept connection is to the server the last request went to: a follow-up to anywhere
    // else gets a connection of its own. Making the follow-up (an edit of a large document)
    // takes time, in which the node may have closed the connection: a closed one is not taken.
    reuse = reuse && follow && (follow->url == lastUrl || sameOrigin(follow->url, lastUrl)) &&
            isQuiet(index);
    if (!follow || !reuse)
      dropConnection(index);
    if (!follow) {
      budget_.Drop(index);
      t.reset();
      if (!plain_.empty())
        plain_[index].reset();
      return false;
    }
    // The follow-up's body is what the answer became (the edit made it of the answer's own
    // buffer, or the answer is gone). What the answer reserved stays reserved until that body
    // has been sent: the edit may have used its room. A body larger than that is counted whole.
    if (follow->body.size() > budget_.held(index))
      budget_.Set(index, follow->body.size());
    if (!t)
      t = newFanoutTransfer(index, reqs_[index]);
    t->mayKeep = false;
    t->reuse = reuse;
    t->redirected = std::make_unique<Request>(std::move(*follow));
    t->req = t->redirected.get();
    t->redirects = 0;
    t->deadline = Clock::now() + options_.timeout;
    Error err = start(*t);
    if (!err) {
      // A follow-up on the kept connection closes it when done.
      if (reuse)
        sockets_.chainFd[index] = -1;
      return true;
    }
    dropConnection(index);
    result = std::move(err);
  }
}

// Requests start in batches between turns of the event loop rather than all before the first
// turn: none waits for another's answer, but the early ones are answered (and their memory
// freed) while the later ones are still being started, which keeps the number of live
// transfers, and with it the memory, far below the fan-out size.
void FanOut::startBatch() {
  while (!waiting_.empty() && hasRoom()) {
    size_t i = waiting_.front();
    waiting_.pop_front();
    transfers_[i]->deadline = Clock::now() + options_.timeout;
    if (Error err = start(*transfers_[i])) {
      if (!report(i, std::move(err)))
        --pending_;
    }
  }
  // While answers wait for room, new requests would only add connections left unread.
  for (size_t end = std::min(reqs_.size(), next_ + kStartBatch);
       next_ < end && budget_.waiting() == 0 && hasRoom(); ++next_) {
    size_t i = next_;
    transfers_[i] = newFanoutTransfer(i, reqs_[i]);
    if (Error err = start(*transfers_[i])) {
      if (!report(i, std::move(err)))
        continue;
    }
    ++pending_;
  }
}

void FanOut::finishDone(Shard& sh) {
  int queued = 0;
  while (CURLMsg* msg = api_.multi_info_read(sh.multi, &queued)) {
    if (msg->msg != CURLMSG_DONE)
      continue;
    CURL* easy = msg->easy_handle;
    CURLcode code = msg->data.result;
    char* priv = nullptr;
    api_.easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
    auto* t = reinterpret_cast<Transfer*>(priv);
    api_.multi_remove_handle(sh.multi, easy);
    --active_;
    if (t->paused) {
      t->paused = false;
      --paused_;
    }
    std::erase_if(kicks_, [&](const Kick& k) { return k.index == t->index; });
    conclude(*t, finishHop(*t, code));
  }
}

void FanOut::conclude(Transfer& t, std::optional<Result<http::Response>> out) {
  if (!out) {
    // The answer that redirected is gone; a body sent again to the next hop is still held.
    budget_.Set(t.index, t.redirected ? t.redirected->body.size() : 0);
    // A redirect's next hop goes on a connection of its own, which ends with it: the chain's
    // follow-up goes to its own server, never on a connection to where a redirect led.
    dropConnection(t.index);
    t.reuse = false;
    t.mayKeep = false;
    Error err = start(t);
    if (!err)
      return;
    out = Result<http::Response>(err);
  }
  if (!out->ok() && t.localErrno != 0 && active_ > 0) {
    // The limit left less room than reckoned: wait for the transfers in flight, and keep
    // below their number from now on. With none in flight the shortage is reported.
    cap_ = std::max<size_t>(1, active_);
    waiting_.push_back(t.index);
    return;
  }
  if (!report(t.index, std::move(*out)))
    --pending_;
}

Error FanOut::startPlain(Transfer& t, PlainTarget to) {
  std::unique_ptr<PlainHop>& slot = plain_[t.index];
  if (!slot)
    slot = std::make_unique<PlainHop>();
  PlainHop& h = *slot;
  sockets_.drop(t.index);  // a connection libcurl kept for this chain
  if (!t.reuse)
    h.endConnection();
  auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(t.deadline - Clock::now());
  if (remaining.count() <= 0)
    return t.failure(TimeoutBeforeSending(options_.timeout));
  t.resp = http::Response{};
  t.localErrno = 0;
  h.out = PlainRequestHead(*t.req, to, options_.userAgent, !t.mayKeep);
  h.total = h.out.size() + t.req->body.size();
  h.to = std::move(to);
  h.sent = 0;
  h.reader.emplace(t.req->method == "HEAD", options_.maxBodyBytes,
                   /*keepHead=*/options_.log != nullptr, /*stopAtHead=*/true);
  h.paused = false;
  h.answerRoom = 0;
  h.reused = h.fd >= 0;
  h.connected = h.reused;
  h.resent = false;
  h.ackedBefore = 0;
  if (h.reused) {
    std::optional<TcpProgress> progress = ReadTcpProgress(h.fd);
    h.ackedBefore = progress ? progress->acked : 0;
  }
  h.began = Clock::now();
  if (options_.log)
    h.sentAt = std::chrono::system_clock::now();
  h.serial = ++serial_;
  if (!h.reused) {
    if (std::optional<std::string> why = connectPlain(t, h)) {
      if (t.localErrno != 0 && active_ > 0) {
        // As for a transfer of libcurl's: wait for a free place.
        cap_ = std::max<size_t>(1, active_);
        waiting_.push_back(t.index);
        return Error();
      }
      if (options_.log)
        logPlain(t, h, *why);
      return t.failure(*why);
    }
  }
  h.busy = true;
  ++active_;
  limits_.push_back({t.deadline, t.index, h.serial});
  if (h.reused)
    pumpPlain(t, h, 0);  // the connection is open: the request goes out at once
  return Error();
}

std::optional<std::string> FanOut::connectPlain(Transfer& t, PlainHop& h) {
  h.connected = false;
  h.reused = false;
  int fd = socket(h.to.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int err = errno;
    if (IsLocalShortage(err)) {
      t.localErrno = err;
      return LocalShortageFailure(err);
    }
    return ConnectFailure(err);
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (connect(fd, reinterpret_cast<const sockaddr*>(&h.to.addr), h.to.addrLen) != 0 &&
      errno != EINPROGRESS) {
    int err = errno;
    close(fd);
    return ConnectFailure(err);
  }
  // Edge-triggered, for the connection's whole life: one registration, and no change of it
  // between sending and reading.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = (kPlainTag << 32) | static_cast<uint32_t>(t.index);
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    int err = errno;
    close(fd);
    if (IsLocalShortage(err)) {
      t.localErrno = err;
      return LocalShortageFailure(err);
    }
    return Sprintf("not sent: %s", std::strerror(err));
  }
  h.fd = fd;
  return std::nullopt;
}

bool FanOut::resendPlain(Transfer& t, PlainHop& h, int err) {
  const std::string& m = t.req->method;
  if (!h.reused || h.reader->anyByte())
    return false;
  if (h.sent > 0) {
    // The server may have acted on it already: only a read goes out once more, or a write the
    // server never took (it reset the connection, or acknowledged none of it).
    const bool read = m == "GET" || m == "HEAD";
    const bool untaken =
        err == ECONNRESET || err == EPIPE || PeerTookNothing(ReadTcpProgress(h.fd), h.ackedBefore);
    if (h.resent || (!read && !untaken))
      return false;
  }
  h.endConnection();
  h.resent = h.resent || h.sent > 0;
  h.sent = 0;
  h.reader.emplace(m == "HEAD", options_.maxBodyBytes, /*keepHead=*/options_.log != nullptr,
                   /*stopAtHead=*/true);
  if (std::optional<std::string> why = connectPlain(t, h))
    finishPlain(t, h, std::move(why));
  return true;
}

void FanOut::pumpPlain(Transfer& t, PlainHop& h, uint32_t events) {
  // The head from `out`, the body straight from the request: no copy of a large body.
  while (h.sent < h.total) {
    iovec parts[2];
    size_t count = 0;
    if (h.sent < h.out.size())
      parts[count++] = {h.out.data() + h.sent, h.out.size() - h.sent};
    const std::string& body = t.req->body;
    size_t bodySent = h.sent > h.out.size() ? h.sent - h.out.size() : 0;
    if (bodySent < body.size())
      parts[count++] = {const_cast<char*>(body.data()) + bodySent, body.size() - bodySent};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = count;
    ssize_t n = sendmsg(h.fd, &msg, MSG_NOSIGNAL);
    if (n >= 0) {
      h.sent += static_cast<size_t>(n);
      h.connected = true;
      if (h.sent == h.total)
        freeSentBody(t, h);
      continue;
    }
    if (errno == EINTR)
      continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      break;
    int err = errno;
    // The kept connection ended before all of the request went out: a new one, when the
    // server cannot have taken it.
    if (h.reused && resendPlain(t, h, err))
      return;
    finishPlain(t, h, h.connected ? SendFailure(err) : ConnectFailure(err));
    return;
  }
  // Nothing is read before the socket says so: the edge of the answer's arrival comes all the
  // same, and a read that finds nothing is a wasted call per request. Nor while the answer
  // waits for room: its bytes stay in the socket until resume() reads on.
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) == 0 || h.paused)
    return;
  char buf[16384];
  for (;;) {
    ssize_t n = recv(h.fd, buf, sizeof(buf), 0);
    if (n > 0) {
      h.connected = true;
      const bool first = !h.reader->anyByte();
      AnswerParser::State state = h.reader->Feed(std::string_view(buf, static_cast<size_t>(n)));
      // Once the node has answered, the request is not sent again: its body may go.
      if (first)
        freeSentBody(t, h);
      if (state == AnswerParser::State::kHead) {
        if (!admitPlain(t, h))
          return;
        state = h.reader->Continue();
      }
      if (state != AnswerParser::State::kMore)
        break;
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return;
    int err = n < 0 ? errno : 0;
    if (resendPlain(t, h, err))
      return;
    if (h.reused && !h.reader->anyByte() && h.sent > 0) {
      finishPlain(t, h, std::string(kClosedBeforeAnswer));
      return;
    }
    if (err != 0) {
      finishPlain(t, h, h.connected ? ReceiveFailure(err) : ConnectFailure(err));
      return;
    }
    h.reader->End();
    break;
  }
  finishPlain(t, h, std::nullopt);
}

void FanOut::logPlain(const Transfer& t, const PlainHop& h, const std::string& failure) const {
  Exchange x;
  x.start = h.sentAt;
  x.requestHead = h.sent > 0 ? std::string(requestHead(h.out)) : PlannedRequestHead(*t.req);
  x.requestBody = t.req->body;
  x.responseHead = h.reader->rawHead();
  x.responseBody = h.reader->response().body;
  x.error = failure;
  options_.log->Write(x);
}

void FanOut::finishPlain(Transfer& t, PlainHop& h, std::optional<std::string> failure) {
  h.busy = false;
  --active_;
  if (h.paused) {
    h.paused = false;
    --paused_;
  }
  AnswerParser& reader = *h.reader;
  if (!failure && reader.state() == AnswerParser::State::kFailed)
    failure = reader.error();
  if (options_.log)
    logPlain(t, h, failure.value_or(""));
  h.out.clear();
  h.out.shrink_to_fit();
  if (failure) {
    h.endConnection();
    conclude(t, Result<http::Response>(t.failure(*failure)));
    return;
  }
  http::Response resp = std::move(reader.response());
  // The connection stays open only for the chain's next request, which decides whether it may
  // take it (see mayReuse); any other ends here.
  if (!t.mayKeep)
    h.endConnection();
  const long status = resp.status;
  std::string location =
      IsRedirectStatus(status) && options_.followRedirects ? resp.Header("Location") : "";
  if (location.empty()) {
    conclude(t, Result<http::Response>(std::move(resp)));
    return;
  }
  t.resp = std::move(resp);
  conclude(t, followRedirect(t, status, RedirectTarget(t.req->url, location)));
}

void FanOut::expirePlain() {
  auto now = Clock::now();
  while (!limits_.empty() && limits_.front().deadline <= now) {
    PlainLimit limit = limits_.front();
    limits_.pop_front();
    PlainHop* h = plain_[limit.index].get();
    // A paused hop's limit moves by its wait: resume() sets the new one.
    if (h == nullptr || !h->busy || h->serial != limit.serial || !transfers_[limit.index] ||
        h->paused) {
      continue;
    }
    Transfer& t = *transfers_[limit.index];
    finishPlain(t, *h, TimeoutFailure(options_.timeout, h->connected, *h->reader));
  }
}

size_t FanOut::editRoom(const Transfer& t) const {
  return t.mayKeep ? kEditRoom : 0;
}

// An answer reserves, when its head has been read, what its body may hold: its length, or the
// per-request cap when it has none; a chain's GET answer also the room for the edit that may
// make its PUT of it. Without room the answer waits, its bytes left in the socket (or in
// libcurl's hands), and the wait does not count toward its time limit. See MemoryBudget for who
// is let in and when.
bool FanOut::admitPlain(Transfer& t, PlainHop& h) {
  const int64_t expected = h.reader->expected();
  size_t bound = expected >= 0 ? static_cast<size_t>(expected) : options_.maxBodyBytes;
  size_t room = bound + editRoom(t);
  if (budget_.Acquire(t.index, room)) {
    h.answerRoom = room;
    h.reader->ReserveBody(room);
    return true;
  }
  h.answerRoom = room;
  h.paused = true;
  h.pausedAt = Clock::now();
  ++paused_;
  return false;
}

void FanOut::reserveCurlBody(Transfer& t, size_t room) {
  if (t.answer)
    t.answer->ReserveBody(room);
}

bool FanOut::admitCurl(Transfer& t, size_t bound) {
  size_t room = bound + editRoom(t);
  if (budget_.Acquire(t.index, room)) {
    reserveCurlBody(t, room);
    return true;
  }
  t.paused = true;
  t.pausedAt = Clock::now();
  ++paused_;
  // libcurl counts its time limit from the transfer's start, also while paused: none while it
  // waits, and resume() sets the limit moved by the wait.
  api_.easy_setopt(t.easy, CURLOPT_TIMEOUT_MS, 0L);
  return false;
}

void FanOut::freeSentBody(Transfer& t, const PlainHop& h) {
  // Only a body the fan-out owns (a chain's follow-up), all of it sent, and only when nothing can
  // send it again: a redirect's next hop would (node requests follow none), and so would a new
  // connection after the kept one ended, until the node has answered or the request went on a
  // new one (see resendPlain). The exchange log shows the body once the answer is in.
  if (options_.followRedirects || options_.log || !t.redirected || t.req != t.redirected.get() ||
      t.req->method == "GET" || t.req->method == "HEAD" || t.req->body.empty() ||
      h.sent < h.total || (h.reused && !h.resent && !h.reader->anyByte())) {
    return;
  }
  std::string().swap(t.redirected->body);
  // All that stays is the room of an answer that came before the body was all out.
  budget_.Set(t.index, h.answerRoom);
}

void FanOut::admitWaiting() {
  while (std::optional<size_t> next = budget_.NextGranted())
    resume(*next);
  // Every hop in flight waits for room, so none of them can give any back: what is reserved is
  // held by chains waiting for a descriptor that those hops hold. Let the first in line read on.
  if (paused_ > 0 && paused_ == active_) {
    if (std::optional<size_t> next = budget_.ForceNext())
      resume(*next);
  }
}

void FanOut::resume(size_t index) {
  Transfer& t = *transfers_[index];
  const size_t room = budget_.held(index);
  if (!plain_.empty() && plain_[index] && plain_[index]->paused) {
    PlainHop& h = *plain_[index];
    auto waited = Clock::now() - h.pausedAt;
    h.paused = false;
    --paused_;
    t.deadline += std::chrono::duration_cast<Clock::duration>(waited);
    h.began += std::chrono::duration_cast<Clock::duration>(waited);
    h.serial = ++serial_;
    PlainLimit limit{t.deadline, index, h.serial};
    limits_.insert(std::upper_bound(limits_.begin(), limits_.end(), limit,
                                    [](const PlainLimit& a, const PlainLimit& b) {
                                      return a.deadline < b.deadline;
                                    }),
                   limit);
    h.reader->ReserveBody(room);
    if (h.reader->Continue() != AnswerParser::State::kMore) {
      finishPlain(t, h, std::nullopt);
      return;
    }
    pumpPlain(t, h, EPOLLIN);  // the socket's edge came while paused: read what it holds
    return;
  }
  if (!t.paused)
    return;
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t.pausedAt);
  t.paused = false;
  --paused_;
  t.waited += waited;
  t.deadline += waited;
  reserveCurlBody(t, room);
  t.answerAdmitted = true;
  // libcurl's limit counts from the hop's start.
  api_.easy_setopt(t.easy, CURLOPT_TIMEOUT_MS, static_cast<long>((t.hopLimit + t.waited).count()));
  kicks_.push_back({t.deadline, index, t.easy});
  const size_t shard = index / kTransfersPerMulti;
  touched_[shard] = 1;
  // libcurl hands over the bytes it kept from within this call, and marks the transfer to be
  // run at once; that it only tells the timer callback on its next call, so make that call now.
  api_.easy_pause(t.easy, CURLPAUSE_CONT);
  int running = 0;
  api_.multi_socket_action(shards_[shard].multi, CURL_SOCKET_TIMEOUT, 0, &running);
}

void FanOut::kickResumed() {
  const auto now = Clock::now();
  for (size_t i = 0; i < kicks_.size();) {
    Kick k = kicks_[i];
    const std::unique_ptr<Transfer>& t = transfers_[k.index];
    if (!t || t->easy != k.easy) {
      kicks_[i] = kicks_.back();
      kicks_.pop_back();
      continue;
    }
    if (k.at > now) {
      ++i;
      continue;
    }
    curl_socket_t fd = CURL_SOCKET_BAD;
    api_.easy_getinfo(k.easy, CURLINFO_ACTIVESOCKET, &fd);
    int running = 0;
    size_t shard = k.index / kTransfersPerMulti;
    if (fd != CURL_SOCKET_BAD)
      api_.multi_socket_action(shards_[shard].multi, fd, 0, &running);
    touched_[shard] = 1;
    // Again a little later, should libcurl's clock not have reached the limit yet.
    kicks_[i].at = now + std::chrono::milliseconds(100);
    ++i;
  }
}

void FanOut::failAll(const std::string& why) {
  for (auto& t : transfers_) {
    if (!t)
      continue;
    Shard& sh = shards_[t->index / kTransfersPerMulti];
    if (t->easy != nullptr)
      api_.multi_remove_handle(sh.multi, t->easy);
    Error err = t->failure(why);
    size_t index = t->index;
    t.reset();
    (void)onDone_(index, err);  // no follow-up can run any more
  }
  for (; next_ < reqs_.size(); ++next_) {
    transfers_[next_] = newTransfer(&api_, options_, next_, reqs_[next_]);
    (void)onDone_(next_, transfers_[next_]->failure(why));
    transfers_[next_].reset();
  }
}

void FanOut::run() {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) {
    Error err(Sprintf("not sent: unable to start the transfers on this machine (%s)",
                      std::strerror(errno)));
    for (size_t i = 0; i < reqs_.size(); ++i)
      (void)onDone_(i, err);
    return;
  }
  shards_.resize((reqs_.size() + kTransfersPerMulti - 1) / kTransfersPerMulti);
  watched_.assign(1024, 0);
  for (size_t i = 0; i < shards_.size(); ++i) {
    Shard& sh = shards_[i];
    sh.id = static_cast<uint32_t>(i);
    sh.epoll = epoll_;
    sh.watched = &watched_;
    openShard(sh);
  }
  cap_ = transferCap();

  // curl tells which sockets to watch and when to wake; epoll reports only the sockets with
  // activity, so each wake-up costs in proportion to what happened, not to the fan-out size.
  std::vector<epoll_event> events(1024);
  touched_.assign(shards_.size(), 1);
  while (pending_ > 0 || next_ < reqs_.size()) {
    startBatch();
    // What ended gives room back, which lets waiting answers read on, which may end them.
    do {
      for (size_t i = 0; i < shards_.size(); ++i) {
        if (touched_[i] && shards_[i].multi != nullptr)
          finishDone(shards_[i]);
        touched_[i] = 0;
      }
      admitWaiting();
    } while (std::find(touched_.begin(), touched_.end(), 1) != touched_.end());
    if (pending_ == 0 && next_ == reqs_.size())
      break;
    const bool canStart =
        ((next_ < reqs_.size() && budget_.waiting() == 0) || !waiting_.empty()) && hasRoom();
    int wait = canStart ? 0 : 1000;
    for (const Kick& k : kicks_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(k.at - Clock::now());
      wait = std::min(wait, static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 1000)));
    }
    // The earliest time limit of a plain hop still in flight.
    while (!limits_.empty()) {
      const PlainLimit& limit = limits_.front();
      const PlainHop* h = plain_[limit.index].get();
      if (h != nullptr && h->busy && h->serial == limit.serial)
        break;
      limits_.pop_front();
    }
    if (!limits_.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limits_.front().deadline -
                                                                        Clock::now());
      wait = std::min(wait, static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 1000)));
    }
    for (const Shard& sh : shards_) {
      if (!sh.timerSet)
        continue;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(sh.timer - Clock::now());
      wait = std::min(wait, static_cast<int>(std::clamp<long long>(left.count(), 0, 1000)));
    }
    int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), wait);
    if (n < 0 && errno != EINTR) {
      failAll(Sprintf("waiting for the transfers: %s", std::strerror(errno)));
      break;
    }
    int running = 0;
    for (int i = 0; i < n; ++i) {
      uint32_t id = static_cast<uint32_t>(events[i].data.u64 >> 32);
      if (id == kPlainTag) {
        size_t index = events[i].data.u64 & 0xffffffffu;
        PlainHop* h = plain_[index].get();
        // An event of a hop that ended earlier in this batch is stale.
        if (h != nullptr && h->busy && transfers_[index])
          pumpPlain(*transfers_[index], *h, events[i].events);
        continue;
      }
      int fd = static_cast<int>(events[i].data.u64 & 0xffffffffu);
      int flags = 0;
      if (events[i].events & EPOLLIN)
        flags |= CURL_CSELECT_IN;
      if (events[i].events & EPOLLOUT)
        flags |= CURL_CSELECT_OUT;
      if (events[i].events & (EPOLLERR | EPOLLHUP))
        flags |= CURL_CSELECT_ERR;
      api_.multi_socket_action(shards_[id].multi, fd, flags, &running);
      touched_[id] = 1;
    }
    expirePlain();
    kickResumed();
    auto now = Clock::now();
    for (size_t i = 0; i < shards_.size(); ++i) {
      Shard& sh = shards_[i];
      if (sh.timerSet && now >= sh.timer) {
        sh.timerSet = false;
        api_.multi_socket_action(sh.multi, CURL_SOCKET_TIMEOUT, 0, &running);
        touched_[i] = 1;
      }
    }
  }
}

}  // namespace kedo::push
