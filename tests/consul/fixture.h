// ConsulTest: a fake Consul server and Consul client variables of each test's own.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "config/user.h"
#include "consul/client.h"
#include "devserver/consul_server.h"
#include "support/env.h"

namespace kedo::consul {

// Client options with Consul's variables (and KEDO_DEBUG, KEDO_CAS) given by their names, as the
// run's environment hands them down.
inline ClientOptions OptionsWith(const std::map<std::string, std::string>& vars) {
  ClientOptions o;
  ConsulVariables& v = o.variables;
  const std::map<std::string, std::string*> fields = {
      {"CONSUL_HTTP_ADDR", &v.httpAddr},
      {"CONSUL_HTTP_SSL", &v.httpSsl},
      {"CONSUL_HTTP_SSL_VERIFY", &v.httpSslVerify},
      {"CONSUL_HTTP_TOKEN", &v.httpToken},
      {"CONSUL_HTTP_TOKEN_FILE", &v.httpTokenFile},
      {"CONSUL_HTTP_AUTH", &v.httpAuth},
      {"CONSUL_NAMESPACE", &v.ns},
      {"CONSUL_PARTITION", &v.partition},
      {"CONSUL_CACERT", &v.caCert},
      {"CONSUL_CAPATH", &v.caPath},
      {"CONSUL_CLIENT_CERT", &v.clientCert},
      {"CONSUL_CLIENT_KEY", &v.clientKey},
      {"CONSUL_TLS_SERVER_NAME", &v.tlsServerName},
      {"KEDO_DEBUG", &o.debug},
  };
  for (const auto& [name, value] : vars) {
    auto field = fields.find(name);
    EXPECT_NE(field, fields.end()) << name;
    if (field != fields.end())
      *field->second = value;
  }
  return o;
}

class ConsulTest : public testing::Test {
 protected:
  // Versions the clients store go to a cache of the test's own.
  void SetUp() override { ASSERT_TRUE(server_.ok()) << server_.error(); }

  // A client of the fake server with the variables of `vars_`; fails the test when it cannot
  // be made.
  std::unique_ptr<Client> client(std::chrono::milliseconds timeout = kRequestTimeout) {
    ClientOptions options = OptionsWith(vars_);
    options.dirs = {.cache = cacheBase_.empty() ? cacheDir_.path() : cacheBase_};
    options.timeout = timeout;
    options.checkAndSet = checkAndSet_;
    Result<std::unique_ptr<Client>> c =
        Client::NewClient({"test", server_.address(), "config"}, std::move(options));
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? std::move(c).value() : nullptr;
  }

  std::map<std::string, std::string> vars_;
  bool checkAndSet_ = false;
  testsupport::TempDir cacheDir_;
  std::string cacheBase_;  // the cache base of the clients made from now on; empty: cacheDir_
  testsupport::ConsulServer server_;
};

}  // namespace kedo::consul
