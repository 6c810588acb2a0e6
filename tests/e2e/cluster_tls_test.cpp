// End-to-end tests of the cluster chosen for one run (--cluster, KEDO_CLUSTER) and of the TLS
// settings of the Consul connection, against dev servers on loopback (some over https with
// certificates made at run time by a private test CA).
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <filesystem>

#include "e2e/kedo_fixture.h"
#include "support/release_server.h"

namespace kedo::e2e {
namespace {

using Args = std::vector<std::string>;
using testsupport::ConsulServer;
using testsupport::RunResult;
using testsupport::TlsFiles;

std::string clusterEntry(const std::string& name, const std::string& address,
                         const std::string& extra = "") {
  return "- name: " + name + "\n  address: " + address + "\n  config-prefix: config\n" + extra;
}

// --- the cluster of one run ------------------------------------------------------------------

class ClusterChoiceTest : public KedoTest {
 protected:
  void SetUp() override {
    for (auto* server : {&stage_, &prod_}) {
      *server = std::make_unique<ConsulServer>(testsupport::LoopbackAddress());
      ASSERT_TRUE((*server)->ok()) << (*server)->error();
      (*server)->Put("config/kedo", R"({"enable": true})");
    }
    file_ = "current-cluster: stage\nclusters:\n" + clusterEntry("stage", stage_->address()) +
            clusterEntry("prod", prod_->address());
    writeConfig(file_);
  }

