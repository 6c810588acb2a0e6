// End-to-end tests of the node lookup of a service and its ls command.
#include "e2e/kedo_fixture.h"

namespace kedo::e2e {
namespace {

using testsupport::Instance;
using testsupport::RecordedRequest;

// Runs `ls` for a service and compares standard output, standard error and exit status in full for
// most runs. A test first calls startCluster, with or without a global record, then fills the
// catalogue of consul_ and runs kedo. Node addresses come from the record when it names an
// instance of the service, and from the catalogue otherwise. The request log of consul_ tells the
// two sources apart, and injected faults show how a failed catalogue read is reported.
class ServiceLsTest : public KedoTest {
 protected:
  // The catalogue paths the server was asked for, in order.
  std::vector<std::string> catalogueRequests() const {
    std::vector<std::string> out;
    for (const RecordedRequest& r : consul_->Requests()) {
      // rfind with position 0 matches at the start of the path alone, so this is a prefix test.
      // Reads outside the catalogue, such as that of the global record, stay out of the list.
      if (r.path.rfind("/v1/catalog/", 0) == 0)
        out.push_back(r.path);
    }
    return out;
  }

  // Services orvane (two nodes), orvane-edge, orvane-test, internal-orvane, tesk and an
  // orvane service without instances.
  void registerCatalogue() {
    consul_->RegisterService({"n2", "10.0.0.2", "orvane", "", "192.0.2.99", 8080, {}});
    consul_->RegisterService({"n1", "10.0.0.1", "orvane", "", "", 8080, {"main"}});
    consul_->RegisterService({"n3", "10.0.0.3", "orvane-edge", "", "", 8081, {}});
    consul_->RegisterService({"n4", "10.0.0.4", "orvane-test", "", "", 8080, {}});
    consul_->RegisterService({"n5", "10.0.0.5", "internal-orvane", "", "", 8080, {}});
    consul_->RegisterService({"n6", "10.0.0.6", "tesk", "", "", 9000, {}});
    consul_->AddEmptyService("orvane-empty");
  }
};

TEST_F(ServiceLsTest, GlobalRecordNamesTheNodes) {
  // The record lists orvane-edge before orvane, yet the table shows orvane first. Within a service
  // the record's order stays: edge-2 comes before edge-1. xorvane contains the name but does not
  // start with it, so it gets no row.
  startCluster(R"({"enable": true, "services": {
      "orvane-edge": ["edge-2.example", "edge-1.example"],
      "orvane": ["192.0.2.10", "192.0.2.11"],
      "tesk": ["192.0.2.20"],
      "xorvane": ["192.0.2.30"]}})");
  registerCatalogue();
  EXPECT_RUN(kedo({"orvane", "ls"}),
             "     ADDRESS     |   LOCATE     \n"
             "-----------------+--------------\n"
             "  192.0.2.10     | orvane       \n"
             "  192.0.2.11     | orvane       \n"
             "  edge-2.example | orvane-edge  \n"
             "  edge-1.example | orvane-edge  \n",
             "", 0);
  // --verbose has nothing to show when the catalogue is not read.
  EXPECT_RUN(kedo({"tesk", "ls", "-v"}),
             "   ADDRESS   | LOCATE  \n"
             "-------------+---------\n"
             "  192.0.2.20 | tesk    \n",
             "", 0);
  // The catalogue was filled before both runs, so an empty list here shows that the record alone
  // supplied the rows.
  EXPECT_TRUE(catalogueRequests().empty());
}

TEST_F(ServiceLsTest, CatalogueWhenTheRecordNamesNoInstance) {
  struct Case {
    const char* name;
    const char* global;
  } cases[] = {
      {"other service only", R"({"enable": true, "services": {"tesk": ["192.0.2.20"]}})"},
      {"empty services", R"({"enable": true, "services": {}})"},
      {"no services", R"({"enable": true})"},
  };
  // One cluster serves the three cases; each overwrites the record under config/kedo instead of
  // starting anew.
  startCluster();
  registerCatalogue();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    consul_->Put("config/kedo", c.global);
    // Without this the log would still hold the previous case's reads, and the exact comparison
    // below would fail from the second case on.
    consul_->ClearRequests();
    // Node addresses, not the instances' own, sorted within a service; test, internal and
    // empty services are left out.
    EXPECT_RUN(kedo({"orvane", "ls"}),
               "  ADDRESS  |   LOCATE     \n"
               "-----------+--------------\n"
               "  10.0.0.1 | orvane       \n"
               "  10.0.0.2 | orvane       \n"
               "  10.0.0.3 | orvane-edge  \n",
               "", 0);
    // The order counts: one read of the service list, then one read per matching service.
    // orvane-empty is read although it yields no row, while orvane-test and internal-orvane are
    // dropped by name before a read is spent on them.
    EXPECT_EQ(catalogueRequests(),
              (std::vector<std::string>{"/v1/catalog/services", "/v1/catalog/service/orvane",
                                        "/v1/catalog/service/orvane-edge",
                                        "/v1/catalog/service/orvane-empty"}));
  }
}

