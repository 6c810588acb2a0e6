// Tests of client construction: addresses, environment settings, request building.
#include "consul/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>

#include "fixture.h"

namespace kedo::consul {
namespace {

using testing::HasSubstr;

// Covers client construction from the parsing of an address to the headers and query that reach
// the server. The parser tests call ParseAddress directly, while the rest run on ConsulTest, which
// clears the Consul variables and brings up a fake server before each test. Variables are set
// before a client is made, since construction already reads them and can fail on them. A test then
// looks at the construction error, at a request that was built, or at the requests the fake server
// recorded.
TEST(ParseAddressTest, SplitsSchemeHostAndPrefix) {
  struct Case {
    const char* in;
    bool tls;
    // The prefix is expected without its closing slash, so "/a/b/" becomes "/a/b" and a lone "/"
    // becomes empty. A unix address moves its path to socket and takes http and localhost as
    // scheme and host.
    const char *scheme, *host, *prefix, *socket;
  } cases[] = {
      {"h:8500", false, "http", "h:8500", "", ""},
      {"h:8500", true, "https", "h:8500", "", ""},
      {"http://h:8500", false, "http", "h:8500", "", ""},
      {"http://h:8500", true, "https", "h:8500", "", ""},  // http never undoes the TLS setting
      {"https://h:8500", false, "https", "h:8500", "", ""},
      {"http://h:8500/consul", false, "http", "h:8500", "/consul", ""},
      {"http://h:8500/a/b/", false, "http", "h:8500", "/a/b", ""},
      {"http://h:8500/", false, "http", "h:8500", "", ""},
      {"unix:///run/consul.sock", false, "http", "localhost", "", "/run/consul.sock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Address> a = ParseAddress(c.in, c.tls);
    // A failed ASSERT leaves the whole test, so value() below is not reached without a value and
    // the remaining cases do not run.
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(a.value().scheme, c.scheme);
    EXPECT_EQ(a.value().host, c.host);
    EXPECT_EQ(a.value().pathPrefix, c.prefix);
    EXPECT_EQ(a.value().unixSocket, c.socket);
  }
}

TEST(ParseAddressTest, UnknownSchemesFailAsWritten) {
  // Schemes are matched with their case, so "HTTP" is unknown although "http" is accepted. "://h"
  // has a separator but an empty scheme and fails as well.
  for (const char* in : {"ftp://h:8500", "HTTP://h:8500", "Https://h", "://h"}) {
    SCOPED_TRACE(in);
    Result<Address> a = ParseAddress(in, false);
    ASSERT_FALSE(a.ok());
    std::string scheme = std::string(in).substr(0, std::string(in).find("://"));
    EXPECT_EQ(a.error().message(), "Unknown protocol scheme: " + scheme);
  }
}

TEST(CheckAddressTest, Table) {
  struct Case {
    const char* address;
    const char* reason;  // empty: accepted
  } cases[] = {
      {"localhost:8500", ""},
      {"192.0.2.10:8500", ""},
      {"consul.example", ""},  // the scheme's default port
      {"http://127.0.0.1:8500", ""},
      {"https://consul.example:8501/base/", ""},
      {"http://alice:s3cret@127.0.0.1:8500", ""},
      {"[::1]:8500", ""},
      {"[::1]", ""},
      {"unix:///run/consul.sock", ""},
      {"ftp://h:8500", ""},  // the scheme is the client's to refuse
      {"127.0.0.1:99999", "port 99999 out of range 1-65535"},
      {"http://h:0/x", "port 0 out of range 1-65535"},
      {"http://alice:s3cret@h:70000", "port 70000 out of range 1-65535"},
      {"[::1]:65536", "port 65536 out of range 1-65535"},
      {"h:port", "port is not a decimal number"},
      {"h:", "empty port"},
      {"", "empty host"},
      {":8500", "empty host"},
      {"http://:8500", "empty host"},
      {"http://alice:s3cret@:8500", "empty host"},
      {"http:///prefix", "empty host"},
      {"[]:8500", "empty host"},
      {"[::1", "missing \"]\" after the IPv6 address"},
      {"[::1]8500", "expected host:port"},
      {"h:1:2", "expected host:port"},
      {"unix://", "empty socket path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Error err = CheckAddress(c.address);
    EXPECT_EQ(err.message(), c.reason);
    EXPECT_EQ(static_cast<bool>(err), *c.reason != '\0');
    // The reason never repeats a password.
    EXPECT_EQ(err.message().find("s3cret"), std::string::npos);
  }
}

TEST(RetryAfterTest, SecondsOrAnHttpDate) {
  // Sun, 06 Nov 1994 08:49:37 GMT, the date of the HTTP examples.
  const auto now = std::chrono::system_clock::from_time_t(784111777);
  using std::chrono::milliseconds;
  struct Case {
    const char* value;
    std::optional<milliseconds> want;
  } cases[] = {
      {"3", milliseconds(3000)},
      {" 0 ", milliseconds(0)},
      {"120", milliseconds(120000)},
      {"999999999999", milliseconds(86400000)},  // capped at a day
      {"Sun, 06 Nov 1994 08:49:47 GMT", milliseconds(10000)},
      {"Sunday, 06-Nov-94 08:49:39 GMT", milliseconds(2000)},
      {"Sun Nov  6 08:49:42 1994", milliseconds(5000)},
      {"Sun, 06 Nov 1994 08:40:00 GMT", milliseconds(0)},  // already past
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:47", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(RetryAfter(c.value, now), c.want);
  }
}

TEST_F(ConsulTest, NewClientReadsTheConsulEnvironment) {
  testsupport::TempDir dir;
  ASSERT_TRUE(dir.WriteFile("token", "  file-token\n"));
  ASSERT_TRUE(dir.WriteFile("empty", " \n"));
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string token;  // "" = no X-Consul-Token
    std::string auth;   // "" = no Authorization
    std::string query;
  } cases[] = {
      {"nothing", {}, "", "", ""},
      {"token", {{"CONSUL_HTTP_TOKEN", "t-1"}}, "t-1", "", ""},
      {"token file wins",
       {{"CONSUL_HTTP_TOKEN", "t-1"}, {"CONSUL_HTTP_TOKEN_FILE", dir.Join("token")}},
       "file-token",
       "",
       ""},
      {"empty token file falls back",
       {{"CONSUL_HTTP_TOKEN", "t-1"}, {"CONSUL_HTTP_TOKEN_FILE", dir.Join("empty")}},
       "t-1",
       "",
       ""},
      {"auth", {{"CONSUL_HTTP_AUTH", "user:pa:ss"}}, "", "Basic dXNlcjpwYTpzcw==", ""},
      {"auth without password", {{"CONSUL_HTTP_AUTH", "user"}}, "", "Basic dXNlcjo=", ""},
      {"namespace and partition",
       {{"CONSUL_PARTITION", "p 1"}, {"CONSUL_NAMESPACE", "team"}},
       "",
       "",
       "ns=team&partition=p+1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vars_ = c.env;
    server_.ClearRequests();
    std::unique_ptr<Client> cl = client();
    ASSERT_NE(cl, nullptr);
    Result<std::string> v = cl->GetValue("config/kedo");
    // Like a Community Edition agent, the fake answers 400 to a namespace or partition.
    EXPECT_EQ(v.ok(), c.query.empty()) << v.error().message();
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Header("X-Consul-Token").value_or(""), c.token);
    EXPECT_EQ(reqs[0].Header("Authorization").value_or(""), c.auth);
    EXPECT_EQ(reqs[0].query, c.query);
    EXPECT_FALSE(reqs[0].HasHeader("Accept-Encoding"));
    EXPECT_FALSE(reqs[0].HasHeader("Content-Type"));
    // The connection stays open for the run's next request.
    EXPECT_FALSE(reqs[0].HasHeader("Connection"));
  }
}

TEST_F(ConsulTest, NewClientFailures) {
  testsupport::TempDir dir;
  struct Case {
    const char* name;
    std::string address;
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {"scheme", "ftp://127.0.0.1:8500", {}, "Unknown protocol scheme: ftp"},
      {"scheme case", "HTTP://127.0.0.1:8500", {}, "Unknown protocol scheme: HTTP"},
      {"scheme from CONSUL_HTTP_ADDR",
       "",
       {{"CONSUL_HTTP_ADDR", "tcp://h:1"}},
       "Unknown protocol scheme: tcp"},
      {"missing token file",
       "127.0.0.1:8500",
       {{"CONSUL_HTTP_TOKEN_FILE", dir.Join("nope")}},
       "Error loading token file " + dir.Join("nope") + " : open " + dir.Join("nope") +
           ": no such file or directory"},
      {"token file is a directory",
       "127.0.0.1:8500",
       {{"CONSUL_HTTP_TOKEN_FILE", dir.path()}},
       "Error loading token file " + dir.path() + " : read " + dir.path() + ": is a directory"},
      {"token file is a device",
       "127.0.0.1:8500",
       {{"CONSUL_HTTP_TOKEN_FILE", "/dev/zero"}},
       "Error loading token file /dev/zero : open /dev/zero: not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::unique_ptr<Client>> cl =
        Client::NewClient({"x", c.address, "config"}, OptionsWith(c.env));
    ASSERT_FALSE(cl.ok());
    EXPECT_EQ(cl.error().message(), c.want);
  }
}

TEST_F(ConsulTest, AddressSettings) {
  struct Case {
    const char* name;
    std::string address;
    std::map<std::string, std::string> env;
    std::string wantUrl;
    size_t warnings;
  } cases[] = {
      {"empty address uses CONSUL_HTTP_ADDR",
       "",
       {{"CONSUL_HTTP_ADDR", "10.0.0.1:8501"}},
       "http://10.0.0.1:8501/v1/kv/k",
       0},
      {"empty address default", "", {}, "http://127.0.0.1:8500/v1/kv/k", 0},
      {"ssl", "h:1", {{"CONSUL_HTTP_SSL", "True"}}, "https://h:1/v1/kv/k", 0},
      {"ssl off", "h:1", {{"CONSUL_HTTP_SSL", "0"}}, "http://h:1/v1/kv/k", 0},
      {"ssl unparsable", "h:1", {{"CONSUL_HTTP_SSL", "yes"}}, "http://h:1/v1/kv/k", 1},
      {"prefix", "http://h:1/proxy/consul", {}, "http://h:1/proxy/consul/v1/kv/k", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::unique_ptr<Client>> cl =
        Client::NewClient({"x", c.address, "config"}, OptionsWith(c.env));
    ASSERT_TRUE(cl.ok()) << cl.error().message();
    EXPECT_EQ(cl.value()->NewRequest("GET", "/v1/kv/k").url, c.wantUrl);
    ASSERT_EQ(cl.value()->Warnings().size(), c.warnings);
    if (c.warnings) {
      EXPECT_EQ(cl.value()->Warnings()[0], "could not parse CONSUL_HTTP_SSL");
    }
  }
}

// A cluster's token file, namespace and partition win over the environment's, and its
// datacenter goes with every request; without them the environment applies as before.
TEST_F(ConsulTest, ClusterKeysWinOverTheEnvironment) {
  testsupport::TempDir dir;
  ASSERT_TRUE(dir.WriteFile("own.token", " own-token\n"));
  ASSERT_TRUE(dir.WriteFile("env.token", "env-file-token\n"));
  ASSERT_TRUE(dir.WriteFile("empty.token", "\n"));
  server_.Put("config/kedo", "{}");
  struct Keys {
    std::string tokenFile{}, ns{}, partition{}, datacenter{};
  };
  struct Case {
    const char* name;
    Keys keys;
    std::map<std::string, std::string> env;
    std::string token;  // "" = no X-Consul-Token
    std::string query;
  } cases[] = {
      {"environment alone",
       {},
       {{"CONSUL_HTTP_TOKEN", "env-token"}, {"CONSUL_NAMESPACE", "env-ns"}},
       "env-token",
       "ns=env-ns"},
      {"token file over both variables",
       {dir.Join("own.token")},
       {{"CONSUL_HTTP_TOKEN", "env-token"}, {"CONSUL_HTTP_TOKEN_FILE", dir.Join("env.token")}},
       "own-token",
       ""},
      {"an empty token file is no token, not the variable's",
       {dir.Join("empty.token")},
       {{"CONSUL_HTTP_TOKEN", "env-token"}},
       "",
       ""},
      {"the variable's file is not read",
       {dir.Join("own.token")},
       {{"CONSUL_HTTP_TOKEN_FILE", dir.Join("missing")}},
       "own-token",
       ""},
      {"namespace and partition over the variables",
       {"", "own-ns", "own-p"},
       {{"CONSUL_NAMESPACE", "env-ns"}, {"CONSUL_PARTITION", "env-p"}},
       "",
       "ns=own-ns&partition=own-p"},
      {"namespace alone keeps the variable's partition",
       {"", "own-ns"},
       {{"CONSUL_PARTITION", "env-p"}},
       "",
       "ns=own-ns&partition=env-p"},
      {"datacenter", {"", "", "", "dc1"}, {}, "", "dc=dc1"},
      {"datacenter sorted first", {"", "n", "p", "dc1"}, {}, "", "dc=dc1&ns=n&partition=p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Cluster cluster{"test", server_.address(), "config"};
    cluster.TokenFile = c.keys.tokenFile;
    cluster.Namespace = c.keys.ns;
    cluster.Partition = c.keys.partition;
    cluster.Datacenter = c.keys.datacenter;
    server_.ClearRequests();
    Result<std::unique_ptr<Client>> cl = Client::NewClient(cluster, OptionsWith(c.env));
    ASSERT_TRUE(cl.ok()) << cl.error().message();
    Result<std::string> v = cl.value()->GetValue("config/kedo");
    // The fake, like a Community Edition agent, answers 400 to a namespace or partition.
    const bool enterprise = c.query.find("ns=") != std::string::npos;
    EXPECT_EQ(v.ok(), !enterprise) << v.error().message();
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].Header("X-Consul-Token").value_or(""), c.token);
    EXPECT_EQ(reqs[0].query, c.query);
  }
}

// The datacenter goes with every request, reads, writes, listings and catalogue reads alike; a
// datacenter the agent does not know fails with Consul's answer.
TEST_F(ConsulTest, DatacenterGoesWithEveryRequest) {
  server_.Put("config/a", "1");
  server_.RegisterService({"n1", "10.0.0.1", "tesk", "", "", 9000, {}});
  config::Cluster cluster{"test", server_.address(), "config", "", "", "", "", "", "", "", "dc1"};
  Result<std::unique_ptr<Client>> made = Client::NewClient(cluster);
  ASSERT_TRUE(made.ok()) << made.error().message();
  const Client& cl = *made.value();
  EXPECT_TRUE(cl.GetValue("config/a").ok());
  EXPECT_FALSE(cl.SetValue("config/b", "2"));
  EXPECT_TRUE(cl.CheckAndSetValue("config/b", "3", 0).ok());
  EXPECT_TRUE(cl.ListKey("config/").ok());
  EXPECT_TRUE(cl.ListServices("").ok());
  EXPECT_TRUE(cl.GetService("tesk").ok());
  const std::vector<std::string> queries = {"dc=dc1",       "dc=dc1", "cas=0&dc=dc1",
                                            "dc=dc1&keys=", "dc=dc1", "dc=dc1"};
  std::vector<std::string> got;
  for (const auto& req : server_.Requests()) {
    got.push_back(req.query);
    EXPECT_EQ(req.QueryValue("dc").value_or("<none>"), "dc1");
  }
  EXPECT_EQ(got, queries);

  server_.SetDatacenter("eu-west");
  Result<std::string> v = cl.GetValue("config/a");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "Unexpected response code: 500 (No path to datacenter)");
  cluster.Datacenter = "eu-west";
  Result<std::unique_ptr<Client>> there = Client::NewClient(cluster);
  ASSERT_TRUE(there.ok());
  Result<std::string> read = there.value()->GetValue("config/a");
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read.value(), "1");
}

// The cluster's own token file is read when the client is made, but one that cannot be read
// fails the requests, not the client: the commands that fix the cluster file still run.
TEST_F(ConsulTest, ClusterTokenFileThatCannotBeReadFailsEveryRequest) {
  testsupport::TempDir dir;
  config::Cluster cluster{"test", server_.address(), "config"};
  cluster.TokenFile = dir.Join("missing");
  vars_ = {{"CONSUL_HTTP_TOKEN", "env-token"}};
  Result<std::unique_ptr<Client>> cl = Client::NewClient(cluster, OptionsWith(vars_));
  ASSERT_TRUE(cl.ok()) << cl.error().message();
  Result<std::string> v = cl.value()->GetValue("config/kedo");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "Error loading token file " + dir.Join("missing") + " : open " +
                                     dir.Join("missing") + ": no such file or directory");
  EXPECT_TRUE(server_.Requests().empty());
}

// A token file its group or others may read is used, and the notice hears of it once, at the
// first request, whichever way the file was given.
TEST_F(ConsulTest, TokenFileOthersMayReadIsNoticedOnce) {
  testsupport::TempDir dir;
  ASSERT_TRUE(dir.WriteFile("token", "t\n"));
  const std::string file = dir.Join("token");
  server_.Put("config/kedo", "{}");
  const std::string warning =
      "Warning: token file " + file + " is readable by group or others; chmod 600 it";
  for (bool own : {true, false}) {
    SCOPED_TRACE(own ? "token-file" : "CONSUL_HTTP_TOKEN_FILE");
    for (mode_t mode : {0644, 0640, 0604, 0600, 0400}) {
      SCOPED_TRACE(mode);
      ASSERT_EQ(::chmod(file.c_str(), mode), 0);
      config::Cluster cluster{"test", server_.address(), "config"};
      ClientOptions options;
      if (own)
        cluster.TokenFile = file;
      else
        options = OptionsWith({{"CONSUL_HTTP_TOKEN_FILE", file}});
      std::vector<std::string> notices;
      options.notice = [&](const std::string& m) { notices.push_back(m); };
      Result<std::unique_ptr<Client>> cl = Client::NewClient(cluster, std::move(options));
      ASSERT_TRUE(cl.ok()) << cl.error().message();
      EXPECT_TRUE(notices.empty());  // nothing until a request is sent
      EXPECT_TRUE(cl.value()->GetValue("config/kedo").ok());
      EXPECT_TRUE(cl.value()->GetValue("config/kedo").ok());
      EXPECT_EQ(notices,
                (mode & 044) != 0 ? std::vector<std::string>{warning} : std::vector<std::string>{});
      EXPECT_EQ(TokenModeWarning(file), (mode & 044) != 0 ? warning : "");
    }
  }
  EXPECT_EQ(TokenModeWarning(dir.Join("missing")), "");
}

TEST_F(ConsulTest, KeepsACopyOfTheCluster) {
  config::Cluster cluster{"name", server_.address(), "pre"};
  Result<std::unique_ptr<Client>> cl = Client::NewClient(cluster);
  ASSERT_TRUE(cl.ok());
  // Changed after construction: a client that merely referred to the caller's object would now
  // report "changed".
  cluster.ConfigPrefix = "changed";
  EXPECT_EQ(cl.value()->cfg().ConfigPrefix, "pre");
  EXPECT_EQ(cl.value()->cfg().Name, "name");
}

TEST_F(ConsulTest, RequestsHangingPastTheLimitFail) {
  // The 5 second hang is far longer than the client's 300 ms, so it is the client that gives up
  // first.
  server_.HangPath("/v1/kv/slow", std::chrono::seconds(5));
  std::unique_ptr<Client> cl = client(std::chrono::milliseconds(300));
  Result<std::string> v = cl->GetValue("slow");
  ASSERT_FALSE(v.ok());
  EXPECT_THAT(v.error().message(),
              HasSubstr("Get \"http://" + server_.address() + "/v1/kv/slow\": "));
  EXPECT_THAT(v.error().message(), HasSubstr("timed out"));
}

TEST_F(ConsulTest, DebugLogGoesToTheNamedFileOnly) {
  testsupport::TempDir dir;
  ASSERT_TRUE(dir.WriteFile("debug.log", ""));
  vars_["KEDO_DEBUG"] = dir.Join("debug.log");
  vars_["CONSUL_HTTP_TOKEN"] = "super-secret";
  server_.Put("config/kedo", "{\"enable\":true}");
  std::unique_ptr<Client> cl = client();
  ASSERT_TRUE(cl->GetValue("config/kedo").ok());
  testsupport::TempDir other;
  std::ifstream in(dir.Join("debug.log"));
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(log, HasSubstr("GET /v1/kv/config/kedo HTTP/1.1"));
  // Consul's JSON answer, indented in its own member order.
  EXPECT_THAT(log, HasSubstr("\n[\n  {\n    \""));
  EXPECT_THAT(log, HasSubstr(",\n    \"Key\": \"config/kedo\",\n"));
  EXPECT_THAT(log, HasSubstr("X-Consul-Token: ****"));
  EXPECT_THAT(log, testing::Not(HasSubstr("super-secret")));
}

}  // namespace
}  // namespace kedo::consul
