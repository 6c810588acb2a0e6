// End-to-end tests of the upstream commands: listing, showing, adding and picking servers, and
// the push of every change to the nodes of the service.
#include <algorithm>
#include <filesystem>
#include <sstream>

#include "e2e/kedo_fixture.h"

namespace kedo::e2e {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeNode;
using testsupport::RecordedRequest;
using testsupport::RunResult;
using Args = std::vector<std::string>;

constexpr int kTeskPort = 1992;
constexpr int kOrvanePort = 1994;
const char* const kKey = "config/tesk/upstreams/web";

// A document as another tool stored it: its own layout, an undeclared member, servers not in
// host order.
const char* const kWeb =
    R"({"dns": false, "keepalive_size": 64, "keepalive_timeout": 60, "pool_size": 128, )"
    R"("read_timeout": 60, "send_timeout": 60, "servers": [)"
    R"({"fail_timeout": 20, "host": "192.0.2.20", "max_fails": 3, "port": 5100, "weight": 5}, )"
    R"({"fail_timeout": 30, "host": "192.0.2.10", "max_fails": 6, "port": 5101, "weight": 1}], )"
    R"("timeout": 5, "try": 3, "try_timeout": 10, "typ": "http", )"
    R"("http_opts": {"statuses": {"502": true}, "query": ""}, "zone": "east"})";

// The servers of kWeb as a node holds them.
const char* const kNodeServers =
    R"([{"fail_timeout":20,"host":"192.0.2.20","max_fails":3,"port":5100,"weight":5},)"
    R"({"fail_timeout":30,"host":"192.0.2.10","max_fails":6,"port":5101,"weight":1}])";

// kWeb laid out as stored, with `servers` (the lines of its elements) in between.
std::string storedWeb(const std::string& servers) {
  return "{\n"
         "  \"dns\": false,\n"
         "  \"http_opts\": {\n"
         "    \"query\": \"\",\n"
         "    \"statuses\": {\n"
         "      \"502\": true\n"
         "    }\n"
         "  },\n"
         "  \"keepalive_size\": 64,\n"
         "  \"keepalive_timeout\": 60,\n"
         "  \"pool_size\": 128,\n"
         "  \"read_timeout\": 60,\n"
         "  \"send_timeout\": 60,\n"
         "  \"servers\": [\n" +
         servers +
         "  ],\n"
         "  \"timeout\": 5,\n"
         "  \"try\": 3,\n"
         "  \"try_timeout\": 10,\n"
         "  \"typ\": \"http\",\n"
         "  \"zone\": \"east\"\n"
         "}\n";
}

// One server element of the stored layout; `last` leaves out the trailing ", ".
std::string storedServer(int failTimeout, const std::string& host, int maxFails, int port,
                         int weight, bool last = false) {
  return "    {\n"
         "      \"fail_timeout\": " +
         std::to_string(failTimeout) +
         ",\n"
         "      \"host\": \"" +
         host +
         "\",\n"
         "      \"max_fails\": " +
         std::to_string(maxFails) +
         ",\n"
         "      \"port\": " +
         std::to_string(port) +
         ",\n"
         "      \"weight\": " +
         std::to_string(weight) + "\n" + (last ? "    }\n" : "    }, \n");
}

std::string red(const std::string& s) {
  return "\x1b[1;31m" + s + "\x1b[0m";
}
std::string green(const std::string& s) {
  return "\x1b[1;32m" + s + "\x1b[0m";
}

class UpstreamTest : public KedoTest {
 protected:
  // An enabled global record naming `hosts` as the nodes of tesk, and kWeb stored.
  void startWith(const std::vector<std::string>& hosts) {
    std::string list;
    for (const std::string& h : hosts)
      list += (list.empty() ? "\"" : ", \"") + h + "\"";
    startCluster(R"({"enable": true, "services": {"tesk": [)" + list + "]}}");
    consul_->Put(kKey, kWeb);
  }

  // `n` nodes of tesk on addresses of this test's own, each holding web with kWeb's servers.
  std::vector<std::string> startNodes(int n, int port = kTeskPort) {
    std::string base = uniqueLoopback();
    base.erase(base.rfind('.') + 1);
    std::vector<std::string> hosts;
    for (int i = 1; i <= n; ++i) {
      auto node = std::make_unique<FakeNode>(base + std::to_string(i), port);
      EXPECT_TRUE(node->ok()) << node->error();
      node->SetUpstream("web", FakeNode::NodeDocument("web", kNodeServers));
      hosts.push_back(node->host());
      nodes_.push_back(std::move(node));
    }
    return hosts;
  }

