// Tests of the run's environment, read once from the process.
#include "cmd/environment.h"

#include <gtest/gtest.h>

#include "support/env.h"

namespace kedo::cmd {
namespace {

TEST(SwitchValueTest, BooleanRule) {
  struct Case {
    const char* value;
    bool want;
  } cases[] = {
      {"", false},    {"false", false}, {"FALSE", false}, {"False", false},
      {"true", true}, {"0", true},      {"no", true},     {"off", true},
      {"1", true},    {"falsey", true}, {" false", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(SwitchValue(c.value), c.want);
  }
}

TEST(EnvironmentTest, FromProcessReadsEachVariableOnce) {
  testsupport::ScopedEnv process;
  process.Set("KEDO_PREVIEW", "yes");
  process.Set("KEDO_ALLDIFF", "false");
  process.Unset("KEDO_VERBOSE");
  process.Set("KEDO_CAS", "1");
  process.Set("KEDO_CONFIG", "/c");
  // Names that only start or end like a known one are other variables.
  process.Set("KEDO_CONFIGX", "/wrong");
  process.Set("XKEDO_CACHE", "/wrong");
  process.Unset("KEDO_CACHE");
  process.Set("https_proxy", "http://127.0.0.1:8");
  process.Unset("HTTPS_PROXY");
  process.Set("KEDO_RELEASE_URL", "http://mirror.example/kedo");
  process.Set("CONSUL_HTTP_ADDR", "127.0.0.1:1");
  process.Set("CONSUL_TLS_SERVER_NAME", "consul.example");
  process.Set("SSL_CERT_FILE", "/roots.pem");
  process.Unset("SSL_CERT_DIR");
  process.Set("NO_COLOR", "");
  process.Set("KEDO_TEST_UPDATE_KILL_AT", "");
  process.Unset("KEDO_TEST_UPDATE_PAUSE_AT");
  process.Unset("SCOOP");
  process.Set("HTTP_PROXY", "http://127.0.0.1:9");
  process.Unset("REQUEST_METHOD");
  Environment e = Environment::FromProcess();
  // Later changes of the process environment reach nothing.
  process.Set("KEDO_CONFIG", "/later");
  EXPECT_TRUE(e.preview);
  EXPECT_FALSE(e.allDiff);
  EXPECT_FALSE(e.verbose);
  EXPECT_TRUE(e.cas);
  EXPECT_EQ(e.configDir, "/c");
  EXPECT_EQ(e.cacheDir, "");
  EXPECT_EQ(e.releaseUrl, "http://mirror.example/kedo");
  EXPECT_EQ(e.consulHttpAddr, "127.0.0.1:1");
  EXPECT_EQ(e.consulTlsServerName, "consul.example");
  EXPECT_EQ(e.sslCertFile, "/roots.pem");
  EXPECT_EQ(e.sslCertDir, "");
  // An empty NO_COLOR counts as unset.
  EXPECT_FALSE(e.noColor);
  // The test hooks tell a variable set empty from one unset.
  EXPECT_EQ(e.testUpdateKillAt, std::optional<std::string>(""));
  EXPECT_EQ(e.testUpdatePauseAt, std::nullopt);
  EXPECT_EQ(e.scoop, std::nullopt);
  EXPECT_EQ(e.proxies.httpProxy(), "http://127.0.0.1:9");
  EXPECT_EQ(e.proxies.httpsProxy(), "http://127.0.0.1:8");
  process.Set("NO_COLOR", "1");
  EXPECT_TRUE(Environment::FromProcess().noColor);
}

}  // namespace
}  // namespace kedo::cmd
