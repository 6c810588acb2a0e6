// End-to-end tests of -o json (one JSON document instead of tables) and of NO_COLOR (no colour
// sequences anywhere).
#include <algorithm>
#include <filesystem>

#include "devserver/json.h"
#include "e2e/tesk_nodes_fixture.h"

namespace kedo::e2e {
namespace {

using testsupport::FakeNode;
using testsupport::Find;
using testsupport::Json;
using testsupport::RunResult;
using Args = std::vector<std::string>;
namespace fs = std::filesystem;

const char* const kWeb =
    R"({"dns": true, "keepalive_size": 64, "keepalive_timeout": 60, "pool_size": 128, )"
    R"("read_timeout": 61, "send_timeout": 62, "servers": [)"
    R"({"fail_timeout": 20, "host": "192.0.2.20", "max_fails": 3, "port": 5100, "weight": 5}, )"
    R"({"fail_timeout": 30, "host": "192.0.2.10", "max_fails": 6, "port": 5101, "weight": 1}], )"
    R"("timeout": 5, "try": 3, "try_timeout": 10, "typ": "http", "zone": "east"})";

// The output parsed as exactly one JSON document followed by a line end.
Json parsed(const std::string& out) {
  EXPECT_TRUE(out.ends_with("\n")) << out;
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line expected: " << out;
  std::string error;
  std::optional<Json> doc = testsupport::ParseJson(out, &error);
  EXPECT_TRUE(doc.has_value()) << error << ": " << out;
  return doc.value_or(Json{});
}

// The output equals `want` as JSON: same values, members in the same order, any layout.
#define EXPECT_JSON(out, want)                                                                 \
  do {                                                                                         \
    std::optional<Json> want_ = testsupport::ParseJson(want);                                  \
    ASSERT_TRUE(want_.has_value()) << (want);                                                  \
    EXPECT_EQ(testsupport::EncodeJson(parsed(out)), testsupport::EncodeJson(*want_)) << (out); \
  } while (0)

class OutputTest : public TeskNodesTest {
 protected:
  // `n` nodes of tesk with an empty list, kWeb stored.
  void start(int n) { startTesk(n, "web", "[]", kWeb); }
};

TEST_F(OutputTest, UnknownFormatIsAUsageError) {
  start(0);
  struct Case {
    Args args;
    const char* value;
  } cases[] = {
      {{"tesk", "ls", "-o", "yaml"}, "yaml"},
      {{"--output=JSON", "tesk", "ls"}, "JSON"},
      {{"tesk", "upstream", "get", "web", "--output", ""}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    RunResult r = kedo(c.args);
    std::string message = std::string("invalid argument \"") + c.value +
                          "\" for \"-o, --output\" flag: must be one of \"table\", \"json\"";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, message + "\n");
    EXPECT_TRUE(r.err.starts_with("Error: " + message + "\nUsage:\n")) << r.err;
  }
  // The default and an explicit table give the same output.
  RunResult table = kedo({"tesk", "upstream", "get", "web", "-o", "table"});
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.out, kedo({"tesk", "upstream", "get", "web"}).out);
}

// Under -o json a usage error leaves standard output empty, whether the parser had read the
// option before it stopped or not; without it the message is repeated on standard output.
TEST_F(OutputTest, UsageErrorsKeepStandardOutputForJson) {
  start(0);
  struct Case {
    Args args;
    std::string message;
    std::string after;  // what follows the "Error:" line on standard error
  } cases[] = {
      {{"tesk", "ls", "-o", "json", "--bogus"}, "unknown flag: --bogus", "Usage:\n"},
      {{"tesk", "ls", "--bogus", "-o", "json"}, "unknown flag: --bogus", "Usage:\n"},
      {{"tesk", "ls", "-x", "--output=json"}, "unknown shorthand flag: 'x' in -x", "Usage:\n"},
      {{"-ojson", "tesk", "ls", "extra"}, "accepts 0 arg(s), received 1", "Usage:\n"},
      {{"tesk", "upstream", "get", "-o=json"}, "accepts 1 arg(s), received 0", "Usage:\n"},
      {{"tesk", "lss", "--output", "json"},
       "unknown command \"lss\" for \"kedo tesk\"\n\nDid you mean this?\n\tls\n",
       "Run 'kedo tesk --help' for usage.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = kedo(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Error: " + c.message + "\n" + c.after)) << r.err;
  }
  // Without -o json, or with the table form last, the message is repeated on standard output.
  EXPECT_EQ(kedo({"tesk", "ls", "--bogus"}).out, "unknown flag: --bogus\n");
  EXPECT_EQ(kedo({"tesk", "ls", "-o", "json", "-o", "table", "--bogus"}).out,
            "unknown flag: --bogus\n");
  EXPECT_EQ(kedo({"tesk", "ls", "--", "-o", "json"}).out, "accepts 0 arg(s), received 2\n");
}

