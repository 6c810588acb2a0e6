// End-to-end tests of the upstream commands: listing, showing, adding and picking servers, and
// the push of every change to the nodes of the service.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "e2e/kedo_fixture.h"

namespace kedo::e2e {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeNode;
using testsupport::RecordedRequest;
using testsupport::RunResult;
using Args = std::vector<std::string>;

// Runs kedo's upstream commands against a fake Consul and fake nodes, and compares exact output,
// exit status, stored document and node requests. A test normally calls startNodes first, because
// its addresses go into the global record that startWith writes, and then runs kedo. The helpers
// at the top build the expected text: storedWeb and storedServer for what Consul holds after a
// change, coloredRow and statusTable for the tables. Nodes are pushed to in parallel, so their
// table rows come in no fixed order and statusRows sorts them before a comparison.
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
  // The layout a change leaves in Consul: members sorted by name at each level, two spaces per
  // level, and members kedo does not declare, such as zone, kept. In kWeb "statuses" comes before
  // "query" and http_opts near the end; here both are in sorted place. The text of servers must
  // end with a newline, since the closing bracket follows it directly.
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
  // Elements are separated by a comma, a space and a newline, unlike the members, which have no
  // space after the comma. A test passes last = true for the final element; without it the
  // expected text would hold a trailing comma and match nothing.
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

// The codes add 11 bytes that take no column on a terminal, so callers work out padding from the
// plain text and append it after the coloured part.
std::string red(const std::string& s) {
  return "\x1b[1;31m" + s + "\x1b[0m";
}
std::string green(const std::string& s) {
  return "\x1b[1;32m" + s + "\x1b[0m";
}

// A row of the server table (host column 10 wide) with every cell drawn by `color`.
std::string coloredRow(std::string (*color)(const std::string&), const Args& cells) {
  // Column widths of HOST, PORT, WEIGHT, MAX FAILS and FAIL TIMEOUT. They hold for tables whose
  // longest host has 10 characters, such as 192.0.2.10. A cell must not be longer than its width:
  // the subtraction below is unsigned and would wrap to a huge count. More than five cells would
  // read past the array.
  static const size_t kWidths[] = {10, 4, 6, 9, 12};
  std::string out = " ";
  for (size_t i = 0; i < cells.size(); ++i) {
    // Coloured cells are left-aligned even for numbers: a weight of "10" is followed by 6 - 2 = 4
    // spaces of padding, then the space before the bar. The last cell ends with two spaces and the
    // newline in place of a bar.
    out += " " + color(cells[i]) + std::string(kWidths[i] - cells[i].size(), ' ') + " " +
           (i + 1 < cells.size() ? "|" : " \n");
  }
  return out;
}

// Fixture that owns the fake nodes next to the Consul of the base class. With a single startNodes
// call in a test, nodes_[i] is the node at hosts[i], and the tests index both with the same
// number. startNodes alone tells kedo nothing; the nodes become known through startWith or
// startCluster.
class UpstreamTest : public KedoTest {
 protected:
  // An enabled global record naming `hosts` as the nodes of tesk, and kWeb stored.
  void startWith(const std::vector<std::string>& hosts) {
    // The hosts are joined as quoted JSON strings, so {a, b} gives "a", "b" and an empty list
    // gives an empty array. Nothing is escaped here: a host with control characters has to be
    // passed with its JSON escapes already written out, as HostileAnswersStayWithTheirNode does.
    std::string list;
    for (const std::string& h : hosts)
      list += (list.empty() ? "\"" : ", \"") + h + "\"";
    startCluster(R"({"enable": true, "services": {"tesk": [)" + list + "]}}");
    consul_->Put(kKey, kWeb);
  }

  // `n` nodes of tesk on addresses of this test's own, each holding web with kWeb's servers.
  std::vector<std::string> startNodes(int n, int port = kTeskPort) {
    // Node i gets the address base + i, counted from 1, so hosts[0] ends in 1.
    // FailedNodesShowAsFailedAndTheRestAreUpdated relies on this numbering to find an address that
    // no node has taken.
    const std::string base = testsupport::LoopbackNet();
    std::vector<std::string> hosts;
    for (int i = 1; i <= n; ++i) {
      auto node = std::make_unique<FakeNode>(base + std::to_string(i), port);
      // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
      // function that returns one. A node that could not start is reported here, and the test goes
      // on.
      EXPECT_TRUE(node->ok()) << node->error();
      node->SetUpstream("web", FakeNode::NodeDocument("web", kNodeServers));
      // The host is read before the pointer is moved into nodes_; after the move, node is null.
      hosts.push_back(node->host());
      nodes_.push_back(std::move(node));
    }
    return hosts;
  }

  // Version files of web, oldest name first.
  std::vector<std::string> versions() const {
    // Gives the text of the files, not their names, sorted by that text. A file holds the command
    // line, a newline and the document as it was before the change. A directory that does not
    // exist gives an empty list, which is how the tests see that no version was stored; the check
    // comes first because directory_iterator throws on a missing path.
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
    // Follows each pointer in nodes_, so it must not be called after a test has reset one of them.
    size_t n = 0;
    for (const auto& node : nodes_)
      n += node->Requests().size();
    return n;
  }

