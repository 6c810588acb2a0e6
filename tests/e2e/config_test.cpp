// End-to-end tests of the cluster file and the config commands.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>

#include "e2e/kedo_fixture.h"

namespace kedo::e2e {
namespace {

const char* const kDisabled =
    "Global config Disabled. The member \"enable\" of config/kedo must be true.\n";

using Args = std::vector<std::string>;
using testsupport::ConsulServer;
using testsupport::RunResult;

const char* const kAddClusterFirst =
    "Please add cluster first.\nTry:\n   kedo config add-cluster [Name](e.g. offline) "
    "[address](e.g. localhost:8500)\n";

struct ClusterEntry {
  std::string name, address, prefix;
};

// The cluster file exactly as kedo writes it.
std::string clusterFile(const std::string& current, const std::vector<ClusterEntry>& clusters) {
  std::string out = "current-cluster: " + current + "\nclusters:";
  if (clusters.empty())
    return out + " []\n";
  out += "\n";
  for (const ClusterEntry& c : clusters) {
    out +=
        "- name: " + c.name + "\n  address: " + c.address + "\n  config-prefix: " + c.prefix + "\n";
  }
  return out;
}

int modeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0)
    return -1;
  return static_cast<int>(st.st_mode & 07777);
}

class ConfigTest : public KedoTest {
 protected:
  // A server of its own whose global record under `key` is `global` (none when empty).
  ConsulServer& server(const std::string& key = "config/kedo",
                       const std::string& global = R"({"enable": true})") {
    servers_.push_back(std::make_unique<ConsulServer>());
    ConsulServer& s = *servers_.back();
    EXPECT_TRUE(s.ok()) << s.error();
    if (!global.empty())
      s.Put(key, global);
    return s;
  }

  std::vector<std::unique_ptr<ConsulServer>> servers_;
};

const std::vector<ClusterEntry> kABC = {
    {"a", "127.0.0.1:1", "config"}, {"b", "127.0.0.1:2", "pre"}, {"c", "127.0.0.1:3", "config"}};

TEST_F(ConfigTest, CommandsNeedAtLeastOneCluster) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no cluster file
  } cases[] = {{"no file", nullptr}, {"empty list", "current-cluster: \"\"\nclusters: []\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file)
      writeConfig(c.file);
    for (const Args& args : {Args{"config", "get-clusters"}, Args{"config", "use-cluster", "a"},
                             Args{"config", "remove-cluster", "a"},
                             Args{"config", "current-cluster"}, Args{"tesk", "ls"}}) {
      SCOPED_TRACE(args[1]);
      EXPECT_RUN(kedo(args), "", kAddClusterFirst, 1);
    }
    if (c.file)
      EXPECT_EQ(readFile(configFile()), c.file);
    else
      EXPECT_FALSE(std::ifstream(configFile()).good());
  }
}

TEST_F(ConfigTest, AddClusterCreatesDirectoryAndFile) {
  ConsulServer& consul = server();
  const std::string base = dir_.Join("fresh/base");  // does not exist yet
  const std::string file = base + "/kedo/config.yaml";
  EXPECT_RUN(kedo({"config", "add-cluster", "b", consul.address()}, {{"KEDO_CONFIG", base}}),
             "Added cluster.\n", "", 0);
  EXPECT_EQ(readFile(file), "current-cluster: b\nclusters:\n- name: b\n  address: " +
                                consul.address() + "\n  config-prefix: config\n");
  EXPECT_EQ(modeOf(file), 0644);
  EXPECT_EQ(modeOf(base + "/kedo"), 0755);
  EXPECT_EQ(modeOf(base), 0755);
  // The new cluster is current and passes the full gate.
  EXPECT_RUN(kedo({"config", "current-cluster"}, {{"KEDO_CONFIG", base}}), "b\n", "", 0);
  EXPECT_RUN(kedo({"config", "get-clusters"}, {{"KEDO_CONFIG", base}}), "b\n", "", 0);
}

