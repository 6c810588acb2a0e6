// End-to-end tests of Consul writes whose answer is a redirect or goes missing: a write counts
// only when Consul said so or reading the key back shows it, and the replaced value leaves the
// version cache only when Consul definitely did not store the new one.
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "e2e/tesk_nodes_fixture.h"

namespace kedo::e2e {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeNode;
using testsupport::RecordedRequest;
using testsupport::RunResult;
using Fault = testsupport::ConsulServer::WriteFault;
using Kind = Fault::Kind;
using Args = std::vector<std::string>;

const char* const kWebKey = "config/tesk/upstreams/web";
const char* const kWeb = R"({"servers": [{"host": "192.0.2.10", "port": 5100}]})";
const char* const kLimitsKey = "config/tesk/limits";
const char* const kLimits =
    R"({"bucket_limit": {"limits": {"GET": {"capacity": 100, "interval": 1000, "quantum": 1}}}})";
const Args kAdd = {"tesk", "upstream", "add", "web", "192.0.2.15:5100"};
const Args kSetMultiplier = {"tesk", "limit", "bucket", "set-multiplier", "default", "GET", "2"};
const char* const kLost =
    "The answer to the write of config/tesk/upstreams/web was lost; reading it back shows the "
    "change stored.\n";
// Every request of these runs gives up after this long, and a late answer comes after more.
const char* const kTimeoutMs = "1500";
constexpr std::chrono::milliseconds kLate{2500};

Fault fault(Kind kind, bool apply = true, int status = 0) {
  Fault f;
  f.kind = kind;
  f.apply = apply;
  f.status = status;
  f.delay = kLate;
  return f;
}

class WriteOutcomeTest : public TeskNodesTest {
 protected:
  void SetUp() override { startTesk(1, "web", "[]", kWeb); }

  RunResult run(const Args& args, std::map<std::string, std::string> extra = {}) const {
    extra["KEDO_TEST_REQUEST_TIMEOUT_MS"] = kTimeoutMs;
    return kedo(args, std::move(extra));
  }

  // Back to the state SetUp left: the stored documents, no versions, no faults, nothing
  // recorded, the node serving its empty list.
  void reset() const {
    consul_->ClearFaults();
    consul_->Put(kWebKey, kWeb);
    consul_->Put(kLimitsKey, kLimits);
    consul_->ClearRequests();
    fs::remove_all(cacheRoot());
    for (const auto& node : nodes_) {
      node->SetUpstream("web", FakeNode::NodeDocument("web", "[]"));
      node->ClearRequests();
    }
  }

  // The version times of tesk's document `name`, oldest first.
  std::vector<std::string> versions(const std::string& name) const {
    std::vector<std::string> out;
    std::string dir = cacheRoot() + "/test/tesk/" + name;
    if (!fs::exists(dir))
      return out;
    for (const auto& e : fs::directory_iterator(dir))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string versionValue(const std::string& name, const std::string& time) const {
    std::string text = readFile(cacheRoot() + "/test/tesk/" + name + "/" + time);
    return text.substr(text.find('\n') + 1);
  }

  // The requests Consul received for `key`, from its first PUT on.
  std::vector<RecordedRequest> fromWrite(const std::string& key) const {
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& r : consul_->Requests()) {
      if (r.path == "/v1/kv/" + key && (r.method == "PUT" || !out.empty()))
        out.push_back(r);
    }
    return out;
  }

  // Expects the one PUT of `key`, then the one read of it that judges a lost answer: consistent,
  // on a new connection.
  void expectReadBack(const std::string& key) const {
    std::vector<RecordedRequest> reqs = fromWrite(key);
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "PUT");
    EXPECT_EQ(reqs[1].method, "GET");
    EXPECT_EQ(reqs[1].query, "consistent=");
    EXPECT_NE(reqs[1].remotePort, reqs[0].remotePort) << "the read takes a new connection";
  }
};

