// Tests of command behaviour in process: a table of argument lists and environments run through
// one run context each, with the streams captured.
#include "cmd/kedo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/commands.h"
#include "consul/client.h"
#include "devserver/consul_server.h"
#include "support/env.h"

namespace kedo::cmd {
namespace {

using Args = std::vector<std::string>;

constexpr const char* kEnabled = R"({"enable": true})";

// A world of its own: the cluster file and the cache in a temp dir, given to each run through
// its context rather than the process environment.
class RunTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(consul_.ok()) << consul_.error();
    consul_.Put("config/kedo", kEnabled);
    twoClusters_ = "current-cluster: a\nclusters:\n- name: a\n  address: " + consul_.address() +
                   "\n  config-prefix: config\n- name: b\n  address: " + consul_.address() +
                   "\n  config-prefix: config\n";
  }

  std::string configFile() const { return dir_.Join("config/kedo/config.yaml"); }
  void writeConfig(const std::string& text) {
    ASSERT_TRUE(dir_.WriteFile("config/kedo/config.yaml", text));
  }
  std::string readConfig() const {
    std::stringstream text;
    text << std::ifstream(configFile()).rdbuf();
    return text.str();
  }

  // The environment of a run in this world.
  Environment environment() const {
    Environment env;
    env.configDir = dir_.Join("config");
    env.cacheDir = dir_.Join("cache");
    env.home = dir_.path();
    return env;
  }

  struct Outcome {
    int status;
    std::string out;
    std::string err;
  };
  Outcome run(const Args& args, Environment env) {
    std::ostringstream out, err;
    Context context;
    context.env = std::move(env);
    context.outWriter = &out;
    context.errWriter = &err;
    const int status = cmd::Run(context, args);
    return {status, out.str(), err.str()};
  }
  // A run that ends the process: its diagnostics go to the real standard error, where
  // EXPECT_EXIT reads them.
  [[noreturn]] void runToExit(const Args& args, Environment env) {
    Context context;
    context.env = std::move(env);
    context.errWriter = &std::cerr;
    std::exit(cmd::Run(context, args));
  }

  testsupport::TempDir dir_;
  testsupport::ConsulServer consul_;
  std::string twoClusters_;  // clusters a (current) and b, both on consul_
};

