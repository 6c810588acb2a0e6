// Push to many nodes: MultiHttpGetPut, a GET then a PUT of the edited body to each of 1,000 and
// 10,000 loopback nodes that answer after 50 ms, as a push does. The ideal is two round trips (100
// ms). The fake nodes run in child processes (5,000 addresses each, one shared port) so their CPU
// time and file descriptors are their own.
//
// Besides the benchmark, modes for compare.sh and status.sh, which measure whole processes:
//   push_bench serve N [PORT [SERVERS]]
//                            starts N fake nodes (on PORT when given, e.g. a service's node
//                            port), prints their port, then reads commands from stdin: "count"
//                            prints how many nodes got a PUT and resets the counters; end of
//                            input stops the nodes. With SERVERS (a JSON array) every GET is
//                            answered a node document holding that server list at
//                            cluster.0.servers, as a service's node answers.
//   push_bench push N PORT   one GET + PUT to each of N nodes at PORT; prints the failed nodes.
//   push_bench gets N PORT   the push's GET half: each node's GET, and the edit of its answer
//                            that the push makes its PUT of (the server list put at
//                            cluster.0.servers), on the push's fan-out; no PUT.
//   push_bench status N PORT SERVERS
//                            what upstream status does with the same GETs: each answer's server
//                            list compared with SERVERS (a JSON array, as Consul holds it);
//                            prints the nodes in sync.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fanout_server.h"
#include "json/path.h"
#include "push/client.h"
#include "service/node_sync.h"

