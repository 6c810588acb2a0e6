// devconsul: serves the in-memory Consul-compatible server (and fake service nodes) until
// SIGTERM or SIGINT, for trying kedo by hand; then says on standard error how many requests it
// served.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "devserver/consul_server.h"
#include "devserver/fake_node.h"
#include "devserver/seed.h"

namespace {

// Turns the command line into a checked host and port, starts the server there, loads it with the
// optional seed and then sleeps until a stop signal arrives. The arguments and the seed file are
// checked before anything listens, so a bad one ends the run early. Exit status 2 means a bad
// command line, 1 a seed or server that failed, and 0 help or a normal stop.
constexpr const char* kUsage =
    "usage: devconsul [--listen 127.0.0.1:8500] [--seed FILE] [--nodes] [--datacenter NAME]\n"
    "  --listen HOST:PORT  loopback address to serve on (port 0 picks a free one)\n"
    "  --seed FILE         JSON seed file with documents, catalogue services and nodes\n"
    "  --nodes             also start the seed's fake service nodes\n"
    "  --datacenter NAME   the server's datacenter (default dc1); any other dc gets 500\n";

bool isLoopback(const std::string& host) {
  return host == "localhost" || host.compare(0, 4, "127.") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:8500";
  std::string seedPath;
  std::string datacenter = "dc1";
  bool withNodes = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // A value flag given as the last argument has no value to take, so it fails this test and ends
    // up reported as an unknown argument.
    if ((arg == "--listen" || arg == "--seed" || arg == "--datacenter") && i + 1 < argc) {
      (arg == "--listen" ? listen : arg == "--seed" ? seedPath : datacenter) = argv[++i];
    } else if (arg.rfind("--listen=", 0) == 0) {
      listen = arg.substr(9);
    } else if (arg.rfind("--seed=", 0) == 0) {
      seedPath = arg.substr(7);
    } else if (arg.rfind("--datacenter=", 0) == 0) {
      datacenter = arg.substr(13);
    } else if (arg == "--nodes") {
      withNodes = true;
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "devconsul: unknown argument %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "devconsul: --listen needs HOST:PORT, got %s\n", listen.c_str());
    return 2;
  }
  std::string host = listen.substr(0, colon);
  char* end = nullptr;
  long port = std::strtol(listen.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || port < 0 || port > 65535 || colon + 1 == listen.size()) {
    std::fprintf(stderr, "devconsul: bad port in %s\n", listen.c_str());
    return 2;
  }
  if (!isLoopback(host)) {
    std::fprintf(stderr, "devconsul: refusing to listen on %s: loopback addresses only\n",
                 host.c_str());
    return 2;
  }

  kedo::testsupport::Seed seed;
  if (!seedPath.empty()) {
    std::string error;
    auto loaded = kedo::testsupport::LoadSeed(seedPath, &error);
    if (!loaded) {
      std::fprintf(stderr, "devconsul: %s\n", error.c_str());
      return 1;
    }
    seed = std::move(*loaded);
  }

  // Block the stop signals before any server thread starts, so only sigwait sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // New threads inherit this mask. A signal that comes during startup stays pending, and sigwait
  // then takes it at once.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  kedo::testsupport::ConsulServer server(host, static_cast<int>(port));
  if (!server.ok()) {
    std::fprintf(stderr, "devconsul: %s\n", server.error().c_str());
    return 1;
  }
  server.SetDatacenter(datacenter);
  kedo::testsupport::ApplySeed(seed, server);

  // Holds the nodes until main returns; declared after the server, so they are destroyed before
  // it.
  std::vector<std::unique_ptr<kedo::testsupport::FakeNode>> nodes;
  if (withNodes) {
    std::string error;
    nodes = kedo::testsupport::StartNodes(seed, &error);
    // Not fatal: the server still runs, with whichever nodes were returned.
    if (!error.empty())
      std::fprintf(stderr, "devconsul: some nodes did not start: %s\n", error.c_str());
    for (const auto& n : nodes) {
      std::fprintf(stderr, "devconsul: node on %s:%d\n", n->host().c_str(), n->port());
    }
  }

  std::printf("devconsul listening on %s\n", server.address().c_str());
  // Piped output is block-buffered, so without the flush a waiting script would not see the line
  // while sigwait blocks.
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  // For benchmarks that count what a client asked for while it ran.
  std::fprintf(stderr, "devconsul: served %zu requests\n", server.Requests().size());
  return 0;
}