TEST_F(OutputTest, ServiceLs) {
  startCluster(R"({"enable": true, "services": {"tesk-edge": ["192.0.2.30"], )"
               R"("tesk": ["192.0.2.21", "192.0.2.20"], "orvane": ["192.0.2.1"]}})");
  RunResult r = kedo({"tesk", "ls", "-o", "json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_JSON(r.out, R"([{"address": "192.0.2.21", "locate": "tesk"},
                         {"address": "192.0.2.20", "locate": "tesk"},
                         {"address": "192.0.2.30", "locate": "tesk-edge"}])");

  startCluster(R"({"enable": true, "services": {"orvane": ["192.0.2.1"]}})");
  RunResult none = kedo({"tesk", "ls", "--output=json"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_JSON(none.out, "[]");
}

TEST_F(OutputTest, UpstreamLsAndGet) {
  start(0);
  consul_->Put("config/tesk/upstreams/api/v2", R"({"servers": null, "enable": false})");
  RunResult ls = kedo({"tesk", "upstream", "ls", "-o", "json"});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_JSON(ls.out, R"(["api/v2", "web"])");

  RunResult get = kedo({"tesk", "upstream", "get", "web", "-o", "json"});
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.err, "");
  // Servers in host order, enable resolved, members not shown by the tables left out.
  EXPECT_JSON(get.out, R"({"name": "web", "enable": true, "dns": true, "try": 3,
      "try_timeout": 10, "timeout": 5, "read_timeout": 61, "send_timeout": 62,
      "keepalive_size": 64, "keepalive_timeout": 60, "pool_size": 128, "servers": [
      {"fail_timeout": 30, "host": "192.0.2.10", "max_fails": 6, "port": 5101, "weight": 1},
      {"fail_timeout": 20, "host": "192.0.2.20", "max_fails": 3, "port": 5100, "weight": 5}]})");

  RunResult other = kedo({"tesk", "upstream", "get", "api/v2", "-o", "json"});
  EXPECT_EQ(other.status, 0) << other.err;
  Json doc = parsed(other.out);
  ASSERT_NE(Find(doc, "enable"), nullptr);
  EXPECT_FALSE(Find(doc, "enable")->get<bool>());
  EXPECT_EQ(testsupport::EncodeJson(*Find(doc, "servers")), "[]");

  // Failures stay as they are: message on standard error, nothing on standard output.
  EXPECT_RUN(kedo({"tesk", "upstream", "get", "nope", "-o", "json"}), "",
             "Unable Get Upstream: unexpected end of JSON input\n", 1);
}

TEST_F(OutputTest, EditorsPrintThePushResult) {
  start(3);
  nodes_[1]->FailWith(500, "boom", "GET");
  RunResult add = kedo({"tesk", "upstream", "add", "web", "192.0.2.15:5100", "-o", "json"});
  EXPECT_EQ(add.status, 3) << add.err;
  // The diff line as without the option, then the failed node.
  EXPECT_TRUE(add.err.starts_with("\nNode " + hosts_[1] + " FAILED: ")) << add.err;
  Json doc = parsed(add.out);
  ASSERT_TRUE(doc.is_object()) << add.out;
  EXPECT_EQ(doc.size(), 3u);
  EXPECT_EQ(Find(doc, "upstream")->get<std::string>(), "web");
  EXPECT_FALSE(Find(doc, "preview")->get<bool>());
  const Json& nodes = *Find(doc, "nodes");
  ASSERT_EQ(nodes.size(), 3u) << add.out;
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Json& n = nodes[i];
    EXPECT_EQ(Find(n, "node")->get<std::string>(),
              hosts_[i]);  // in the order the nodes were chosen
    EXPECT_EQ(Find(n, "ok")->get<bool>(), i != 1);
    if (i == 1) {
      ASSERT_NE(Find(n, "error"), nullptr);
      EXPECT_TRUE(Find(n, "error")->is_string());
      EXPECT_NE(Find(n, "error")->get<std::string>().find("500"), std::string::npos)
          << Find(n, "error")->get<std::string>();
    } else {
      EXPECT_EQ(Find(n, "error"), nullptr);
    }
  }

  nodes_[1]->ClearFaults();
  RunResult pick = kedo({"tesk", "upstream", "pick", "web", "192.0.2.15:5100", "-o", "json", "-v"});
  EXPECT_EQ(pick.status, 0) << pick.err;
  EXPECT_NE(pick.err.find("\x1b[30;41m-"), std::string::npos) << pick.err;  // the diff stays
  EXPECT_JSON(pick.out, R"({"upstream": "web", "preview": false, "nodes": [
      {"node": ")" + hosts_[0] +
                            R"(", "ok": true}, {"node": ")" + hosts_[1] +
                            R"(", "ok": true}, {"node": ")" + hosts_[2] + R"(", "ok": true}]})");

  RunResult push =
      kedo({"tesk", "upstream", "push", "web", "-o", "json", "--service-host", hosts_[2]});
  EXPECT_EQ(push.status, 0) << push.err;
  EXPECT_EQ(push.err, "");
  EXPECT_JSON(push.out, R"({"upstream": "web", "preview": false, "nodes": [
      {"node": ")" + hosts_[2] +
                            R"(", "ok": true}]})");

  // Under preview nothing is pushed: the nodes that would be contacted, without a status.
  for (auto& node : nodes_)
    node->ClearRequests();
  const std::string preview = R"({"upstream": "web", "preview": true, "nodes": [{"node": ")" +
                              hosts_[0] + R"("}, {"node": ")" + hosts_[1] + R"("}, {"node": ")" +
                              hosts_[2] + R"("}]})";
  for (const Args& args : {Args{"push", "web"}, Args{"add", "web", "192.0.2.16:1"},
                           Args{"pick", "web", "192.0.2.20:5100"}}) {
    SCOPED_TRACE(args[0]);
    Args full = {"tesk", "upstream", "-p", "-o", "json"};
    full.insert(full.end(), args.begin(), args.end());
    RunResult r = kedo(full);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_JSON(r.out, preview);
  }
  for (const auto& node : nodes_)
    EXPECT_TRUE(node->Requests().empty());
}

