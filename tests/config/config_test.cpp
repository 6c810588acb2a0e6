// Tests of the cluster file: reading, the exact written form, and the cluster operations.
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/user.h"
#include "support/env.h"

namespace kedo::config {
namespace {

namespace fs = std::filesystem;

// Reads in binary mode, so that comparisons see the exact bytes. A file that cannot be opened
// gives an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The umask can be read only by setting it, so it is zeroed for a moment and put back. No other
// thread should create files in between.
mode_t umaskValue() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// The mask drops the file type and keeps the permission and special bits. The check is EXPECT
// because ASSERT cannot be used in a function that returns a value. If stat fails, the zeroed
// struct gives mode 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

bool sameClusters(const std::vector<Cluster>& a, const std::vector<Cluster>& b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Name != b[i].Name || a[i].Address != b[i].Address ||
        a[i].ConfigPrefix != b[i].ConfigPrefix || a[i].CaFile != b[i].CaFile ||
        a[i].ClientCert != b[i].ClientCert || a[i].ClientKey != b[i].ClientKey ||
        a[i].TlsServerName != b[i].TlsServerName || a[i].TokenFile != b[i].TokenFile ||
        a[i].Namespace != b[i].Namespace || a[i].Partition != b[i].Partition ||
        a[i].Datacenter != b[i].Datacenter) {
      return false;
    }
  }
  return true;
}

// Each test gets its own KEDO_CONFIG base, which does not exist until a test makes it.
class ConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    base_ = tmp_.path() + "/base";
    dirs_ = {.config = base_};
    file_ = base_ + "/kedo/config.yaml";
  }

  // Creates the directory first, since base_ does not exist at the start. An existing file is
  // replaced, so a loop can call this once per case.
  void WriteFile(const std::string& text) {
    fs::create_directories(base_ + "/kedo");
    std::ofstream(file_, std::ios::binary) << text;
  }

  // Points KEDO_CONFIG below a regular file, so nothing can be written.
  void MakeUnwritable() {
    std::ofstream(tmp_.path() + "/plain") << "x";
    base_ = tmp_.path() + "/plain";
    dirs_ = {.config = base_};
    file_ = base_ + "/kedo/config.yaml";
  }

  testsupport::TempDir tmp_;
  std::string base_;
  std::string file_;
  UserDirSettings dirs_;  // the test's directories, KEDO_CONFIG only
};

TEST_F(ConfigTest, PathsFollowKedoConfig) {
  EXPECT_EQ(ConfigDir(dirs_).value(), base_ + "/kedo");
  EXPECT_EQ(ConfigFilePath(dirs_).value(), file_);
  EXPECT_EQ(ConfigFilePath({.config = "/x//"}).value(), "/x/kedo/config.yaml");
  EXPECT_EQ(ConfigFilePath({.home = "/home/op"}).value(), "/home/op/.config/kedo/config.yaml");
  EXPECT_FALSE(ConfigFilePath({}).ok());
  EXPECT_FALSE(ReadConfig({}).ok());
}

TEST_F(ConfigTest, MissingFileIsEmptyConfig) {
  Result<Config> cfg = ReadConfig(dirs_);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg.value().CurrentCluster, "");
  EXPECT_TRUE(cfg.value().Clusters.empty());
  EXPECT_FALSE(fs::exists(base_));
}

TEST_F(ConfigTest, NoDocumentIsEof) {
  for (const char* text : {"", "\n", "# clusters go here\n"}) {
    SCOPED_TRACE(text);
    WriteFile(text);
    Result<Config> cfg = ReadConfig(dirs_);
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().message(), "EOF");
  }
}

TEST_F(ConfigTest, ReadsFieldsIgnoringUnknownKeys) {
  WriteFile(
      "# operator notes\n"
      "current-cluster: b\n"
      "colour: blue\n"
      "clusters:\n"
      "- name: a\n"
      "  address: 192.0.2.10:8500\n"
      "  config-prefix: config\n"
      "  owner: ops\n"
      "- name: b\n"
      "  address: \"10.0.0.1:8500\"\n"
      "- {name: \"true\", address: 123, config-prefix: ~}\n");
  Result<Config> cfg = ReadConfig(dirs_);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg.value().CurrentCluster, "b");
  EXPECT_TRUE(sameClusters(
      cfg.value().Clusters,
      {{"a", "192.0.2.10:8500", "config"}, {"b", "10.0.0.1:8500", ""}, {"true", "123", ""}}));
}