TEST_F(RunTest, CommandsThatReturn) {
  struct Case {
    const char* name;
    Args args;
    const char* clusterVariable;  // KEDO_CLUSTER
    int status;
    const char* out;
    const char* err;
    const char* fileStart;  // how the cluster file begins afterwards
  } cases[] = {
      {"list", {"config", "get-clusters"}, "", 0, "a\nb\n", "", "current-cluster: a\n"},
      {"current", {"config", "current-cluster"}, "", 0, "a\n", "", "current-cluster: a\n"},
      {"option chooses",
       {"--cluster", "b", "config", "current-cluster"},
       "",
       0,
       "b\n",
       "",
       "current-cluster: a\n"},
      {"variable chooses",
       {"config", "current-cluster"},
       "b",
       0,
       "b\n",
       "",
       "current-cluster: a\n"},
      {"option wins",
       {"--cluster", "a", "config", "current-cluster"},
       "b",
       0,
       "a\n",
       "",
       "current-cluster: a\n"},
      {"preview writes nothing",
       {"-p", "config", "use-cluster", "b"},
       "",
       0,
       "Would switch to cluster b.\n",
       "Preview: nothing was written.\n",
       "current-cluster: a\n"},
      {"export of a service without documents as json",
       {"-o", "json", "tesk", "export"},
       "",
       0,
       "{}\n",
       "",
       "current-cluster: a\n"},
      {"switch",
       {"config", "use-cluster", "b"},
       "",
       0,
       "Switched to cluster b.\n",
       "",
       "current-cluster: b\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeConfig(twoClusters_);
    Environment env = environment();
    env.cluster = c.clusterVariable;
    Outcome got = run(c.args, env);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(readConfig().rfind(c.fileStart, 0), 0u) << readConfig();
  }
}

TEST_F(RunTest, UsageErrorsReturnOne) {
  struct Case {
    const char* name;
    Args args;
    const char* errPart;
  } cases[] = {
      {"json without a document",
       {"-o", "json", "clean"},
       "output \"json\" is not available for \"kedo clean\": it prints no JSON document"},
      {"unknown output", {"-o", "yaml", "config", "get-clusters"}, "yaml"},
      {"unknown command", {"config", "nope"}, "nope"},
      {"apply without a new text", {"tesk", "apply", "limits"}, "the new text is needed"},
      {"diff from two sources",
       {"tesk", "diff", "limits", "-f", "x", "--from-cluster", "b"},
       "-f and --from-cluster cannot be given together"},
      {"apply of limits pushes nothing to print as JSON",
       {"-o", "json", "tesk", "apply", "limits", "-f", "x"},
       "output \"json\" is not available for \"kedo tesk apply\" of limits: only an upstream "
       "is pushed"},
      {"diff prints no JSON document",
       {"-o", "json", "tesk", "diff", "upstreams/web", "-f", "x"},
       "output \"json\" is not available for \"kedo tesk diff\""},
      {"export to a folder under json",
       {"-o", "json", "tesk", "export", "out"},
       "export -o json takes no DIR: it prints the documents on standard output"},
      {"export without a folder", {"tesk", "export"}, "accepts 1 arg(s), received 0"},
      {"import without a folder", {"orvane", "import"}, "accepts 1 arg(s), received 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeConfig(twoClusters_);
    testing::internal::CaptureStdout();
    Outcome got = run(c.args, environment());
    (void)testing::internal::GetCapturedStdout();
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.out, "");
    EXPECT_NE(got.err.find(c.errPart), std::string::npos) << got.err;
  }
}

TEST_F(RunTest, StatePerRun) {
  // A second run in the same process starts from its own context: neither the options of the
  // one before nor what it noted under --preview are left behind.
  writeConfig(twoClusters_);
  EXPECT_EQ(run({"-o", "json", "config", "current-cluster"}, environment()).out.substr(0, 1), "{");
  Outcome second = run({"config", "current-cluster"}, environment());
  EXPECT_EQ(second.out, "a\n");
  Outcome preview = run({"-p", "config", "use-cluster", "b"}, environment());
  EXPECT_EQ(preview.err, "Preview: nothing was written.\n");
  Outcome plain = run({"config", "use-cluster", "b"}, environment());
  EXPECT_EQ(plain.err, "");
}

TEST_F(RunTest, FailuresEndTheProcess) {
  // The Consul server runs a thread: the child starts afresh rather than from a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    const char* file;  // nullptr: the cluster file of two clusters; "": none
    Args args;
    const char* clusterVariable;  // KEDO_CLUSTER
    const char* budget;           // KEDO_TEST_PUSH_MEMORY_BUDGET
    const char* global;           // the global record
    const char* message;
  } cases[] = {
      // clang-format off
      {"no cluster file", "", {"config", "get-clusters"}, "", "", kEnabled,
       "Please add cluster first."},
      {"broken cluster file", "clusters: [", {"config", "get-clusters"}, "", "", kEnabled,
       "Invalid config: "},
      {"unknown option cluster", nullptr, {"--cluster", "zz", "config", "current-cluster"}, "", "",
       kEnabled, "Cluster with name zz not found"},
      {"unknown variable cluster", nullptr, {"tesk", "ls"}, "zz", "", kEnabled,
       "Cluster with name zz not found"},
      {"bad budget", nullptr, {"config", "get-clusters"}, "", "lots", kEnabled,
       "invalid KEDO_TEST_PUSH_MEMORY_BUDGET \"lots\": expected a whole number of bytes above 0"},
      {"disabled", nullptr, {"tesk", "ls"}, "", "", R"({"enable": false})",
       "Global config Disabled"},
      {"export --force under json", nullptr, {"-o", "json", "tesk", "export", "--force"}, "", "",
       kEnabled, "Unable export tesk: --force needs a folder, and -o json writes none"},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file == nullptr)
      writeConfig(twoClusters_);
    else if (*c.file != 0)
      writeConfig(c.file);
    else
      std::remove(configFile().c_str());
    consul_.Put("config/kedo", c.global);
    Environment env = environment();
    env.cluster = c.clusterVariable;
    env.testPushMemoryBudget = c.budget;
    EXPECT_EXIT(runToExit(c.args, env), testing::ExitedWithCode(1), c.message);
  }
}

