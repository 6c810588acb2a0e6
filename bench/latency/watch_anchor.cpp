// watch_anchor: the least an idle watch can cost, the anchor of watch.sh. One kept loopback
// connection, one blocking read of a key after another (`?index=<last X-Consul-Index>&wait=W`),
// each answer read whole and its index taken, nothing else: no HTTP library, no JSON, no output.
// Runs until killed.
//
// usage: watch_anchor HOST:PORT KEY WAIT      (e.g. 127.0.0.1:8500 config/tesk/limits 10s)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: watch_anchor HOST:PORT KEY WAIT\n");
    return 2;
  }
  const std::string address = argv[1];
  const size_t colon = address.rfind(':');
  const std::string host = address.substr(0, colon);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(address.c_str() + colon + 1)));
  if (host.compare(0, 4, "127.") != 0 || inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
    return 2;  // loopback only
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    return 1;
  }
  unsigned long index = 1;
  char buf[65536];
  for (;;) {
    const std::string req = "GET /v1/kv/" + std::string(argv[2]) +
                            "?index=" + std::to_string(index) + "&wait=" + argv[3] +
                            " HTTP/1.1\r\nHost: " + address + "\r\nUser-Agent: anchor\r\n\r\n";
    if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size()))
      return 1;
    // The answer of the dev server is small: its head and body come in one read.
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, -1) <= 0)
      return 1;
    ssize_t got = read(fd, buf, sizeof buf - 1);
    if (got <= 0)
      return 1;
    buf[got] = '\0';
    if (const char* h = std::strstr(buf, "X-Consul-Index: "))
      index = std::strtoul(h + 16, nullptr, 10);
  }
}