  // Held by pointer so that a test can destroy a single node while kedo is still talking to it, as
  // HungNodeHoldsUpNoOtherNodesPut does to end a hang.
  std::vector<std::unique_ptr<FakeNode>> nodes_;
};

// The push status table of `rows` (host, ok) in the given order.
std::string statusTable(const std::vector<std::pair<std::string, bool>>& rows) {
  // Starting at 4, the length of "HOST", keeps width - 4 below from wrapping when the rows are
  // empty or the hosts short. The heading is centred with the odd space on the right: a width of 9
  // leaves 5 spaces, 2 before and 3 after.
  size_t width = 4;
  for (const auto& [host, ok] : rows)
    width = std::max(width, host.size());
  auto pad = [](const std::string& s, size_t w) { return s + std::string(w - s.size(), ' '); };
  std::string left = std::string((width - 4) / 2, ' ');
  std::string right = std::string(width - 4 - left.size(), ' ');
  std::string out = "\nUpdate Servers:\t\n";
  out += "  " + left + "HOST" + right + " | STATUS  \n";
  out += std::string(width + 3, '-') + "+---------\n";
  // Both states fill seven columns, OK with five spaces and FAILED with one, so the rows end in
  // the same column. The padding stands outside the colour codes.
  for (const auto& [host, ok] : rows)
    out += "  " + pad(host, width) + " | " + (ok ? green("OK") + "     " : red("FAILED") + " ") +
           " \n";
  return out;
}

// The rows of the status table at the end of `out`, sorted.
std::vector<std::string> statusRows(const std::string& out) {
  // Takes every line after the header and the rule as a row, so the status table has to be the
  // last thing in the output. Without the title the result is empty, which then differs from any
  // expected table with rows. Rows keep their padding and colours, so column widths are still
  // compared; only the order is given up.
  std::vector<std::string> rows;
  size_t at = out.find("\nUpdate Servers:\t\n");
  if (at == std::string::npos)
    return rows;
  // 18 is the length of the title searched for above: a newline, the 15 characters of "Update
  // Servers:", a tab and a newline. It has to change together with that text.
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
  // Three keys that test the edges of the prefix: the folder key itself has an empty name and is
  // not listed, a name may hold a slash (api/v2), and upstreamsx begins with the same letters but
  // lies outside the folder. The key under orvane belongs to another service.
  consul_->Put("config/tesk/upstreams/", "");
  consul_->Put("config/tesk/upstreams/api/v2", "{}");
  consul_->Put("config/tesk/upstreamsx", "{}");
  consul_->Put("config/orvane/upstreams/other", "{}");
  EXPECT_RUN(kedo({"tesk", "upstream", "ls"}), "api/v2\nweb\n", "", 0);

  // With its only key gone the service has no upstreams at all. That is an empty list and status
  // 0, unlike the failed read below, which ends with status 1.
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
  // An absent or null enable counts as true, and only an explicit false turns it off. The third
  // case sets dns to the opposite value, so a mix-up of the two columns would show. The texts are
  // padded to five characters so that one search pattern fits both.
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
    // The newline and two spaces tie the match to the first cell of a row; a "true" in the DNS
    // column cannot satisfy it.
    EXPECT_NE(r.out.find(std::string("\n  ") + c.enable + "  | "), std::string::npos) << r.out;
    // An empty list and a null one both print the heading alone. With no host to widen it, the
    // HOST column falls back to the width of its title.
    EXPECT_TRUE(
        r.out.ends_with("\nUpstreams:\t\n"
                        "  HOST | PORT | WEIGHT | MAX FAILS | FAIL TIMEOUT  \n"
                        "-------+------+--------+-----------+---------------\n"))
        << testsupport::Visible(r.out);
  }
}

// A missing key is reported as a decoding failure of empty input, not as "not found". The other
// cases are valid JSON with a member of the wrong type, and the message names the field and the
// type expected.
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
    // The command takes the name below the upstreams folder, so the prefix is cut off the key:
    // config/tesk/upstreams/nope becomes nope.
    std::string name = std::string(c.key).substr(std::string("config/tesk/upstreams/").size());
    EXPECT_RUN(kedo({"tesk", "upstream", "get", name}), "", c.err, 1);
  }
}

