// End-to-end tests of the credentials and the datacenter a cluster of the cluster file carries:
// its token file, namespace and partition win over the environment's, its datacenter goes with
// every request, and the cluster file never holds a token.
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "e2e/kedo_fixture.h"

namespace kedo::e2e {
namespace {

using Args = std::vector<std::string>;
using testsupport::ConsulServer;
using testsupport::RecordedRequest;
using testsupport::RunResult;

std::string entry(const std::string& name, const std::string& address,
                  const std::string& extra = "") {
  return "- name: " + name + "\n  address: " + address + "\n  config-prefix: config\n" + extra;
}

std::string warningFor(const std::string& file) {
  return "Warning: token file " + file + " is readable by group or others; chmod 600 it\n";
}

// Two dev Consuls with ACLs, each accepting only its own token: staging, whose token the shell
// exports, and production, whose token is in a file of its own.
class CredentialsTest : public KedoTest {
 protected:
  void SetUp() override {
    for (auto* server : {&stage_, &prod_}) {
      *server = std::make_unique<ConsulServer>(testsupport::LoopbackAddress());
      ASSERT_TRUE((*server)->ok()) << (*server)->error();
      (*server)->Put("config/kedo", R"({"enable": true})");
      (*server)->Put("config/tesk/limits", "{}");
    }
    stage_->SetToken("stage-token");
    prod_->SetToken("prod-token");
    prodToken_ = dir_.Join("prod.token");
    ASSERT_TRUE(dir_.WriteFile("prod.token", "prod-token\n"));
    ASSERT_EQ(::chmod(prodToken_.c_str(), 0600), 0);
  }

  // The (method, path, query, token) of every request `server` received; "-" for no token.
  static std::vector<std::string> seen(const ConsulServer& server) {
    std::vector<std::string> out;
    for (const RecordedRequest& r : server.Requests()) {
      out.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query) + " " +
                    r.Header("X-Consul-Token").value_or("-"));
    }
    return out;
  }

  std::unique_ptr<ConsulServer> stage_, prod_;
  std::string prodToken_;
};

TEST_F(CredentialsTest, AddClusterStoresTheKeysAndItsCheckUsesThem) {
  writeConfig("current-cluster: stage\nclusters:\n" + entry("stage", stage_->address()));
  const std::map<std::string, std::string> shell = {{"CONSUL_HTTP_TOKEN", "stage-token"}};
  // A relative token file is stored absolute, as the TLS files are.
  const std::string relative =
      std::filesystem::relative(prodToken_, std::filesystem::current_path()).string();
  ASSERT_NE(relative.front(), '/');
  RunResult r = kedo({"config", "add-cluster", "prod", prod_->address(), "--token-file", relative,
                      "--datacenter", "dc1"},
                     shell);
  EXPECT_RUN(r, "Added cluster.\n", "", 0);
  // The check of the global record went to production with production's token and datacenter.
  EXPECT_EQ(seen(*prod_), Args{"GET /v1/kv/config/kedo?dc=dc1 prod-token"});
  EXPECT_TRUE(stage_->Requests().empty());
  const std::string prodEntry =
      entry("prod", prod_->address(), "  token-file: " + prodToken_ + "\n  datacenter: dc1\n");
  const std::string file =
      "current-cluster: prod\nclusters:\n" + entry("stage", stage_->address()) + prodEntry;
  EXPECT_EQ(readFile(configFile()), file);
  // The token itself is nowhere in the file.
  EXPECT_EQ(readFile(configFile()).find("prod-token\n"), std::string::npos);

  // Rewrites by other commands keep the keys, and leave the other entry as it was.
  EXPECT_RUN(kedo({"config", "use-cluster", "stage"}), "Switched to cluster stage.\n", "", 0);
  EXPECT_RUN(kedo({"config", "use-cluster", "prod"}), "Switched to cluster prod.\n", "", 0);
  EXPECT_EQ(readFile(configFile()), file);

  // Namespace and partition go with the check too; this Consul, like a Community Edition
  // agent, refuses them, so nothing is added.
  prod_->ClearRequests();
  r = kedo({"config", "add-cluster", "team", prod_->address(), "--token-file", prodToken_,
            "--namespace", "team-a", "--partition", "eu"},
           shell);
  EXPECT_RUN(r, "",
             "Unable get global config: Unexpected response code: 400 (Invalid query parameter: "
             "\"ns\" - Namespaces are a Consul Enterprise feature)\n",
             1);
  EXPECT_EQ(seen(*prod_), Args{"GET /v1/kv/config/kedo?ns=team-a&partition=eu prod-token"});
  EXPECT_EQ(readFile(configFile()), file);
  // Under --preview the keys are checked the same way, and nothing is written.
  r = kedo({"config", "add-cluster", "team", prod_->address(), "--token-file", prodToken_,
            "--namespace", "team-a", "--preview"},
           shell);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(readFile(configFile()), file);
}