TEST_F(OutputTest, LimitGet) {
  startCluster();
  consul_->Put("config/tesk/limits", R"({"bucket_limit": {"limits": {
      "GET": {"capacity": 100, "interval": 1000, "quantum": 0,
              "limits": {"b1": {"capacity": 50, "interval": 10, "quantum": 5, "no_delay": true}}},
      "PUT": {"capacity": 10, "interval": 1, "quantum": 4, "no_limit": true}}},
      "uri_limit": {"limits": {"DELETE": {"capacity": 3}}}})");
  RunResult r = kedo({"tesk", "limit", "bucket", "get", "default", "-o", "json"});
  EXPECT_EQ(r.status, 0) << r.err;
  Json doc = parsed(r.out);
  EXPECT_EQ(Find(doc, "bucket")->get<std::string>(), "default");
  EXPECT_EQ(Find(doc, "type")->get<std::string>(), "bucket");
  const Json& limits = *Find(doc, "limits");
  ASSERT_GT(limits.size(), 2u) << r.out;
  // One entry per method, as the table lists them.
  RunResult table = kedo({"tesk", "limit", "bucket", "get", "default"});
  EXPECT_EQ(static_cast<size_t>(std::count(table.out.begin(), table.out.end(), '\n')),
            limits.size() + 2);
  for (const Json& item : limits) {
    SCOPED_TRACE(Find(item, "method")->get<std::string>());
    if (Find(item, "method")->get<std::string>() == "GET") {
      EXPECT_EQ(testsupport::EncodeJson(item),
                R"({"method":"GET","nolimit":false,"nodelay":false,"capacity":100,)"
                R"("interval":1000,"quantum":1})");
    } else if (Find(item, "method")->get<std::string>() == "PUT") {
      EXPECT_TRUE(Find(item, "nolimit")->get<bool>());
      EXPECT_EQ(testsupport::EncodeJson(*Find(item, "quantum")), "4");
    }
  }

  RunResult bucket = kedo({"tesk", "limit", "bucket", "get", "b1", "GET", "-o", "json"});
  EXPECT_EQ(bucket.status, 0) << bucket.err;
  EXPECT_JSON(bucket.out, R"({"bucket": "b1", "type": "bucket", "limits": [{"method": "GET",
      "nolimit": false, "nodelay": true, "capacity": 50, "interval": 10, "quantum": 5}]})");

  RunResult uri = kedo({"tesk", "limit", "uri", "get", "default", "DELETE", "-o", "json"});
  EXPECT_EQ(uri.status, 0) << uri.err;
  EXPECT_JSON(uri.out, R"({"bucket": "default", "type": "uri", "limits": [{"method": "DELETE",
      "nolimit": false, "nodelay": false, "capacity": 3, "interval": 0, "quantum": 1}]})");

  // No override: an empty list, and the notice on standard error as without the option.
  RunResult none = kedo({"tesk", "limit", "bucket", "get", "nobody", "-o", "json"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.err, "Not found, use default limit\n");
  EXPECT_JSON(none.out, R"({"bucket": "nobody", "type": "bucket", "limits": []})");
}