TEST_F(UpstreamTest, AddNewServerWritesPushesAndStoresTheVersion) {
  std::vector<std::string> hosts = startNodes(2);
  startWith(hosts);
  RunResult r = kedo({"tesk", "upstream", "add", "web", "192.0.2.15:5100", "-w", "10"});
  // The single newline is the place of the diff, which is empty without -v. Tests that read
  // standard error after a change have to allow for it.
  EXPECT_EQ(r.err, "\n");
  EXPECT_EQ(r.status, 0);
  // The server is new, so Before has a title and no table. The weight comes from -w, while 6
  // failures and 30 seconds are the defaults of the options not given.
  const std::string tables =
      "\nBefore:\t\n"
      "\nAfter:\t\n"
      "     HOST    | PORT | WEIGHT | MAX FAILS | FAIL TIMEOUT  \n"
      "-------------+------+--------+-----------+---------------\n" +
      coloredRow(green, {"192.0.2.15", "5100", "10", "6", "30s"});
  // Only the beginning is compared as it stands. The status rows of the two nodes may come in
  // either order and are compared sorted on the next line.
  ASSERT_TRUE(r.out.starts_with(tables)) << testsupport::Visible(r.out);
  EXPECT_EQ(statusRows(r.out), statusRows(statusTable({{hosts[0], true}, {hosts[1], true}})));

  // The new server takes its place by host, between .10 and .20, and the two stored servers, which
  // were in the other order, are sorted along with it. Their settings stay as they were.
  EXPECT_EQ(*consul_->Get(kKey), storedWeb(storedServer(30, "192.0.2.10", 6, 5101, 1) +
                                           storedServer(30, "192.0.2.15", 6, 5100, 10) +
                                           storedServer(20, "192.0.2.20", 3, 5100, 5, true)));
  EXPECT_EQ(versions(),
            Args{std::string("kedo tesk upstream add web 192.0.2.15:5100 -w 10\n") + kWeb});

  const std::string pushed = FakeNode::NodeDocument(
      "web", R"([{"fail_timeout":30,"host":"192.0.2.10","max_fails":6,"port":5101,"weight":1},)"
             R"({"fail_timeout":30,"host":"192.0.2.15","max_fails":6,"port":5100,"weight":10},)"
             R"({"fail_timeout":20,"host":"192.0.2.20","max_fails":3,"port":5100,"weight":5}])");
  // Each node gets exactly one GET and then one PUT. The PUT carries the node's own answer with
  // only the server list replaced, which is why the expected body is built with NodeDocument and
  // not from the document in Consul.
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

// Every case must end with status 1, print nothing on standard output and leave Consul, the nodes
// and the version files alone. The cases also fix the order of the checks: the upstream is read
// first (pick of nope with address x complains about nope), then the node is looked up, then the
// address is parsed, then come the options.
TEST_F(UpstreamTest, BadInputStopsBeforeAnythingIsWritten) {
  std::vector<std::string> hosts = startNodes(1);
  startWith(hosts);
  // Ports fail in two ways. One that is a number above 65535, such as 99999, is answered with the
  // allowed range; zero, a negative, hexadecimal or non-decimal port, or one too large for int64,
  // gets the plain "Invalid addr" line.
  struct Case {
    const char* name;
    Args args;
    std::string err;
  } cases[] = {
      {"no colon", {"add", "web", "192.0.2.10"}, "Invalid addr 192.0.2.10\n"},
      {"two colons", {"add", "web", "192.0.2.10:51:00"}, "Invalid addr 192.0.2.10:51:00\n"},
      {"empty host", {"add", "web", ":5100"}, "Invalid addr :5100\n"},
      {"empty port", {"pick", "web", "192.0.2.10:"}, "Invalid addr 192.0.2.10:\n"},
      {"port not decimal", {"add", "web", "192.0.2.10:51x"}, "Invalid addr 192.0.2.10:51x\n"},
      {"port hex", {"add", "web", "192.0.2.10:0x10"}, "Invalid addr 192.0.2.10:0x10\n"},
      {"port zero", {"add", "web", "192.0.2.10:0"}, "Invalid addr 192.0.2.10:0\n"},
      {"port negative", {"pick", "web", "192.0.2.10:-1"}, "Invalid addr 192.0.2.10:-1\n"},
      {"port above 65535",
       {"add", "web", "10.0.0.7:99999"},
       "Invalid addr 10.0.0.7:99999: port 99999 out of range 1-65535\n"},
      {"port 65536 to pick",
       {"pick", "web", "192.0.2.10:65536"},
       "Invalid addr 192.0.2.10:65536: port 65536 out of range 1-65535\n"},
      {"port too large for int64",
       {"add", "web", "192.0.2.10:99999999999999999999"},
       "Invalid addr 192.0.2.10:99999999999999999999\n"},
      {"weight low",
       {"add", "web", "192.0.2.10:1", "-w", "0"},
       "Invalid weight 0. The weight must be from 1 to 50.\n"},
      {"weight high",
       {"add", "web", "192.0.2.10:1", "--weight=51"},
       "Invalid weight 51. The weight must be from 1 to 50.\n"},
      {"max-fails low",
       {"add", "web", "192.0.2.10:1", "--max-fails=0"},
       "Invalid max-fails 0. The max-fails must be from 1 to 50.\n"},
      {"max-fails high",
       {"add", "web", "192.0.2.10:1", "--max-fails=51"},
       "Invalid max-fails 51. The max-fails must be from 1 to 50.\n"},
      {"fail-timeout low",
       {"add", "web", "192.0.2.10:1", "--fail-timeout=0"},
       "Invalid fail-timeout 0. The fail-timeout must be from 1 to 600 seconds.\n"},
      {"fail-timeout high",
       {"add", "web", "192.0.2.10:1", "--fail-timeout=601"},
       "Invalid fail-timeout 601. The fail-timeout must be from 1 to 600 seconds.\n"},
      // The options are checked in this order.
      {"every option out",
       {"add", "web", "192.0.2.10:1", "-w", "-1", "--max-fails=99", "--fail-timeout=-5"},
       "Invalid weight -1. The weight must be from 1 to 50.\n"},
      {"two options out",
       {"add", "web", "192.0.2.10:1", "--max-fails=99", "--fail-timeout=-5"},
       "Invalid max-fails 99. The max-fails must be from 1 to 50.\n"},
      // The address is checked before the options.
      {"address before options", {"add", "web", "x", "-w", "99"}, "Invalid addr x\n"},
      {"unknown upstream",
       {"add", "nope", "192.0.2.10:1"},
       "Unable get upstream nope: unexpected end of JSON input\n"},
      {"unknown upstream pick",
       {"pick", "nope", "x"},
       "Unable get upstream nope: unexpected end of JSON input\n"},
      {"not a node",
       {"add", "web", "192.0.2.10:1", "--service-host", "192.0.2.99"},
       "Not found host 192.0.2.99 for upstream web\n"},
      {"node checked before address",
       {"pick", "web", "x", "--service-host=" + hosts[0] + " "},
       "Not found host " + hosts[0] + "  for upstream web\n"},
      {"same settings",
       {"add", "web", "192.0.2.20:5100", "-w", "5", "--max-fails", "3", "--fail-timeout", "20"},
       "Server not changed.\n"},
      {"same defaults", {"add", "web", "192.0.2.10:5101"}, "Server not changed.\n"},
      // Settings not given are those of the server being changed: nothing would change.
      {"nothing given", {"add", "web", "192.0.2.20:5100"}, "Server not changed.\n"},
      {"only its own weight",
       {"add", "web", "192.0.2.20:5100", "-w", "5"},
       "Server not changed.\n"},
      {"its own settings, defaults elsewhere",
       {"add", "web", "192.0.2.20:5100", "--max-fails=3", "--fail-timeout", "20"},
       "Server not changed.\n"},
      {"pick absent",
       {"pick", "web", "192.0.2.20:5101"},
       "Unable get address 192.0.2.20:5101 in upstream web\n"},
  };
  // The state is checked once after the loop, which covers all the cases: a single write, request
  // or version file by any of them would show there.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Args args = c.args;
    args.insert(args.begin(), {"tesk", "upstream"});
    EXPECT_RUN(kedo(args), "", c.err, 1);
  }
  EXPECT_EQ(*consul_->Get(kKey), kWeb);
  EXPECT_EQ(nodeRequests(), 0u);
  EXPECT_TRUE(versions().empty());

  // A document with a member of the wrong type cannot be changed either.
  const char* const broken =
      R"({"servers": [{"host": "192.0.2.10", "port": 5100, "weight": "1"}]})";
  // The type error sits in a member that pick does not need in order to find the server, yet the
  // whole document is refused, since writing it back would mean storing a value that was never
  // understood.
  consul_->Put(kKey, broken);
  EXPECT_RUN(kedo({"tesk", "upstream", "pick", "web", "192.0.2.10:5100"}), "",
             "Unable get upstream web: json: cannot unmarshal string into field weight of type "
             "int64\n",
             1);
  // The last server stays.
  consul_->Put(kKey, R"({"servers": [{"host": "192.0.2.10", "port": 5100}]})");
  // Removing the only server would leave the upstream with nowhere to send requests, so pick
  // refuses and the document stays exactly as stored. The members missing from this server do not
  // stop it from being decoded and matched.
  EXPECT_RUN(kedo({"tesk", "upstream", "pick", "web", "192.0.2.10:5100"}), "",
             "Need at least 1 server\n", 1);
  EXPECT_EQ(*consul_->Get(kKey), R"({"servers": [{"host": "192.0.2.10", "port": 5100}]})");
  EXPECT_EQ(nodeRequests(), 0u);
  EXPECT_TRUE(versions().empty());
}

TEST_F(UpstreamTest, NoNodes) {
  // No instance in the global record and none in the catalogue.
  startCluster();
  consul_->Put(kKey, kWeb);
  // The nodes are looked up before the write. If they were looked up afterwards, Consul would
  // already hold a list that no node could be sent, and the check of the stored document below
  // would fail.
  EXPECT_RUN(kedo({"tesk", "upstream", "add", "web", "192.0.2.10:1"}), "",
             "Not found nodes for upstream web\n", 1);
  EXPECT_RUN(kedo({"tesk", "upstream", "pick", "web", "192.0.2.10:5101"}), "",
             "Not found nodes for upstream web\n", 1);
  EXPECT_EQ(*consul_->Get(kKey), kWeb);
}

