// End-to-end tests of the gate in front of every service command.
#include <regex>

#include "e2e/kedo_fixture.h"

namespace kedo::e2e {
namespace {

// Runs the kedo binary against a fake Consul server and checks when the gate lets a command
// through. A test stores a global record, writes a cluster file, runs commands and compares
// output, errors and status, exactly or by pattern. The refusals checked here end with status 1
// and nothing on standard output. startCluster has to come before any use of consul_, since it
// makes the server; a later writeConfig replaces the cluster file but leaves that server running.
const char* const kDisabled =
    "Global config Disabled. The member \"enable\" of config/kedo must be true.\n";

using Args = std::vector<std::string>;
using testsupport::RunResult;

// Commands behind the gate; none of them gets to its action when the gate stops it.
const std::vector<Args> kGated = {
    {"orvane", "ls"},
    {"tesk", "ls"},
    {"config", "current-cluster"},
    {"tesk", "upstream", "ls"},
    {"orvane", "rollback", "diff", "limits", "2026-01-02_03-04-05"},
};

class GateTest : public KedoTest {};

// An absent "enable" counts as false, so {} and null are refused like a disabled record, while a
// known member of the wrong type makes the whole record invalid.
TEST_F(GateTest, GlobalRecordChecks) {
  struct Case {
    const char* name;
    const char* global;  // nullptr: no record
    std::string err;     // exact stderr, or its prefix when `prefixOnly`
    bool prefixOnly;
  } cases[] = {
      {"missing", nullptr, "Not found global config\n", false},
      {"empty value", "", "Not found global config\n", false},
      {"empty object", "{}", kDisabled, false},
      {"disabled", R"({"enable": false, "services": {"orvane": ["h"]}})", kDisabled, false},
      {"null", "null", kDisabled, false},
      {"not JSON", "{enable: true}", "Invalid global config: ", true},
      {"truncated", R"({"enable": true)", "Invalid global config: ", true},
      {"enable not boolean", R"({"enable": "true"})", "Invalid global config: ", true},
      {"services not lists", R"({"enable": true, "services": {"orvane": "h"}})",
       "Invalid global config: ", true},
      {"an array", "[true]", "Invalid global config: ", true},
  };
  startCluster("");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // nullptr removes the key and "" stores an empty value; the two states must give the same
    // message.
    if (c.global)
      consul_->Put("config/kedo", c.global);
    else
      consul_->Delete("config/kedo");
    for (const Args& args : kGated) {
      SCOPED_TRACE(args[1]);
      RunResult r = kedo(args);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.status, 1);
      if (c.prefixOnly) {
        EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
        // The first line break is also the last character, so the reason stays on a single line.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
      } else {
        EXPECT_EQ(r.err, c.err);
      }
    }
  }
}

// The refusal of a disabled record names the record's key under the cluster's own prefix.
TEST_F(GateTest, DisabledNamesTheKeyOfItsPrefix) {
  startCluster("");
  for (const std::string prefix : {"ops/east", ""}) {
    SCOPED_TRACE(prefix);
    // The prefix ops/east gives the key ops/east/kedo; an empty prefix gives kedo, with no leading
    // slash.
    const std::string key = prefix.empty() ? "kedo" : prefix + "/kedo";
    consul_->Put(key, R"({"enable": false})");
    writeConfig("current-cluster: test\nclusters:\n- name: test\n  address: " + consul_->address() +
                "\n  config-prefix: " + prefix + "\n");
    EXPECT_RUN(kedo({"tesk", "ls"}), "",
               "Global config Disabled. The member \"enable\" of " + key + " must be true.\n", 1);
  }
}

TEST_F(GateTest, UnknownMembersAreIgnored) {
  startCluster(R"({"enable": true, "owner": "ops", "services": {"tesk": ["h1"]}, "n": [1]})");
  EXPECT_RUN(kedo({"config", "current-cluster"}), "test\n", "", 0);
}

