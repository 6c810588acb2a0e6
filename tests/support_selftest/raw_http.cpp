// Raw socket HTTP client used by the support tests.
#include "raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace kedo::testsupport {
namespace {

// Sends request text over a plain IPv4 socket and splits the reply into status, headers and body,
// without an HTTP library. RawExchange covers the usual case of one request per connection, with
// text built by MakeRequest; a RawConnection can also be kept for several exchanges. Read takes
// bytes from buf_, which fill tops up from the socket, and anything beyond one response stays
// there for the next Read. Failures show in return values: a descriptor of -1 makes later calls
// give up at once.
bool equalFold(const std::string& a, const std::string& b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, hence the casts to unsigned char.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Names match without regard to case, and the first match wins when a header is repeated.
std::optional<std::string> RawResponse::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (equalFold(key, name))
      return value;
  }
  return std::nullopt;
}

RawConnection::RawConnection(const std::string& host, int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  // A failed connect leaves the same state as a failed socket call, so the other methods need to
  // test only for -1.
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0)
    ::close(fd_);
}

bool RawConnection::Send(const std::string& bytes) {
  size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    // send may take only part of the data, so the loop goes on from `done`. MSG_NOSIGNAL turns a
    // closed peer into an error return instead of a SIGPIPE that would kill the test.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return fd_ >= 0;
}

// Makes one read of at most 65536 bytes. False can mean a timeout, an error or a closed peer.
bool RawConnection::fill(int timeoutMs) {
  if (fd_ < 0)
    return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0)
    return false;
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0)
    return false;
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

// The timeout applies to each wait for data, not to the whole response.
RawResponse RawConnection::Read(int timeoutMs) {
  RawResponse r;
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(timeoutMs))
      return r;
  }
  std::string head = buf_.substr(0, end);
  // Removes the head and its four-byte terminator; body bytes that came in the same read stay in
  // the buffer.
  buf_.erase(0, end + 4);
  size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  size_t sp = statusLine.find(' ');
  // For "HTTP/1.1 404 Not Found" the first space is at index 8, and atoi reads 404 and stops at
  // the next space.
  int status = sp == std::string::npos ? 0 : std::atoi(statusLine.c_str() + sp + 1);
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    // The last header has no line break of its own, because the head was cut just before it.
    if (e == std::string::npos)
      e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ')
        value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = e + 2;
  }
  // An interim 100 response has no body. Returning here leaves the final response for the next
  // Read instead of taking it as body text.
  if (status == 100) {
    r.status = status;
    return r;
  }
  auto length = r.Header("Content-Length");
  if (length) {
    size_t want = std::strtoull(length->c_str(), nullptr, 10);
    while (buf_.size() < want) {
      // A body that stays short returns the headers, but neither body nor status.
      if (!fill(timeoutMs))
        return r;
    }
    r.body = buf_.substr(0, want);
    buf_.erase(0, want);
  } else {
    // Without a length the body runs until the peer closes or stays silent for the timeout.
    while (fill(timeoutMs)) {
    }
    r.body = std::move(buf_);
    buf_.clear();
  }
  // Set last, so a response cut off earlier does not carry the status it announced.
  r.status = status;
  return r;
}

bool RawConnection::ClosedByPeer(int timeoutMs) {
  if (fd_ < 0)
    return true;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0)
    return false;
  char c;
  // Peeking leaves a waiting byte in place for Read. Zero means an orderly close, so unread data
  // counts as still open.
  return ::recv(fd_, &c, 1, MSG_PEEK) == 0;
}

RawResponse RawExchange(int port, const std::string& request, const std::string& host) {
  RawConnection c(host, port);
  if (!c.Send(request))
    return {};
  return c.Read();
}

std::string MakeRequest(const std::string& method, const std::string& target,
                        const std::string& body,
                        const std::vector<std::pair<std::string, std::string>>& headers) {
  // "Connection: close" asks the server to hang up after answering, which also ends a body sent
  // without a length.
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [key, value] : headers)
    r += key + ": " + value + "\r\n";
  // PUT and POST state their length even when it is 0, so the server knows that no body follows.
  if (!body.empty() || method == "PUT" || method == "POST") {
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return r + "\r\n" + body;
}

}  // namespace kedo::testsupport
