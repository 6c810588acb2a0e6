// End-to-end tests of check-and-set writes (KEDO_CAS): the index of the read goes with the write,
// and a second writer between the read and the write stops the command with nothing written.
#include <filesystem>
#include <optional>

#include "e2e/kedo_fixture.h"

namespace kedo::e2e {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeNode;
using testsupport::RunResult;
using Args = std::vector<std::string>;

const char* const kLimitsKey = "config/tesk/limits";
const char* const kLimits =
    R"({"bucket_limit": {"limits": {"GET": {"capacity": 100, "interval": 1000, "quantum": 1}}}})";
const Args kSetMultiplier = {"tesk", "limit", "bucket", "set-multiplier", "default", "GET", "2"};
const char* const kOther = R"({"written": "by someone else"})";

class CasTest : public KedoTest {
 protected:
  void SetUp() override { startCluster(); }

  // The raw query of every PUT of `key`, in order.
  std::vector<std::string> writes(const std::string& key) const {
    std::vector<std::string> out;
    for (const auto& r : consul_->Requests()) {
      if (r.method == "PUT" && r.path == "/v1/kv/" + key)
        out.push_back(r.query);
    }
    return out;
  }

  // How many versions of tesk's document `name` the cache holds.
  size_t versions(const std::string& name) const {
    std::string dir = cacheRoot() + "/test/tesk/" + name;
    if (!fs::exists(dir))
      return 0;
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir))
      n += e.is_regular_file() ? 1 : 0;
    return n;
  }

  std::map<std::string, std::string> cas(const std::string& value) const {
    return {{"KEDO_CAS", value}};
  }
};

// Off, the write is the plain one; on, it carries the ModifyIndex the read saw. The value is
// read like every KEDO_ boolean, and the command's output is the same either way.
TEST_F(CasTest, WriteCarriesTheIndexOfTheReadOnlyWhenOn) {
  consul_->Put(kLimitsKey, kLimits);
  const RunResult plain = kedo(kSetMultiplier);
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(writes(kLimitsKey), Args{""});
  const std::string written = *consul_->Get(kLimitsKey);
  EXPECT_NE(written.find("\"capacity\": 200"), std::string::npos) << written;

  struct Case {
    std::optional<std::string> value;  // nullopt: unset
    bool on;
  };
  const Case cases[] = {{std::nullopt, false}, {"", false},    {"false", false}, {"FALSE", false},
                        {"False", false},      {"true", true}, {"1", true},      {"0", true},
                        {"no", true},          {"off", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? "KEDO_CAS=" + *c.value : "unset");
    consul_->Put(kLimitsKey, kLimits);
    const std::string index = std::to_string(consul_->Index());
    consul_->ClearRequests();
    RunResult r = c.value ? kedo(kSetMultiplier, cas(*c.value)) : kedo(kSetMultiplier);
    EXPECT_RUN(r, plain.out, plain.err, 0);
    EXPECT_EQ(writes(kLimitsKey), Args{c.on ? "cas=" + index : ""});
    EXPECT_EQ(consul_->Get(kLimitsKey), written);
  }

  // A preview sends no write at all, check-and-set or not.
  consul_->ClearRequests();
  EXPECT_EQ(kedo({"tesk", "limit", "bucket", "set-multiplier", "default", "GET", "2", "--preview"},
                 cas("true"))
                .status,
            0);
  EXPECT_TRUE(writes(kLimitsKey).empty());
}

// Another writer changes or removes the key between kedo's read and its write: the command ends
// with 1 and the other writer's state stands; no version is stored.
TEST_F(CasTest, SecondWriterBetweenReadAndWriteStopsTheCommand) {
  struct Case {
    const char* name;
    std::optional<std::string> other;  // nullopt: the other writer removes the key
  };
  for (const Case& c : {Case{"changed", kOther}, Case{"removed", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    consul_->Put(kLimitsKey, kLimits);
    const std::string index = std::to_string(consul_->Index());
    consul_->ClearRequests();
    consul_->WriteBeforeNextPut(kLimitsKey, c.other);
    EXPECT_RUN(kedo(kSetMultiplier, cas("true")), "",
               "Unable Set Limit: document config/tesk/limits changed since it was read; "
               "nothing was written\n",
               1);
    EXPECT_EQ(writes(kLimitsKey), Args{"cas=" + index});
    EXPECT_EQ(consul_->Get(kLimitsKey), c.other);
    EXPECT_EQ(versions("limits"), 0u);
  }
}

// A conflicting upstream change pushes nothing to the nodes.
TEST_F(CasTest, ConflictingUpstreamChangePushesNothing) {
  const std::string host = testsupport::LoopbackAddress();
  FakeNode node(host, 1992);
  ASSERT_TRUE(node.ok()) << node.error();
  node.SetUpstream("web", FakeNode::NodeDocument("web", "[]"));
  consul_->Put("config/kedo", R"({"enable": true, "services": {"tesk": [")" + host + R"("]}})");
  const char* const key = "config/tesk/upstreams/web";
  const std::string web = R"({"servers": [{"host": "192.0.2.10", "port": 5100}]})";
  consul_->Put(key, web);
  consul_->WriteBeforeNextPut(key, kOther);

  EXPECT_RUN(kedo({"tesk", "upstream", "add", "web", "192.0.2.15:5100"}, cas("true")), "",
             "Unable Set upstream: document config/tesk/upstreams/web changed since it was read; "
             "nothing was written\n",
             1);
  EXPECT_EQ(*consul_->Get(key), kOther);
  EXPECT_TRUE(node.Requests().empty());
  EXPECT_EQ(versions("upstreams/web"), 0u);

  // Without the second writer the same command goes through and pushes.
  RunResult r = kedo({"tesk", "upstream", "add", "web", "192.0.2.15:5100"}, cas("true"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(node.Requests().size(), 2u);
  EXPECT_EQ(versions("upstreams/web"), 1u);
}

// A key that was missing when read is written with cas=0: only while it is still missing.
TEST_F(CasTest, MissingKeyIsOnlyCreated) {
  const std::string dir = cacheRoot() + "/test/tesk/limits";
  fs::create_directories(dir);
  std::ofstream(dir + "/2026-01-02_03-04-05", std::ios::binary)
      << "kedo tesk limit bucket set-multiplier default GET 2\n"
      << kLimits;
  const Args rollback = {"tesk", "rollback", "set", "limits", "2026-01-02_03-04-05"};

  consul_->WriteBeforeNextPut(kLimitsKey, kOther);
  EXPECT_RUN(kedo(rollback, cas("true")), "",
             "Unable get key config/tesk/limits: document config/tesk/limits changed since it was "
             "read; nothing was written\n",
             1);
  EXPECT_EQ(writes(kLimitsKey), Args{"cas=0"});
  EXPECT_EQ(*consul_->Get(kLimitsKey), kOther);
  EXPECT_EQ(versions("limits"), 1u);

  consul_->Delete(kLimitsKey);
  consul_->ClearRequests();
  EXPECT_RUN(kedo(rollback, cas("true")), "Rollback finished\n", "", 0);
  EXPECT_EQ(writes(kLimitsKey), Args{"cas=0"});
  ASSERT_TRUE(consul_->Get(kLimitsKey).has_value());
  EXPECT_NE(consul_->Get(kLimitsKey)->find("\"capacity\": 100"), std::string::npos);
}

}  // namespace
}  // namespace kedo::e2e
