// A byte-exact HTTP/1.1 client for checking what the test servers put on the wire.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kedo::testsupport {

struct RawResponse {
  int status = 0;  // 0 when no complete response arrived
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> Header(const std::string& name) const;  // ignoring case
};

// One TCP connection to host:port on which requests are written verbatim.
class RawConnection {
 public:
  RawConnection(const std::string& host, int port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool Send(const std::string& bytes);
  // Reads one response (status line, headers, Content-Length body). An interim
  // "100 Continue" is returned like any other response.
  RawResponse Read(int timeoutMs = 5000);
  // True when the server closed the connection within `timeoutMs`.
  bool ClosedByPeer(int timeoutMs = 2000);

 private:
  bool fill(int timeoutMs);
  int fd_ = -1;
  std::string buf_;
};

// Sends `request` on a fresh connection and reads one response.
RawResponse RawExchange(int port, const std::string& request,
                        const std::string& host = "127.0.0.1");

// A GET/PUT/... request text with Host, Connection: close and Content-Length for a body.
std::string MakeRequest(const std::string& method, const std::string& target,
                        const std::string& body = "",
                        const std::vector<std::pair<std::string, std::string>>& headers = {});

}  // namespace kedo::testsupport