TEST_F(GateTest, ConsulErrorAnswer) {
  startCluster();
  // The stored record is enabled, so a refusal can come only from the failed answer.
  consul_->FailPath("/v1/kv/config/kedo", 500, "internal failure\n");
  for (const Args& args : kGated) {
    SCOPED_TRACE(args[1]);
    EXPECT_RUN(kedo(args), "",
               "Unable get global config: Unexpected response code: 500 (internal failure)\n", 1);
  }
}

TEST_F(GateTest, ReadsTheRecordOfTheCurrentClusterOnly) {
  testsupport::ConsulServer other;
  ASSERT_TRUE(other.ok());
  other.Put("team/kedo", R"({"enable": true})");
  // Cluster a is listed first and holds a disabled record, so a run that read it in place of b's
  // would be refused.
  startCluster(R"({"enable": false})");
  writeConfig("current-cluster: b\nclusters:\n- name: a\n  address: " + consul_->address() +
              "\n  config-prefix: config\n- name: b\n  address: " + other.address() +
              "\n  config-prefix: team\n");
  EXPECT_RUN(kedo({"config", "current-cluster"}), "b\n", "", 0);
  EXPECT_TRUE(consul_->Requests().empty());
  std::vector<testsupport::RecordedRequest> requests = other.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/kv/team/kedo");
}

TEST_F(GateTest, CurrentClusterMustNameAConfiguredOne) {
  struct Case {
    const char* name;
    const char* current;
  } cases[] = {{"removed", "gone"}, {"empty", "\"\""}, {"other letter case", "A"}};
  startCluster();
  // None of these names matches a or b. The quoted pair is an empty YAML string, and A shows that
  // letter case counts.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeConfig(std::string("current-cluster: ") + c.current +
                "\nclusters:\n- name: a\n  address: " + consul_->address() +
                "\n  config-prefix: config\n- name: b\n  address: 127.0.0.1:1\n"
                "  config-prefix: config\n");
    for (const Args& args : kGated) {
      SCOPED_TRACE(args[1]);
      EXPECT_RUN(kedo(args), "",
                 "Please use cluster first.\nTry:\n  kedo config use-cluster a\n"
                 "  kedo config use-cluster b\n",
                 1);
    }
    // Commands outside the gate still run, against the default cluster.
    EXPECT_RUN(kedo({"docs", "--doc-path", dir_.Join("docs")}), "", "", 0);
    EXPECT_RUN(kedo({"config", "get-clusters"}), "a\nb\n", "", 0);
    RunResult bash = kedo({"completion", "bash"});
    EXPECT_EQ(bash.status, 0);
    EXPECT_NE(bash.out, "");
  }
  // The refusal comes before the global record is asked for, so the runs above leave no request.
  EXPECT_TRUE(consul_->Requests().empty());
}

TEST_F(GateTest, UnknownSchemeOfTheCurrentCluster) {
  // Making the client of the active cluster already fails at start-up.
  writeConfig(
      "current-cluster: a\nclusters:\n- name: a\n  address: ftp://h:1\n"
      "  config-prefix: config\n");
  // The gate has no part in this failure: docs is outside it and stops with the same message.
  EXPECT_RUN(kedo({"orvane", "ls"}), "", "Invalid config: Unknown protocol scheme: ftp\n", 1);
  EXPECT_RUN(kedo({"docs", "--doc-path", dir_.Join("docs")}), "",
             "Invalid config: Unknown protocol scheme: ftp\n", 1);
}

TEST_F(GateTest, RecordReadTimesOut) {
  startCluster();
  // The answer is held back for 5 s while the run has a limit of 2 s, so the limit is reached
  // first.
  consul_->HangPath("/v1/kv/config/kedo", kPastShortLimit);
  RunResult r = kedo({"orvane", "ls"}, kShortRequestLimit);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 1);
  // regex_match has to cover the whole text and "." does not match a line break, so this also
  // demands exactly one line. The wording around the timeout is left open.
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex("Unable get global config: .*(timed out|[Tt]ime-?out).*\n")))
      << r.err;
}

}  // namespace
}  // namespace kedo::e2e
