// The epoll fan-out test server.
#include "fanout_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <tuple>
#include <unordered_map>

namespace kedo::http {
namespace {

using Clock = std::chrono::steady_clock;

// State of one accepted client. The buffers outlive a single event because a request may arrive in
// several reads and an answer may need several sends; sent is how much of out has gone. The
// answered flag goes up when a whole request is in, before its delayed answer is even built, and
// comes down once that answer is fully sent.
struct Conn {
  int fd = -1;
  uint64_t id = 0;  // fds are reused; the id tells a later connection apart
  size_t host = 0;
  std::string in;
  std::string out;
  size_t sent = 0;
  bool answered = false;
  bool closes = false;  // the request asked for the connection to end with the answer
};

// Returns true when `in` starts with a whole request; fills method and path, the request's size
// and whether it asked for the connection to be closed after the answer.
bool complete(const std::string& in, std::string& method, std::string& path, size_t& size,
              bool& closes) {
  size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos)
    return false;
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the method is the first 3 characters and
  // the path is the 2 characters from index 4.
  size_t sp1 = in.find(' ');
  size_t sp2 = in.find(' ', sp1 + 1);
  method = in.substr(0, sp1);
  path = in.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t length = 0;
  // Header names are case-insensitive, so matching runs on a lowered copy of the head while method
  // and path keep their case.
  std::string lower = in.substr(0, end);
  for (char& c : lower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading line break ties the match to the start of a header line. The 17 skipped below is
  // the length of the whole search text, and strtoul passes over the blanks before the number.
  size_t cl = lower.find("\r\ncontent-length:");
  if (cl != std::string::npos)
    length = std::strtoul(lower.c_str() + cl + 17, nullptr, 10);
  closes = lower.find("\r\nconnection: close") != std::string::npos ||
           lower.substr(sp2 + 1, 8) == "http/1.0";
  // The head, the 4 bytes of the blank line and the declared body. A 40-byte head with a
  // Content-Length of 4 gives 48, and until 48 bytes are buffered the result is false although the
  // outputs are already filled.
  size = end + 4 + length;
  return in.size() >= size;
}

}  // namespace

FanoutServer::FanoutServer(std::vector<std::string> hosts, int port,
                           std::chrono::milliseconds delay, std::atomic<uint32_t>* putCounts)
    : hosts_(std::move(hosts)),
      port_(port),
      delay_(delay),
      putCounts_(putCounts),
      ownCounts_(putCounts ? 0 : hosts_.size()) {
  // The own counters are sized in the initializer list, from the member since the parameter has
  // been moved from; atomics cannot be moved, so the vector could not grow later.
  if (putCounts_ == nullptr)
    putCounts_ = ownCounts_.data();
  // Each listener and each connection costs a descriptor, so the soft limit is raised to the hard
  // one, which needs no privilege.
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  // Epoll tags tell three kinds of descriptor apart: all bits set is the wake-up event, bit 62 set
  // is a listener with its host index below, and a plain small number is a connection's
  // descriptor.
  ev.data.u64 = UINT64_MAX;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
  for (size_t i = 0; i < hosts_.size(); ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    if (inet_pton(AF_INET, hosts_[i].c_str(), &addr.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4096) != 0) {
      error_ = "cannot listen on " + hosts_[i] + ": " + std::strerror(errno);
      close(fd);
      return;
    }
    // With port 0 the first bind gets a free port, which is stored so that the remaining hosts
    // bind to the same one.
    if (port_ == 0) {
      socklen_t len = sizeof addr;
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
      port_ = ntohs(addr.sin_port);
    }
    listeners_.push_back(fd);
    ev.events = EPOLLIN;
    ev.data.u64 = (uint64_t{1} << 62) | i;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
  }
  ok_ = true;
}

FanoutServer::~FanoutServer() {
  // The serving thread must be joined before the descriptors it uses are closed.
  Stop();
  for (int fd : listeners_)
    close(fd);
  if (wake_ >= 0)
    close(wake_);
  if (epoll_ >= 0)
    close(epoll_);
}

std::string FanoutServer::url(size_t host, const std::string& path) const {
  return "http://" + hosts_[host] + ":" + std::to_string(port_) + path;
}

void FanoutServer::Start() {
  thread_ = std::thread([this] { Run(); });
}

void FanoutServer::Stop() {
  // Run never reads this count back, so the eventfd stays readable: a Stop that comes before Run
  // has begun still ends it.
  uint64_t one = 1;
  if (wake_ >= 0)
    (void)!write(wake_, &one, sizeof one);
  if (thread_.joinable())
    thread_.join();
}

void FanoutServer::Run() {
  std::unordered_map<int, std::unique_ptr<Conn>> conns;
  // Answers waiting for their time. Equal delays keep the queue sorted by due time, so only the
  // front needs checking. Entries hold descriptor and id rather than a pointer, which could
  // outlive its connection.
  std::deque<std::tuple<Clock::time_point, int, uint64_t>> due;
  uint64_t nextId = 0;  // FIFO: every delay is the same
  std::vector<epoll_event> events(1024);
  // Erasing destroys the Conn, so callers must not touch their reference after this.
  auto drop = [&](int fd) {
    epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    conns.erase(fd);
  };
  // Sends what is left of the answer, starting at sent. When the socket buffer is full it asks for
  // EPOLLOUT and returns; the event loop calls it again once there is room.
  auto flush = [&](Conn& c) {
    while (c.sent < c.out.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
      // would end the process.
      ssize_t n = send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN) {
          epoll_event ev{};
          ev.events = EPOLLOUT;
          ev.data.u64 = static_cast<uint64_t>(c.fd);
          epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
          return;
        }
        break;
      }
      c.sent += static_cast<size_t>(n);
    }
    // Unsent bytes at this point mean that send failed for good, so the connection goes even if it
    // was to be kept.
    if (c.closes || c.sent < c.out.size()) {
      drop(c.fd);
      return;
    }
    // Kept for the next request of the same client.
    c.out.clear();
    c.sent = 0;
    c.answered = false;
    epoll_event ev{};
    // Input was switched off when the request was complete; without this the next request would go
    // unnoticed.
    ev.events = EPOLLIN;
    ev.data.u64 = static_cast<uint64_t>(c.fd);
    epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &ev);
  };
  auto answer = [&](Conn& c) {
    std::string method, path;
    size_t size = 0;
    // Parsed a second time because the event loop keeps only the raw bytes. Nothing is read while
    // answered is set, so the result is the same, and this time closes is stored in the
    // connection.
    complete(c.in, method, path, size, c.closes);
    c.in.erase(0, size);
    int status = 200;
    std::string body;
    // Tested before the method, so a PUT to /status/503 gets status 503 and is not counted.
    if (path.rfind("/status/", 0) == 0) {
      status = std::atoi(path.c_str() + 8);
      body = "status " + std::to_string(status);
    } else if (method == "GET") {
      body = !getBody_.empty() ? getBody_
                               : "{\"path\":\"" + path + "\",\"host\":\"" + hosts_[c.host] + "\"}";
    } else {
      if (method == "PUT")
        putCounts_[c.host].fetch_add(1);
      body = "ok";
    }
    c.out = "HTTP/1.1 " + std::to_string(status) +
            " X\r\nContent-Type: " + (body[0] == '{' ? "application/json" : "text/plain") +
            (c.closes ? "\r\nConnection: close" : "") +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    flush(c);
  };
  for (;;) {
    int timeout = -1;
    if (!due.empty()) {
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(std::get<0>(due.front()) -
                                                                        Clock::now());
      // The cast drops fractions, so one millisecond is added: 4.7 ms left becomes 4, then 5.
      // Rounding down would make the loop spin through zero timeouts just before an answer is due.
      timeout = wait.count() < 0 ? 0 : static_cast<int>(wait.count()) + 1;
    }
    int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
    for (int i = 0; i < n; ++i) {
      uint64_t tag = events[i].data.u64;
      // Must come before the listener test, since this tag has bit 62 set too. Clients are closed
      // at once and answers still queued are discarded.
      if (tag == UINT64_MAX) {
        for (auto& [fd, c] : conns)
          close(fd);
        return;
      }
      // For host 3 the tag is 2^62 + 3: the shift gives 1 and the mask gives back 3.
      if (tag >> 62) {
        size_t host = tag & ((uint64_t{1} << 62) - 1);
        // Takes the whole backlog in one go; the listener is non-blocking, so accept4 fails when
        // none is left.
        for (;;) {
          int fd = accept4(listeners_[host], nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0)
            break;
          auto c = std::make_unique<Conn>();
          c->fd = fd;
          c->id = ++nextId;
          c->host = host;
          connections_.fetch_add(1);
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.u64 = static_cast<uint64_t>(fd);
          epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
          conns[fd] = std::move(c);
        }
        continue;
      }
      int fd = static_cast<int>(tag);
      auto it = conns.find(fd);
      if (it == conns.end())
        continue;
      Conn& c = *it->second;
      // The request is already taken, so only room to send the rest of an answer matters here.
      if (c.answered) {
        if (events[i].events & EPOLLOUT)
          flush(c);
        continue;
      }
      char buf[8192];
      ssize_t got = recv(fd, buf, sizeof buf, 0);
      if (got <= 0) {
        if (got < 0 && errno == EAGAIN)
          continue;
        drop(fd);
        continue;
      }
      c.in.append(buf, static_cast<size_t>(got));
      std::string method, path;
      size_t size = 0;
      bool closes = false;
      if (complete(c.in, method, path, size, closes)) {
        c.answered = true;
        requests_.fetch_add(1);
        epoll_event ev{};
        // An empty mask stops input events until the answer is out, which keeps one request at a
        // time in progress per connection.
        ev.events = 0;
        ev.data.u64 = static_cast<uint64_t>(fd);
        epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
        due.emplace_back(Clock::now() + delay_, fd, c.id);
      }
    }
    while (!due.empty() && std::get<0>(due.front()) <= Clock::now()) {
      auto [when, fd, id] = due.front();
      due.pop_front();
      auto it = conns.find(fd);
      // If descriptor 9 was queued with id 7 but now belongs to id 12, the entry is skipped rather
      // than answering the wrong client.
      if (it != conns.end() && it->second->id == id)
        answer(*it->second);
    }
  }
}