  std::unique_ptr<ConsulServer> stage_, prod_;
  std::string file_;
};

TEST_F(ClusterChoiceTest, OptionWinsOverVariableWinsOverFile) {
  struct Case {
    const char* what;
    Args flags;
    const char* variable;  // KEDO_CLUSTER, nullptr: unset
    std::string want;      // the cluster in effect; "" for an unknown name
    std::string unknown;   // the name reported as unknown
  };
  const Case cases[] = {
      {"file only", {}, nullptr, "stage", ""},
      {"variable", {}, "prod", "prod", ""},
      {"option", {"--cluster", "prod"}, nullptr, "prod", ""},
      {"option in one word", {"--cluster=prod"}, nullptr, "prod", ""},
      {"option over variable", {"--cluster", "stage"}, "prod", "stage", ""},
      {"unknown option", {"--cluster", "nope"}, nullptr, "", "nope"},
      {"unknown variable", {}, "nope", "", "nope"},
      {"unknown option, known variable", {"--cluster", "nope"}, "prod", "", "nope"},
      {"known option, unknown variable", {"--cluster", "prod"}, "nope", "prod", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stage_->ClearRequests();
    prod_->ClearRequests();
    Args args = c.flags;
    args.insert(args.end(), {"config", "current-cluster"});
    std::map<std::string, std::string> extra;
    if (c.variable != nullptr)
      extra["KEDO_CLUSTER"] = c.variable;
    RunResult r = kedo(args, extra);
    if (c.want.empty()) {
      // current-cluster names a stale variable as such; an unknown option is just not found.
      const bool fromVariable = c.flags.empty();
      EXPECT_RUN(r, "",
                 fromVariable ? "KEDO_CLUSTER names cluster " + c.unknown +
                                    ", which is not in the cluster file\n"
                              : "Cluster with name " + c.unknown + " not found\n",
                 1);
      EXPECT_TRUE(stage_->Requests().empty());
      EXPECT_TRUE(prod_->Requests().empty());
    } else {
      EXPECT_RUN(r, c.want + "\n", "", 0);
      EXPECT_EQ(stage_->Requests().empty(), c.want != "stage");
      EXPECT_EQ(prod_->Requests().empty(), c.want != "prod");
    }
    EXPECT_EQ(readFile(configFile()), file_);
  }
}

// A name exported before its cluster is added stops only the commands that work on a cluster:
// the cluster list can still be kept and shown, and nothing runs against the file's current
// cluster.
TEST_F(ClusterChoiceTest, AnUnknownChoiceStopsOnlyCommandsThatWorkOnACluster) {
  const std::map<std::string, std::string> env = {{"KEDO_CLUSTER", "qa"}};
  const std::string stale = "KEDO_CLUSTER names cluster qa, which is not in the cluster file\n";
  EXPECT_RUN(kedo({"orvane", "upstream", "ls"}, env), "", "Cluster with name qa not found\n", 1);
  // The list shows the names to choose from, and says what is wrong with the variable.
  EXPECT_RUN(kedo({"config", "get-clusters"}, env), "stage\nprod\n", "Warning: " + stale, 0);
  RunResult json = kedo({"config", "get-clusters", "-o", "json"}, env);
  EXPECT_RUN(json,
             "[{\"name\":\"stage\",\"address\":\"" + stage_->address() +
                 "\",\"prefix\":\"config\",\"current\":true},{\"name\":\"prod\",\"address\":\"" +
                 prod_->address() + "\",\"prefix\":\"config\",\"current\":false}]\n",
             "Warning: " + stale, 0);
  // The cluster in effect is none: current-cluster says why and fails.
  EXPECT_RUN(kedo({"config", "current-cluster"}, env), "", stale, 1);
  // An unknown --cluster is still refused by both.
  for (const char* shows : {"get-clusters", "current-cluster"}) {
    SCOPED_TRACE(shows);
    EXPECT_RUN(kedo({"--cluster", "qa", "config", shows}), "", "Cluster with name qa not found\n",
               1);
  }
  EXPECT_TRUE(stage_->Requests().empty());
  EXPECT_TRUE(prod_->Requests().empty());
  EXPECT_RUN(kedo({"clean", "version"}, env), "", "Removed " + cacheRoot() + ": 0 files, 0 bytes\n",
             0);
  EXPECT_RUN(kedo({"config", "add-cluster", "qa", prod_->address()}, env), "Added cluster.\n", "",
             0);
  EXPECT_RUN(kedo({"config", "current-cluster"}, env), "qa\n", "", 0);
  // Adding a cluster makes it the current one, as always.
  EXPECT_EQ(readFile(configFile()),
            "current-cluster: qa\nclusters:\n" + clusterEntry("stage", stage_->address()) +
                clusterEntry("prod", prod_->address()) + clusterEntry("qa", prod_->address()));
}

TEST_F(ClusterChoiceTest, CommandsActOnTheChosenClusterOnly) {
  prod_->Put("config/orvane/limits", R"({"a": 1})");
  RunResult r = kedo({"--cluster", "prod", "config", "current-cluster", "-o", "json"});
  EXPECT_RUN(r,
             "{\"name\":\"prod\",\"address\":\"" + prod_->address() + "\",\"prefix\":\"config\"}\n",
             "", 0);
  r = kedo({"config", "get-clusters", "-o", "json"}, {{"KEDO_CLUSTER", "prod"}});
  EXPECT_RUN(r,
             "[{\"name\":\"stage\",\"address\":\"" + stage_->address() +
                 "\",\"prefix\":\"config\",\"current\":false},{\"name\":\"prod\",\"address\":\"" +
                 prod_->address() + "\",\"prefix\":\"config\",\"current\":true}]\n",
             "", 0);
  // Switching the file's current cluster under a run's choice writes the switch, not the choice.
  r = kedo({"--cluster", "prod", "config", "use-cluster", "prod"});
  EXPECT_RUN(r, "Switched to cluster prod.\n", "", 0);
  EXPECT_EQ(readFile(configFile()), "current-cluster: prod\nclusters:\n" +
                                        clusterEntry("stage", stage_->address()) +
                                        clusterEntry("prod", prod_->address()));
}

TEST_F(ClusterChoiceTest, CompletesClusterNamesAndIsDocumentedOutsideHelp) {
  EXPECT_RUN(kedo({"__complete", "--cluster", ""}), "stage\nprod\n:4\n", "", 0);
  EXPECT_RUN(kedo({"__complete", "orvane", "--cluster", "p"}), "stage\nprod\n:4\n", "", 0);
  RunResult help = kedo({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.find("--cluster"), std::string::npos) << help.out;
  RunResult flags = kedo({"__complete", "--"});
  EXPECT_EQ(flags.out.find("--cluster"), std::string::npos) << flags.out;
  // The root reference page describes it instead.
  const std::string docs = dir_.Join("docs");
  EXPECT_RUN(kedo({"docs", "--doc-path", docs}), "", "", 0);
  const std::string page = readFile(docs + "/kedo.md");
  EXPECT_NE(page.find("`--cluster NAME`, or the variable `KEDO_CLUSTER=NAME`"), std::string::npos)
      << page;
}

// --- TLS ---------------------------------------------------------------------------------------

// A private CA and certificates signed by it, made with the openssl command in a temporary
// directory. Test-only keys that live as long as the test.
class TestPki {
 public:
  explicit TestPki(const testsupport::TempDir& dir) : dir_(dir.Join("pki")) {
    std::filesystem::create_directories(dir_ + "/roots");
    run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", path("ca.key"), "-out", path("ca.pem"), "-days", "2", "-subj",
         "/CN=kedo test CA"});
    // The hashed directory form of the same root, as SSL_CERT_DIR and CONSUL_CAPATH take it.
    std::filesystem::copy_file(path("ca.pem"), dir_ + "/roots/ca.pem");
    run({"rehash", dir_ + "/roots"});
  }

  // Makes <name>.pem and <name>.key signed by the CA with `altNames` (e.g. "DNS:a,IP:1.2.3.4").
  void issue(const std::string& name, const std::string& altNames) {
    std::ofstream(path(name + ".ext")) << "subjectAltName=" << altNames << "\n";
    run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         path(name + ".key"), "-out", path(name + ".csr"), "-subj", "/CN=" + name});
    run({"x509", "-req", "-in", path(name + ".csr"), "-CA", path("ca.pem"), "-CAkey",
         path("ca.key"), "-CAcreateserial", "-out", path(name + ".pem"), "-days", "2", "-extfile",
         path(name + ".ext")});
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string roots() const { return dir_ + "/roots"; }

