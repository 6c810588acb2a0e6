// End-to-end tests of kedo against a Consul that behaves as production runs it: 429 answers at
// connect and from the handler, answers filtered by ACLs, and a kept connection idle for long.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <regex>
#include <thread>

#include "e2e/tesk_nodes_fixture.h"

namespace kedo::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testsupport::RecordedRequest;
using testsupport::RunResult;

const char* const kUpstreamKey = "config/tesk/upstreams/web";
const char* const kWeb =
    R"({"servers": [{"fail_timeout": 30, "host": "192.0.2.10", "max_fails": 6, "port": 5101,)"
    R"( "weight": 1}], "try": 3})";
const char* const kFiltered =
    "Some results were hidden by the token's permissions (X-Consul-Results-Filtered-By-Acls)\n";
const char* const kTooMany =
    "Unexpected response code: 429 (Your IP is issuing too many concurrent connections, please "
    "rate limit your calls)";

std::string retryLine(const std::string& pause, int attempt) {
  return "Consul answered 429 Too Many Requests; trying again in " + pause + " (attempt " +
         std::to_string(attempt) + " of 4)\n";
}

// An idle connection from this machine to the server on 127.0.0.1:port; -1 when none.
int openConnection(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

// Waits up to 10 s for `done`.
template <class F>
bool waitFor(F done) {
  for (int i = 0; i < 2000 && !done(); ++i)
    std::this_thread::sleep_for(milliseconds(5));
  return done();
}

class ConsulLimitsTest : public KedoTest {
 protected:
  void SetUp() override {
    startCluster();
    consul_->Put(kUpstreamKey, kWeb);
  }
  void TearDown() override {
    if (held_ >= 0)
      ::close(held_);
  }

  // Takes the only connection the per-client limit leaves to this machine.
  void holdTheOnlyConnection() {
    consul_->LimitConnectionsPerClient(1);
    held_ = openConnection(consul_->port());
    ASSERT_GE(held_, 0);
    ASSERT_TRUE(waitFor([&] { return consul_->OpenConnections() == 1; }));
  }

  void releaseTheConnection() {
    ::close(held_);
    held_ = -1;
  }

  // The paths Consul received, in order.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const RecordedRequest& r : consul_->Requests())
      out.push_back(r.method + " " + r.path);
    return out;
  }

  int held_ = -1;
};

// Consul refuses a connection over its per-client limit with a canned 429 before reading the
// request: kedo says so, pauses and connects again, and goes on once there is room.
TEST_F(ConsulLimitsTest, ARefusedConnectionIsTriedAgainOnceThereIsRoom) {
  holdTheOnlyConnection();
  std::thread release([&] {
    if (waitFor([&] { return consul_->RefusedConnections() >= 1; }))
      releaseTheConnection();
  });
  const auto start = steady_clock::now();
  RunResult r = kedo({"tesk", "upstream", "ls"});
  const auto took = steady_clock::now() - start;
  release.join();
  EXPECT_RUN(r, "web\n", retryLine("0.5 s", 2), 0);
  EXPECT_GE(took, milliseconds(500));
  EXPECT_EQ(consul_->RefusedConnections(), 1u);
  // The refused request never reached the handler; the retry and the listing did.
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET /v1/kv/config/kedo",
                                               "GET /v1/kv/config/tesk/upstreams/"}));
}

TEST_F(ConsulLimitsTest, FourRefusedAttemptsFailWithConsulsMessageWithinTheTimeLimit) {
  holdTheOnlyConnection();
  const auto start = steady_clock::now();
  RunResult r = kedo({"tesk", "upstream", "ls"});
  const auto took = steady_clock::now() - start;
  EXPECT_RUN(r, "",
             retryLine("0.5 s", 2) + retryLine("1 s", 3) + retryLine("2 s", 4) +
                 "Unable get global config: " + kTooMany + "\n",
             1);
  EXPECT_GE(took, milliseconds(3500));
  EXPECT_LT(took, milliseconds(10000));
  EXPECT_EQ(consul_->RefusedConnections(), 4u);
  EXPECT_TRUE(consul_->Requests().empty());
}