TEST_F(ConfigTest, AddClusterPrefixDecidesTheGlobalKey) {
  struct Case {
    const char* name;
    Args extra;  // the optional third argument
    const char* key;
    const char* written;
  } cases[] = {
      {"default", {}, "config/kedo", "config"},
      {"empty", {""}, "kedo", "\"\""},
      {"nested", {"team/one"}, "team/one/kedo", "team/one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(configFile().c_str());
    ConsulServer& consul = server(c.key);
    Args args = {"config", "add-cluster", "b", consul.address()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    EXPECT_RUN(kedo(args), "Added cluster.\n", "", 0);
    EXPECT_EQ(readFile(configFile()), clusterFile("b", {{"b", consul.address(), c.written}}));
    std::vector<testsupport::RecordedRequest> requests = consul.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, std::string("/v1/kv/") + c.key);
    // The written prefix is read back: the gate finds the record under the same key.
    EXPECT_RUN(kedo({"config", "current-cluster"}), "b\n", "", 0);
  }
}

TEST_F(ConfigTest, AddClusterAppendsAndSwitches) {
  ConsulServer& consul = server();
  writeConfig(clusterFile("a", {kABC[0]}));
  EXPECT_RUN(kedo({"config", "add-cluster", "b", consul.address(), "config"}), "Added cluster.\n",
             "", 0);
  EXPECT_EQ(readFile(configFile()), clusterFile("b", {kABC[0], {"b", consul.address(), "config"}}));
}

TEST_F(ConfigTest, AddClusterRefusesADuplicateName) {
  ConsulServer& consul = server();
  const std::string before = clusterFile("c", kABC);
  writeConfig(before);
  EXPECT_RUN(kedo({"config", "add-cluster", "b", consul.address()}), "",
             "Could not add cluster: cluster with name 'b' exists already.\n", 1);
  EXPECT_EQ(readFile(configFile()), before);
  EXPECT_TRUE(consul.Requests().empty());
  // Names compare exactly: another letter case is a new cluster.
  EXPECT_RUN(kedo({"config", "add-cluster", "B", consul.address()}), "Added cluster.\n", "", 0);
}

const char* const kNameRule =
    "a cluster name must be one path segment: not empty, no \"/\", not \".\" or \"..\", and no "
    "control characters";

// A cluster's name is its folder in the version cache: a name that is not one path segment is
// refused by add-cluster and import before anything is sent, and the file is not written.
TEST_F(ConfigTest, AddClusterAndImportRefuseNamesThatAreNotOnePathSegment) {
  ConsulServer& consul = server();
  const std::string before = clusterFile("a", {kABC[0]});
  struct Case {
    std::string name;
    std::string quoted;  // as the message shows it
    std::string yaml;    // as an import file writes it
    const char* reason;
  } cases[] = {
      {"prod/", "\"prod/\"", "prod/", "it has a \"/\""},
      {"x/../prod", "\"x/../prod\"", "x/../prod", "it has a \"/\""},
      {"/", "\"/\"", "/", "it has a \"/\""},
      {".", "\".\"", "'.'", "it is \".\""},
      {"..", "\"..\"", "'..'", "it is \"..\""},
      {"a\tb", "\"a\\tb\"", "\"a\\tb\"", "it has a control character"},
      {"n\xc2\x85"
       "el",
       "\"n\\u0085el\"", "\"n\\u0085el\"", "it has a control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quoted);
    writeConfig(before);
    EXPECT_RUN(kedo({"config", "add-cluster", c.name, consul.address()}), "",
               "Could not add cluster: invalid cluster name " + c.quoted + ": " + c.reason + "; " +
                   kNameRule + "\n",
               1);
    ASSERT_TRUE(dir_.WriteFile("bad.yaml", "name: " + c.yaml + "\naddress: h:1\n"));
    EXPECT_RUN(kedo({"config", "import", dir_.Join("bad.yaml")}), "",
               "Unable to import file: invalid cluster name " + c.quoted + ": " + c.reason + "; " +
                   kNameRule + "\n",
               1);
    EXPECT_EQ(readFile(configFile()), before);
  }
  // An empty name is refused as before.
  EXPECT_RUN(kedo({"config", "add-cluster", "", consul.address()}), "",
             std::string("Could not add cluster: invalid cluster name \"\": it is empty; ") +
                 kNameRule + "\n",
             1);
  EXPECT_EQ(readFile(configFile()), before);
  EXPECT_TRUE(consul.Requests().empty());
}

// A cluster file written by hand (or by an older kedo) may hold names that cleaning turns into
// another cluster's version folder: "prod/" and "x/../prod" would list prod's versions, and a
// rollback there would write prod's documents into their own Consul. Every service and rollback
// command against such an entry is refused before anything is sent; the entry can be removed.
TEST_F(ConfigTest, ServiceCommandsRefuseAnEntryWhoseNameIsNotOnePathSegment) {
  ConsulServer& prod = server();
  ConsulServer& other = server();
  prod.Put("config/tesk/limits", "{\"prod\": 1}");
  other.Put("config/tesk/limits", "{\"other\": 1}");
  const std::string version = cacheRoot() + "/prod/tesk/limits/2024-01-02_03-04-05";
  ASSERT_TRUE(dir_.WriteFile("cache/kedo/cache/prod/tesk/limits/2024-01-02_03-04-05",
                             "kedo tesk limit bucket set-multiplier default GET 2\n"
                             "{\"prod\": \"old\"}\n"));
  const std::string file = clusterFile("prod/", {{"prod", prod.address(), "config"},
                                                 {"prod/", other.address(), "config"},
                                                 {"x/../prod", other.address(), "config"}});
  writeConfig(file);
  auto refused = [](const std::string& name) {
    return "Cluster \"" + name + "\" of the cluster file has an invalid name: it has a \"/\"; " +
           kNameRule + ". Remove it with: kedo config remove-cluster \"" + name + "\"\n";
  };
  const Args commands[] = {
      {"tesk", "rollback", "ls"},
      {"tesk", "rollback", "diff", "limits", "2024-01-02_03-04-05"},
      {"tesk", "rollback", "set", "limits", "2024-01-02_03-04-05"},
      {"tesk", "get", "limits"},
      {"tesk", "edit", "limits"},
      {"tesk", "upstream", "ls"},
      {"orvane", "ls"},
      {"tesk", "limit", "bucket", "set-multiplier", "default", "GET", "2"},
  };
  for (const Args& args : commands) {
    std::string words;
    for (const std::string& word : args)
      words += " " + word;
    SCOPED_TRACE(words);
    EXPECT_RUN(kedo(args), "", refused("prod/"), 1);
    Args chosen = {"--cluster", "x/../prod"};
    chosen.insert(chosen.end(), args.begin(), args.end());
    EXPECT_RUN(kedo(chosen), "", refused("x/../prod"), 1);
    EXPECT_RUN(kedo(args, {{"KEDO_CLUSTER", "x/../prod"}}), "", refused("x/../prod"), 1);
  }
  EXPECT_TRUE(other.Requests().empty());
  EXPECT_TRUE(prod.Requests().empty());
  EXPECT_EQ(*other.Get("config/tesk/limits"), "{\"other\": 1}");
  // Completing a rollback against such an entry offers none of prod's versions.
  RunResult completed = kedo({"__complete", "tesk", "rollback", "set", "limits", ""});
  EXPECT_EQ(completed.out.find("2024-01-02_03-04-05"), std::string::npos) << completed.out;

  // prod itself works, and the entries can be removed.
  RunResult ls = kedo({"--cluster", "prod", "tesk", "rollback", "ls"});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_NE(ls.out.find("2024-01-02_03-04-05"), std::string::npos) << ls.out;
  EXPECT_RUN(kedo({"config", "remove-cluster", "prod/"}), "Removed cluster.\n", "", 0);
  EXPECT_RUN(kedo({"config", "remove-cluster", "x/../prod"}), "Removed cluster.\n", "", 0);
  EXPECT_EQ(readFile(configFile()), clusterFile("prod/", {{"prod", prod.address(), "config"}}));
  EXPECT_TRUE(std::filesystem::exists(version));
}

// Under --preview (or KEDO_PREVIEW) the config commands make every check they make otherwise and
// fail the same way, then say what they would do and write nothing: not the cluster file, not
// its lock file, not the directory.
TEST_F(ConfigTest, PreviewChecksEverythingAndWritesNothing) {
  ConsulServer& consul = server();
  ConsulServer& bare = server("config/kedo", "");  // no global record
  ASSERT_TRUE(dir_.WriteFile("new.yaml", "name: x\naddress: 192.0.2.10:8500\n"));
  ASSERT_TRUE(dir_.WriteFile("dup.yaml", "name: b\naddress: 192.0.2.10:8500\n"));
  const std::string wrote = "Preview: nothing was written.\n";
  struct Case {
    Args args;
    std::string out, err;
    int status;
    size_t requests;  // GETs of the global record that `consul` or `bare` received
  };
  const Case cases[] = {
      {{"add-cluster", "n", consul.address()},
       "Would add cluster n and make it the current cluster.\n",
       wrote,
       0,
       1},
      {{"add-cluster", "b", consul.address()},
       "",
       "Could not add cluster: cluster with name 'b' exists already.\n",
       1,
       0},
      {{"add-cluster", "n/", consul.address()},
       "",
       std::string("Could not add cluster: invalid cluster name \"n/\": it has a \"/\"; ") +
           kNameRule + "\n",
       1,
       0},
      {{"add-cluster", "n", "127.0.0.1:99999"},
       "",
       "Invalid addr 127.0.0.1:99999: port 99999 out of range 1-65535\n",
       1,
       0},
      {{"add-cluster", "n", bare.address()}, "", "Not found global config\n", 1, 1},
      {{"use-cluster", "b"}, "Would switch to cluster b.\n", wrote, 0, 0},
      {{"use-cluster", "bb"},
       "",
       "Cluster with name bb not found\n\nDid you mean this?\n\ta\n\tb\n\tc\n",
       1,
       0},
      {{"remove-cluster", "c"}, "Would remove cluster c.\n", wrote, 0, 0},
      {{"remove-cluster", "zz"},
       "",
       "Could not delete cluster: cluster with name 'zz' not exists.\n",
       1,
       0},
      {{"import", dir_.Join("new.yaml")}, "Would import cluster x.\n", wrote, 0, 0},
      {{"import", dir_.Join("dup.yaml")},
       "",
       "Unable to import file: cluster with name 'b' exists already.\n",
       1,
       0},
  };
  const std::string before = clusterFile("a", kABC);
  for (const char* how : {"-p", "--preview", "KEDO_PREVIEW"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(how) + " " + c.args[0] + " " + c.args[1]);
      writeConfig(before);
      consul.ClearRequests();
      bare.ClearRequests();
      Args args = {"config"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      std::map<std::string, std::string> env;
      if (std::string(how) == "KEDO_PREVIEW")
        env["KEDO_PREVIEW"] = "1";
      else
        args.push_back(how);
      EXPECT_RUN(kedo(args, env), c.out, c.err, c.status);
      EXPECT_EQ(consul.Requests().size() + bare.Requests().size(), c.requests);
      EXPECT_EQ(readFile(configFile()), before);
      EXPECT_FALSE(std::filesystem::exists(configFile() + ".lock"));
    }
  }
  // Without a cluster file, neither the file nor its directory is made.
  std::filesystem::remove_all(configBase() + "/kedo");
  EXPECT_RUN(kedo({"config", "add-cluster", "n", consul.address(), "-p"}),
             "Would add cluster n and make it the current cluster.\n", wrote, 0);
  EXPECT_RUN(kedo({"config", "import", dir_.Join("new.yaml"), "-p"}), "Would import cluster x.\n",
             wrote, 0);
  EXPECT_FALSE(std::filesystem::exists(configBase() + "/kedo"));
}

// An address whose host is empty or whose port is not from 1 to 65535 is refused before the
// cluster is contacted; the file is not written.
TEST_F(ConfigTest, AddClusterRefusesBadAddresses) {
  struct Case {
    std::string address;
    std::string err;
  } cases[] = {
      {"127.0.0.1:99999", "Invalid addr 127.0.0.1:99999: port 99999 out of range 1-65535\n"},
      {"127.0.0.1:0", "Invalid addr 127.0.0.1:0: port 0 out of range 1-65535\n"},
      {"127.0.0.1:85x", "Invalid addr 127.0.0.1:85x: port is not a decimal number\n"},
      {"127.0.0.1:", "Invalid addr 127.0.0.1:: empty port\n"},
      {":8500", "Invalid addr :8500: empty host\n"},
      {"", "Invalid addr : empty host\n"},
      {"http://:8500/prefix", "Invalid addr http://:8500/prefix: empty host\n"},
      // The password stays hidden in the message.
      {"http://alice:s3cret@127.0.0.1:70000",
       "Invalid addr http://alice:***@127.0.0.1:70000: port 70000 out of range 1-65535\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_RUN(kedo({"config", "add-cluster", "b", c.address}), "", c.err, 1);
    EXPECT_FALSE(std::filesystem::exists(configFile()));
  }
}

// Changes made to the cluster file at the same time by several kedo processes are all kept:
// each reads and writes the file under the lock beside it.
TEST_F(ConfigTest, ConcurrentChangesKeepEveryCluster) {
  ConsulServer& consul = server();
  writeConfig(clusterFile("a", {kABC[0], kABC[1]}));
  ASSERT_TRUE(dir_.WriteFile("import.yaml", "name: imported\naddress: 127.0.0.1:9\n"));
  std::vector<Args> commands;
  Args want = {"a", "imported"};
  for (int i = 0; i < 8; ++i) {
    commands.push_back({"config", "add-cluster", "n" + std::to_string(i), consul.address()});
    want.push_back("n" + std::to_string(i));
  }
  commands.push_back({"config", "import", dir_.Join("import.yaml")});
  commands.push_back({"config", "remove-cluster", "b"});
  std::vector<RunResult> results(commands.size());
  std::vector<std::thread> runs;
  for (size_t i = 0; i < commands.size(); ++i)
    runs.emplace_back([&, i] { results[i] = kedo(commands[i]); });
  for (std::thread& t : runs)
    t.join();
  for (size_t i = 0; i < commands.size(); ++i) {
    SCOPED_TRACE(commands[i][1] + " " + commands[i][2]);
    EXPECT_EQ(results[i].status, 0) << results[i].err;
  }

  RunResult listed = kedo({"config", "get-clusters"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  Args names;
  std::istringstream in(listed.out);
  for (std::string line; std::getline(in, line);)
    names.push_back(line);
  std::sort(names.begin(), names.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
  EXPECT_TRUE(std::filesystem::exists(configFile() + ".lock"));
}

TEST_F(ConfigTest, AddClusterStopsAtTheGate) {
  struct Case {
    const char* name;
    std::function<void(ConsulServer&)> setup;
    std::string address;  // empty: the server's own
    std::string err;      // exact stderr, or its prefix when `prefixOnly`
    bool prefixOnly;
  } cases[] = {
      {"missing", [](ConsulServer&) {}, "", "Not found global config\n", false},
      {"empty value", [](ConsulServer& s) { s.Put("config/kedo", ""); }, "",
       "Not found global config\n", false},
      {"empty object", [](ConsulServer& s) { s.Put("config/kedo", "{}"); }, "", kDisabled, false},
      {"disabled", [](ConsulServer& s) { s.Put("config/kedo", R"({"enable": false})"); }, "",
       kDisabled, false},
      {"other key only", [](ConsulServer& s) { s.Put("other/kedo", R"({"enable": true})"); }, "",
       "Not found global config\n", false},
      {"not JSON", [](ConsulServer& s) { s.Put("config/kedo", "enable: true"); }, "",
       "Invalid global config: ", true},
      {"wrong shape", [](ConsulServer& s) { s.Put("config/kedo", R"({"enable": "yes"})"); }, "",
       "Invalid global config: ", true},
      {"forbidden",
       [](ConsulServer& s) {
         s.Put("config/kedo", R"({"enable": true})");
         s.FailPath("/v1/kv/config/kedo", 403, "Permission denied");
       },
       "", "Unable get global config: Unexpected response code: 403 (Permission denied)\n", false},
      {"closed port", [](ConsulServer&) {},
       "127.0.0.1:" + std::to_string(testsupport::UnusedPort()),
       "Unable get global config: ", true},
      {"unknown scheme", [](ConsulServer&) {}, "ftp://h:1",
       "Unable create client: Unknown protocol scheme: ftp\n", false},
  };
  const std::string before = clusterFile("a", {kABC[0]});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeConfig(before);
    ConsulServer& consul = server("", "");
    c.setup(consul);
    RunResult r =
        kedo({"config", "add-cluster", "b", c.address.empty() ? consul.address() : c.address});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    if (c.prefixOnly) {
      EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(readFile(configFile()), before);
  }
}

TEST_F(ConfigTest, UseCluster) {
  const std::vector<ClusterEntry> clusters = {{"staging", "127.0.0.1:1", "config"},
                                              {"prod", "127.0.0.1:2", "config"},
                                              {"production", "127.0.0.1:3", "config"}};
  const std::string before = clusterFile("staging", clusters);
  writeConfig(before);
  // Names compare exactly; a miss is a failure that leaves the file alone and offers the names
  // it may be a slip for, as an unknown command word does.
  struct Case {
    const char* typed;
    std::string err;
  } cases[] = {
      {"stagin", "Cluster with name stagin not found\n\nDid you mean this?\n\tstaging\n"},
      {"Prod", "Cluster with name Prod not found\n\nDid you mean this?\n\tprod\n\tproduction\n"},
      {"x", "Cluster with name x not found\n"},
      {"staging ", "Cluster with name staging  not found\n\nDid you mean this?\n\tstaging\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_RUN(kedo({"config", "use-cluster", c.typed}), "", c.err, 1);
    EXPECT_EQ(readFile(configFile()), before);
  }
  EXPECT_RUN(kedo({"config", "use-cluster", "prod"}), "Switched to cluster prod.\n", "", 0);
  EXPECT_EQ(readFile(configFile()), clusterFile("prod", clusters));
}

// A switch under KEDO_CLUSTER is written, but the variable goes on choosing the cluster of every
// command in that shell: the operator is told so.
TEST_F(ConfigTest, UseClusterUnderTheVariableSaysItStillWins) {
  writeConfig(clusterFile("a", kABC));
  const std::string note =
      "Note: KEDO_CLUSTER=c still overrides the current cluster in this shell; unset it for the "
      "commands to use b\n";
  EXPECT_RUN(kedo({"config", "use-cluster", "b"}, {{"KEDO_CLUSTER", "c"}}),
             "Switched to cluster b.\n", note, 0);
  EXPECT_EQ(readFile(configFile()), clusterFile("b", kABC));
  EXPECT_RUN(kedo({"config", "use-cluster", "b", "-p"}, {{"KEDO_CLUSTER", "c"}}),
             "Would switch to cluster b.\n", note + "Preview: nothing was written.\n", 0);
  // A stale variable is no reason to refuse the switch that mends it.
  EXPECT_RUN(kedo({"config", "use-cluster", "a"}, {{"KEDO_CLUSTER", "gone"}}),
             "Switched to cluster a.\n",
             "Note: KEDO_CLUSTER=gone still overrides the current cluster in this shell; unset it "
             "for the commands to use a\n",
             0);
  EXPECT_RUN(kedo({"config", "use-cluster", "c"}), "Switched to cluster c.\n", "", 0);
}

// A name that the file holds twice (by hand, or from an import of an older kedo) is refused by
// every command that would use it: which entry it meant is a guess. remove-cluster takes the
// last one away, so that the name keeps pointing where commands always took it.
TEST_F(ConfigTest, ANameHeldTwiceIsRefusedUntilOneIsRemoved) {
  ConsulServer& first = server("config/kedo", R"({"enable": true})");
  ConsulServer& second = server("config/kedo", R"({"enable": true})");
  const std::vector<ClusterEntry> twins = {
      {"a", "127.0.0.1:1", "config"},
      {"t", first.address(), "config"},
      {"t", second.address(), "pre"},
  };
  const std::string before = clusterFile("t", twins);
  writeConfig(before);
  const std::string refused = "Cluster \"t\" is in the cluster file twice: entry 2 (address " +
                              first.address() + ", prefix config) and entry 3 (address " +
                              second.address() +
                              ", prefix pre). Remove one with: kedo config remove-cluster \"t\" "
                              "(it removes the last), or by hand in " +
                              configFile() + "\n";
  for (const Args& args :
       {Args{"config", "current-cluster"}, Args{"tesk", "upstream", "ls"},
        Args{"tesk", "get", "limits"}, Args{"tesk", "rollback", "ls"},
        Args{"config", "use-cluster", "t"}, Args{"config", "use-cluster", "t", "-p"},
        Args{"--cluster", "t", "tesk", "ls"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    EXPECT_RUN(kedo(args), "", refused, 1);
  }
  EXPECT_RUN(kedo({"tesk", "ls"}, {{"KEDO_CLUSTER", "t"}}), "", refused, 1);
  EXPECT_TRUE(first.Requests().empty());
  EXPECT_TRUE(second.Requests().empty());
  EXPECT_EQ(readFile(configFile()), before);
  // Another name of the same file works as ever.
  EXPECT_RUN(kedo({"config", "use-cluster", "a"}), "Switched to cluster a.\n", "", 0);
  writeConfig(before);

  const std::string which = "entry 3 (address " + second.address() +
                            ", prefix pre), the last of the 2 clusters named t; entry 2 (address " +
                            first.address() + ", prefix config) stays";
  EXPECT_RUN(kedo({"config", "remove-cluster", "t", "--preview"}),
             "Would remove cluster t: " + which + ".\n", "Preview: nothing was written.\n", 0);
  EXPECT_EQ(readFile(configFile()), before);
  EXPECT_RUN(kedo({"config", "remove-cluster", "t"}), "Removed cluster.\nRemoved " + which + ".\n",
             "", 0);
  EXPECT_EQ(readFile(configFile()), clusterFile("t", {twins[0], twins[1]}));
  EXPECT_RUN(kedo({"config", "current-cluster"}), "t\n", "", 0);
  EXPECT_TRUE(second.Requests().empty());
}

TEST_F(ConfigTest, RemoveCluster) {
  writeConfig(clusterFile("b", kABC));
  EXPECT_RUN(kedo({"config", "remove-cluster", "x"}), "",
             "Could not delete cluster: cluster with name 'x' not exists.\n", 1);
  EXPECT_EQ(readFile(configFile()), clusterFile("b", kABC));

  // Removing the current cluster keeps its name as current.
  EXPECT_RUN(kedo({"config", "remove-cluster", "b"}), "Removed cluster.\n", "", 0);
  EXPECT_EQ(readFile(configFile()), clusterFile("b", {kABC[0], kABC[2]}));
  const char* const useFirst =
      "Please use cluster first.\nTry:\n  kedo config use-cluster a\n  kedo config use-cluster "
      "c\n";
  for (const Args& args :
       {Args{"orvane", "ls"}, Args{"tesk", "upstream", "ls"}, Args{"config", "current-cluster"}}) {
    SCOPED_TRACE(args[0]);
    EXPECT_RUN(kedo(args), "", useFirst, 1);
  }
  EXPECT_RUN(kedo({"config", "get-clusters"}), "a\nc\n", "", 0);

  EXPECT_RUN(kedo({"config", "remove-cluster", "a"}), "Removed cluster.\n", "", 0);
  EXPECT_RUN(kedo({"config", "remove-cluster", "c"}), "Removed cluster.\n", "", 0);
  EXPECT_EQ(readFile(configFile()), clusterFile("b", {}));
  EXPECT_RUN(kedo({"config", "get-clusters"}), "", kAddClusterFirst, 1);
}

TEST_F(ConfigTest, NamesWithPercentSignsStayVerbatim) {
  writeConfig(
      "current-cluster: gone\nclusters:\n- name: '%d'\n  address: 127.0.0.1:1\n"
      "  config-prefix: config\n- name: '%s%%'\n  address: 127.0.0.1:2\n"
      "  config-prefix: config\n- name: x %v %q\n  address: 127.0.0.1:3\n"
      "  config-prefix: config\n");
  EXPECT_RUN(kedo({"config", "get-clusters"}), "%d\n%s%%\nx %v %q\n", "", 0);
  EXPECT_RUN(kedo({"orvane", "ls"}), "",
             "Please use cluster first.\nTry:\n  kedo config use-cluster %d\n"
             "  kedo config use-cluster %s%%\n  kedo config use-cluster x %v %q\n",
             1);
  EXPECT_RUN(kedo({"config", "use-cluster", "%s%%"}), "Switched to cluster %s%%.\n", "", 0);
  EXPECT_RUN(kedo({"config", "use-cluster", "%d%d"}), "",
             "Cluster with name %d%d not found\n\nDid you mean this?\n\t%d\n\t%s%%\n", 1);
  EXPECT_RUN(kedo({"config", "remove-cluster", "%q"}), "",
             "Could not delete cluster: cluster with name '%q' not exists.\n", 1);
  EXPECT_RUN(kedo({"config", "remove-cluster", "%d"}), "Removed cluster.\n", "", 0);
  EXPECT_RUN(kedo({"config", "get-clusters"}), "%s%%\nx %v %q\n", "", 0);
}

TEST_F(ConfigTest, ImportAppendsButRefusesANameTheFileHolds) {
  const std::string before = clusterFile("a", {kABC[0]});
  writeConfig(before);
  ASSERT_TRUE(dir_.WriteFile("new.yaml", "name: x\naddress: 192.0.2.10:8500\nextra: 1\n"));
  EXPECT_RUN(kedo({"config", "import", dir_.Join("new.yaml")}), "Import cluster x.\n", "", 0);
  // No default prefix and no change of the current cluster.
  const std::string imported = clusterFile("a", {kABC[0], {"x", "192.0.2.10:8500", "\"\""}});
  EXPECT_EQ(readFile(configFile()), imported);

  // A second entry under a configured name would leave the name to the order of the file.
  ASSERT_TRUE(dir_.WriteFile("dup.yaml", "name: a\naddress: 127.0.0.9:9\nconfig-prefix: p\n"));
  for (const Args& flags : {Args{}, Args{"--preview"}}) {
    Args args = {"config", "import", dir_.Join("dup.yaml")};
    args.insert(args.end(), flags.begin(), flags.end());
    EXPECT_RUN(kedo(args), "", "Unable to import file: cluster with name 'a' exists already.\n", 1);
    EXPECT_EQ(readFile(configFile()), imported);
  }
  EXPECT_RUN(kedo({"config", "get-clusters"}), "a\nx\n", "", 0);
}

TEST_F(ConfigTest, ImportWithoutClusterFileCreatesIt) {
  ASSERT_TRUE(dir_.WriteFile("new.yaml", "name: x\naddress: h:1\nconfig-prefix: config\n"));
  EXPECT_RUN(kedo({"config", "import", dir_.Join("new.yaml")}), "Import cluster x.\n", "", 0);
  EXPECT_EQ(readFile(configFile()), clusterFile("\"\"", {{"x", "h:1", "config"}}));
  EXPECT_EQ(modeOf(configFile()), 0644);
}

TEST_F(ConfigTest, ImportFailures) {
  const std::string before = clusterFile("a", {kABC[0]});
  const std::string missing = dir_.Join("missing.yaml");
  struct Case {
    const char* name;
    const char* content;  // nullptr: the file does not exist
    std::string err;      // exact stderr, or its prefix when `prefixOnly`
    bool prefixOnly;
  } cases[] = {
      {"no file", nullptr, "Unable to open file: open " + missing + ": no such file or directory\n",
       false},
      {"no address", "name: x\nconfig-prefix: config\n",
       "Unable to import file: not found cluster\n", false},
      {"no name", "address: h:1\n", "Unable to import file: not found cluster\n", false},
      {"empty name", "name: \"\"\naddress: h:1\n", "Unable to import file: not found cluster\n",
       false},
      {"not YAML", "name: [x\n", "Unable to import file: ", true},
      {"a list", "- name: x\n  address: h:1\n", "Unable to import file: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeConfig(before);
    if (c.content)
      ASSERT_TRUE(dir_.WriteFile("missing.yaml", c.content));
    else
      std::remove(missing.c_str());
    RunResult r = kedo({"config", "import", missing});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    if (c.prefixOnly) {
      EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
      EXPECT_GT(r.err.size(), c.err.size()) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
    EXPECT_EQ(readFile(configFile()), before);
  }
}

// Runs kedo under a time and memory cap, for inputs that once made it spin and eat memory.
RunResult kedoCapped(const KedoTest& t, const std::map<std::string, std::string>& env,
                     const Args& args) {
  (void)t;
  Args full = {"--as=2147483648", "/usr/bin/timeout", "-s", "KILL", "20", std::getenv("KEDO_BIN")};
  if (testsupport::kSanitizerShadow)
    full.erase(full.begin());
  full.insert(full.end(), args.begin(), args.end());
  return testsupport::RunProgram("/usr/bin/prlimit", full, env);
}

TEST_F(ConfigTest, StrayTokenInTheClusterFileOrAnImportIsInvalid) {
  ASSERT_NE(std::getenv("KEDO_BIN"), nullptr);
  struct Case {
    const char* text;
    int line;
  } cases[] = {{",", 1}, {", a", 1}, {"&a ,", 1}, {"current-cluster: a\nclusters: []\n---\n,", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string reason =
        "yaml: line " + std::to_string(c.line) + ": did not find expected node content\n";
    writeConfig(c.text);
    EXPECT_RUN(kedoCapped(*this, env(), {"config", "get-clusters"}), "",
               "Invalid config: " + reason, 1);
    writeConfig(clusterFile("a", {kABC[0]}));
    ASSERT_TRUE(dir_.WriteFile("import.yaml", c.text));
    EXPECT_RUN(kedoCapped(*this, env(), {"config", "import", dir_.Join("import.yaml")}), "",
               "Unable to import file: " + reason, 1);
    EXPECT_EQ(readFile(configFile()), clusterFile("a", {kABC[0]}));
  }
}

// Names are kept byte for byte, U+0085 (NEL) and the line separators included, so such a
// cluster can still be chosen and removed by name.
TEST_F(ConfigTest, NamesWithLineSeparatorsRoundTrip) {
  const std::string nel =
                        "n\xc2\x85"
                        "el",
                    ls = "l\xe2\x80\xa8"
                         "s";
  // U+0085 is a control character, which no new name may hold; one already in the file stays
  // usable.
  writeConfig(
      "current-cluster: a\nclusters:\n- name: a\n  address: 127.0.0.1:1\n"
      "  config-prefix: config\n- name: \"n\\u0085el\"\n  address: h:1\n");
  ASSERT_TRUE(dir_.WriteFile("ls.yaml", "name: \"l\\u2028s\"\naddress: h:2\n"));
  EXPECT_RUN(kedo({"config", "import", dir_.Join("ls.yaml")}), "Import cluster " + ls + ".\n", "",
             0);
  EXPECT_RUN(kedo({"config", "use-cluster", nel}), "Switched to cluster " + nel + ".\n", "", 0);
  EXPECT_RUN(kedo({"config", "get-clusters"}), "a\n" + nel + "\n" + ls + "\n", "", 0);
  EXPECT_RUN(kedo({"config", "remove-cluster", ls}), "Removed cluster.\n", "", 0);
  EXPECT_RUN(kedo({"config", "remove-cluster", nel}), "Removed cluster.\n", "", 0);
  EXPECT_RUN(kedo({"config", "get-clusters"}), "a\n", "", 0);
}

TEST_F(ConfigTest, ClusterFileMustBeARegularFile) {
  ASSERT_NE(std::getenv("KEDO_BIN"), nullptr);
  writeConfig("");
  std::remove(configFile().c_str());
  ASSERT_EQ(mkfifo(configFile().c_str(), 0644), 0);
  EXPECT_RUN(kedoCapped(*this, env(), {"config", "get-clusters"}), "",
             "Invalid config: open " + configFile() + ": not a regular file\n", 1);
  std::remove(configFile().c_str());
  ASSERT_EQ(symlink("/dev/zero", configFile().c_str()), 0);
  EXPECT_RUN(kedoCapped(*this, env(), {"config", "get-clusters"}), "",
             "Invalid config: open " + configFile() + ": not a regular file\n", 1);
  ASSERT_EQ(mkfifo(dir_.Join("fifo.yaml").c_str(), 0644), 0);
  std::remove(configFile().c_str());
  EXPECT_RUN(kedoCapped(*this, env(), {"config", "import", dir_.Join("fifo.yaml")}), "",
             "Unable to open file: open " + dir_.Join("fifo.yaml") + ": not a regular file\n", 1);
}

TEST_F(ConfigTest, SymlinkedClusterFileIsWrittenThrough) {
  writeConfig("");
  const std::string real = dir_.Join("dotfiles/kedo.yaml");
  ASSERT_TRUE(dir_.WriteFile("dotfiles/kedo.yaml", clusterFile("a", kABC)));
  std::remove(configFile().c_str());
  ASSERT_EQ(symlink("../../dotfiles/kedo.yaml", configFile().c_str()), 0);
  EXPECT_RUN(kedo({"config", "remove-cluster", "b"}), "Removed cluster.\n", "", 0);
  struct stat st {};
  ASSERT_EQ(lstat(configFile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(readFile(real), clusterFile("a", {kABC[0], kABC[2]}));

  // A link whose target does not exist yet gets that target created.
  std::remove(real.c_str());
  EXPECT_RUN(kedo({"config", "import", dir_.Join("dotfiles/new.yaml")}), "",
             "Unable to open file: open " + dir_.Join("dotfiles/new.yaml") +
                 ": no such file or directory\n",
             1);
  ASSERT_TRUE(dir_.WriteFile("new.yaml", "name: x\naddress: h:1\nconfig-prefix: config\n"));
  EXPECT_RUN(kedo({"config", "import", dir_.Join("new.yaml")}), "Import cluster x.\n", "", 0);
  ASSERT_EQ(lstat(configFile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(readFile(real), clusterFile("\"\"", {{"x", "h:1", "config"}}));
}

// A write killed before its rename leaves a hidden temporary file; the next write removes it.
TEST_F(ConfigTest, NextWriteRemovesAbandonedTemporaryFiles) {
  writeConfig(clusterFile("a", kABC));
  const pid_t gone = fork();
  if (gone == 0)
    _exit(0);
  waitpid(gone, nullptr, 0);
  const std::string dir = configBase() + "/kedo/";
  const std::string leftover = ".config.yaml.tmp-" + std::to_string(gone) + "-Xy12Ab";
  ASSERT_TRUE(dir_.WriteFile("config/kedo/" + leftover, std::string(100000, 'x')));
  struct timespec old[2] = {{time(nullptr) - 30, 0}, {time(nullptr) - 30, 0}};
  utimensat(AT_FDCWD, (dir + leftover).c_str(), old, 0);
  EXPECT_RUN(kedo({"config", "remove-cluster", "c"}), "Removed cluster.\n", "", 0);
  EXPECT_FALSE(access((dir + leftover).c_str(), F_OK) == 0);
  EXPECT_EQ(readFile(configFile()), clusterFile("a", {kABC[0], kABC[1]}));
}

TEST_F(ConfigTest, PasswordOfTheAddressIsNeverShown) {
  const std::string address =
      "http://alice:s3cret@127.0.0.1:" + std::to_string(testsupport::UnusedPort());
  writeConfig(clusterFile("a", {{"a", address, "config"}}));
  ASSERT_TRUE(dir_.WriteFile("debug.log", ""));
  RunResult r = kedo({"orvane", "ls"}, {{"KEDO_DEBUG", dir_.Join("debug.log")}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Unable get global config: Get \"http://alice:***@127.0.0.1:"))
      << r.err;
  EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
  const std::string log = readFile(dir_.Join("debug.log"));
  EXPECT_NE(log.find("GET http://alice:***@127.0.0.1:"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
}

TEST_F(ConfigTest, CurrentClusterPassesTheFullGate) {
  startCluster();
  EXPECT_RUN(kedo({"config", "current-cluster"}), "test\n", "", 0);
  consul_->Put("config/kedo", R"({"enable": false, "services": {"orvane": ["h"]}})");
  EXPECT_RUN(kedo({"config", "current-cluster"}), "", kDisabled, 1);
  consul_->Delete("config/kedo");
  EXPECT_RUN(kedo({"config", "current-cluster"}), "", "Not found global config\n", 1);
}

// Runs kedo as an unprivileged user, so that file permissions apply even when the tests run as
// root.
class ConfigUnwritableTest : public ConfigTest {
 protected:
  RunResult kedoUnprivileged(const Args& args) const {
    if (geteuid() != 0)
      return kedo(args);
    Args full = {"--reuid=65534", "--regid=65534", "--clear-groups", std::getenv("KEDO_BIN")};
    full.insert(full.end(), args.begin(), args.end());
    return testsupport::RunProgram("/usr/bin/setpriv", full, env());
  }
};

// Replacing the file must not get round its own permission bits: a read-only cluster file in a
// directory the user may write is refused as opening it for writing would be.
TEST_F(ConfigUnwritableTest, ReadOnlyFileInAWritableDirectoryIsRefused) {
  ASSERT_NE(std::getenv("KEDO_BIN"), nullptr);
  if (geteuid() == 0 && access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "setpriv is needed to drop root privileges";
  const std::string before = clusterFile("a", {kABC[0], kABC[1]});
  writeConfig(before);
  chmod(dir_.path().c_str(), 0755);
  chmod(configBase().c_str(), 0755);
  chmod((configBase() + "/kedo").c_str(), 0777);
  chmod(configFile().c_str(), 0444);
  EXPECT_RUN(kedoUnprivileged({"config", "remove-cluster", "b"}), "",
             "Unable to write config: open " + configFile() + ": permission denied\n", 1);
  EXPECT_RUN(kedoUnprivileged({"config", "use-cluster", "b"}), "",
             "Unable to write config: open " + configFile() + ": permission denied\n", 1);
  EXPECT_EQ(readFile(configFile()), before);
  EXPECT_EQ(modeOf(configFile()), 0444);
}

TEST_F(ConfigUnwritableTest, WriteFailuresKeepTheFile) {
  ASSERT_NE(std::getenv("KEDO_BIN"), nullptr);
  if (geteuid() == 0 && access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "setpriv is needed to drop root privileges";
  ConsulServer& consul = server();
  const std::string before = clusterFile("a", {kABC[0], kABC[1]});
  writeConfig(before);
  ASSERT_TRUE(dir_.WriteFile("new.yaml", "name: x\naddress: h:1\n"));
  ASSERT_TRUE(dir_.WriteFile("cache/kedo/cache/.keep", ""));
  chmod(dir_.path().c_str(), 0755);
  chmod(dir_.Join("new.yaml").c_str(), 0644);
  chmod((cacheBase()).c_str(), 0777);
  chmod((cacheBase() + "/kedo").c_str(), 0777);
  chmod(cacheRoot().c_str(), 0777);
  chmod(configBase().c_str(), 0755);
  chmod(configFile().c_str(), 0444);
  chmod((configBase() + "/kedo").c_str(), 0555);

  const std::string denied =
      "Unable to write config: open " + configFile() + ": permission denied\n";
  struct Case {
    Args args;
    std::string out, err;
    int status;
  } cases[] = {
      {{"config", "remove-cluster", "b"}, "", denied, 1},
      {{"config", "import", dir_.Join("new.yaml")}, "", denied, 1},
      // add-cluster's message carries a line end of its own.
      {{"config", "add-cluster", "n", consul.address()}, "", denied + "\n", 1},
      // A known name whose write fails is a failure, not an unknown name; an unknown name is
      // still only reported.
      {{"config", "use-cluster", "b"}, "", denied, 1},
      {{"config", "use-cluster", "nope"}, "", "Cluster with name nope not found\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    EXPECT_RUN(kedoUnprivileged(c.args), c.out, c.err, c.status);
    EXPECT_EQ(readFile(configFile()), before);
  }
  // Reading still works for the same user.
  EXPECT_RUN(kedoUnprivileged({"config", "get-clusters"}), "a\nb\n", "", 0);
}

}  // namespace
}  // namespace kedo::e2e