 private:
  void run(const Args& args) const {
    RunResult r = testsupport::RunProgram("/usr/bin/openssl", args, {});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  std::string dir_;
};

class TlsTest : public KedoTest {
 protected:
  void SetUp() override {
    host_ = testsupport::LoopbackAddress();
    pki_ = std::make_unique<TestPki>(dir_);
    pki_->issue("server", "DNS:consul.test,IP:" + host_);
    pki_->issue("named", "DNS:consul.test");
    pki_->issue("client", "DNS:kedo.client");
  }

  // Starts the dev server over https with certificate `cert` (a name given to issue), asking
  // for client certificates when `clientCa`; the cluster file names it "tls" with `extra` keys.
  void startTls(const std::string& cert, bool clientCa, const std::string& extra = "") {
    TlsFiles files{pki_->path(cert + ".pem"), pki_->path(cert + ".key"),
                   clientCa ? pki_->path("ca.pem") : ""};
    consul_ = std::make_unique<ConsulServer>(host_, 0, files);
    ASSERT_TRUE(consul_->ok()) << consul_->error();
    consul_->Put("config/kedo", R"({"enable": true})");
    writeConfig("current-cluster: tls\nclusters:\n" +
                clusterEntry("tls", "https://" + consul_->address(), extra));
  }

  std::string url() const { return "https://" + consul_->address() + "/v1/kv/config/kedo"; }

