// Tests of the catalogue reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "devserver/fake_node.h"
#include "devserver/http_runner.h"
#include "fixture.h"

namespace kedo::consul {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

using ServiceTest = ConsulTest;

// Of the eight services, an empty prefix leaves five: "orvane-test", "internal-orvane" and
// "orvaneinternal" are dropped even though two of them begin with "orvane". The prefix respects
// case, so "orvane" does not find "Orvane". Sorting is by byte, which puts the capital letter
// first.
TEST_F(ServiceTest, ListServicesFiltersAndSorts) {
  for (const char* name : {"orvane-edge", "orvane", "orvane-test", "internal-orvane", "tesk",
                           "orvaneinternal", "Orvane"}) {
    server_.RegisterService({"n1", "10.0.0.1", name, "", "", 1992, {}});
  }
  // A service without instances is still in the catalogue and must be listed.
  server_.AddEmptyService("orvane-empty");
  std::unique_ptr<Client> cl = client();
  struct Case {
    const char* prefix;
    std::vector<std::string> want;
  } cases[] = {
      {"orvane", {"orvane", "orvane-edge", "orvane-empty"}},
      {"tesk", {"tesk"}},
      {"", {"Orvane", "orvane", "orvane-edge", "orvane-empty", "tesk"}},
      {"zzz", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    Result<std::vector<std::string>> names = cl->ListServices(c.prefix);
    ASSERT_TRUE(names.ok()) << names.error().message();
    EXPECT_EQ(names.value(), c.want);
  }
  EXPECT_EQ(server_.Requests().back().path, "/v1/catalog/services");
}

TEST_F(ServiceTest, GetServiceTakesNodeAddressesWithDuplicates) {
  server_.RegisterService({"n2", "10.0.0.2", "orvane", "orvane-1", "192.168.9.9", 1992, {}});
  server_.RegisterService({"n1", "10.0.0.1", "orvane", "orvane-1", "", 1992, {}});
  server_.RegisterService({"n1", "10.0.0.1", "orvane", "orvane-2", "", 1993, {}});
  server_.RegisterService({"n3", "10.0.0.10", "orvane", "", "", 1992, {}});
  server_.RegisterService({"n3", "10.0.0.10", "a b", "", "", 1992, {}});
  std::unique_ptr<Client> cl = client();
  Result<std::vector<std::string>> nodes = cl->GetService("orvane");
  ASSERT_TRUE(nodes.ok()) << nodes.error().message();
  EXPECT_THAT(nodes.value(), ElementsAre("10.0.0.1", "10.0.0.1", "10.0.0.10", "10.0.0.2"));
  // An unknown service is an empty list, not an error.
  Result<std::vector<std::string>> none = cl->GetService("unknown");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value().empty());
  Result<std::vector<std::string>> spaced = cl->GetService("a b");
  ASSERT_TRUE(spaced.ok());
  EXPECT_THAT(spaced.value(), ElementsAre("10.0.0.10"));
  EXPECT_EQ(server_.Requests().back().path, "/v1/catalog/service/a%20b");
}

// Unlike reads of keys, catalogue reads do not take a 404 as "nothing there"; it fails like any
// other error status.
TEST_F(ServiceTest, CatalogueErrorsIncludingNotFound) {
  std::unique_ptr<Client> cl = client();
  for (int status : {404, 403, 500}) {
    SCOPED_TRACE(status);
    server_.FailPath("/v1/catalog/", status, "nope\n");
    std::string want = "Unexpected response code: " + std::to_string(status) + " (nope)";
    Result<std::vector<std::string>> list = cl->ListServices("");
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error().message(), want);
    Result<std::vector<std::string>> one = cl->GetService("orvane");
    ASSERT_FALSE(one.ok());
    EXPECT_EQ(one.error().message(), want);
  }
}

}  // namespace
}  // namespace kedo::consul