TEST_F(ConfigTest, NullDocumentAndNullValues) {
  struct Case {
    const char* text;
    const char* current;
    size_t clusters;
  } cases[] = {
      {"---\n", "", 0},
      {"~\n", "", 0},
      {"current-cluster:\nclusters:\n", "", 0},
      {"clusters: []\n", "", 0},
      {"current-cluster: x\nclusters:\n- ~\n", "x", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WriteFile(c.text);
    Result<Config> cfg = ReadConfig(dirs_);
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(cfg.value().CurrentCluster, c.current);
    EXPECT_EQ(cfg.value().Clusters.size(), c.clusters);
  }
}

TEST_F(ConfigTest, WrongShapesAndMalformedYamlAreErrors) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"clusters: 5\n", "yaml: line 1: cannot unmarshal the scalar \"5\" into a list of clusters"},
      {"- a\n- b\n", "yaml: line 1: cannot unmarshal a sequence into the cluster configuration"},
      {"just text\n",
       "yaml: line 1: cannot unmarshal the scalar \"just text\" into the cluster configuration"},
      {"clusters:\n  name: a\n",
       "yaml: line 2: cannot unmarshal a mapping into a list of clusters"},
      {"clusters:\n- [a]\n", "yaml: line 2: cannot unmarshal a sequence into a cluster"},
      {"clusters:\n- x\n", "yaml: line 2: cannot unmarshal the scalar \"x\" into a cluster"},
      {"current-cluster: [a]\n", "yaml: line 1: cannot unmarshal a sequence into text"},
      {"clusters:\n- name: {a: 1}\n", "yaml: line 2: cannot unmarshal a mapping into text"},
      {"current-cluster: a\n  b: c\n", "yaml: line 2: "},
      {"clusters: [\n", "yaml: line "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WriteFile(c.text);
    Result<Config> cfg = ReadConfig(dirs_);
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().message().substr(0, std::string(c.want).size()), c.want);
  }
}

// A token the YAML parser cannot place used to make reading spin for ever.
TEST_F(ConfigTest, StrayTokensAreErrors) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {",", "yaml: line 1: did not find expected node content"},
      {"&a ,", "yaml: line 1: did not find expected node content"},
      {"current-cluster: a\nclusters: []\n---\n,",
       "yaml: line 4: did not find expected node content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WriteFile(c.text);
    Result<Config> cfg = ReadConfig(dirs_);
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().message(), c.want);
    Config into;
    std::istringstream in(c.text);
    Result<Cluster> imported = into.ImportCluster(in);
    ASSERT_FALSE(imported.ok());
    EXPECT_EQ(imported.error().message(), c.want);
  }
}

TEST_F(ConfigTest, FifoIsRefused) {
  fs::create_directories(base_ + "/kedo");
  ASSERT_EQ(::mkfifo(file_.c_str(), 0644), 0);
  Result<Config> cfg = ReadConfig(dirs_);
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(), "open " + file_ + ": not a regular file");
  Config c;
  EXPECT_EQ(c.Write(dirs_).message(), "open " + file_ + ": not a regular file");
}

TEST_F(ConfigTest, UnreadableFileIsAnError) {
  fs::create_directories(file_);  // a directory where the file should be
  Result<Config> cfg = ReadConfig(dirs_);
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(), "read " + file_ + ": is a directory");
}