// A name is a path below the service's upstreams; "." and ".." segments would resolve to other
// documents (the global record, the limits, another service's upstream), so they are refused
// before anything is read, written or pushed.
TEST_F(UpstreamTest, NamesThatLeaveTheUpstreamsAreRefused) {
  // A real node is needed here: without one the commands could stop at "Not found nodes", and the
  // zero count of requests at the end would prove nothing.
  std::vector<std::string> hosts = startNodes(1);
  startWith(hosts);
  // Documents an escaping name could reach; each decodes as an upstream with servers.
  const std::string global = *consul_->Get("config/kedo");
  consul_->Put("config/tesk/limits", kWeb);
  consul_->Put("config/orvane/upstreams/web", kWeb);
  // Joined to config/tesk/upstreams/, "../../kedo" would give config/kedo, and both "../limits"
  // and "web/../../limits" would give config/tesk/limits. The documents stored above make such a
  // path readable, so a name that slipped through would succeed instead of failing for lack of a
  // key.
  const char* const dots = ": it has a \"..\" segment\n";
  struct Case {
    Args args;
    std::string err;
  } cases[] = {
      {{"tesk", "upstream", "add", "../../kedo", "10.7.7.7:70"},
       "Invalid upstream name \"../../kedo\"" + std::string(dots)},
      {{"tesk", "upstream", "add", "../limits", "10.7.7.7:70"},
       "Invalid upstream name \"../limits\"" + std::string(dots)},
      {{"tesk", "upstream", "pick", "../../orvane/upstreams/web", "192.0.2.10:5101"},
       "Invalid upstream name \"../../orvane/upstreams/web\"" + std::string(dots)},
      {{"tesk", "upstream", "pick", "web/../../limits", "192.0.2.10:5101"},
       "Invalid upstream name \"web/../../limits\"" + std::string(dots)},
      {{"tesk", "upstream", "push", "../limits"},
       "Invalid upstream name \"../limits\"" + std::string(dots)},
      {{"tesk", "upstream", "get", "../limits"},
       "Invalid upstream name \"../limits\"" + std::string(dots)},
      {{"tesk", "upstream", "add", "./web", "10.7.7.7:70"},
       "Invalid upstream name \"./web\": it has a \".\" segment\n"},
      {{"tesk", "upstream", "add", "web/", "10.7.7.7:70"},
       "Invalid upstream name \"web/\": it has an empty segment\n"},
      {{"tesk", "upstream", "pick", "/web", "192.0.2.10:5101"},
       "Invalid upstream name \"/web\": it has an empty segment\n"},
      {{"tesk", "upstream", "push", "", "--preview"},
       "Invalid upstream name \"\": the name is empty\n"},
  };
  for (const Case& c : cases) {
    // The label uses the third and fourth arguments, so each case must have at least four.
    SCOPED_TRACE(c.args[2] + " " + c.args[3]);
    EXPECT_RUN(kedo(c.args), "", c.err, 1);
  }
  EXPECT_EQ(*consul_->Get("config/kedo"), global);
  EXPECT_EQ(*consul_->Get("config/tesk/limits"), kWeb);
  EXPECT_EQ(*consul_->Get("config/orvane/upstreams/web"), kWeb);
  EXPECT_EQ(*consul_->Get(kKey), kWeb);
  EXPECT_EQ(nodeRequests(), 0u);
  // Not even the directory of this environment may appear in the cache, a stricter check than
  // versions(), which looks at the upstream web alone.
  EXPECT_FALSE(fs::exists(cacheRoot() + "/test"));
}

// Completion applies the same rule: no servers of a document outside the upstreams.
TEST_F(UpstreamTest, CompletionOffersNothingOutsideTheUpstreams) {
  startWith({});
  consul_->Put("config/orvane/upstreams/web", kWeb);
  // The answer is empty with status 0 and no message, where the command itself would fail.
  // "../upstreams/web" leads back to the very document that "web" names and is refused too: the
  // segments decide, not the place they lead to.
  for (const char* name : {"../../orvane/upstreams/web", "./web", "web/", "../upstreams/web"}) {
    SCOPED_TRACE(name);
    EXPECT_RUN(kedo({"__complete", "tesk", "upstream", "pick", name, ""}), ":4\n", "", 0);
  }
  // A name inside still completes its servers.
  EXPECT_EQ(kedo({"__complete", "tesk", "upstream", "pick", "web", ""}).out,
            "192.0.2.20:5100\n192.0.2.10:5101\n:4\n");
}