  std::string host_;
  std::unique_ptr<TestPki> pki_;
};

TEST_F(TlsTest, PrivateCaGivenEachWay) {
  startTls("server", false);
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string clusterKeys;
  };
  const Case cases[] = {
      {"SSL_CERT_FILE", {{"SSL_CERT_FILE", pki_->path("ca.pem")}}, ""},
      {"SSL_CERT_DIR", {{"SSL_CERT_DIR", pki_->roots()}}, ""},
      {"CONSUL_CACERT", {{"CONSUL_CACERT", pki_->path("ca.pem")}}, ""},
      {"CONSUL_CAPATH", {{"CONSUL_CAPATH", pki_->roots()}}, ""},
      {"cluster ca-file", {}, "  ca-file: " + pki_->path("ca.pem") + "\n"},
      {"cluster ca-file over a wrong CONSUL_CACERT",
       {{"CONSUL_CACERT", pki_->path("client.pem")}},
       "  ca-file: " + pki_->path("ca.pem") + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeConfig("current-cluster: tls\nclusters:\n" +
                clusterEntry("tls", "https://" + consul_->address(), c.clusterKeys));
    EXPECT_RUN(kedo({"config", "current-cluster"}, c.env), "tls\n", "", 0);
  }
  // Without the CA the server is refused, and the message says why.
  writeConfig("current-cluster: tls\nclusters:\n" +
              clusterEntry("tls", "https://" + consul_->address()));
  EXPECT_RUN(kedo({"config", "current-cluster"}), "",
             "Unable get global config: Get \"" + url() +
                 "\": SSL certificate problem: unable to get local issuer certificate\n",
             1);
}

TEST_F(TlsTest, ClientCertificateRequiredByTheServer) {
  startTls("server", true);
  const std::map<std::string, std::string> withCa = {{"CONSUL_CACERT", pki_->path("ca.pem")}};
  RunResult refused = kedo({"config", "current-cluster"}, withCa);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err.rfind("Unable get global config: Get \"" + url() + "\": ", 0), 0)
      << refused.err;

  std::map<std::string, std::string> withCert = withCa;
  withCert["CONSUL_CLIENT_CERT"] = pki_->path("client.pem");
  withCert["CONSUL_CLIENT_KEY"] = pki_->path("client.key");
  EXPECT_RUN(kedo({"config", "current-cluster"}, withCert), "tls\n", "", 0);

