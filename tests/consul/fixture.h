// ConsulTest: a fake Consul server and a clean Consul environment for each test.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "consul/client.h"
#include "devserver/consul_server.h"
#include "support/env.h"

namespace kedo::consul {

class ConsulTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"CONSUL_HTTP_ADDR", "CONSUL_HTTP_TOKEN", "CONSUL_HTTP_TOKEN_FILE", "CONSUL_HTTP_AUTH",
          "CONSUL_HTTP_SSL", "CONSUL_NAMESPACE", "CONSUL_PARTITION", "KEDO_DEBUG", "KEDO_CAS"}) {
      env_.Unset(name);
    }
    ASSERT_TRUE(server_.ok()) << server_.error();
  }

  // A client of the fake server; fails the test when it cannot be made.
  std::unique_ptr<Client> client(std::chrono::milliseconds timeout = kRequestTimeout) {
    Result<std::unique_ptr<Client>> c =
        Client::NewClient({"test", server_.address(), "config"}, timeout);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? std::move(c).value() : nullptr;
  }

  testsupport::ScopedEnv env_;
  testsupport::ConsulServer server_;
};

}  // namespace kedo::consul