TEST_F(OutputTest, BlockLsAndGet) {
  startCluster();
  for (const char* name : {"ruv_a", "tundrel_cg", "web"})
    consul_->Put(std::string("config/orvane/upstreams/") + name, "{}");
  consul_->Put("config/orvane/clusters", R"({"default": "ruv_a",
      "single": {"tundrel_cg": [61, 100], "ruv_a": [1, 60], "gone": [5, 4]},
      "buckets": {"pixbank": {"ruv_a": [1, 100]}}})");
  RunResult ls = kedo({"orvane", "block", "ls", "-o", "json"});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_JSON(ls.out, R"(["ruv_a", "tundrel_cg"])");

  RunResult single = kedo({"orvane", "block", "get", "single", "-o", "json"});
  EXPECT_EQ(single.status, 0) << single.err;
  EXPECT_JSON(single.out, R"({"name": "single", "type": "BLOCK_TYPE", "blocks": [
      {"block": "ruv_a", "first": 1, "last": 60, "percent": 60},
      {"block": "tundrel_cg", "first": 61, "last": 100, "percent": 40}]})");
  RunResult bucket = kedo({"orvane", "block", "get", "pixbank", "-o", "json"});
  EXPECT_EQ(bucket.status, 0) << bucket.err;
  EXPECT_JSON(bucket.out, R"({"name": "pixbank", "type": "BUCKET_NAME", "blocks": [
      {"block": "ruv_a", "first": 1, "last": 100, "percent": 100}]})");
  EXPECT_RUN(kedo({"orvane", "block", "get", "nope", "-o", "json"}), "",
             "Not found. In config/orvane/clusters, there is no block type nope (the block types "
             "are single, triple and freq), and there is no bucket nope.\n",
             1);
}