namespace {

constexpr size_t kNodesPerProcess = 5000;
constexpr int kDelayMs = 50;

// A node document with `servers` (a JSON array) at cluster.0.servers.
std::string nodeDocument(const std::string& servers) {
  return "{\"cluster\":[{\"name\":\"web\",\"servers\":" + servers + "}],\"version\":1}";
}

class Nodes {
 public:
  // With `getBody`, every GET is answered it.
  explicit Nodes(size_t n, int fixedPort = 0, const std::string& getBody = "") : count_(n) {
    puts_ = static_cast<std::atomic<uint32_t>*>(
        mmap(nullptr, bytes(), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    auto* port = static_cast<std::atomic<int>*>(mmap(nullptr, sizeof(std::atomic<int>),
                                                     PROT_READ | PROT_WRITE,
                                                     MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    port->store(fixedPort);
    for (size_t i = 0; i < n; ++i) {
      hosts_.push_back("127.88." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
    }
    for (size_t first = 0; first < n; first += kNodesPerProcess) {
      size_t last = std::min(n, first + kNodesPerProcess);
      int shared = port->load();
      port->store(0);
      pid_t pid = fork();
      if (pid == 0) {
        kedo::http::FanoutServer server(
            std::vector<std::string>(hosts_.begin() + first, hosts_.begin() + last), shared,
            std::chrono::milliseconds(kDelayMs), puts_ + first);
        server.SetGetBody(getBody);
        port->store(server.ok() ? server.port() : -1);
        if (server.ok())
          server.Run();
        _exit(0);
      }
      children_.push_back(pid);
      while (port->load() == 0)
        usleep(1000);
      if (port->load() < 0)
        break;
    }
    port_ = port->load();
    munmap(port, sizeof(std::atomic<int>));
  }
  ~Nodes() {
    for (pid_t pid : children_)
      kill(pid, SIGTERM);
    for (pid_t pid : children_)
      waitpid(pid, nullptr, 0);
    munmap(puts_, bytes());
  }

  int port() const { return port_; }
  const std::vector<std::string>& hosts() const { return hosts_; }
  size_t PutsReceived() const {
    size_t nodes = 0;
    for (size_t i = 0; i < count_; ++i)
      nodes += puts_[i].load() > 0 ? 1 : 0;
    return nodes;
  }
  void Reset() {
    for (size_t i = 0; i < count_; ++i)
      puts_[i].store(0);
  }

 private:
  size_t bytes() const { return count_ * sizeof(std::atomic<uint32_t>); }
  size_t count_;
  int port_ = -1;
  std::atomic<uint32_t>* puts_ = nullptr;
  std::vector<std::string> hosts_;
  std::vector<pid_t> children_;
};

// A GET then a PUT of the new server list to every node, as a push does.
std::vector<kedo::push::Response> pushAll(const kedo::push::Client& client,
                                          const std::vector<std::string>& hosts, int port) {
  const std::string list = "{\"servers\":[{\"host\":\"192.0.2.10\",\"port\":5100}]}";
  return client.MultiHttpGetPut(
      "upstream/web", hosts, port, {},
      [&](size_t, const std::string&) -> kedo::Result<std::string> { return list; }, {});
}

void BM_Push(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  Nodes nodes(n);
  if (nodes.port() <= 0) {
    state.SkipWithError("cannot start the fake nodes");
    return;
  }
  const kedo::push::Client client;
  size_t failed = 0, missingPuts = 0;
  for (auto _ : state) {
    nodes.Reset();
    for (const auto& r : pushAll(client, nodes.hosts(), nodes.port()))
      failed += r.Err ? 1 : 0;
    missingPuts += n - nodes.PutsReceived();
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["missing_puts"] = static_cast<double>(missingPuts);
  state.counters["ideal_ms"] = 2 * kDelayMs;
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

BENCHMARK(BM_Push)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int serve(size_t n, int port, const std::string& servers) {
  Nodes nodes(n, port, servers.empty() ? "" : nodeDocument(servers));
  if (nodes.port() <= 0) {
    std::fprintf(stderr, "cannot start the fake nodes\n");
    return 1;
  }
  std::printf("%d\n", nodes.port());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "count") {
      std::printf("%zu\n", nodes.PutsReceived());
      std::fflush(stdout);
      nodes.Reset();
    }
  }
  return 0;
}

// The push's GET half: each answer edited as the push edits it, and no PUT made of it.
std::vector<kedo::push::Response> getAll(const kedo::push::Client& client,
                                         const std::vector<std::string>& hosts, int port) {
  const std::string list =
      "[{\"fail_timeout\":30,\"host\":\"192.0.2.10\",\"max_fails\":6,\"port\":5100,"
      "\"weight\":1}]";
  return client.MultiHttpGetThen(
      "upstream/web", hosts, port, {},
      [&](size_t, std::string body) -> kedo::Result<std::optional<std::string>> {
        if (kedo::Error err = kedo::json::SetPathInPlace(body, "cluster.0.servers", list))
          return err;
        benchmark::DoNotOptimize(body.data());
        return std::optional<std::string>();
      },
      {});
}

std::vector<std::string> benchHosts(size_t n) {
  std::vector<std::string> hosts;
  for (size_t i = 0; i < n; ++i)
    hosts.push_back("127.88." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
  return hosts;
}

// The look of upstream status: each node's answer compared with `servers` as it arrives.
int compareOnce(size_t n, int port, const std::string& servers) {
  kedo::Result<kedo::service::Upstream> consul =
      kedo::service::ParseUpstream("{\"servers\":" + servers + "}");
  if (!consul.ok()) {
    std::fprintf(stderr, "%s\n", consul.error().message().c_str());
    return 1;
  }
  const kedo::push::Client client;
  kedo::service::NodeComparer comparer(consul.value().Servers, "cluster.0.servers");
  std::vector<std::shared_ptr<const kedo::service::NodeSync>> syncs(n);
  std::vector<kedo::push::Response> looked = client.MultiHttpGetThen(
      "upstream/web", benchHosts(n), port, {},
      [&](size_t i, std::string body) -> kedo::Result<std::optional<std::string>> {
        syncs[i] = comparer.Compare(body);
        if (syncs[i]->State == kedo::service::SyncState::kFailed)
          return syncs[i]->Err;
        return std::optional<std::string>();
      },
      {});
  size_t failed = 0, inSync = 0;
  for (const auto& r : looked)
    failed += r.Err ? 1 : 0;
  for (const auto& s : syncs)
    inSync += s && s->State == kedo::service::SyncState::kInSync ? 1 : 0;
  std::printf("failed %zu, in sync %zu\n", failed, inSync);
  return failed == 0 ? 0 : 1;
}

int pushOnce(size_t n, int port, bool putToo) {
  std::vector<std::string> hosts = benchHosts(n);
  const kedo::push::Client client;
  auto t0 = std::chrono::steady_clock::now();
  std::vector<kedo::push::Response> pushed =
      putToo ? pushAll(client, hosts, port) : getAll(client, hosts, port);
  auto t1 = std::chrono::steady_clock::now();
  using ms = std::chrono::duration<double, std::milli>;
  std::fprintf(stderr, "%s %.0f ms\n", putToo ? "GET + PUT" : "GET", ms(t1 - t0).count());
  size_t failed = 0;
  for (const auto& r : pushed) {
    if (r.Err) {
      if (failed < 3)
        std::fprintf(stderr, "%s\n", r.Err.message().c_str());
      ++failed;
    }
  }
  std::printf("failed %zu\n", failed);
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && argc <= 5 && std::strcmp(argv[1], "serve") == 0)
    return serve(std::strtoul(argv[2], nullptr, 10), argc >= 4 ? std::atoi(argv[3]) : 0,
                 argc == 5 ? argv[4] : "");
  if (argc == 4 && std::strcmp(argv[1], "push") == 0)
    return pushOnce(std::strtoul(argv[2], nullptr, 10), std::atoi(argv[3]), true);
  if (argc == 5 && std::strcmp(argv[1], "status") == 0)
    return compareOnce(std::strtoul(argv[2], nullptr, 10), std::atoi(argv[3]), argv[4]);
  if (argc == 4 && std::strcmp(argv[1], "gets") == 0)
    return pushOnce(std::strtoul(argv[2], nullptr, 10), std::atoi(argv[3]), false);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