// The shell's token belongs to the cluster it was exported for: a cluster with a token file of
// its own is sent that token and no other, whichever cluster is current.
TEST_F(CredentialsTest, ClusterKeysWinOverTheEnvironment) {
  ASSERT_TRUE(dir_.WriteFile("stage.token", "stage-token\n"));
  ASSERT_EQ(::chmod(dir_.Join("stage.token").c_str(), 0600), 0);
  writeConfig("current-cluster: stage\nclusters:\n" + entry("stage", stage_->address()) +
              entry("prod", prod_->address(), "  token-file: " + prodToken_ + "\n"));
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
  };
  const Case cases[] = {
      {"CONSUL_HTTP_TOKEN", {{"CONSUL_HTTP_TOKEN", "stage-token"}}},
      {"CONSUL_HTTP_TOKEN_FILE", {{"CONSUL_HTTP_TOKEN_FILE", dir_.Join("stage.token")}}},
      {"both", {{"CONSUL_HTTP_TOKEN", "x"}, {"CONSUL_HTTP_TOKEN_FILE", dir_.Join("stage.token")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stage_->ClearRequests();
    prod_->ClearRequests();
    EXPECT_RUN(kedo({"tesk", "get", "limits"}, c.env), "{}", "", 0);
    EXPECT_RUN(kedo({"--cluster", "prod", "tesk", "get", "limits"}, c.env), "{}", "", 0);
    std::map<std::string, std::string> chosen = c.env;
    chosen["KEDO_CLUSTER"] = "prod";
    EXPECT_RUN(kedo({"tesk", "get", "limits"}, chosen), "{}", "", 0);
    EXPECT_EQ(seen(*stage_), (Args{"GET /v1/kv/config/kedo stage-token",
                                   "GET /v1/kv/config/tesk/limits stage-token"}));
    EXPECT_EQ(
        seen(*prod_),
        (Args{"GET /v1/kv/config/kedo prod-token", "GET /v1/kv/config/tesk/limits prod-token",
              "GET /v1/kv/config/kedo prod-token", "GET /v1/kv/config/tesk/limits prod-token"}));
  }

  // The cluster's namespace and partition win over the variables' (which the cluster without
  // them still takes); the dev Consul answers them as a Community Edition agent does.
  writeConfig("current-cluster: stage\nclusters:\n" + entry("stage", stage_->address()) +
              entry("prod", prod_->address(),
                    "  token-file: " + prodToken_ + "\n  namespace: own-ns\n  partition: own-p\n"));
  const std::map<std::string, std::string> env = {{"CONSUL_HTTP_TOKEN", "stage-token"},
                                                  {"CONSUL_NAMESPACE", "env-ns"},
                                                  {"CONSUL_PARTITION", "env-p"}};
  stage_->ClearRequests();
  prod_->ClearRequests();
  const std::string refused =
      "Unable get global config: Unexpected response code: 400 (Invalid query parameter: \"ns\" "
      "- Namespaces are a Consul Enterprise feature)\n";
  EXPECT_RUN(kedo({"--cluster", "prod", "tesk", "get", "limits"}, env), "", refused, 1);
  EXPECT_RUN(kedo({"tesk", "get", "limits"}, env), "", refused, 1);
  EXPECT_EQ(seen(*prod_), Args{"GET /v1/kv/config/kedo?ns=own-ns&partition=own-p prod-token"});
  EXPECT_EQ(seen(*stage_), Args{"GET /v1/kv/config/kedo?ns=env-ns&partition=env-p stage-token"});
}

// Every request of a cluster with a datacenter carries it, reads, listings, catalogue reads and
// writes alike; a datacenter Consul does not know fails with Consul's answer and changes
// nothing; a cluster without one sends its requests as before.
TEST_F(CredentialsTest, DatacenterGoesWithEveryRequest) {
  prod_->SetToken("");
  prod_->SetDatacenter("eu-west");
  const std::string limits =
      R"({"bucket_limit": {"limits": {"GET": {"capacity": 100, "interval": 1000, "quantum": 1}}}})";
  prod_->Put("config/tesk/limits", limits);
  prod_->Put("config/tesk/upstreams/web", R"({"servers": []})");
  prod_->RegisterService({"n1", "192.0.2.1", "tesk", "", "", 1, {}});
  auto runWith = [&](const std::string& keys) {
    writeConfig("current-cluster: prod\nclusters:\n" + entry("prod", prod_->address(), keys));
    prod_->ClearRequests();
  };

  runWith("  datacenter: eu-west\n");
  EXPECT_RUN(kedo({"tesk", "get", "limits"}), limits, "", 0);
  EXPECT_RUN(kedo({"tesk", "upstream", "ls"}), "web\n", "", 0);
  EXPECT_RUN(kedo({"tesk", "ls", "-o", "json"}),
             "[{\"address\":\"192.0.2.1\",\"locate\":\"tesk\"}]\n", "", 0);
  RunResult set = kedo({"tesk", "limit", "bucket", "set-multiplier", "default", "GET", "2"});
  EXPECT_EQ(set.status, 0) << set.err;
  std::set<std::string> kinds;
  for (const RecordedRequest& r : prod_->Requests()) {
    SCOPED_TRACE(r.method + " " + r.path + "?" + r.query);
    EXPECT_EQ(r.QueryValue("dc").value_or("<none>"), "eu-west");
    kinds.insert(r.method + " " + r.path.substr(0, r.path.find('/', 4)));
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"GET /v1/kv", "GET /v1/catalog", "PUT /v1/kv"}));
  EXPECT_NE(prod_->Get("config/tesk/limits"), limits);

  // A datacenter this Consul cannot reach: Consul's answer, in the form of every other.
  runWith("  datacenter: dc9\n");
  const std::string noPath =
      "Unable get global config: Unexpected response code: 500 (No path to datacenter)\n";
  EXPECT_RUN(kedo({"tesk", "get", "limits"}), "", noPath, 1);
  EXPECT_RUN(kedo({"config", "current-cluster"}), "", noPath, 1);
  EXPECT_RUN(kedo({"__complete", "tesk", "upstream", "get", "--service-host", ""}), "", noPath, 1);
  EXPECT_EQ(seen(*prod_),
            (Args{"GET /v1/kv/config/kedo?dc=dc9 -", "GET /v1/kv/config/kedo?dc=dc9 -",
                  "GET /v1/kv/config/kedo?dc=dc9 -"}));
  writeConfig("current-cluster: \"\"\nclusters: []\n");
  EXPECT_RUN(kedo({"config", "add-cluster", "far", prod_->address(), "--datacenter", "dc9"}), "",
             noPath, 1);
  EXPECT_EQ(readFile(configFile()), "current-cluster: \"\"\nclusters: []\n");

  // No datacenter: the requests are those of a cluster file without the key.
  runWith("");
  prod_->SetDatacenter("dc1");
  prod_->Put("config/tesk/limits", "{}");
  EXPECT_RUN(kedo({"tesk", "get", "limits"}), "{}", "", 0);
  EXPECT_EQ(seen(*prod_), (Args{"GET /v1/kv/config/kedo -", "GET /v1/kv/config/tesk/limits -"}));
}