TEST_F(OutputTest, ConfigGetClusters) {
  writeConfig(
      "current-cluster: b\nclusters:\n"
      "- name: a\n  address: localhost:8500\n  config-prefix: config\n"
      "- name: b\n  address: http://alice:s3cret@192.0.2.1:8500\n  config-prefix: \"\"\n"
      "- name: b\n  address: 192.0.2.2:8500\n  config-prefix: other\n");
  RunResult r = kedo({"config", "get-clusters", "-o", "json"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The password is never shown; of two clusters with one name the first is the current one.
  EXPECT_JSON(r.out, R"([
      {"name": "a", "address": "localhost:8500", "prefix": "config", "current": false},
      {"name": "b", "address": "http://alice:***@192.0.2.1:8500", "prefix": "", "current": true},
      {"name": "b", "address": "192.0.2.2:8500", "prefix": "other", "current": false}])");
  EXPECT_RUN(kedo({"config", "get-clusters"}), "a\nb\nb\n", "", 0);
}

TEST_F(OutputTest, ConfigCurrentCluster) {
  start(0);
  RunResult r = kedo({"config", "current-cluster", "-o", "json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_JSON(
      r.out, R"({"name": "test", "address": ")" + consul_->address() + R"(", "prefix": "config"})");
  // The table form is the name alone, as always.
  EXPECT_RUN(kedo({"config", "current-cluster"}), "test\n", "", 0);

  // A password in the address is never shown.
  writeConfig(
      "current-cluster: b\nclusters:\n"
      "- name: a\n  address: 192.0.2.2:8500\n  config-prefix: other\n"
      "- name: b\n  address: http://alice:s3cret@" +
      consul_->address() + "\n  config-prefix: config\n");
  RunResult secret = kedo({"config", "current-cluster", "-o", "json"});
  EXPECT_EQ(secret.status, 0) << secret.err;
  EXPECT_JSON(secret.out, R"({"name": "b", "address": "http://alice:***@)" + consul_->address() +
                              R"(", "prefix": "config"})");
}

// A command without a JSON document refuses -o json as a usage error before it reads or writes
// anything, so that a script never parses a table (or nothing) it took for JSON.
TEST_F(OutputTest, CommandsWithoutJsonRefuseIt) {
  start(2);
  consul_->Put("config/orvane/clusters", R"({"blocks": {}, "buckets": {}})");
  ASSERT_TRUE(dir_.WriteFile("cache/kedo/cache/test/tesk/limits/2026-01-02_03-04-05",
                             "kedo tesk limit bucket set-multiplier default GET 2\n{}"));
  ASSERT_TRUE(dir_.WriteFile("import.yaml", "name: x\naddress: 127.0.0.1:1\n"));
  const std::string clusterFile = readFile(configFile());
  consul_->ClearRequests();
  struct Case {
    Args args;
    const char* path;
  } cases[] = {
      {{"clean", "version"}, "kedo clean"},
      {{"clean", "dist"}, "kedo clean"},
      {{"completion", "bash"}, "kedo completion"},
      {{"config", "use-cluster", "test"}, "kedo config use-cluster"},
      {{"config", "add-cluster", "x", "127.0.0.1:1"}, "kedo config add-cluster"},
      {{"config", "remove-cluster", "test"}, "kedo config remove-cluster"},
      {{"config", "import", dir_.Join("import.yaml")}, "kedo config import"},
      {{"docs", "--doc-path", dir_.Join("docs")}, "kedo docs"},
      {{"update"}, "kedo update"},
      {{"help", "tesk"}, "kedo help"},
      {{"tesk", "limit", "bucket", "set-multiplier", "default", "GET", "2"},
       "kedo tesk limit bucket set-multiplier"},
      {{"tesk", "limit", "uri", "set-multiplier", "default", "GET", "2"},
       "kedo tesk limit uri set-multiplier"},
      {{"tesk", "rollback", "diff", "limits", "2026-01-02_03-04-05"}, "kedo tesk rollback diff"},
      {{"tesk", "rollback", "set", "limits", "2026-01-02_03-04-05"}, "kedo tesk rollback set"},
      {{"orvane", "block", "set", "single", "ruv_a", "100"}, "kedo orvane block set"},
  };
  for (const Case& c : cases) {
    const std::string message = std::string("output \"json\" is not available for \"") + c.path +
                                "\": it prints no JSON document";
    for (const char* form : {"-o", "--output"}) {
      Args withJson = c.args;
      withJson.insert(withJson.end(), {form, "json"});
      SCOPED_TRACE(::testing::PrintToString(withJson));
      RunResult r = kedo(withJson);
      EXPECT_EQ(r.status, 1);
      // Standard output carries JSON only: the message is on standard error alone.
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(r.err.starts_with("Error: " + message + "\nUsage:\n")) << r.err;
    }
  }
  // Nothing was read, written, pushed or removed.
  EXPECT_TRUE(consul_->Requests().empty());
  EXPECT_EQ(nodeRequests(), 0u);
  EXPECT_EQ(readFile(configFile()), clusterFile);
  EXPECT_TRUE(fs::exists(cacheRoot() + "/test/tesk/limits/2026-01-02_03-04-05"));
  EXPECT_FALSE(fs::exists(dir_.Join("docs")));
  // The table form is still accepted.
  EXPECT_RUN(kedo({"clean", "version", "-o", "table"}), "",
             "Removed " + cacheRoot() + ": 1 files, " +
                 std::to_string(std::string("kedo tesk limit bucket set-multiplier default GET "
                                            "2\n{}")
                                    .size()) +
                 " bytes\n",
             0);
  EXPECT_FALSE(fs::exists(cacheRoot()));
}

TEST_F(OutputTest, RollbackLs) {
  start(1);
  RunResult none = kedo({"tesk", "rollback", "ls", "-o", "json"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_JSON(none.out, "[]");

  ASSERT_EQ(kedo({"tesk", "upstream", "add", "web", "192.0.2.15:5100"}).status, 0);
  RunResult r = kedo({"tesk", "rollback", "ls", "upstreams", "-o", "json"});
  EXPECT_EQ(r.status, 0) << r.err;
  Json doc = parsed(r.out);
  ASSERT_EQ(doc.size(), 1u) << r.out;
  const Json& v = doc[0];
  EXPECT_EQ(v.size(), 3u);
  EXPECT_EQ(Find(v, "name")->get<std::string>(), "upstreams/web");
  EXPECT_EQ(Find(v, "command")->get<std::string>(), "kedo tesk upstream add web 192.0.2.15:5100");
  // The time is the version's name, as the table shows it.
  RunResult table = kedo({"tesk", "rollback", "ls", "upstreams"});
  EXPECT_NE(table.out.find(" " + Find(v, "time")->get<std::string>() + " "), std::string::npos)
      << table.out;
}

TEST_F(OutputTest, NoColorOnTablesAndDiffs) {
  start(2);
  nodes_[1]->FailWith(500, "boom");
  // Empty means unset: colours as always.
  RunResult coloured =
      kedo({"tesk", "upstream", "add", "web", "192.0.2.15:5100", "-v", "-p"}, {{"NO_COLOR", ""}});
  EXPECT_NE(coloured.out.find("\x1b[1;32m"), std::string::npos);
  EXPECT_NE(coloured.err.find("\x1b[30;42m"), std::string::npos);

  RunResult r = kedo({"tesk", "upstream", "add", "web", "192.0.2.20:5100", "-w", "9", "-v"},
                     {{"NO_COLOR", "1"}});
  EXPECT_EQ(r.status, 3) << r.err;  // the failing node
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << testsupport::Visible(r.out);
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << testsupport::Visible(r.err);
  // The diff keeps its markers; the tables keep their layout, coloured cells left-aligned.
  EXPECT_NE(r.err.find("\n-      \"weight\": 5\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\n+      \"weight\": 9\n"), std::string::npos) << r.err;
  const std::string header =
      "     HOST    | PORT | WEIGHT | MAX FAILS | FAIL TIMEOUT  \n"
      "-------------+------+--------+-----------+---------------\n";
  const std::string pad = std::string(hosts_[0].size() - 4, ' ');
  const std::string failedRow = "  " + hosts_[1] + " | FAILED  \n";
  const std::string okRow = "  " + hosts_[0] + " | OK      \n";
  const std::string head =
      "\nBefore:\t\n" + header + "  192.0.2.20 | 5100 | 5      | 3         | 20s           \n" +
      "\nAfter:\t\n" + header + "  192.0.2.20 | 5100 | 9      | 3         | 20s           \n" +
      "\nUpdate Servers:\t\n" + "  " + pad.substr(0, pad.size() / 2) + "HOST" +
      pad.substr(pad.size() / 2) + " | STATUS  \n" + std::string(hosts_[0].size() + 3, '-') +
      "+---------\n";
  // Rows come in the order the nodes finished, which the test does not fix.
  EXPECT_TRUE(r.out == head + failedRow + okRow || r.out == head + okRow + failedRow)
      << testsupport::Visible(r.out);
}

TEST_F(OutputTest, NoColorOnTheDebugLog) {
  start(0);
  // KEDO_DEBUG naming no file logs to standard error, in colour unless NO_COLOR is set.
  RunResult coloured = kedo({"tesk", "upstream", "ls"}, {{"KEDO_DEBUG", "1"}});
  EXPECT_EQ(coloured.status, 0) << coloured.err;
  EXPECT_NE(coloured.err.find("\x1b["), std::string::npos) << coloured.err;
  RunResult plain = kedo({"tesk", "upstream", "ls"}, {{"KEDO_DEBUG", "1"}, {"NO_COLOR", "yes"}});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(plain.err.find("\nGET /v1/kv/config/kedo HTTP/1.1\n"), std::string::npos) << plain.err;
  EXPECT_EQ(plain.err.find('\x1b'), std::string::npos) << testsupport::Visible(plain.err);
  EXPECT_EQ(plain.out, "web\n");
}

}  // namespace
}  // namespace kedo::e2e