// A client of another cluster of the file (a read from it) carries that cluster's own token
// file and place, and nothing of the environment's credentials, which belong to the cluster
// the run works on; a client of the run's own cluster still takes them.
TEST_F(RunTest, ClientOfAnotherClusterTakesNoCredentialsFromTheEnvironment) {
  ASSERT_TRUE(dir_.WriteFile("env.token", "env-file-secret\n"));
  ASSERT_TRUE(dir_.WriteFile("other.token", "other-token\n"));
  for (const char* file : {"env.token", "other.token"})
    ASSERT_EQ(::chmod(dir_.Join(file).c_str(), 0600), 0);
  std::ostringstream out, err;
  Context ctx;
  ctx.env = environment();
  ctx.env.consulHttpToken = "env-secret";
  ctx.env.consulHttpTokenFile = dir_.Join("env.token");
  ctx.env.consulHttpAuth = "user:env-password";
  ctx.env.consulNamespace = "env-ns";
  ctx.env.consulPartition = "env-p";
  ctx.outWriter = &out;
  ctx.errWriter = &err;

  // The request one client sends for the global record of `cluster`.
  auto requestOf = [&](const config::Cluster& cluster, consul::ClientOptions options) {
    consul_.ClearRequests();
    Result<std::unique_ptr<consul::Client>> client =
        consul::Client::NewClient(cluster, std::move(options));
    EXPECT_TRUE(client.ok()) << client.error().message();
    if (client.ok())
      (void)client.value()->GetValue("config/kedo");
    std::vector<testsupport::RecordedRequest> reqs = consul_.Requests();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? testsupport::RecordedRequest{} : reqs[0];
  };
  config::Cluster other{"other", consul_.address(), "config"};
  other.TokenFile = dir_.Join("other.token");
  other.Datacenter = "dc1";
  config::Cluster bare{"bare", consul_.address(), "config"};

  testsupport::RecordedRequest own = requestOf(other, clientOptionsForOtherCluster(ctx));
  EXPECT_EQ(own.Header("X-Consul-Token").value_or("<none>"), "other-token");
  EXPECT_EQ(own.query, "dc=dc1");
  testsupport::RecordedRequest none = requestOf(bare, clientOptionsForOtherCluster(ctx));
  EXPECT_FALSE(none.HasHeader("X-Consul-Token"));
  EXPECT_EQ(none.query, "");
  for (const testsupport::RecordedRequest& req : {own, none}) {
    EXPECT_FALSE(req.HasHeader("Authorization"));
    for (const auto& [name, value] : req.headers)
      EXPECT_EQ(value.find("env-"), std::string::npos) << name << ": " << value;
  }

  // The run's own options send the environment's credentials: the difference is the point.
  testsupport::RecordedRequest current = requestOf(bare, clientOptions(ctx));
  EXPECT_EQ(current.Header("X-Consul-Token").value_or("<none>"), "env-file-secret");
  EXPECT_TRUE(current.HasHeader("Authorization"));
  EXPECT_EQ(current.query, "ns=env-ns&partition=env-p");
  EXPECT_EQ(err.str(), "");

  // A token file others may read is warned about once in a run, also when the run's own
  // cluster and another one share it.
  ASSERT_EQ(::chmod(dir_.Join("other.token").c_str(), 0644), 0);
  ctx.env.consulHttpTokenFile = dir_.Join("other.token");
  (void)requestOf(bare, clientOptions(ctx));
  (void)requestOf(other, clientOptionsForOtherCluster(ctx));
  EXPECT_EQ(err.str(), "Warning: token file " + dir_.Join("other.token") +
                           " is readable by group or others; chmod 600 it\n");
}

}  // namespace
}  // namespace kedo::cmd