// A rate limit answers 429 from the handler; its Retry-After sets the pause. A 429 means nothing
// was done, so a write is sent again as a read is.
TEST_F(ConsulLimitsTest, AWriteAnswered429IsSentAgainAfterRetryAfter) {
  consul_->Put("config/tesk/limits",
               R"({"bucket_limit": {"limits": {"GET": {"capacity": 100, "interval": 1000}}}})");
  consul_->LimitRate(2, "1", "PUT");
  const auto start = steady_clock::now();
  RunResult r = kedo({"tesk", "limit", "bucket", "set-multiplier", "default", "GET", "2"});
  const auto took = steady_clock::now() - start;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, retryLine("1 s", 2) + retryLine("1 s", 3) + "\n");
  EXPECT_GE(took, milliseconds(2000));
  EXPECT_NE(consul_->Get("config/tesk/limits")->find("\"capacity\": 200"), std::string::npos);
  std::vector<std::string> puts;
  for (const RecordedRequest& req : consul_->Requests()) {
    if (req.method == "PUT")
      puts.push_back(req.body);
  }
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_EQ(puts[0], puts[2]);
}

TEST_F(ConsulLimitsTest, RetryAfterAsAnHttpDate) {
  // Four seconds ahead, cut to whole seconds as the date form is: a pause of 3 to 4 s, less the
  // time kedo takes to get there.
  std::time_t at = std::time(nullptr) + 4;
  char date[64];
  std::tm tm{};
  gmtime_r(&at, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  consul_->LimitRate(1, date, "GET");
  const auto start = steady_clock::now();
  RunResult r = kedo({"tesk", "upstream", "ls"});
  const auto took = steady_clock::now() - start;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "web\n");
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex("Consul answered 429 Too Many Requests; trying again in [234](\\.[0-9])? s "
                        "\\(attempt 2 of 4\\)\n")))
      << r.err;
  EXPECT_GE(took, milliseconds(2500));
  EXPECT_EQ(consul_->Requests().size(), 3u);
}

// A pause that would end after the time limit is not waited for: Consul's answer stands.
TEST_F(ConsulLimitsTest, ARetryAfterBeyondTheTimeLimitFailsAtOnce) {
  consul_->LimitRate(1, "30");
  const auto start = steady_clock::now();
  EXPECT_RUN(kedo({"tesk", "upstream", "ls"}), "",
             "Unable get global config: Unexpected response code: 429 (rate limit exceeded, try "
             "again later)\n",
             1);
  EXPECT_LT(steady_clock::now() - start, milliseconds(5000));
  EXPECT_EQ(consul_->Requests().size(), 1u);
}

// A listing emptied by ACLs comes back as 404 with the filter header: kedo lists nothing as
// before, but says why, except when it answers the shell's completion.
TEST_F(ConsulLimitsTest, ResultsHiddenByAclsAreNamed) {
  consul_->Put("config/tesk/upstreams/api", kWeb);
  consul_->HideFromToken("config/tesk/upstreams/");
  EXPECT_RUN(kedo({"tesk", "upstream", "ls"}), "", kFiltered, 0);
  EXPECT_RUN(kedo({"tesk", "upstream", "ls", "-o", "json"}), "[]\n", kFiltered, 0);
  RunResult completion = kedo({"__complete", "tesk", "upstream", "get", ""});
  EXPECT_EQ(completion.status, 0);
  EXPECT_EQ(completion.out, ":4\n");
  EXPECT_EQ(completion.err, "");

  // An empty listing that hides nothing says nothing.
  EXPECT_RUN(kedo({"orvane", "upstream", "ls"}), "", "", 0);
}