ScriptedNode::ScriptedNode(std::string script, Setup setup)
    : script_(std::move(script)), setup_(std::move(setup)) {
  listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(setup_.port));
  socklen_t len = sizeof addr;
  // On failure port_ stays 0, which is what ok() tests. The thread starts regardless, but its
  // accept fails and it returns, so the destructor can join it either way.
  if (inet_pton(AF_INET, setup_.host.c_str(), &addr.sin_addr) == 1 &&
      bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      listen(listen_, 8) == 0) {
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  thread_ = std::thread([this] { serve(); });
}

ScriptedNode::~ScriptedNode() {
  // Shutting the listener down wakes a blocked accept4. A connection still being served holds up
  // the join until its client closes, so clients should be gone before the node is destroyed.
  shutdown(listen_, SHUT_RDWR);
  thread_.join();
  close(listen_);
}

std::string ScriptedNode::url(const std::string& path) const {
  return "http://" + setup_.host + ":" + std::to_string(port_) + path;
}

// Connections still waiting in the backlog are not counted as accepted, so they do not delay the
// result.
bool ScriptedNode::allEnded() const {
  auto until = Clock::now() + std::chrono::seconds(5);
  while (ended() < accepted() && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return ended() == accepted();
}

bool ScriptedNode::answered(size_t n) const {
  auto until = Clock::now() + std::chrono::seconds(5);
  while (answered_.load() < n && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return answered_.load() >= n;
}

std::vector<std::string> ScriptedNode::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<std::string> ScriptedNode::heads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return heads_;
}

std::vector<std::string> ScriptedNode::bodies() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bodies_;
}