  // Version files of web, oldest name first.
  std::vector<std::string> versions() const {
    std::vector<std::string> out;
    std::string dir = cacheRoot() + "/test/tesk/upstreams/web";
    if (!fs::exists(dir))
      return out;
    for (const auto& e : fs::directory_iterator(dir))
      out.push_back(readFile(e.path().string()));
    std::sort(out.begin(), out.end());
    return out;
  }

  // Every request any node received.
  size_t nodeRequests() const {
    size_t n = 0;
    for (const auto& node : nodes_)
      n += node->Requests().size();
    return n;
  }

  std::vector<std::unique_ptr<FakeNode>> nodes_;
};

// The push status table of `rows` (host, ok) in the given order.
std::string statusTable(const std::vector<std::pair<std::string, bool>>& rows) {
  size_t width = 4;
  for (const auto& [host, ok] : rows)
    width = std::max(width, host.size());
  auto pad = [](const std::string& s, size_t w) { return s + std::string(w - s.size(), ' '); };
  std::string left = std::string((width - 4) / 2, ' ');
  std::string right = std::string(width - 4 - left.size(), ' ');
  std::string out = "\nUpdate Servers:\t\n";
  out += "  " + left + "HOST" + right + " | STATUS  \n";
  out += std::string(width + 2, '-') + "+---------\n";
  for (const auto& [host, ok] : rows)
    out += "  " + pad(host, width) + " | " + (ok ? green("OK") + "     " : red("FAILED") + " ") +
           " \n";
  return out;
}

// The rows of the status table at the end of `out`, sorted.
std::vector<std::string> statusRows(const std::string& out) {
  std::vector<std::string> rows;
  size_t at = out.find("\nUpdate Servers:\t\n");
  if (at == std::string::npos)
    return rows;
  std::istringstream in(out.substr(at + 18));
  std::string line;
  std::getline(in, line);  // header
  std::getline(in, line);  // rule
  while (std::getline(in, line))
    rows.push_back(line);
  std::sort(rows.begin(), rows.end());
  return rows;
}

TEST_F(UpstreamTest, LsListsNamesInConsulOrder) {
  startWith({});
  consul_->Put("config/tesk/upstreams/", "");
  consul_->Put("config/tesk/upstreams/api/v2", "{}");
  consul_->Put("config/tesk/upstreamsx", "{}");
  consul_->Put("config/orvane/upstreams/other", "{}");
  EXPECT_RUN(kedo({"tesk", "upstream", "ls"}), "api/v2\nweb\n", "", 0);

  consul_->Delete("config/orvane/upstreams/other");
  EXPECT_RUN(kedo({"orvane", "upstream", "ls"}), "", "", 0);

  consul_->FailPath("/v1/kv/config/tesk/upstreams/", 500, "down");
  EXPECT_RUN(kedo({"tesk", "upstream", "ls"}), "",
             "Unable list upstream: Unexpected response code: 500 (down)\n", 1);
}

TEST_F(UpstreamTest, GetShowsConfigAndServersInHostOrder) {
  startWith({});
  const std::string servers =
      "\nUpstreams:\t\n"
      "     HOST    | PORT | WEIGHT | MAX FAILS | FAIL TIMEOUT  \n"
      "-------------+------+--------+-----------+---------------\n"
      "  192.0.2.10 | 5101 |      1 |         6 | 30s           \n"
      "  192.0.2.20 | 5100 |      5 |         3 | 20s           \n";
  EXPECT_RUN(kedo({"tesk", "upstream", "get", "web"}),
             "\nConfig:\t\n"
             "  ENABLE |  DNS  |  TRY   |  TIMEOUT   | KEEPALIVE | POOL  \n"
             "---------+-------+--------+------------+-----------+-------\n"
             "  true   | false | 3(10s) | 5s:60s:60s | 64(60s)   |  128  \n" +
                 servers,
             "", 0);
  EXPECT_EQ(*consul_->Get(kKey), kWeb);
}

TEST_F(UpstreamTest, GetEnableAndEmptyServers) {
  startWith({});
  struct Case {
    const char* name;
    const char* doc;
    const char* enable;
  } cases[] = {
      {"absent", R"({"servers": []})", "true "},
      {"null", R"({"enable": null, "servers": []})", "true "},
      {"false", R"({"enable": false, "dns": true, "servers": null})", "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    consul_->Put(kKey, c.doc);
    RunResult r = kedo({"tesk", "upstream", "get", "web"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(std::string("\n  ") + c.enable + "  | "), std::string::npos) << r.out;
    EXPECT_TRUE(
        r.out.ends_with("\nUpstreams:\t\n"
                        "  HOST | PORT | WEIGHT | MAX FAILS | FAIL TIMEOUT  \n"
                        "-------+------+--------+-----------+---------------\n"))
        << testsupport::Visible(r.out);
  }
}

TEST_F(UpstreamTest, GetFailures) {
  startWith({});
  struct Case {
    const char* name;
    const char* key;
    const char* doc;  // nullptr: no key
    const char* err;
  } cases[] = {
      {"missing", "config/tesk/upstreams/nope", nullptr,
       "Unable Get Upstream: unexpected end of JSON input\n"},
      {"string port", kKey, R"({"servers": [{"host": "a", "port": "80"}]})",
       "Unable Get Upstream: json: cannot unmarshal string into field port of type int64\n"},
      {"servers not a list", kKey, R"({"servers": {"host": "a"}})",
       "Unable Get Upstream: json: cannot unmarshal object into field servers of type "
       "ServerList\n"},
      {"enable a string", kKey, R"({"enable": "yes"})",
       "Unable Get Upstream: json: cannot unmarshal string into field enable of type bool\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.doc)
      consul_->Put(c.key, c.doc);
    std::string name = std::string(c.key).substr(std::string("config/tesk/upstreams/").size());
    EXPECT_RUN(kedo({"tesk", "upstream", "get", name}), "", c.err, 1);
  }
}

TEST_F(UpstreamTest, AddNewServerWritesPushesAndStoresTheVersion) {
  std::vector<std::string> hosts = startNodes(2);
  startWith(hosts);
  RunResult r = kedo({"tesk", "upstream", "add", "web", "192.0.2.15:5100", "-w", "10"});
  EXPECT_EQ(r.err, "\n");
  EXPECT_EQ(r.status, 0);
  const std::string tables =
      "\nBefore:\t\n"
      "\nAfter:\t\n"
      "     HOST    | PORT | WEIGHT | MAX FAILS | FAIL TIMEOUT  \n"
      "-------------+------+--------+-----------+---------------\n"
      "  " +
      green("192.0.2.15") + " | " + green("5100") + " | " + green("10") + "     | " + green("6") +
      "         | " + green("30s") + "           \n";
  ASSERT_TRUE(r.out.starts_with(tables)) << testsupport::Visible(r.out);
  EXPECT_EQ(statusRows(r.out), statusRows(statusTable({{hosts[0], true}, {hosts[1], true}})));

  EXPECT_EQ(*consul_->Get(kKey), storedWeb(storedServer(30, "192.0.2.10", 6, 5101, 1) +
                                           storedServer(30, "192.0.2.15", 6, 5100, 10) +
                                           storedServer(20, "192.0.2.20", 3, 5100, 5, true)));
  EXPECT_EQ(versions(),
            Args{std::string("kedo tesk upstream add web 192.0.2.15:5100 -w 10\n") + kWeb});

  const std::string pushed = FakeNode::NodeDocument(
      "web", R"([{"fail_timeout":30,"host":"192.0.2.10","max_fails":6,"port":5101,"weight":1},)"
             R"({"fail_timeout":30,"host":"192.0.2.15","max_fails":6,"port":5100,"weight":10},)"
             R"({"fail_timeout":20,"host":"192.0.2.20","max_fails":3,"port":5100,"weight":5}])");
  for (const auto& node : nodes_) {
    SCOPED_TRACE(node->host());
    std::vector<RecordedRequest> reqs = node->Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, "/upstream/web");
    EXPECT_EQ(reqs[0].body, "");
    EXPECT_EQ(reqs[1].method, "PUT");
    EXPECT_EQ(reqs[1].path, "/upstream/web");
    EXPECT_EQ(reqs[1].body, pushed);
    EXPECT_EQ(*node->Upstream("web"), pushed);
  }
}

}  // namespace
}  // namespace kedo::e2e