// A token file that its group or others may read is used, but the first request of a run says
// so, once, whichever way the file was given. Completion, whose output the shell reads, says
// nothing, and neither does a run that sends nothing.
TEST_F(CredentialsTest, TokenFileOthersMayReadIsWarnedAboutOnce) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string clusterKeys;
  };
  const Case cases[] = {
      {"the cluster's token-file", {}, "  token-file: " + prodToken_ + "\n"},
      {"CONSUL_HTTP_TOKEN_FILE", {{"CONSUL_HTTP_TOKEN_FILE", prodToken_}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeConfig("current-cluster: prod\nclusters:\n" +
                entry("prod", prod_->address(), c.clusterKeys));
    for (mode_t mode : {0644, 0640, 0604}) {
      SCOPED_TRACE(mode);
      ASSERT_EQ(::chmod(prodToken_.c_str(), mode), 0);
      prod_->ClearRequests();
      // Two requests (the global record, then the document), one warning.
      EXPECT_RUN(kedo({"tesk", "get", "limits"}, c.env), "{}", warningFor(prodToken_), 0);
      EXPECT_EQ(prod_->Requests().size(), 2u);
      EXPECT_RUN(kedo({"__complete", "tesk", "get", ""}, c.env), "limits\n:4\n", "", 0);
      EXPECT_RUN(kedo({"config", "get-clusters"}, c.env), "prod\n", "", 0);
    }
    for (mode_t mode : {0600, 0400}) {
      ASSERT_EQ(::chmod(prodToken_.c_str(), mode), 0);
      EXPECT_RUN(kedo({"tesk", "get", "limits"}, c.env), "{}", "", 0);
    }
    ASSERT_EQ(::chmod(prodToken_.c_str(), 0600), 0);
  }

  // add-cluster reaches the new cluster with its own client, and warns the same way.
  writeConfig("current-cluster: \"\"\nclusters: []\n");
  ASSERT_EQ(::chmod(prodToken_.c_str(), 0644), 0);
  EXPECT_RUN(kedo({"config", "add-cluster", "prod", prod_->address(), "--token-file", prodToken_}),
             "Added cluster.\n", warningFor(prodToken_), 0);
}

// The cluster's own token file is read only by a run that sends something: one that cannot be
// read fails each request with its name, and the commands that fix the cluster file still run.
// (An unreadable CONSUL_HTTP_TOKEN_FILE stops every command at start, as before.)
TEST_F(CredentialsTest, UnreadableTokenFileOfTheClusterFailsItsRequestsOnly) {
  const std::string missing = dir_.Join("missing.token");
  writeConfig("current-cluster: prod\nclusters:\n" +
              entry("prod", prod_->address(), "  token-file: " + missing + "\n") +
              entry("stage", stage_->address()));
  const std::string loading =
      "Error loading token file " + missing + " : open " + missing + ": no such file or directory";
  EXPECT_RUN(kedo({"tesk", "get", "limits"}, {{"CONSUL_HTTP_TOKEN", "prod-token"}}), "",
             "Unable get global config: " + loading + "\n", 1);
  EXPECT_TRUE(prod_->Requests().empty());
  EXPECT_RUN(kedo({"config", "get-clusters"}), "prod\nstage\n", "", 0);
  EXPECT_RUN(kedo({"config", "remove-cluster", "prod"}), "Removed cluster.\n", "", 0);
  EXPECT_RUN(kedo({"config", "get-clusters"}, {{"CONSUL_HTTP_TOKEN_FILE", missing}}), "",
             "Invalid config: " + loading + "\n", 1);
}

TEST_F(CredentialsTest, ImportTakesTheKeysAndRefusesAToken) {
  const std::string before = "current-cluster: stage\nclusters:\n" + entry("stage", "h:1");
  writeConfig(before);
  // Another order of the keys is written in the file's order.
  ASSERT_TRUE(dir_.WriteFile("prod.yaml",
                             "name: prod\naddress: h:2\nconfig-prefix: config\n"
                             "datacenter: dc2\npartition: eu\nnamespace: team\n"
                             "token-file: /etc/kedo/prod.token\nca-file: /ca.pem\n"));
  EXPECT_RUN(kedo({"config", "import", dir_.Join("prod.yaml")}), "Import cluster prod.\n", "", 0);
  const std::string imported =
      before + entry("prod", "h:2",
                     "  ca-file: /ca.pem\n  token-file: /etc/kedo/prod.token\n  namespace: team\n"
                     "  partition: eu\n  datacenter: dc2\n");
  EXPECT_EQ(readFile(configFile()), imported);

  const std::string refused =
      "Unable to import file: a cluster file never holds a token: remove the key \"token\" and "
      "name a file that holds the token (mode 0600) with \"token-file\"\n";
  for (const char* text : {"name: qa\naddress: h:3\ntoken: s3cret\n",
                           "name: qa\naddress: h:3\ntoken-file: /t\ntoken: \"\"\n"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(dir_.WriteFile("qa.yaml", text));
    for (const Args& flags : {Args{}, Args{"--preview"}}) {
      Args args = {"config", "import", dir_.Join("qa.yaml")};
      args.insert(args.end(), flags.begin(), flags.end());
      RunResult r = kedo(args);
      EXPECT_RUN(r, "", refused, 1);
      EXPECT_EQ(r.err.find("s3cret"), std::string::npos);
      EXPECT_EQ(readFile(configFile()), imported);
    }
  }
}

TEST_F(CredentialsTest, GetClustersShowsTheKeysButNeverAToken) {
  writeConfig("current-cluster: prod\nclusters:\n" + entry("stage", "h:1") +
              entry("prod", "https://u:pw@h:2",
                    "  ca-file: /ca.pem\n  client-cert: /c.pem\n  client-key: /k.pem\n"
                    "  tls-server-name: consul.test\n  token-file: " +
                        prodToken_ + "\n  namespace: team\n  partition: eu\n  datacenter: dc2\n") +
              entry("qa", "h:3", "  datacenter: dc3\n"));
  const std::string prod =
      "{\"name\":\"prod\",\"address\":\"https://u:***@h:2\",\"prefix\":\"config\",\"ca_file\":"
      "\"/ca.pem\",\"client_cert\":\"/c.pem\",\"client_key\":\"/k.pem\",\"tls_server_name\":"
      "\"consul.test\",\"token_file\":\"" +
      prodToken_ + "\",\"namespace\":\"team\",\"partition\":\"eu\",\"datacenter\":\"dc2\"";
  RunResult r = kedo({"config", "get-clusters", "-o", "json"});
  EXPECT_RUN(r,
             "[{\"name\":\"stage\",\"address\":\"h:1\",\"prefix\":\"config\",\"current\":false}," +
                 prod +
                 ",\"current\":true},{\"name\":\"qa\",\"address\":\"h:3\",\"prefix\":\"config\","
                 "\"datacenter\":\"dc3\",\"current\":false}]\n",
             "", 0);
  EXPECT_EQ(r.out.find("prod-token"), std::string::npos);
  // The table shows names only, as before.
  EXPECT_RUN(kedo({"config", "get-clusters"}), "stage\nprod\nqa\n", "", 0);
}

}  // namespace
}  // namespace kedo::e2e