  // The cluster's own certificate and key, over variables that name none that works.
  writeConfig("current-cluster: tls\nclusters:\n" +
              clusterEntry("tls", "https://" + consul_->address(),
                           "  ca-file: " + pki_->path("ca.pem") +
                               "\n  client-cert: " + pki_->path("client.pem") +
                               "\n  client-key: " + pki_->path("client.key") + "\n"));
  EXPECT_RUN(kedo({"config", "current-cluster"}, {{"CONSUL_CLIENT_CERT", pki_->path("ca.pem")}}),
             "tls\n", "", 0);
}

TEST_F(TlsTest, AddClusterStoresTheTlsKeysAndRewritesKeepThem) {
  startTls("named", true);
  writeConfig("current-cluster: \"\"\nclusters: []\n");
  const std::string address = "https://" + consul_->address();
  RunResult r = kedo({"config", "add-cluster", "tls", address, "--ca-file", pki_->path("ca.pem"),
                      "--client-cert", pki_->path("client.pem"), "--client-key",
                      pki_->path("client.key"), "--tls-server-name", "consul.test"});
  EXPECT_RUN(r, "Added cluster.\n", "", 0);
  const std::string tlsEntry = clusterEntry(
      "tls", address,
      "  ca-file: " + pki_->path("ca.pem") + "\n  client-cert: " + pki_->path("client.pem") +
          "\n  client-key: " + pki_->path("client.key") + "\n  tls-server-name: consul.test\n");
  EXPECT_EQ(readFile(configFile()), "current-cluster: tls\nclusters:\n" + tlsEntry);
  EXPECT_RUN(kedo({"config", "current-cluster"}), "tls\n", "", 0);

  // Rewrites of the file by other commands keep the keys.
  writeConfig("current-cluster: tls\nclusters:\n" + tlsEntry + clusterEntry("other", "h:1"));
  EXPECT_RUN(kedo({"config", "remove-cluster", "other"}), "Removed cluster.\n", "", 0);
  EXPECT_RUN(kedo({"config", "use-cluster", "tls"}), "Switched to cluster tls.\n", "", 0);
  EXPECT_EQ(readFile(configFile()), "current-cluster: tls\nclusters:\n" + tlsEntry);
}

TEST_F(TlsTest, ServerNameOtherThanTheAddress) {
  startTls("named", false);
  const std::map<std::string, std::string> withCa = {{"CONSUL_CACERT", pki_->path("ca.pem")}};
  EXPECT_RUN(kedo({"config", "current-cluster"}, withCa), "",
             "Unable get global config: Get \"" + url() +
                 "\": SSL: no alternative certificate subject name matches target host name '" +
                 host_ + "'\n",
             1);
  std::map<std::string, std::string> named = withCa;
  named["CONSUL_TLS_SERVER_NAME"] = "consul.test";
  EXPECT_RUN(kedo({"config", "current-cluster"}, named), "tls\n", "", 0);
  // The cluster's name wins over a wrong variable.
  writeConfig(
      "current-cluster: tls\nclusters:\n" +
      clusterEntry("tls", "https://" + consul_->address(), "  tls-server-name: consul.test\n"));
  named["CONSUL_TLS_SERVER_NAME"] = "wrong.test";
  EXPECT_RUN(kedo({"config", "current-cluster"}, named), "tls\n", "", 0);
}

TEST_F(TlsTest, VerifyOffWarnsAndWorks) {
  startTls("named", false);
  EXPECT_RUN(kedo({"config", "current-cluster"}, {{"CONSUL_HTTP_SSL_VERIFY", "false"}}), "tls\n",
             "Warning: CONSUL_HTTP_SSL_VERIFY is false: the Consul server's TLS certificate is "
             "not verified\n",
             0);
}

TEST_F(TlsTest, UnreadableFilesAreNamedAndKeysNeverShown) {
  startTls("server", true);
  ASSERT_TRUE(dir_.WriteFile("bad.key", "SECRET-KEY-MATERIAL\n"));
  const std::string missing = dir_.Join("missing.pem");
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string wantErr;  // "" when only the secret's absence is checked
  };
  const Case cases[] = {
      {"CA file",
       {{"CONSUL_CACERT", missing}},
       "Unable get global config: Error loading CA file " + missing +
           ": No such file or directory\n"},
      {"CA path",
       {{"CONSUL_CAPATH", missing}},
       "Unable get global config: Error loading CA path " + missing +
           ": No such file or directory\n"},
      {"client key",
       {{"CONSUL_CACERT", pki_->path("ca.pem")},
        {"CONSUL_CLIENT_CERT", pki_->path("client.pem")},
        {"CONSUL_CLIENT_KEY", missing}},
       "Unable get global config: Error loading client key " + missing +
           ": No such file or directory\n"},
      {"key without certificate",
       {{"CONSUL_CLIENT_KEY", pki_->path("client.key")}},
       "Unable get global config: Error loading client key: a client key needs a client "
       "certificate\n"},
      {"broken key",
       {{"CONSUL_CACERT", pki_->path("ca.pem")},
        {"CONSUL_CLIENT_CERT", pki_->path("client.pem")},
        {"CONSUL_CLIENT_KEY", dir_.Join("bad.key")}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunResult r = kedo({"config", "current-cluster"}, c.env);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    if (!c.wantErr.empty()) {
      EXPECT_EQ(r.err, c.wantErr);
    }
    EXPECT_EQ(r.err.find("SECRET"), std::string::npos) << r.err;
  }
  // Commands that send nothing still run, so the cluster file can be put right.
  EXPECT_RUN(kedo({"config", "get-clusters"}, {{"CONSUL_CACERT", missing}}), "tls\n", "", 0);
}

// A client key that group or others may read is still used, as the server asks for it, but the
// operator is told at the first TLS request of a run, once, whichever way the key was given.
// Completion, whose output the shell reads, says nothing.
TEST_F(TlsTest, ClientKeyOthersMayReadIsWarnedAboutOnce) {
  startTls("server", true);
  consul_->Put("config/tesk/limits", "{}");
  const std::string key = pki_->path("client.key");
  const std::string cert = pki_->path("client.pem");
  // The key may also sit in the certificate file.
  const std::string both = pki_->path("both.pem");
  std::ofstream(both) << readFile(cert) << readFile(key);
  const std::string ca = pki_->path("ca.pem");
  struct Case {
    const char* what;
    std::string keyFile;  // the file whose mode is changed, and that the warning names
    std::map<std::string, std::string> env;
    std::string clusterKeys;
  };
  const Case cases[] = {
      {"CONSUL_CLIENT_KEY",
       key,
       {{"CONSUL_CACERT", ca}, {"CONSUL_CLIENT_CERT", cert}, {"CONSUL_CLIENT_KEY", key}},
       ""},
      {"the cluster's client-key",
       key,
       {},
       "  ca-file: " + ca + "\n  client-cert: " + cert + "\n  client-key: " + key + "\n"},
      {"a key inside CONSUL_CLIENT_CERT",
       both,
       {{"CONSUL_CACERT", ca}, {"CONSUL_CLIENT_CERT", both}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeConfig("current-cluster: tls\nclusters:\n" +
                clusterEntry("tls", "https://" + consul_->address(), c.clusterKeys));
    const std::string warning =
        "Warning: client key " + c.keyFile + " is readable by group or others; chmod 600 it\n";
    for (mode_t mode : {0644, 0640, 0604}) {
      SCOPED_TRACE(mode);
      ASSERT_EQ(::chmod(c.keyFile.c_str(), mode), 0);
      // Two requests (the global record, then the document), one warning.
      consul_->ClearRequests();
      EXPECT_RUN(kedo({"tesk", "get", "limits"}, c.env), "{}", warning, 0);
      EXPECT_EQ(consul_->Requests().size(), 2u);
      EXPECT_RUN(kedo({"__complete", "tesk", "get", ""}, c.env), "limits\n:4\n", "", 0);
    }
    ASSERT_EQ(::chmod(c.keyFile.c_str(), 0600), 0);
    EXPECT_RUN(kedo({"tesk", "get", "limits"}, c.env), "{}", "", 0);
    // A run that sends nothing says nothing.
    ASSERT_EQ(::chmod(c.keyFile.c_str(), 0644), 0);
    EXPECT_RUN(kedo({"config", "get-clusters"}, c.env), "tls\n", "", 0);
    ASSERT_EQ(::chmod(c.keyFile.c_str(), 0600), 0);
  }

  // add-cluster reaches the new cluster with its own client, and warns the same way.
  writeConfig("current-cluster: \"\"\nclusters: []\n");
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  EXPECT_RUN(kedo({"config", "add-cluster", "tls", "https://" + consul_->address(), "--ca-file", ca,
                   "--client-cert", cert, "--client-key", key}),
             "Added cluster.\n",
             "Warning: client key " + key + " is readable by group or others; chmod 600 it\n", 0);
}

// The release downloads trust the same roots as every other https request.
TEST_F(TlsTest, DownloadsTrustTheRootsOfSslCertFileAndDir) {
  testsupport::ReleaseServer release(
      host_, TlsFiles{pki_->path("server.pem"), pki_->path("server.key"), ""});
  ASSERT_TRUE(release.ok()) << release.error();
  release.SetFile("checksums.txt", "h kedo_99.0.0_linux_amd64.tar.gz\n");
  const std::map<std::string, std::string> base = {{"KEDO_RELEASE_URL", release.baseUrl()}};
  RunResult r = kedo({"update", "--check"}, base);
  EXPECT_THAT(r.err, testing::StartsWith("Unable get checksum Download from " +
                                         release.fileUrl("checksums.txt") + " failed, "));
  EXPECT_EQ(r.status, 1);
  for (const auto& [name, value] : std::map<std::string, std::string>{
           {"SSL_CERT_FILE", pki_->path("ca.pem")}, {"SSL_CERT_DIR", pki_->roots()}}) {
    SCOPED_TRACE(name);
    std::map<std::string, std::string> env = base;
    env[name] = value;
    r = kedo({"update", "--check"}, env);
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, testing::HasSubstr("99.0.0"));
    EXPECT_EQ(r.status, 0);
  }
}

}  // namespace
}  // namespace kedo::e2e