// An option given on the command line is taken even when it equals its default; only options
// not given keep the value of the server being changed.
TEST_F(UpstreamTest, AddTakesEveryGivenOption) {
  std::vector<std::string> hosts = startNodes(1);
  startWith(hosts);
  // The server has weight 5 and the default is 1. If the command compared the value with the
  // default to find out whether the option was given, it would keep 5 here. The two options not
  // given keep the server's own 3 and 20s.
  RunResult r = kedo({"tesk", "upstream", "add", "web", "192.0.2.20:5100", "--weight=1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.find(coloredRow(green, {"192.0.2.20", "5100", "1", "3", "20s"})) !=
              std::string::npos)
      << testsupport::Visible(r.out);
  EXPECT_EQ(*consul_->Get(kKey), storedWeb(storedServer(30, "192.0.2.10", 6, 5101, 1) +
                                           storedServer(20, "192.0.2.20", 3, 5100, 1, true)));

  r = kedo({"tesk", "upstream", "add", "web", "192.0.2.20:5100", "--max-fails", "6", "-w", "1",
            "--fail-timeout=30"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(*consul_->Get(kKey), storedWeb(storedServer(30, "192.0.2.10", 6, 5101, 1) +
                                           storedServer(30, "192.0.2.20", 6, 5100, 1, true)));
  // The runs above have already pushed and stored versions, so the refused command is measured
  // against these counts and not against zero.
  const size_t requests = nodeRequests();
  const std::vector<std::string> stored = versions();
  // Guards the comparison at the end: two empty lists would be equal as well and would hide a
  // command that never stores a version.
  ASSERT_FALSE(stored.empty());

  // The same command again changes nothing: refused, and neither written nor pushed.
  EXPECT_RUN(kedo({"tesk", "upstream", "add", "web", "192.0.2.20:5100", "--max-fails", "6", "-w",
                   "1", "--fail-timeout=30"}),
             "", "Server not changed.\n", 1);
  EXPECT_EQ(nodeRequests(), requests);
  EXPECT_EQ(versions(), stored);
}

TEST_F(UpstreamTest, AddKeepsSettingsLeftAtTheirDefaults) {
  std::vector<std::string> hosts = startNodes(1);
  startWith(hosts);
  RunResult r = kedo({"tesk", "upstream", "add", "web", "192.0.2.20:5100", "-w", "10"});
  EXPECT_EQ(r.err, "\n");
  EXPECT_EQ(r.status, 0);
  const std::string header =
      "     HOST    | PORT | WEIGHT | MAX FAILS | FAIL TIMEOUT  \n"
      "-------------+------+--------+-----------+---------------\n";
  // With a single node there is one status row, so the whole output can be compared in its order:
  // the old settings in red, the new ones in green, then the push.
  EXPECT_EQ(testsupport::Visible(r.out),
            testsupport::Visible("\nBefore:\t\n" + header +
                                 coloredRow(red, {"192.0.2.20", "5100", "5", "3", "20s"}) +
                                 "\nAfter:\t\n" + header +
                                 coloredRow(green, {"192.0.2.20", "5100", "10", "3", "20s"}) +
                                 statusTable({{hosts[0], true}})));
  EXPECT_EQ(*consul_->Get(kKey), storedWeb(storedServer(30, "192.0.2.10", 6, 5101, 1) +
                                           storedServer(20, "192.0.2.20", 3, 5100, 10, true)));

  // Options given explicitly win, even when they equal the defaults of the others.
  r = kedo(
      {"tesk", "upstream", "add", "web", "192.0.2.20:5100", "--max-fails=7", "--fail-timeout=600"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The weight of 10 comes from the previous run, not from kWeb: settings that are not given are
  // taken from the document as it stands in Consul now. 600 is the highest fail-timeout accepted;
  // 601 is refused in BadInputStopsBeforeAnythingIsWritten.
  EXPECT_EQ(*consul_->Get(kKey), storedWeb(storedServer(30, "192.0.2.10", 6, 5101, 1) +
                                           storedServer(600, "192.0.2.20", 7, 5100, 10, true)));
}

TEST_F(UpstreamTest, ServersOfOneHostAreOrderedByPort) {
  std::vector<std::string> hosts = startNodes(1);
  startWith(hosts);
  for (const char* port : {"5102", "5099"}) {
    RunResult r = kedo({"tesk", "upstream", "add", "web", std::string("192.0.2.10:") + port});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(*consul_->Get(kKey), storedWeb(storedServer(30, "192.0.2.10", 6, 5099, 1) +
                                           storedServer(30, "192.0.2.10", 6, 5101, 1) +
                                           storedServer(30, "192.0.2.10", 6, 5102, 1) +
                                           storedServer(20, "192.0.2.20", 3, 5100, 5, true)));
}

TEST_F(UpstreamTest, PickRemovesTheServerAndShowsItInRed) {
  std::vector<std::string> hosts = startNodes(2);
  startWith(hosts);
  RunResult r = kedo({"tesk", "upstream", "pick", "web", "192.0.2.10:5101"});
  EXPECT_EQ(r.err, "\n");
  EXPECT_EQ(r.status, 0);
  // The remaining servers come first, with numbers aligned right; the removed one follows as the
  // last row, in red and aligned left. Sorted by host it would have stood first.
  const std::string table =
      "     HOST    | PORT | WEIGHT | MAX FAILS | FAIL TIMEOUT  \n"
      "-------------+------+--------+-----------+---------------\n"
      "  192.0.2.20 | 5100 |      5 |         3 | 20s           \n" +
      coloredRow(red, {"192.0.2.10", "5101", "1", "6", "30s"});
  ASSERT_TRUE(r.out.starts_with(table)) << testsupport::Visible(r.out);
  EXPECT_EQ(statusRows(r.out), statusRows(statusTable({{hosts[0], true}, {hosts[1], true}})));
  EXPECT_EQ(*consul_->Get(kKey), storedWeb(storedServer(20, "192.0.2.20", 3, 5100, 5, true)));
  // The version file keeps the document as it was before the removal, byte for byte in its old
  // layout, under the command that changed it.
  EXPECT_EQ(versions(), Args{std::string("kedo tesk upstream pick web 192.0.2.10:5101\n") + kWeb});
  const std::string pushed = FakeNode::NodeDocument(
      "web", R"([{"fail_timeout":20,"host":"192.0.2.20","max_fails":3,"port":5100,"weight":5}])");
  for (const auto& node : nodes_) {
    SCOPED_TRACE(node->host());
    std::vector<RecordedRequest> reqs = node->Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, "PUT");
    EXPECT_EQ(reqs[1].body, pushed);
  }
}

// Without colour the removed server is marked in words; the remaining ones are not.
TEST_F(UpstreamTest, PickMarksTheRemovedServerWithoutColour) {
  std::vector<std::string> hosts = startNodes(1);
  startWith(hosts);
  const std::string table =
      "     HOST    | PORT | WEIGHT | MAX FAILS | FAIL TIMEOUT |            \n"
      "-------------+------+--------+-----------+--------------+------------\n"
      "  192.0.2.20 | 5100 |      5 |         3 | 20s          |            \n"
      // Cells that would be coloured stay left-aligned, as with colour.
      "  192.0.2.10 | 5101 | 1      | 6         | 30s          | (removed)  \n";
  EXPECT_RUN(kedo({"tesk", "upstream", "pick", "web", "192.0.2.10:5101", "--preview"},
                  {{"NO_COLOR", "1"}}),
             table, "\nPreview: nothing was written or pushed.\n", 0);
  // The same command as in the preview above, now for real. It finds the server again only because
  // the preview left the document alone.
  RunResult r = kedo({"tesk", "upstream", "pick", "web", "192.0.2.10:5101"}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(table + "\nUpdate Servers:\t\n")) << r.out;
  EXPECT_NE(r.out.find(" OK "), std::string::npos) << r.out;
  // Covers the whole output, the status table included: with NO_COLOR set no escape character may
  // appear anywhere in it.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << testsupport::Visible(r.out);
  // A table that removes nothing has no such column.
  r = kedo({"tesk", "upstream", "get", "web"}, {{"NO_COLOR", "1"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(
      r.out.ends_with("\nUpstreams:\t\n"
                      "     HOST    | PORT | WEIGHT | MAX FAILS | FAIL TIMEOUT  \n"
                      "-------------+------+--------+-----------+---------------\n"
                      "  192.0.2.20 | 5100 |      5 |         3 | 20s           \n"))
      << r.out;
}

TEST_F(UpstreamTest, PreviewShowsTheChangeAndTouchesNothing) {
  std::vector<std::string> hosts = startNodes(1);
  startWith(hosts);
  const std::string after =
      "\nAfter:\t\n"
      "     HOST    | PORT | WEIGHT | MAX FAILS | FAIL TIMEOUT  \n"
      "-------------+------+--------+-----------+---------------\n" +
      coloredRow(green, {"192.0.2.15", "5100", "1", "6", "30s"});
  const std::string nothing = "Preview: nothing was written or pushed.\n";
  // On standard error the empty line of the diff comes before the notice. Standard output ends
  // after the server table, since there is no push to report.
  EXPECT_RUN(kedo({"tesk", "upstream", "add", "web", "192.0.2.15:5100", "-p"}),
             "\nBefore:\t\n" + after, "\n" + nothing, 0);

  RunResult r = kedo({"tesk", "upstream", "add", "web", "192.0.2.15:5100", "-p", "-v"});
  EXPECT_EQ(r.out, "\nBefore:\t\n" + after);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.err.ends_with("\n" + nothing)) << testsupport::Visible(r.err);
  // Only the servers changed: the new one shows as added, the rest is context.
  EXPECT_NE(r.err.find("\x1b[30;42m+"), std::string::npos) << testsupport::Visible(r.err);
  EXPECT_NE(r.err.find("192.0.2.15"), std::string::npos) << testsupport::Visible(r.err);
  // kWeb is stored on one line, so a diff against that raw text would mark the line as removed.
  // That no removal shows means both sides are compared in the same layout. The member zone lies
  // too far from the servers to appear as context.
  EXPECT_EQ(r.err.find("\x1b[30;41m-"), std::string::npos) << testsupport::Visible(r.err);
  EXPECT_EQ(r.err.find("zone"), std::string::npos) << testsupport::Visible(r.err);

  EXPECT_RUN(kedo({"tesk", "upstream", "pick", "web", "192.0.2.10:5101", "--preview"}),
             "     HOST    | PORT | WEIGHT | MAX FAILS | FAIL TIMEOUT  \n"
             "-------------+------+--------+-----------+---------------\n"
             "  192.0.2.20 | 5100 |      5 |         3 | 20s           \n" +
                 coloredRow(red, {"192.0.2.10", "5101", "1", "6", "30s"}),
             "\n" + nothing, 0);

  EXPECT_EQ(*consul_->Get(kKey), kWeb);
  EXPECT_EQ(nodeRequests(), 0u);
  EXPECT_TRUE(versions().empty());
}

TEST_F(UpstreamTest, VerboseDiffOnStandardError) {
  std::vector<std::string> hosts = startNodes(1);
  startWith(hosts);
  RunResult r = kedo({"tesk", "upstream", "pick", "web", "192.0.2.10:5101", "-v"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("\x1b[30;41m-"), std::string::npos) << testsupport::Visible(r.err);
  EXPECT_TRUE(r.err.ends_with("\n"));
  // The pattern stops before the last digit of the background colour, so it matches the marks of
  // added and removed lines alike. The diff must stay out of standard output, where the tables
  // are.
  EXPECT_EQ(r.out.find("\x1b[30;4"), std::string::npos) << testsupport::Visible(r.out);
  EXPECT_EQ(statusRows(r.out), statusRows(statusTable({{hosts[0], true}})));
}

TEST_F(UpstreamTest, FailedWriteContactsNoNode) {
  std::vector<std::string> hosts = startNodes(1);
  startWith(hosts);
  // Any value longer than ten bytes is now refused with 413. The write comes before the tables,
  // the version file and the push, so none of these may happen once it fails.
  consul_->SetMaxValueSize(10);
  RunResult r = kedo({"tesk", "upstream", "add", "web", "192.0.2.15:5100"});
  EXPECT_EQ(r.out, "");
  // rfind with position 0 tests for a prefix; the text after the status code is left open.
  EXPECT_EQ(r.err.rfind("Unable Set upstream: Unexpected response code: 413", 0), 0u) << r.err;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(*consul_->Get(kKey), kWeb);
  EXPECT_EQ(nodeRequests(), 0u);
  EXPECT_TRUE(versions().empty());
}

TEST_F(UpstreamTest, ServiceHostPushesToThatNodeOnly) {
  std::vector<std::string> hosts = startNodes(3);
  startWith(hosts);
  // The choice limits the push and the table alike: the other two nodes do not even receive the
  // GET.
  RunResult r =
      kedo({"tesk", "upstream", "add", "web", "192.0.2.15:5100", "--service-host", hosts[1]});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with(statusTable({{hosts[1], true}}))) << testsupport::Visible(r.out);
  EXPECT_TRUE(nodes_[0]->Requests().empty());
  EXPECT_EQ(nodes_[1]->Requests().size(), 2u);
  EXPECT_TRUE(nodes_[2]->Requests().empty());
}

TEST_F(UpstreamTest, OrvaneNodesListenOnTheirOwnPort) {
  std::vector<std::string> hosts = startNodes(1, kOrvanePort);
  // The instance is named orvane-edge, yet the command for orvane reaches it. The fake node
  // listens on kOrvanePort alone, so a push to the port of tesk would be refused and the row would
  // read FAILED.
  startCluster(R"({"enable": true, "services": {"orvane-edge": [")" + hosts[0] + R"("]}})");
  consul_->Put("config/orvane/upstreams/web", kWeb);
  RunResult r = kedo({"orvane", "upstream", "pick", "web", "192.0.2.20:5100"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with(statusTable({{hosts[0], true}}))) << testsupport::Visible(r.out);
  EXPECT_EQ(
      *nodes_[0]->Upstream("web"),
      FakeNode::NodeDocument(
          "web",
          R"([{"fail_timeout":30,"host":"192.0.2.10","max_fails":6,"port":5101,"weight":1}])"));
}

TEST_F(UpstreamTest, FailedNodesShowAsFailedAndTheRestAreUpdated) {
  std::vector<std::string> hosts = startNodes(9);
  // The last part of the first address is replaced by 10. startNodes took 1 to 9, so this address
  // is in the same block with nothing listening on it.
  std::string refused = hosts[0].substr(0, hosts[0].rfind('.') + 1) + "10";
  hosts.push_back(refused);  // no node listens there
  startWith(hosts);
  nodes_[1]->FailWith(500, "boom", "GET");
  nodes_[2]->FailWith(404, "no such upstream", "GET");
  nodes_[3]->SetUpstream("web", "not json");
  nodes_[4]->SetUpstream("web", R"([{"servers": []}])");  // the path cannot be set in an array
  nodes_[5]->FailWith(503, "busy", "PUT");
  nodes_[6]->SetUpstream("web", R"({"version": 2})");  // the path is created
  nodes_[7]->EmptyBody();
  nodes_[8]->Latency(kPastShortLimit);  // answers, but after the run's request limit

  RunResult r = kedo({"tesk", "upstream", "pick", "web", "192.0.2.10:5101"}, kShortRequestLimit);
  EXPECT_EQ(r.status, 3) << r.err;
  std::vector<std::pair<std::string, bool>> want;
  // Three nodes succeed: the untouched one, the one whose document lacks the path, which is
  // created, and the one that answers with an empty body, which is treated as an empty document.
  for (size_t i = 0; i < hosts.size(); ++i)
    want.push_back({hosts[i], i == 0 || i == 6 || i == 7});
  EXPECT_EQ(statusRows(r.out), statusRows(statusTable(want))) << testsupport::Visible(r.out);
  // After the diff line: each failed node with its reason, in the order of the nodes, and how to
  // send the list again.
  const std::string url = ":1992/upstream/web\"";
  const std::string wantErr = "\nNode " + hosts[1] + " FAILED: GET \"http://" + hosts[1] + url +
                              ": 500 Internal Server Error\n"
                              "Node " +
                              hosts[2] + " FAILED: GET \"http://" + hosts[2] + url +
                              ": 404 Not Found\n"
                              "Node " +
                              hosts[3] +
                              " FAILED: invalid character 'o' in literal null (expecting 'u')\n"
                              "Node " +
                              hosts[4] + " FAILED: ";
  // The comparison ends at the reason of the fifth node, which is left open. The remaining failed
  // nodes are checked by address alone.
  EXPECT_EQ(r.err.substr(0, wantErr.size()), wantErr);
  std::istringstream lines(r.err.substr(1));
  std::vector<std::string> failedHosts;
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("Node "))
      failedHosts.push_back(line.substr(5, line.find(' ', 5) - 5));
  }
  // The order is that of the record, not the order of finishing: the late node 8 comes before node
  // 9, which refused at once.
  EXPECT_EQ(failedHosts, (std::vector<std::string>{hosts[1], hosts[2], hosts[3], hosts[4], hosts[5],
                                                   hosts[8], hosts[9]}));
  EXPECT_TRUE(r.err.ends_with(
      "\nNot every node took the new list; send it again with: kedo tesk upstream push web\n"))
      << r.err;
  // Consul is written whatever the nodes say.
  EXPECT_EQ(*consul_->Get(kKey), storedWeb(storedServer(20, "192.0.2.20", 3, 5100, 5, true)));

  const std::string servers =
      R"([{"fail_timeout":20,"host":"192.0.2.20","max_fails":3,"port":5100,"weight":5}])";
  EXPECT_EQ(*nodes_[0]->Upstream("web"), FakeNode::NodeDocument("web", servers));
  // The node's own member is kept with its spacing, and the new path is added behind it. With the
  // empty body of node 7 the path is all there is.
  EXPECT_EQ(*nodes_[6]->Upstream("web"),
            R"({"version": 2,"cluster":[{"servers":)" + servers + "}]}");
  EXPECT_EQ(*nodes_[7]->Upstream("web"), R"({"cluster":[{"servers":)" + servers + "}]}");
  EXPECT_EQ(*nodes_[3]->Upstream("web"), "not json");
  EXPECT_EQ(*nodes_[4]->Upstream("web"), R"([{"servers": []}])");
  // Only the nodes whose answer could be edited were sent a PUT.
  for (size_t i : {1, 2, 3, 4, 8}) {
    SCOPED_TRACE(hosts[i]);
    std::vector<RecordedRequest> reqs = nodes_[i]->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
  }
  // This node answered the GET and failed on the PUT, so it has both requests but still counts as
  // FAILED, and its row must say so.
  ASSERT_EQ(nodes_[5]->Requests().size(), 2u);
  EXPECT_EQ(nodes_[5]->Requests()[1].body, FakeNode::NodeDocument("web", servers));
}

TEST_F(UpstreamTest, HungNodeHoldsUpNoOtherNodesPut) {
  std::vector<std::string> hosts = startNodes(4);
  startWith(hosts);
  nodes_[0]->Hang(std::chrono::seconds(60));  // until this test ends it

  // The other nodes must have their PUT while the hung node still holds its GET; only then
  // does the test end the hang, so kedo cannot finish before.
  std::atomic<bool> done{false};
  // Written by the thread and read here only after join, so it needs no lock; done is atomic
  // because the loop below reads it while the thread runs.
  RunResult r;
  std::thread run([&] {
    r = kedo({"tesk", "upstream", "pick", "web", "192.0.2.10:5101"});
    done = true;
  });
  // The hung node's own GET may reach its handler after the others' PUTs on a loaded machine:
  // wait for it too, so that it is there to be counted.
  auto allPut = [&] {
    if (nodes_[0]->Requests().empty())
      return false;
    for (size_t i = 1; i < nodes_.size(); ++i) {
      if (nodes_[i]->Requests().size() < 2)
        return false;
    }
    return true;
  };
  // The loop ends in one of two ways: the other nodes have their PUT, which is the expected case,
  // or kedo finishes first and sets done, which the check after the loop reports. A push that
  // waited for the hung node before sending any PUT would end in the second way.
  bool putWhileHung = false;
  while (!done) {
    if (allPut()) {
      // Exactly one request means the hung node has its GET and no PUT, so it was still holding up
      // its own exchange when the others had finished theirs.
      putWhileHung = nodes_[0]->Requests().size() == 1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // EXPECT and not ASSERT: returning here would destroy a thread that has not been joined, which
  // ends the whole test program.
  EXPECT_FALSE(done) << "kedo finished before the other nodes had their PUT";
  // From here on nodes_[0] is null, so the loops below start at 1 and nodeRequests() must not be
  // called.
  nodes_[0].reset();  // ends the hang
  run.join();
  EXPECT_TRUE(putWhileHung);

  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_TRUE(r.err.starts_with("\nNode " + hosts[0] + " FAILED: ")) << r.err;
  const std::string pushed = FakeNode::NodeDocument(
      "web", R"([{"fail_timeout":20,"host":"192.0.2.20","max_fails":3,"port":5100,"weight":5}])");
  for (size_t i = 1; i < nodes_.size(); ++i) {
    SCOPED_TRACE(hosts[i]);
    std::vector<RecordedRequest> reqs = nodes_[i]->Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, "PUT");
    EXPECT_EQ(reqs[1].body, pushed);
  }
  // Rows in the order the nodes finished: the hung node last.
  EXPECT_EQ(statusRows(r.out),
            statusRows(statusTable(
                {{hosts[0], false}, {hosts[1], true}, {hosts[2], true}, {hosts[3], true}})));
  std::string lastRow = statusTable({{hosts[0], false}});
  // The table ends with a newline, so the search starts one character before it and finds the end
  // of the line above; what follows is the last row with its newline. The one-row table gives the
  // right width because the four addresses have equal length.
  lastRow = lastRow.substr(lastRow.rfind('\n', lastRow.size() - 2) + 1);
  EXPECT_TRUE(r.out.ends_with(lastRow)) << testsupport::Visible(r.out);
}

TEST_F(UpstreamTest, HostileAnswersStayWithTheirNode) {
  std::vector<std::string> hosts = startNodes(2);
  // A node address with terminal control sequences, as a broken record could hold it (written
  // with JSON escapes into the record).
  startWith({hosts[0], hosts[1], "bad\\u001b]0;owned\\u0007host"});
  // A large answer full of escape sequences and members kedo knows nothing about.
  std::string hostile = "{\"cluster\":[{\"servers\":[{\"host\":\"\\u001b[2J\"}],\"x\":\"" +
                        std::string(8 << 20, 'a') +
                        "\"}],\"title\":\"\\u001b]0;owned\\u0007\",\"nested\":[[[[{}]]]]}";
  // The answer holds 8 MiB of filler, escape sequences inside strings and deep nesting. The push
  // may replace the server list and has to leave everything around it as it was, which the
  // comparison below checks to the last byte.
  nodes_[0]->SetUpstream("web", hostile);

  // The record's JSON escapes decode to real control characters, which reach kedo as part of a
  // node address. In messages and in the table they must come out as visible text such as \x1b.
  // The column is as wide as this escaped form, 23 characters for the bad address.
  RunResult r = kedo({"tesk", "upstream", "pick", "web", "192.0.2.10:5101"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_TRUE(r.err.starts_with("\nNode bad\\x1b]0;owned\\x07host FAILED: ")) << r.err;
  const std::string servers =
      R"([{"fail_timeout":20,"host":"192.0.2.20","max_fails":3,"port":5100,"weight":5}])";
  // Compared without printing 8 MB on failure.
  EXPECT_TRUE(*nodes_[0]->Upstream("web") ==
              "{\"cluster\":[{\"servers\":" + servers + ",\"x\":\"" + std::string(8 << 20, 'a') +
                  "\"}],\"title\":\"\\u001b]0;owned\\u0007\",\"nested\":[[[[{}]]]]}");
  EXPECT_EQ(*nodes_[1]->Upstream("web"), FakeNode::NodeDocument("web", servers));
  // The bad address fails and is shown with its control characters escaped.
  EXPECT_EQ(statusRows(r.out),
            statusRows(statusTable(
                {{hosts[0], true}, {hosts[1], true}, {"bad\\x1b]0;owned\\x07host", false}})));
  // The colours kedo itself prints are taken out first. An escape character still left after that
  // can only have come from the record or from a node. Each pass removes one code, so the inner
  // loop ends when none is found.
  std::string plain = r.out;
  for (const char* color : {"\x1b[1;31m", "\x1b[1;32m", "\x1b[0m"}) {
    for (size_t at; (at = plain.find(color)) != std::string::npos;)
      plain.erase(at, std::string(color).size());
  }
  EXPECT_EQ(plain.find('\x1b'), std::string::npos) << testsupport::Visible(r.out);
  EXPECT_EQ(plain.find('\x07'), std::string::npos) << testsupport::Visible(r.out);
}

TEST_F(UpstreamTest, CompletesNamesAndServers) {
  startWith({});
  consul_->Put("config/tesk/upstreams/api", R"({"servers": [{"host": "h", "port": 1}]})");
  // Runs the hidden completion command and splits its answer into lines, the closing ":4"
  // included. The arguments are taken by value, so inserting the command name does not touch the
  // caller's list.
  auto items = [&](Args args) {
    args.insert(args.begin(), "__complete");
    RunResult r = kedo(args);
    EXPECT_EQ(r.status, 0) << r.err;
    Args lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  };
  EXPECT_EQ(items({"tesk", "upstream", "get", ""}), (Args{"api", "web", ":4"}));
  // Names are offered again after one has been given, while pick offers servers in that place and
  // add has nothing left to offer after the address.
  EXPECT_EQ(items({"tesk", "upstream", "get", "web", ""}), (Args{"api", "web", ":4"}));
  EXPECT_EQ(items({"tesk", "upstream", "add", ""}), (Args{"api", "web", ":4"}));
  // Servers in document order.
  EXPECT_EQ(items({"tesk", "upstream", "pick", "web", ""}),
            (Args{"192.0.2.20:5100", "192.0.2.10:5101", ":4"}));
  EXPECT_EQ(items({"tesk", "upstream", "add", "web", "192.0.2.20:5100", ""}), (Args{":4"}));

  // An unknown upstream makes completion fail with the message of the command, unlike a name that
  // leaves the upstreams, which gives an empty answer and status 0.
  RunResult missing = kedo({"__complete", "tesk", "upstream", "add", "nope", ""});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Unable get upstream nope: unexpected end of JSON input\n");
  consul_->FailPath("/v1/kv/config/tesk/upstreams/", 500, "down");
  RunResult down = kedo({"__complete", "tesk", "upstream", "get", ""});
  EXPECT_EQ(down.status, 1);
  EXPECT_EQ(down.err, "Unable list upstream: Unexpected response code: 500 (down)\n");
}

}  // namespace
}  // namespace kedo::e2e

namespace kedo::e2e {
namespace {

// "<METHOD> <path>[?query]" of every Consul request received.
std::vector<std::string> consulCalls(const testsupport::ConsulServer& consul) {
  // The question mark is added only when there is a query, so a plain read stays "GET
  // /v1/kv/config/kedo" and a listing ends in "?keys=".
  std::vector<std::string> out;
  for (const RecordedRequest& r : consul.Requests())
    out.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
  return out;
}

// Every Consul request of one run goes over one kept connection, and the global record is read
// once: the gate's read also serves the node lookup.
TEST_F(UpstreamTest, OneRunTalksToConsulOverOneConnection) {
  std::vector<std::string> hosts = startNodes(2);
  startWith(hosts);
  struct Case {
    Args args;
    std::vector<std::string> calls;
  };
  // The lists are exact and in order, so a second read of the global record or of the upstream
  // would fail the test. The add comes before the push, which therefore sends the list that the
  // add has stored; a push reads Consul and writes nothing there.
  const std::vector<Case> cases = {
      {{"tesk", "upstream", "add", "web", "192.0.2.15:5100"},
       {"GET /v1/kv/config/kedo", "GET /v1/kv/config/tesk/upstreams/web",
        "PUT /v1/kv/config/tesk/upstreams/web"}},
      {{"tesk", "upstream", "ls"},
       {"GET /v1/kv/config/kedo", "GET /v1/kv/config/tesk/upstreams/?keys="}},
      {{"tesk", "upstream", "push", "web"},
       {"GET /v1/kv/config/kedo", "GET /v1/kv/config/tesk/upstreams/web"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[2]);
    consul_->ClearRequests();
    // The counter runs on for the life of the server, so the connections of one run are the
    // difference to the value before it.
    size_t before = consul_->AcceptedConnections();
    RunResult r = kedo(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(consulCalls(*consul_), c.calls);
    EXPECT_EQ(consul_->AcceptedConnections() - before, 1u);
    // A request without the header gives an empty optional, which differs from "close" and passes.
    // One that asked to close would force the next request onto a new connection.
    for (const RecordedRequest& req : consul_->Requests())
      EXPECT_NE(req.Header("Connection"), std::optional<std::string>("close"));
  }
}

// Without nodes in the global record the catalogue is asked, on the same connection.
TEST_F(UpstreamTest, CatalogueLookupSharesTheRunsConnection) {
  std::vector<std::string> hosts = startNodes(1);
  // The default record names no node for tesk, so the address can come only from the service
  // registered below.
  startCluster();
  consul_->Put(kKey, kWeb);
  consul_->RegisterService({"n1", hosts[0], "tesk", "", "", 1992, {}});
  // Leaves only the requests of the run below in the list. Their order matters as well: the
  // catalogue is asked before the PUT, so a lookup that finds no node can still stop the command
  // with the document unchanged.
  consul_->ClearRequests();
  size_t before = consul_->AcceptedConnections();
  RunResult r = kedo({"tesk", "upstream", "add", "web", "192.0.2.15:5100"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      consulCalls(*consul_),
      (std::vector<std::string>{"GET /v1/kv/config/kedo", "GET /v1/kv/config/tesk/upstreams/web",
                                "GET /v1/catalog/services", "GET /v1/catalog/service/tesk",
                                "PUT /v1/kv/config/tesk/upstreams/web"}));
  EXPECT_EQ(consul_->AcceptedConnections() - before, 1u);
}

}  // namespace
}  // namespace kedo::e2e