TEST_F(ConfigTest, WrittenFormIsExact) {
  struct Case {
    const char* name;
    Config cfg;
    const char* want;
  } cases[] = {
      {"empty", {}, "current-cluster: \"\"\nclusters: []\n"},
      {"current without clusters", {"gone", {}}, "current-cluster: gone\nclusters: []\n"},
      {"one cluster",
       {"offline", {{"offline", "192.0.2.10:8500", "config"}}},
       "current-cluster: offline\n"
       "clusters:\n"
       "- name: offline\n"
       "  address: 192.0.2.10:8500\n"
       "  config-prefix: config\n"},
      {"quoting",
       {"", {{"true", "http://h:8500", ""}, {"a: b", "h:1", "x y"}}},
       "current-cluster: \"\"\n"
       "clusters:\n"
       "- name: \"true\"\n"
       "  address: http://h:8500\n"
       "  config-prefix: \"\"\n"
       "- name: \"a: b\"\n"
       "  address: h:1\n"
       "  config-prefix: x y\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeConfig(c.cfg), c.want);
    ASSERT_FALSE(c.cfg.Write(dirs_));
    EXPECT_EQ(slurp(file_), c.want);
  }
}

TEST_F(ConfigTest, RoundTripOfAwkwardTexts) {
  const char* names[] = {
      "",     "true", "123",    "a: b",   "#x",  "-x",  " lead",       "%x",       "ü",
      "null", "~",    "no",     "trail ", "x #", "'q'", "\"q\"",       "a\nb",     "1:30",
      "0x1F", "[x]",  "{x: y}", "&a",     "*a",  "!t",  "nel\xc2\x85", "\xc2\x85", "\xe2\x80\xa8x",
      "\x85", "\xff"};
  Config cfg;
  cfg.CurrentCluster = "a: b";
  for (const char* name : names) {
    cfg.AddCluster({name, std::string(name) + ":8500", name});
  }
  ASSERT_FALSE(cfg.Write(dirs_));
  Result<Config> back = ReadConfig(dirs_);
  ASSERT_TRUE(back.ok()) << back.error().message() << "\n" << slurp(file_);
  EXPECT_EQ(back.value().CurrentCluster, "a: b");
  EXPECT_TRUE(sameClusters(back.value().Clusters, cfg.Clusters)) << slurp(file_);
}

// The optional keys of a cluster (TLS, then credentials and datacenter) are written only when
// set, in a fixed order, and read back in any order; a file without them is the one kedo has
// always written.
TEST(ClusterOptionalKeysTest, WrittenWhenSetAndReadBack) {
  Config cfg{
      "b",
      {{"a", "h:1", "config"}, {"b", "https://10.0.0.5:8501", "config"}, {"c", "h:3", "config"}}};
  cfg.Clusters[1].CaFile = "/etc/kedo/ca.pem";
  cfg.Clusters[1].ClientKey = "/etc/kedo/key: x.pem";
  cfg.Clusters[1].TlsServerName = "consul.test";
  cfg.Clusters[1].TokenFile = "/etc/kedo/prod.token";
  cfg.Clusters[1].Partition = "eu";
  cfg.Clusters[1].Datacenter = "dc2";
  cfg.Clusters[2].Namespace = "team a";
  const std::string want =
      "current-cluster: b\n"
      "clusters:\n"
      "- name: a\n"
      "  address: h:1\n"
      "  config-prefix: config\n"
      "- name: b\n"
      "  address: https://10.0.0.5:8501\n"
      "  config-prefix: config\n"
      "  ca-file: /etc/kedo/ca.pem\n"
      "  client-key: \"/etc/kedo/key: x.pem\"\n"
      "  tls-server-name: consul.test\n"
      "  token-file: /etc/kedo/prod.token\n"
      "  partition: eu\n"
      "  datacenter: dc2\n"
      "- name: c\n"
      "  address: h:3\n"
      "  config-prefix: config\n"
      "  namespace: team a\n";
  EXPECT_EQ(EncodeConfig(cfg), want);
  Result<Config> got = DecodeConfig(want);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(sameClusters(got.value().Clusters, cfg.Clusters));

  // Another order of the keys reads the same.
  const char* reordered =
      "current-cluster: a\nclusters:\n- name: a\n  address: h:1\n  config-prefix: c\n"
      "  datacenter: dc9\n  tls-server-name: sn\n  namespace: ns\n  ca-file: /ca\n"
      "  token-file: /t\n  partition: p\n";
  Result<Config> other = DecodeConfig(reordered);
  ASSERT_TRUE(other.ok()) << other.error().message();
  const Cluster& c = other.value().Clusters[0];
  EXPECT_EQ(c.CaFile, "/ca");
  EXPECT_EQ(c.TlsServerName, "sn");
  EXPECT_EQ(c.TokenFile, "/t");
  EXPECT_EQ(c.Namespace, "ns");
  EXPECT_EQ(c.Partition, "p");
  EXPECT_EQ(c.Datacenter, "dc9");
  EXPECT_EQ(EncodeConfig(other.value()),
            "current-cluster: a\nclusters:\n- name: a\n  address: h:1\n  config-prefix: c\n"
            "  ca-file: /ca\n  tls-server-name: sn\n  token-file: /t\n  namespace: ns\n"
            "  partition: p\n  datacenter: dc9\n");

  // A file as kedo wrote it before these keys existed reads and writes back byte for byte.
  const std::string older =
      "current-cluster: b\nclusters:\n- name: a\n  address: h:1\n  config-prefix: config\n"
      "- name: b\n  address: https://h:2\n  config-prefix: config\n  ca-file: /ca.pem\n"
      "  client-cert: /c.pem\n  client-key: /k.pem\n  tls-server-name: consul.test\n";
  Result<Config> old = DecodeConfig(older);
  ASSERT_TRUE(old.ok()) << old.error().message();
  EXPECT_EQ(EncodeConfig(old.value()), older);
}

// Files edited by hand read as the same clusters as the form kedo writes.
TEST(DecodeConfigTest, OtherFormsOfTheFile) {
  struct Case {
    const char* text;
    const char* current;
    size_t clusters;
  } cases[] = {
      {"current-cluster: \"a\"\nclusters: []\n", "a", 0},
      {"current-cluster: 'a'\nclusters: []\n", "a", 0},
      {"current-cluster: a # main\nclusters: []\n", "a", 0},
      {"# kedo\ncurrent-cluster: a\nclusters: []\n", "a", 0},
      {"current-cluster: a\r\nclusters: []\r\n", "a", 0},
      {"current-cluster: null\nclusters: []\n", "", 0},
      {"current-cluster: ~\nclusters:\n", "", 0},
      {"clusters: []\ncurrent-cluster: a", "a", 0},
      {"current-cluster: a\ncurrent-cluster: b\nclusters: []\n", "b", 0},
      {"current-cluster: a\nclusters:\n  - name: a\n    address: h:1\n    config-prefix: c\n", "a",
       1},
      {"current-cluster: a\nclusters: [{name: a, address: 'h:1'}, {name: b}]\n---\nx: 1\n", "a", 2},
      {"base: &c {name: a, address: 'h:1'}\nclusters: [*c, *c]\n", "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Config> got = DecodeConfig(c.text);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got.value().CurrentCluster, c.current);
    EXPECT_EQ(got.value().Clusters.size(), c.clusters);
  }
}

TEST_F(ConfigTest, FirstWriteCreatesDirectoryAndFile) {
  ASSERT_FALSE(fs::exists(base_));
  Config cfg;
  cfg.AddCluster(Config::DefaultCluster());
  ASSERT_FALSE(cfg.Write(dirs_));
  EXPECT_TRUE(fs::is_directory(base_ + "/kedo"));
  EXPECT_EQ(modeOf(base_ + "/kedo"), 0755 & ~umaskValue());
  EXPECT_EQ(modeOf(file_), 0644 & ~umaskValue());
  EXPECT_EQ(slurp(file_),
            "current-cluster: \"\"\nclusters:\n- name: \"\"\n  address: localhost:8500\n"
            "  config-prefix: config\n");

  // A later write keeps the mode the operator gave the file and leaves no other file behind.
  ::chmod(file_.c_str(), 0600);
  cfg.CurrentCluster = "x";
  ASSERT_FALSE(cfg.Write(dirs_));
  EXPECT_EQ(modeOf(file_), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(base_ + "/kedo"), fs::directory_iterator()), 1);
}

TEST_F(ConfigTest, WriteFailureIsReported) {
  MakeUnwritable();
  Config cfg;
  Error err = cfg.Write(dirs_);
  EXPECT_EQ(err.message(), "open " + file_ + ": not a directory");
}

// The lookup is an exact match on the name, and the first match wins. An empty current name is not
// special: it finds a cluster whose name is empty and otherwise nothing. A name without a cluster
// gives no value, not an error.
TEST_F(ConfigTest, ActiveCluster) {
  struct Case {
    const char* name;
    Config cfg;
    std::optional<std::string> wantAddress;
  } cases[] = {
      {"named", {"b", {{"a", "1", "p"}, {"b", "2", "p"}}}, "2"},
      {"removed", {"b", {{"a", "1", "p"}}}, std::nullopt},
      {"duplicates give the first", {"a", {{"a", "1", "p"}, {"a", "2", "p"}}}, "1"},
      {"case matters", {"A", {{"a", "1", "p"}}}, std::nullopt},
      {"empty name, none empty", {"", {{"a", "1", "p"}}}, std::nullopt},
      {"empty name matches empty", {"", {{"a", "1", "p"}, {"", "2", "p"}}}, "2"},
      {"no clusters", {"a", {}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Cluster> got = c.cfg.ActiveCluster();
    ASSERT_EQ(got.has_value(), c.wantAddress.has_value());
    if (got) {
      EXPECT_EQ(got->Address, *c.wantAddress);
    }
  }

  Config cfg{"a", {{"a", "1", "p"}}};
  // The result is a copy, so changing it must leave the configuration alone.
  std::optional<Cluster> copy = cfg.ActiveCluster();
  ASSERT_TRUE(copy);
  copy->Address = "changed";
  EXPECT_EQ(cfg.Clusters[0].Address, "1");
}

TEST_F(ConfigTest, SetCurrentClusterWritesFile) {
  Config cfg{"", {{"a", "h1:8500", "config"}, {"b", "h2:8500", "config"}, {"b", "h3:1", "x"}}};
  ASSERT_FALSE(cfg.SetCurrentCluster("b", dirs_));
  EXPECT_EQ(cfg.CurrentCluster, "b");
  Result<Config> back = ReadConfig(dirs_);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value().CurrentCluster, "b");
  EXPECT_EQ(back.value().ActiveCluster()->Address, "h2:8500");
  EXPECT_EQ(back.value().Clusters.size(), 3u);
}

TEST_F(ConfigTest, SetCurrentClusterUnknownNameTouchesNothing) {
  Config cfg{"a", {{"a", "h1:8500", "config"}}};
  for (const char* name : {"A", "", "100%v"}) {
    SCOPED_TRACE(name);
    Error err = cfg.SetCurrentCluster(name, dirs_);
    EXPECT_EQ(err.message(), std::string("Could not find cluster with name ") + name);
    EXPECT_EQ(cfg.CurrentCluster, "a");
    EXPECT_FALSE(fs::exists(file_));
  }
}

TEST_F(ConfigTest, SetCurrentClusterRestoresNameWhenWriteFails) {
  MakeUnwritable();
  Config cfg{"a", {{"a", "h1:8500", "config"}, {"b", "h2:8500", "config"}}};
  Error err = cfg.SetCurrentCluster("b", dirs_);
  EXPECT_EQ(err.message(), "open " + file_ + ": not a directory");
  EXPECT_EQ(cfg.CurrentCluster, "a");
}

TEST_F(ConfigTest, ImportCluster) {
  struct Case {
    const char* name;
    const char* text;
    const char* wantError;  // nullptr: imported
    Cluster want;
  } cases[] = {
      {"full", "name: c\naddress: h:8500\nconfig-prefix: p\n", nullptr, {"c", "h:8500", "p"}},
      {"no prefix stays empty", "name: c\naddress: h:8500\n", nullptr, {"c", "h:8500", ""}},
      {"extra keys ignored", "name: c\naddress: h:1\nzone: eu\n", nullptr, {"c", "h:1", ""}},
      {"credentials and datacenter",
       "name: c\naddress: h:1\ntoken-file: /t\nnamespace: n\npartition: p\ndatacenter: d\n",
       nullptr,
       {"c", "h:1", "", "", "", "", "", "/t", "n", "p", "d"}},
      {"a token", "name: c\naddress: h:1\ntoken: secret\n", kTokenRefused.data(), {}},
      {"a token beside its file",
       "name: c\naddress: h:1\ntoken-file: /t\ntoken: \"\"\n",
       kTokenRefused.data(),
       {}},
      {"a token and no name", "address: h:1\ntoken: secret\n", kTokenRefused.data(), {}},
      {"name the list holds",
       "name: a\naddress: other:1\n",
       "cluster with name 'a' exists already.",
       {}},
      {"same name in another case", "name: A\naddress: other:1\n", nullptr, {"A", "other:1", ""}},
      {"no name", "address: h:8500\n", "not found cluster", {}},
      {"empty address", "name: c\naddress: \"\"\n", "not found cluster", {}},
      {"null document", "~\n", "not found cluster", {}},
      {"empty input", "", "EOF", {}},
      {"a list", "- name: c\n", "yaml: line 1: cannot unmarshal a sequence into a cluster", {}},
      {"malformed", "name: [c\n", "yaml: line ", {}},
      {"name that cleaning would change",
       "name: x/../prod\naddress: h:1\n",
       "invalid cluster name \"x/../prod\": it has a \"/\"; a cluster name must be one path "
       "segment: not empty, no \"/\", not \".\" or \"..\", and no control characters",
       {}},
      {"dot-dot name",
       "name: ..\naddress: h:1\n",
       "invalid cluster name \"..\": it is \"..\";",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg{"a", {{"a", "h0:8500", "config"}}};
    std::istringstream in(c.text);
    Result<Cluster> got = cfg.ImportCluster(in);
    if (c.wantError != nullptr) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message().substr(0, std::string(c.wantError).size()), c.wantError);
      EXPECT_EQ(cfg.Clusters.size(), 1u);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE(sameClusters({got.value()}, {c.want}));
    ASSERT_EQ(cfg.Clusters.size(), 2u);
    EXPECT_TRUE(sameClusters({cfg.Clusters[1]}, {c.want}));
    EXPECT_EQ(cfg.CurrentCluster, "a");
    EXPECT_EQ(cfg.ActiveCluster()->Address, "h0:8500");
  }
  EXPECT_FALSE(fs::exists(file_));
}

// A cluster's name is its folder in the version cache: one segment that no cleaning changes.
TEST(CheckClusterNameTest, OneSafePathSegment) {
  struct Case {
    const char* what;
    std::string name;
    const char* wantError;  // nullptr: accepted
  } cases[] = {
      {"plain", "prod", nullptr},
      {"dots and dashes inside", "eu-1.prod_2", nullptr},
      {"three dots", "...", nullptr},
      {"leading dot", ".prod", nullptr},
      {"blank inside", "x %v %q", nullptr},
      {"non-ASCII",
       "pr\xc3\xb6"
       "d",
       nullptr},
      {"line separator U+2028 (not a control)", "l\xe2\x80\xa8s", nullptr},
      {"empty", "", "it is empty"},
      {"dot", ".", "it is \".\""},
      {"dot-dot", "..", "it is \"..\""},
      {"trailing slash", "prod/", "it has a \"/\""},
      {"leading slash", "/prod", "it has a \"/\""},
      {"climbing", "x/../prod", "it has a \"/\""},
      {"only a slash", "/", "it has a \"/\""},
      {"tab", "a\tb", "it has a control character"},
      {"line end", "prod\n", "it has a control character"},
      {"NUL", std::string("a\0b", 3), "it has a control character"},
      {"escape", "\x1b[31mprod", "it has a control character"},
      {"DEL", "prod\x7f", "it has a control character"},
      {"C1 NEL U+0085",
       "n\xc2\x85"
       "el",
       "it has a control character"},
      {"C1 CSI U+009B",
       "\xc2\x9b"
       "31m",
       "it has a control character"},
      {"U+00A0 after the C1 range",
       "a\xc2\xa0"
       "b",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Error err = CheckClusterName(c.name);
    if (c.wantError == nullptr) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_EQ(err.message(), c.wantError);
    }
  }
}

// The default has no name, so whoever adds it to a configuration has to set one for it to be told
// apart.
TEST(DefaultClusterTest, Values) {
  Cluster c = Config::DefaultCluster();
  EXPECT_EQ(c.Name, "");
  EXPECT_EQ(c.Address, "localhost:8500");
  EXPECT_EQ(c.ConfigPrefix, "config");
}

}  // namespace
}  // namespace kedo::config