// A front answers the write with a redirect and stores nothing: the write is not sent on, the
// command fails naming the answer, the version goes and nothing is pushed.
TEST_F(WriteOutcomeTest, RedirectedWriteStoresNothingAndPushesNothing) {
  testsupport::ConsulServer elsewhere;
  ASSERT_TRUE(elsewhere.ok()) << elsewhere.error();
  const std::string other = "http://op:secret@" + elsewhere.address() + "/v1/kv/" + kWebKey;
  struct Case {
    const char* name;
    int status;
    std::string location;
    Args args;
    std::string err;
    bool cas = false;
  } cases[] = {
      {"301 to the same place", 301, std::string("/v1/kv/") + kWebKey, kAdd,
       "Unable Set upstream: Consul answered 301 Moved Permanently to the write of "
       "config/tesk/upstreams/web (Location /v1/kv/config/tesk/upstreams/web); nothing was "
       "written\n"},
      {"307 to another host, credentials masked", 307, other, kAdd,
       "Unable Set upstream: Consul answered 307 Temporary Redirect to the write of "
       "config/tesk/upstreams/web (Location http://op:***@" +
           elsewhere.address() + "/v1/kv/config/tesk/upstreams/web); nothing was written\n"},
      {"308 to the same place, limits", 308, std::string("/v1/kv/") + kLimitsKey, kSetMultiplier,
       "Unable Set Limit: Consul answered 308 Permanent Redirect to the write of "
       "config/tesk/limits (Location /v1/kv/config/tesk/limits); nothing was written\n"},
      {"301 to a check-and-set write", 301, std::string("/v1/kv/") + kLimitsKey, kSetMultiplier,
       "Unable Set Limit: Consul answered 301 Moved Permanently to the write of "
       "config/tesk/limits (Location /v1/kv/config/tesk/limits); nothing was written\n",
       true},
      {"302 without a Location", 302, "", kSetMultiplier,
       "Unable Set Limit: Consul answered 302 Found to the write of config/tesk/limits; nothing "
       "was written\n"},
      {"301 to the check-and-set write of apply",
       301,
       std::string("/v1/kv/") + kLimitsKey,
       {"tesk", "apply", "limits", "-f", dir_.Join("changed.json")},
       "Unable set document limits: Consul answered 301 Moved Permanently to the write of "
       "config/tesk/limits (Location /v1/kv/config/tesk/limits); nothing was written\n"},
  };
  ASSERT_TRUE(dir_.WriteFile("changed.json", R"({"bucket_limit": {}})"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    Fault f = fault(Kind::kRedirect, false, c.status);
    f.location = c.location;
    consul_->SetWriteFault(f);
    EXPECT_RUN(run(c.args, {{"KEDO_CAS", c.cas ? "true" : ""}}), "", c.err, 1);
    EXPECT_EQ(*consul_->Get(kWebKey), kWeb);
    EXPECT_EQ(*consul_->Get(kLimitsKey), kLimits);
    EXPECT_TRUE(versions("upstreams/web").empty());
    EXPECT_TRUE(versions("limits").empty());
    EXPECT_EQ(nodeRequests(), 0u);
    const std::string key = c.args == kAdd ? kWebKey : kLimitsKey;
    std::vector<RecordedRequest> reqs = fromWrite(key);
    ASSERT_EQ(reqs.size(), 1u) << "the redirect is not followed";
    EXPECT_EQ(reqs[0].method, "PUT");
    EXPECT_TRUE(elsewhere.Requests().empty());
  }
}

// Consul stored the write but its answer was lost: reading the key back shows the new value, so
// the command goes on as after any write, pushes, and keeps the version.
TEST_F(WriteOutcomeTest, LostAnswerOfAStoredWriteIsReadBackAndTheCommandGoesOn) {
  const RunResult plain = run(kAdd);
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::string written = *consul_->Get(kWebKey);
  const std::string pushed = *nodes_[0]->Upstream("web");
  struct Case {
    const char* name;
    Fault fault;
  } cases[] = {
      {"connection closed with no answer", fault(Kind::kDropAnswer)},
      {"answer after the time limit", fault(Kind::kLateAnswer)},
      {"502 from a front", fault(Kind::kGatewayError, true, 502)},
      {"503 from a front", fault(Kind::kGatewayError, true, 503)},
      {"504 from a front", fault(Kind::kGatewayError, true, 504)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    consul_->SetWriteFault(c.fault);
    RunResult r = run(kAdd);
    EXPECT_RUN(r, plain.out, std::string(kLost) + plain.err, 0);
    EXPECT_EQ(*consul_->Get(kWebKey), written);
    std::vector<std::string> kept = versions("upstreams/web");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(versionValue("upstreams/web", kept[0]), kWeb);
    expectReadBack(kWebKey);
    EXPECT_EQ(nodes_[0]->Requests().size(), 2u) << "the push goes on";
    EXPECT_EQ(*nodes_[0]->Upstream("web"), pushed);
  }
}

// The answer was lost and the key read back still holds what was read before the write (the
// same ModifyIndex, or still no key): nothing was written, so the version goes.
TEST_F(WriteOutcomeTest, LostAnswerOfAWriteNotStoredGivesUpTheVersion) {
  const std::string suffix =
      "; nothing was written: the answer was lost and reading the key back shows the old value\n";
  const std::string lostPut = "Put \"http://127\\.0\\.0\\.1:[0-9]+/v1/kv/";
  struct Case {
    const char* name;
    Fault fault;
    Args args;
    std::string key;
    std::string err;  // a regular expression
  } cases[] = {
      {"connection closed", fault(Kind::kDropAnswer, false), kAdd, kWebKey,
       "Unable Set upstream: " + lostPut + "config/tesk/upstreams/web\": [^\n]+" + suffix},
      {"answer after the time limit", fault(Kind::kLateAnswer, false), kSetMultiplier, kLimitsKey,
       "Unable Set Limit: " + lostPut + "config/tesk/limits\": [^\n]+" + suffix},
      {"502", fault(Kind::kGatewayError, false), kAdd, kWebKey,
       "Unable Set upstream: Unexpected response code: 502 \\(upstream connect error or "
       "disconnect/reset before headers\\)" +
           suffix},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    consul_->SetWriteFault(c.fault);
    RunResult r = run(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(*consul_->Get(kWebKey), kWeb);
    EXPECT_EQ(*consul_->Get(kLimitsKey), kLimits);
    EXPECT_TRUE(versions("upstreams/web").empty());
    EXPECT_TRUE(versions("limits").empty());
    expectReadBack(c.key);
    EXPECT_EQ(nodeRequests(), 0u);
  }

  // A key that was missing when read, and is still missing when read back.
  reset();
  consul_->Delete(kLimitsKey);
  const std::string source = cacheRoot() + "/test/tesk/limits/2026-01-02_03-04-05";
  fs::create_directories(fs::path(source).parent_path());
  std::ofstream(source, std::ios::binary) << "kedo tesk limit\n" << kLimits;
  consul_->ClearRequests();
  consul_->SetWriteFault(fault(Kind::kGatewayError, false));
  EXPECT_RUN(run({"tesk", "rollback", "set", "limits", "2026-01-02_03-04-05"}), "",
             "Unable get key config/tesk/limits: Unexpected response code: 502 (upstream connect "
             "error or disconnect/reset before headers)" +
                 suffix,
             1);
  EXPECT_FALSE(consul_->Get(kLimitsKey).has_value());
  EXPECT_EQ(versions("limits"), Args{"2026-01-02_03-04-05"});
  expectReadBack(kLimitsKey);
}

// Reading the key back cannot tell: the version stays, nothing is pushed, and the message says
// how to restore the replaced value. The command it gives does.
TEST_F(WriteOutcomeTest, UnknownOutcomeKeepsTheVersionAndSaysHowToRestoreIt) {
  const char* const other = R"({"servers": [{"host": "192.0.2.77", "port": 1}]})";
  struct Case {
    const char* name;
    Fault fault;
    bool otherWriter;  // another writer changes the key just before the write
    std::string cause;
  } cases[] = {
      {"the read back fails", fault(Kind::kGatewayError, true, 504), false,
       "Unexpected response code: 504 \\(upstream connect error or disconnect/reset before "
       "headers\\); reading the key back failed: Unexpected response code: 500 \\(rpc error "
       "making call: No cluster leader\\)"},
      {"another value", fault(Kind::kDropAnswer, false), true,
       "Put \"http://127\\.0\\.0\\.1:[0-9]+/v1/kv/config/tesk/upstreams/web\": [^\n]+; reading "
       "the key back shows another value"},
  };
  cases[0].fault.failReadsAfter = 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    consul_->SetWriteFault(c.fault);
    if (c.otherWriter)
      consul_->WriteBeforeNextPut(kWebKey, other);
    RunResult r = run(kAdd);
    std::vector<std::string> kept = versions("upstreams/web");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(versionValue("upstreams/web", kept[0]), kWeb);
    const std::string advice =
        "The outcome of the write of config/tesk/upstreams/web is unknown: Consul may hold the "
        "new value. The replaced value is kept as version " +
        kept[0] + "; restore it with: kedo --cluster test tesk rollback set upstreams/web " +
        kept[0] + "\n";
    EXPECT_EQ(r.out, "");
    const size_t cut = r.err.find('\n') + 1;
    EXPECT_TRUE(std::regex_match(r.err.substr(0, cut),
                                 std::regex("Unable Set upstream: " + c.cause + "\n")))
        << r.err;
    EXPECT_EQ(r.err.substr(cut), advice);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(nodeRequests(), 0u);
    expectReadBack(kWebKey);

    // The command the message gives restores the replaced document, and pushes it.
    consul_->ClearFaults();
    Args restore = {"--cluster", "test", "tesk", "rollback", "set", "upstreams/web", kept[0]};
    RunResult restored = run(restore);
    EXPECT_EQ(restored.status, 0) << restored.err;
    EXPECT_NE(consul_->Get(kWebKey)->find("192.0.2.10"), std::string::npos);
    EXPECT_EQ(consul_->Get(kWebKey)->find("192.0.2.15"), std::string::npos);
    EXPECT_EQ(nodeRequests(), 2u);
  }
}

// `edit`, `apply` and `rollback set` write through the same path: a lost answer is read back
// for them too, and the way back names their document.
TEST_F(WriteOutcomeTest, EveryWriterReadsBackALostAnswer) {
  // What `edit`, `apply` and `rollback set` write: another capacity.
  const std::string changed = std::regex_replace(kLimits, std::regex("100"), "300");
  const std::string editor = dir_.Join("editor.sh");
  std::ofstream(editor) << "#!/bin/sh\nfor a in \"$@\"; do f=\"$a\"; done\n"
                        << "printf '%s' '" << changed << "' > \"$f\"\n";
  fs::permissions(editor, fs::perms::owner_all);
  const std::string time = "2026-01-02_03-04-05";
  const std::string source = cacheRoot() + "/test/tesk/limits/" + time;
  struct Case {
    const char* name;
    Args args;
    std::string prefix;  // the command's failure words
    std::string after;   // what the failure message ends with after the advice
  } cases[] = {
      {"limit set-multiplier", kSetMultiplier, "Unable Set Limit", ""},
      {"rollback set",
       {"tesk", "rollback", "set", "limits", time},
       "Unable get key "
       "config/tesk/limits",
       ""},
      {"edit",
       {"tesk", "edit", "limits"},
       "Unable set document limits",
       "The edited text is kept in "},
      {"apply",
       {"tesk", "apply", "limits", "-f", dir_.Join("changed.json")},
       "Unable set document limits",
       ""},
  };
  ASSERT_TRUE(dir_.WriteFile("changed.json", changed));
  const std::map<std::string, std::string> env = {{"EDITOR", editor}, {"TMPDIR", dir_.path()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool stored : {true, false}) {
      SCOPED_TRACE(stored ? "read back shows the change" : "read back fails");
      reset();
      const std::string before = kLimits;
      fs::create_directories(fs::path(source).parent_path());
      std::ofstream(source, std::ios::binary) << "kedo tesk limit\n" << changed;
      Fault f = fault(Kind::kDropAnswer);
      f.failReadsAfter = stored ? 0 : 500;
      consul_->SetWriteFault(f);
      RunResult r = run(c.args, env);
      std::vector<std::string> kept = versions("limits");
      std::erase(kept, time);
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_EQ(versionValue("limits", kept[0]), before);
      EXPECT_NE(*consul_->Get(kLimitsKey), before);
      expectReadBack(kLimitsKey);
      if (stored) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.err.starts_with(
            "The answer to the write of config/tesk/limits was lost; reading it back shows the "
            "change stored.\n"))
            << r.err;
        continue;
      }
      EXPECT_EQ(r.status, 1);
      const std::string advice =
          "\nThe outcome of the write of config/tesk/limits is unknown: Consul may hold the new "
          "value. The replaced value is kept as version " +
          kept[0] + "; restore it with: kedo --cluster test tesk rollback set limits " + kept[0] +
          "\n" + c.after;
      EXPECT_TRUE(r.err.starts_with(c.prefix + ": ")) << r.err;
      EXPECT_NE(r.err.find("; reading the key back failed: "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(advice), std::string::npos) << r.err;
    }
  }
}

}  // namespace
}  // namespace kedo::e2e