void ScriptedNode::serve() {
  for (;;) {
    int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      return;
    // Connection numbers start at 1, while request numbers and script positions start at 0.
    size_t conn = ++accepted_;
    serveConnection(fd, conn);
    close(fd);
    ++ended_;
  }
}

void ScriptedNode::serveConnection(int fd, size_t conn) {
  const std::string stray = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale";
  std::string buf;
  char chunk[4096];
  for (;;) {
    std::string method, path;
    size_t size = 0;
    bool closes = false;
    // The buffer is tried before reading, because the previous read may have brought the next
    // request along.
    while (!complete(buf, method, path, size, closes)) {
      ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0)
        return;
      buf.append(chunk, static_cast<size_t>(n));
    }
    std::string head = buf.substr(0, buf.find("\r\n\r\n"));
    std::string requestBody = buf.substr(head.size() + 4, size - head.size() - 4);
    buf.erase(0, size);
    size_t number = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The index runs across all connections, so a script continues when the client reconnects.
      // The request is recorded before its answer is written, so a client holding an answer finds
      // its request in the lists.
      number = requests_.size();
      requests_.push_back(std::to_string(conn) + " " + head.substr(0, head.find("\r\n")));
      heads_.push_back(head);
      bodies_.push_back(std::move(requestBody));
    }
    char what = number < script_.size() ? script_[number] : 'a';
    std::string body = setup_.body.empty() ? "answer " + std::to_string(number) : setup_.body;
    // Header lines only; each case adds the blank line itself.
    std::string length =
        setup_.extraHead + "Content-Length: " + std::to_string(body.size()) + "\r\n";
    char chunkSize[32];
    // Chunk sizes are hexadecimal: a 26-byte body gives "1a".
    std::snprintf(chunkSize, sizeof chunkSize, "%zx\r\n", body.size());
    const std::string chunked =
        "Transfer-Encoding: chunked\r\n\r\n" + std::string(chunkSize) + body + "\r\n0\r\n\r\n";
    std::string out;
    std::string late;  // sent 20 ms after `out`
    bool ends = false;
    bool lingers = false;  // closes 5 ms after the answer, reading nothing more
    switch (what) {
      case 'd':
        out = "HTTP/1.1 200 OK\r\n" + length + "\r\n" + body;
        lingers = true;
        break;
      case 'L':
        // An 8-byte body is announced first as 13, then as 8.
        out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size() + 5) + "\r\n" +
              length + "\r\n" + body;
        break;
      case 'T':
        out = "HTTP/1.1 200 OK\r\n" + length + chunked;
        break;
      case 'z':
        out = "HTTP/1.1 200 OK\r\n" + setup_.extraHead +
              "Transfer-Encoding: chunked\r\n\r\n5x\r\nhello\r\n0\r\n\r\n";
        break;
      case '1':
      case '2':
      case '3':
      case '7': {
        static const char* const kReasons[] = {"301 Moved Permanently", "302 Found",
                                               "303 See Other", "307 Temporary Redirect"};
        // '1' to '3' map to 0 to 2, and '7' takes the last entry.
        const char* reason = kReasons[what == '7' ? 3 : what - '1'];
        out = std::string("HTTP/1.1 ") + reason + "\r\nLocation: " + setup_.location +
              "\r\nContent-Length: 5\r\n\r\nmoved";
        break;
      }
      case 'k':
        out = "HTTP/1.1 200 OK\r\n" + setup_.extraHead + chunked;
        break;
      case 'C':
        out = "HTTP/1.1 200 OK\r\nConnection: close\r\n" + length + "\r\n" + body;
        ends = true;
        break;
      case 'h':
        out = "HTTP/1.0 200 OK\r\n" + length + "\r\n" + body;
        ends = true;
        break;
      // With neither length nor chunked coding, only the close marks the end of the body.
      case 'u':
        out = "HTTP/1.1 200 OK\r\n\r\n" + body;
        ends = true;
        break;
      case 'c':
        out = "HTTP/1.1 200 OK\r\n" + length + "\r\n" + body;
        ends = true;
        break;
      case 'e':
        out = "HTTP/1.1 200 OK\r\n" + length + "\r\n" + body + stray;
        break;
      case 'K':
        out = "HTTP/1.1 200 OK\r\n" + setup_.extraHead + chunked + stray;
        break;
      case 'E':
        out = "HTTP/1.1 200 OK\r\n" + length + "\r\n" + body;
        late = stray;
        break;
      case 'n':
        out = "HTTP/1.1 204 No Content\r\n\r\n" + stray;
        break;
      case 'N':
        out = "HTTP/1.1 204 No Content\r\n\r\n";
        late = stray;
        break;
      case 'm':
        out = "HTTP/1.1 404 Not Found\r\n" + length + "\r\n" + body;
        break;
      // The request is already recorded and has used its script position, but answered_ does not
      // move.
      case 'x':
        return;
      default:
        out = "HTTP/1.1 200 OK\r\n" + length + "\r\n" + body;
        break;
    }
    bool sent = write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
    if (sent && !late.empty()) {
      // The pause lets the answer reach the client on its own, so the stray bytes arrive after it
      // has been read.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      sent = write(fd, late.data(), late.size()) == static_cast<ssize_t>(late.size());
    }
    ++answered_;
    if (!sent)
      return;
    // Requests arriving during the pause stay unread, and closing a TCP socket with unread input
    // resets the connection instead of ending it in order.
    if (lingers)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (ends || lingers)
      return;
  }
}

}  // namespace kedo::http
