// Environment: the one place that reads the process environment.
#include "cmd/environment.h"

#include <cstdlib>

#include "base/ascii.h"

extern char** environ;

namespace kedo::cmd {
namespace {

std::string orEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

std::optional<std::string> ifSet(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr)
    return std::nullopt;
  return std::string(value);
}

}  // namespace

bool SwitchValue(const std::string& value) {
  return !value.empty() && AsciiLower(value) != "false";
}

Environment Environment::FromProcess() {
  Environment e;
  e.preview = SwitchValue(orEmpty("KEDO_PREVIEW"));
  e.verbose = SwitchValue(orEmpty("KEDO_VERBOSE"));
  e.allDiff = SwitchValue(orEmpty("KEDO_ALLDIFF"));
  e.cas = SwitchValue(orEmpty("KEDO_CAS"));
  e.cluster = orEmpty("KEDO_CLUSTER");
  e.configDir = orEmpty("KEDO_CONFIG");
  e.cacheDir = orEmpty("KEDO_CACHE");
  e.debug = orEmpty("KEDO_DEBUG");
  e.releaseUrl = orEmpty("KEDO_RELEASE_URL");
  e.stallTimeout = orEmpty("KEDO_STALL_TIMEOUT");
  e.updateMaxBytes = orEmpty("KEDO_UPDATE_MAX_BYTES");
  e.testRequestTimeoutMs = orEmpty("KEDO_TEST_REQUEST_TIMEOUT_MS");
  e.testPushMemoryBudget = orEmpty("KEDO_TEST_PUSH_MEMORY_BUDGET");
  e.testConsulIdleLimitMs = orEmpty("KEDO_TEST_CONSUL_IDLE_LIMIT_MS");
  e.testUpdateKillAt = ifSet("KEDO_TEST_UPDATE_KILL_AT");
  e.testUpdatePauseAt = ifSet("KEDO_TEST_UPDATE_PAUSE_AT");
  e.testUpdatePauseFile = ifSet("KEDO_TEST_UPDATE_PAUSE_FILE");
  e.home = orEmpty("HOME");
  e.xdgConfigHome = orEmpty("XDG_CONFIG_HOME");
  e.xdgCacheHome = orEmpty("XDG_CACHE_HOME");
  e.path = orEmpty("PATH");
  e.visual = orEmpty("VISUAL");
  e.editor = orEmpty("EDITOR");
  e.scoop = ifSet("SCOOP");
  e.sourceDateEpoch = orEmpty("SOURCE_DATE_EPOCH");
  e.noColor = !orEmpty("NO_COLOR").empty();
  e.consulHttpAddr = orEmpty("CONSUL_HTTP_ADDR");
  e.consulHttpSsl = orEmpty("CONSUL_HTTP_SSL");
  e.consulHttpSslVerify = orEmpty("CONSUL_HTTP_SSL_VERIFY");
  e.consulHttpToken = orEmpty("CONSUL_HTTP_TOKEN");
  e.consulHttpTokenFile = orEmpty("CONSUL_HTTP_TOKEN_FILE");
  e.consulHttpAuth = orEmpty("CONSUL_HTTP_AUTH");
  e.consulNamespace = orEmpty("CONSUL_NAMESPACE");
  e.consulPartition = orEmpty("CONSUL_PARTITION");
  e.consulCaCert = orEmpty("CONSUL_CACERT");
  e.consulCaPath = orEmpty("CONSUL_CAPATH");
  e.consulClientCert = orEmpty("CONSUL_CLIENT_CERT");
  e.consulClientKey = orEmpty("CONSUL_CLIENT_KEY");
  e.consulTlsServerName = orEmpty("CONSUL_TLS_SERVER_NAME");
  e.sslCertFile = orEmpty("SSL_CERT_FILE");
  e.sslCertDir = orEmpty("SSL_CERT_DIR");
  e.variables = environ;
  e.proxies = http::ProxyEnvironment::From([](const char* name) { return std::getenv(name); });
  return e;
}

}  // namespace kedo::cmd