TEST_F(ServiceLsTest, TwoInstancesOnOneNodeKeepBothAddresses) {
  startCluster();
  consul_->RegisterService({"n1", "10.0.0.1", "tesk", "tesk-a", "", 9000, {}});
  consul_->RegisterService({"n1", "10.0.0.1", "tesk", "tesk-b", "", 9001, {}});
  consul_->RegisterService({"n0", "10.0.0.0", "tesk", "", "", 9000, {}});
  EXPECT_RUN(kedo({"tesk", "ls"}),
             "  ADDRESS  | LOCATE  \n"
             "-----------+---------\n"
             "  10.0.0.0 | tesk    \n"
             "  10.0.0.1 | tesk    \n"
             "  10.0.0.1 | tesk    \n",
             "", 0);
}

TEST_F(ServiceLsTest, NoNodesShowsTheHeaderOnly) {
  startCluster();
  consul_->AddEmptyService("tesk");
  // This instance is there to be ignored: the name tesk-test is left out, so tesk ends up without
  // rows. That is still a success with status 0.
  consul_->RegisterService({"n5", "10.0.0.5", "tesk-test", "", "", 9000, {}});
  EXPECT_RUN(kedo({"tesk", "ls"}), "  ADDRESS | LOCATE  \n----------+---------\n", "", 0);
}

TEST_F(ServiceLsTest, VerboseListsTheServiceNames) {
  startCluster();
  registerCatalogue();
  // The laid-out list ends with a line end of its own; one more follows it.
  EXPECT_RUN(kedo({"orvane", "ls", "--verbose"}),
             "  ADDRESS  |   LOCATE     \n"
             "-----------+--------------\n"
             "  10.0.0.1 | orvane       \n"
             "  10.0.0.2 | orvane       \n"
             "  10.0.0.3 | orvane-edge  \n",
             "[\"orvane\", \"orvane-edge\", \"orvane-empty\"]\n\n", 0);
  // The option may also stand before the service name. The list goes to standard error, which
  // leaves the table on standard output unchanged.
  EXPECT_RUN(kedo({"-v", "tesk", "ls"}),
             "  ADDRESS  | LOCATE  \n"
             "-----------+---------\n"
             "  10.0.0.6 | tesk    \n",
             "[\"tesk\"]\n\n", 0);

  // A list too long for one line gets one name per line.
  for (int i = 1; i <= 5; ++i)
    consul_->AddEmptyService("tesk-node-000" + std::to_string(i));
  // The five added services have no instances, so the list grows to six names while the table
  // keeps its single row.
  EXPECT_RUN(kedo({"-v", "tesk", "ls"}),
             "  ADDRESS  | LOCATE  \n"
             "-----------+---------\n"
             "  10.0.0.6 | tesk    \n",
             "[\n  \"tesk\", \n  \"tesk-node-0001\", \n  \"tesk-node-0002\", \n"
             "  \"tesk-node-0003\", \n  \"tesk-node-0004\", \n  \"tesk-node-0005\"\n]\n\n",
             0);
}

// Names and addresses come from Consul: control characters in them reach the terminal escaped,
// whether the global record or the catalogue names them.
TEST_F(ServiceLsTest, ControlCharactersAreShownEscaped) {
  startCluster(
      R"({"enable": true, "services": {"orvane\u001b[2J": ["evil\u001b]0;owned\u0007", "a\rb"]}})");
  testsupport::RunResult fromRecord = kedo({"orvane", "ls"});
  // Starting again without a record makes the next run take its address from the catalogue.
  startCluster();
  consul_->RegisterService({"n1", "10.0.0.1\x1b[31m", "orvane", "", "", 8080, {}});
  testsupport::RunResult fromCatalogue = kedo({"orvane", "ls"});
  for (const auto& [r, shown] :
       {std::pair{fromRecord,
                  std::vector<std::string>{"evil\\x1b]0;owned\\x07", "a\\rb", "orvane\\x1b[2J"}},
        std::pair{fromCatalogue, std::vector<std::string>{"10.0.0.1\\x1b[31m"}}}) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The raw bytes must be gone from the output; the loop after this one checks that the escaped
    // text took their place.
    for (char control : {'\x1b', '\x07', '\r'})
      EXPECT_EQ(r.out.find(control), std::string::npos) << testsupport::Visible(r.out);
    // The blanks around the text tie the match to a whole table cell, so a cut or extended value
    // would not pass.
    for (const std::string& text : shown)
      EXPECT_NE(r.out.find(" " + text + " "), std::string::npos) << text << "\n" << r.out;
  }
}

TEST_F(ServiceLsTest, CatalogueFailures) {
  struct Case {
    const char* name;
    const char* path;
    const char* err;
  } cases[] = {
      {"service list", "/v1/catalog/services",
       "Unable list services: Unexpected response code: 500 (catalogue down)\n"},
      {"one service", "/v1/catalog/service/orvane-edge",
       "Unable get service orvane-edge: Unexpected response code: 500 (catalogue down)\n"},
  };
  startCluster();
  registerCatalogue();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fault on the service list would otherwise stay active and stop the second case before it
    // reaches its own path.
    consul_->ClearFaults();
    consul_->FailPath(c.path, 500, "catalogue down");
    // In the second case orvane is read successfully before orvane-edge fails. Standard output
    // must be empty all the same: no partial table is printed.
    EXPECT_RUN(kedo({"orvane", "ls"}), "", c.err, 1);
  }
}

}  // namespace
}  // namespace kedo::e2e