// A long editor session: the kept connection has been idle since the document was read, so the
// write opens a new one. A quick session writes on the same connection.
TEST_F(ConsulLimitsTest, AConnectionIdleForLongIsNotUsedForTheWrite) {
  const std::string key = "config/tesk/limits";
  const std::string editor = dir_.Join("editor.sh");
  struct Case {
    const char* name;
    const char* idleLimitMs;  // KEDO_TEST_CONSUL_IDLE_LIMIT_MS, "" for the default
    const char* sleep;        // how long the editor takes
    size_t connections;
  } cases[] = {
      {"quick session", "", "0", 1},
      {"session shorter than the limit", "", "0.6", 1},
      {"session longer than the limit", "200", "0.6", 2},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    consul_->Put(key, R"({"bucket_limit": {"enable": true}})");
    std::ofstream(editor) << "#!/bin/sh\nfor a in \"$@\"; do f=\"$a\"; done\nsleep " << c.sleep
                          << "\nprintf '%s' '{\"bucket_limit\": {\"enable\": false}, \"n\": " << n
                          << "}' > \"$f\"\n";
    fs::permissions(editor, fs::perms::owner_all);
    const size_t before = consul_->AcceptedConnections();
    consul_->ClearRequests();
    std::map<std::string, std::string> env = {{"EDITOR", editor}, {"TMPDIR", dir_.path()}};
    if (*c.idleLimitMs != '\0')
      env["KEDO_TEST_CONSUL_IDLE_LIMIT_MS"] = c.idleLimitMs;
    RunResult r = kedo({"tesk", "edit", "limits"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(consul_->Get(key)->find("\"n\": " + std::to_string(n)), std::string::npos);
    EXPECT_EQ(consul_->AcceptedConnections() - before, c.connections);
    std::vector<std::string> want = {"GET /v1/kv/config/kedo", "GET /v1/kv/" + key,
                                     "PUT /v1/kv/" + key};
    EXPECT_EQ(paths(), want);
  }
}

// The node lookup of a push reads the catalogue; instances the token may not see are left out,
// so the push reaches fewer nodes, and kedo says so once.
class AclNodeLookupTest : public TeskNodesTest {};

TEST_F(AclNodeLookupTest, APushToFewerNodesNamesTheHiddenResults) {
  std::string base = uniqueLoopback();
  base.erase(base.rfind('.') + 1);
  for (int i = 1; i <= 3; ++i) {
    auto node = std::make_unique<testsupport::FakeNode>(base + std::to_string(i), kTeskPort);
    ASSERT_TRUE(node->ok()) << node->error();
    node->SetUpstream("web", testsupport::FakeNode::NodeDocument("web", "[]"));
    hosts_.push_back(node->host());
    nodes_.push_back(std::move(node));
  }
  // No services in the global record: the nodes come from the catalogue.
  startCluster();
  consul_->Put(kUpstreamKey, kWeb);
  const char* names[] = {"n1", "n2", "hidden-n3"};
  for (int i = 0; i < 3; ++i)
    consul_->RegisterService({names[i], hosts_[i], "tesk", "", "", kTeskPort, {}});
  consul_->HideFromToken("hidden-");

  RunResult r = kedo({"tesk", "upstream", "push", "web"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, kFiltered);
  EXPECT_NE(r.out.find(hosts_[0]), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(hosts_[1]), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(hosts_[2]), std::string::npos) << r.out;
  EXPECT_EQ(nodes_[0]->Requests().size(), 2u);
  EXPECT_EQ(nodes_[1]->Requests().size(), 2u);
  EXPECT_TRUE(nodes_[2]->Requests().empty());
  // Both catalogue reads carried the header; the notice came once.
  size_t catalogue = 0;
  for (const RecordedRequest& req : consul_->Requests())
    catalogue += req.path.rfind("/v1/catalog/", 0) == 0;
  EXPECT_EQ(catalogue, 2u);
}

}  // namespace
}  // namespace kedo::e2e
