// Environment: every variable the program reads, taken from the process once at start-up.
#pragma once

#include <optional>
#include <string>

#include "http/proxy.h"

namespace kedo::cmd {

// The variables of one run. Nothing else in the program reads the process environment: each
// layer gets what it needs from this value through its options. An empty string means unset
// (or set to ""), which every reader treats alike.
struct Environment {
  // The KEDO_* switches: unset or empty is false, a value that lower-cased equals "false" is
  // false, anything else ("0", "no", "off" included) is true.
  bool preview = false;  // KEDO_PREVIEW
  bool verbose = false;  // KEDO_VERBOSE
  bool allDiff = false;  // KEDO_ALLDIFF
  bool cas = false;      // KEDO_CAS

  std::string cluster;         // KEDO_CLUSTER
  std::string configDir;       // KEDO_CONFIG
  std::string cacheDir;        // KEDO_CACHE
  std::string debug;           // KEDO_DEBUG
  std::string releaseUrl;      // KEDO_RELEASE_URL
  std::string stallTimeout;    // KEDO_STALL_TIMEOUT
  std::string updateMaxBytes;  // KEDO_UPDATE_MAX_BYTES

  // Settings meant only for tests.
  std::string testRequestTimeoutMs;                // KEDO_TEST_REQUEST_TIMEOUT_MS
  std::string testPushMemoryBudget;                // KEDO_TEST_PUSH_MEMORY_BUDGET
  std::string testConsulIdleLimitMs;               // KEDO_TEST_CONSUL_IDLE_LIMIT_MS
  std::optional<std::string> testUpdateKillAt;     // KEDO_TEST_UPDATE_KILL_AT
  std::optional<std::string> testUpdatePauseAt;    // KEDO_TEST_UPDATE_PAUSE_AT
  std::optional<std::string> testUpdatePauseFile;  // KEDO_TEST_UPDATE_PAUSE_FILE

  // The user's directories and programs.
  std::string home;                  // HOME
  std::string xdgConfigHome;         // XDG_CONFIG_HOME
  std::string xdgCacheHome;          // XDG_CACHE_HOME
  std::string path;                  // PATH
  std::string visual;                // VISUAL
  std::string editor;                // EDITOR
  std::optional<std::string> scoop;  // SCOOP
  std::string sourceDateEpoch;       // SOURCE_DATE_EPOCH
  bool noColor = false;              // NO_COLOR set and not empty

  // Consul's own client variables.
  std::string consulHttpAddr;       // CONSUL_HTTP_ADDR
  std::string consulHttpSsl;        // CONSUL_HTTP_SSL
  std::string consulHttpSslVerify;  // CONSUL_HTTP_SSL_VERIFY
  std::string consulHttpToken;      // CONSUL_HTTP_TOKEN
  std::string consulHttpTokenFile;  // CONSUL_HTTP_TOKEN_FILE
  std::string consulHttpAuth;       // CONSUL_HTTP_AUTH
  std::string consulNamespace;      // CONSUL_NAMESPACE
  std::string consulPartition;      // CONSUL_PARTITION
  std::string consulCaCert;         // CONSUL_CACERT
  std::string consulCaPath;         // CONSUL_CAPATH
  std::string consulClientCert;     // CONSUL_CLIENT_CERT
  std::string consulClientKey;      // CONSUL_CLIENT_KEY
  std::string consulTlsServerName;  // CONSUL_TLS_SERVER_NAME

  // The machine's trust roots, in place of libcurl's built-in ones.
  std::string sslCertFile;  // SSL_CERT_FILE
  std::string sslCertDir;   // SSL_CERT_DIR

  // The whole environment as the process got it, handed unchanged to the programs kedo starts
  // (the editor, the new executable's --version, dpkg). Null: an empty one.
  char* const* variables = nullptr;

  // HTTP_PROXY, HTTPS_PROXY, ALL_PROXY, NO_PROXY and their lower-case forms, parsed.
  http::ProxyEnvironment proxies;

  // Reads the process environment. Does no I/O and loads nothing.
  static Environment FromProcess();
};

// The KEDO_* switch rule above, for a variable's value.
bool SwitchValue(const std::string& value);

}  // namespace kedo::cmd
