// Tests of the table of services and its lookups.
#include "service/services.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kedo::service {
namespace {

// Checks the table of services from three sides: iterating SERVICES, looking names up with
// FindService, IsService and HasBlocks, and reading UPSTREAM_INFO, which must agree with the
// table.
TEST(ServicesTest, NamesInCommandOrder) {
  std::vector<std::string> names;
  for (const ServiceInfo& s : SERVICES)
    names.emplace_back(s.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"orvane", "tesk"}));
}

TEST(FindServiceTest, FactsOfEachNameAndNoneForOthers) {
  struct Case {
    const char* name;
    bool found;
    bool blocks;
    int port;
    const char* prefix;
    const char* serverPath;
  } cases[] = {
      {"orvane", true, true, 1994, "upstream", "cluster.0.servers"},
      {"tesk", true, false, 1992, "upstream", "cluster.0.servers"},
      {"", false, false, 0, "", ""},
      {"Orvane", false, false, 0, "", ""},
      {"tesk ", false, false, 0, "", ""},
      {"clusters", false, false, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ServiceInfo* s = FindService(c.name);
    EXPECT_EQ(s != nullptr, c.found);
    EXPECT_EQ(IsService(c.name), c.found);
    EXPECT_EQ(HasBlocks(c.name), c.blocks);
    if (s == nullptr)
      continue;
    // Reached only after the null check, since at() with an unknown name ends the process, as the
    // last test expects.
    const UpstreamInfo& info = UPSTREAM_INFO.at(c.name);
    // Addresses are compared, so the map must give the table's own entry and not an equal copy.
    EXPECT_EQ(&info, &s->Upstream);
    EXPECT_EQ(info.Port, c.port);
    EXPECT_EQ(info.PathPrefix, c.prefix);
    EXPECT_EQ(info.ServerPath, c.serverPath);
  }
}

TEST(BlockServiceTest, IsTheOneThatKeepsBlocks) {
  EXPECT_EQ(BlockService(), "orvane");
  EXPECT_TRUE(HasBlocks(BlockService()));
}

TEST(UpstreamInfoTest, AnUnknownServiceIsAProgrammingError) {
  // The statement runs in a child process, so its death does not end the test program.
  EXPECT_DEATH((void)UPSTREAM_INFO.at("no-such-service"), "");
}

}  // namespace
}  // namespace kedo::service
