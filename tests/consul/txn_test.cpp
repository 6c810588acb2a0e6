// Tests of the recursive read (GetTree) and the transaction write (SetDocuments).
#include <gtest/gtest.h>

#include <filesystem>

#include "base/base64.h"
#include "consul/fixture.h"

namespace kedo::consul {
namespace {

namespace fs = std::filesystem;
using Fault = testsupport::ConsulServer::WriteFault;

const char* const kLimits = "config/tesk/limits";
const char* const kWeb = "config/tesk/upstreams/web";
const char* const kNew = "config/tesk/upstreams/new";

TEST_F(ConsulTest, GetTreeReadsEverythingBelowAPrefixInOneRequest) {
  server_.Put(kLimits, "{\"a\":1}");
  server_.Put(kWeb, "");
  server_.Put("config/teskother", "x");
  server_.Put("config/kedo", "{}");
  auto c = client();
  Result<std::vector<TreeEntry>> tree = c->GetTree("config/tesk/");
  ASSERT_TRUE(tree.ok()) << tree.error().message();
  ASSERT_EQ(tree.value().size(), 2u);
  EXPECT_EQ(tree.value()[0].key, kLimits);
  EXPECT_EQ(tree.value()[0].value, "{\"a\":1}");
  EXPECT_EQ(tree.value()[0].modifyIndex, 2u);
  EXPECT_EQ(tree.value()[1].key, kWeb);
  EXPECT_EQ(tree.value()[1].value, "");
  std::vector<testsupport::RecordedRequest> reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/kv/config/tesk/");
  EXPECT_EQ(reqs[0].query, "recurse=");

  Result<std::vector<TreeEntry>> none = c->GetTree("config/orvane/");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none.value().empty());
  server_.FailPath("/v1/kv/config/tesk/", 500, "boom");
  Result<std::vector<TreeEntry>> failed = c->GetTree("config/tesk/");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "Unexpected response code: 500 (boom)");
}

class SetDocumentsTest : public ConsulTest {
 protected:
  void SetUp() override {
    ConsulTest::SetUp();
    server_.Put(kLimits, "old limits");  // index 2
    server_.Put(kWeb, "old web");        // index 3
    server_.ClearRequests();
  }

  // Replaces limits and web at the indexes read, creates "new".
  static std::vector<DocumentWrite> writes(uint64_t limitsIndex = 2) {
    return {{kLimits, "new limits", "old limits", limitsIndex},
            {kWeb, "new web", "old web", 3},
            {kNew, "new doc", std::nullopt, 0}};
  }

  std::vector<std::string> versionsOf(const std::string& doc) const {
    std::vector<std::string> out;
    fs::path dir = fs::path(cacheDir_.path()) / "kedo/cache/test/tesk" / doc;
    if (fs::exists(dir)) {
      for (const auto& e : fs::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    }
    return out;
  }

  void expectOld() const {
    EXPECT_EQ(server_.Get(kLimits), "old limits");
    EXPECT_EQ(server_.Get(kWeb), "old web");
    EXPECT_FALSE(server_.Get(kNew));
  }
  void expectNoVersions() const {
    EXPECT_TRUE(versionsOf("limits").empty());
    EXPECT_TRUE(versionsOf("upstreams/web").empty());
    EXPECT_TRUE(versionsOf("upstreams/new").empty());
  }
};

TEST_F(SetDocumentsTest, OneTransactionOfCheckAndSetOperations) {
  SetDocumentsResult r = client()->SetDocuments("config/tesk/", writes());
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.outcome, WriteOutcome::kWritten);
  std::vector<testsupport::RecordedRequest> reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].path, "/v1/txn");
  EXPECT_EQ(reqs[0].query, "");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].body,
            "[{\"KV\":{\"Verb\":\"cas\",\"Key\":\"config/tesk/limits\",\"Value\":\"" +
                Base64Encode("new limits") +
                "\",\"Flags\":0,\"Index\":2}},"
                "{\"KV\":{\"Verb\":\"cas\",\"Key\":\"config/tesk/upstreams/web\",\"Value\":\"" +
                Base64Encode("new web") +
                "\",\"Flags\":0,\"Index\":3}},"
                "{\"KV\":{\"Verb\":\"cas\",\"Key\":\"config/tesk/upstreams/new\",\"Value\":\"" +
                Base64Encode("new doc") + "\",\"Flags\":0,\"Index\":0}}]");
  EXPECT_EQ(server_.Get(kLimits), "new limits");
  EXPECT_EQ(server_.Get(kWeb), "new web");
  EXPECT_EQ(server_.Get(kNew), "new doc");
  // The replaced documents are kept; the new one replaced nothing.
  ASSERT_EQ(r.versions.size(), 3u);
  EXPECT_EQ(versionsOf("limits"), std::vector<std::string>{r.versions[0]});
  EXPECT_EQ(versionsOf("upstreams/web"), std::vector<std::string>{r.versions[1]});
  EXPECT_EQ(r.versions[2], "");
  EXPECT_TRUE(versionsOf("upstreams/new").empty());
}

// Consul refused the transaction: nothing was stored, the versions go, and the reason says so.
TEST_F(SetDocumentsTest, DefiniteRefusalsWriteNothingAndKeepNoVersion) {
  struct Case {
    const char* name;
    std::function<void(testsupport::ConsulServer&)> arrange;
    uint64_t limitsIndex;
    std::string err;
    std::vector<size_t> rolledBack;
    bool tooLarge;
  } cases[] = {
      {"stale index",
       [](testsupport::ConsulServer&) {},
       1,
       "Consul rolled the transaction back: failed to set key \"config/tesk/limits\", index is "
       "stale; nothing was written",
       {0},
       false},
      {"body above txn_max_req_len",
       [](testsupport::ConsulServer& s) {
         s.SetMaxValueSize(10);
         s.SetMaxTxnSize(100);
       },
       2,
       "Unexpected response code: 413 (Request body(<n> bytes) too large, max size: 100 bytes. "
       "See https://developer.hashicorp.com/docs/agent/config/config-files#txn_max_req_len.); "
       "nothing was written",
       {},
       true},
      {"a refusal",
       [](testsupport::ConsulServer& s) { s.FailPath("/v1/txn", 403, "Permission denied"); },
       2,
       "Unexpected response code: 403 (Permission denied); nothing was written",
       {},
       false},
      {"a redirect",
       [](testsupport::ConsulServer& s) {
         Fault f;
         f.kind = Fault::Kind::kRedirect;
         f.location = "http://u:secret@elsewhere/v1/txn";
         s.SetWriteFault(f);
       },
       2,
       "Consul answered 301 Moved Permanently to the transaction (Location "
       "http://u:***@elsewhere/v1/txn); nothing was written",
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearFaults();
    server_.SetMaxValueSize(testsupport::ConsulServer::kDefaultMaxValueSize);
    server_.SetMaxTxnSize(testsupport::ConsulServer::kDefaultMaxTxnSize);
    c.arrange(server_);
    SetDocumentsResult r = client()->SetDocuments("config/tesk/", writes(c.limitsIndex));
    EXPECT_EQ(r.outcome, WriteOutcome::kNotWritten);
    std::string want = c.err;
    if (size_t n = want.find("<n>"); n != std::string::npos)
      want.replace(n, 3, std::to_string(server_.Requests().back().body.size()));
    EXPECT_EQ(r.err.message(), want);
    std::vector<size_t> named;
    for (const TxnError& e : r.rolledBack)
      named.push_back(e.op);
    EXPECT_EQ(named, c.rolledBack);
    EXPECT_EQ(r.tooLarge, c.tooLarge);
    EXPECT_EQ(r.versions, std::vector<std::string>(3, ""));
    expectOld();
    expectNoVersions();
  }
}

// The answer went missing: the service is read back once, consistently and on a new
// connection, and what it holds decides.
TEST_F(SetDocumentsTest, LostAnswerIsJudgedByReadingTheKeysBack) {
  struct Case {
    const char* name;
    Fault fault;
    // What else happens before the transaction comes.
    std::function<void(testsupport::ConsulServer&)> meanwhile;
    WriteOutcome outcome;
    std::string errTail;
  };
  Fault dropApplied;
  dropApplied.kind = Fault::Kind::kDropAnswer;
  Fault dropNotApplied = dropApplied;
  dropNotApplied.apply = false;
  Fault readsFail;
  readsFail.kind = Fault::Kind::kGatewayError;
  readsFail.status = 504;
  readsFail.failReadsAfter = 500;
  Case cases[] = {
      {"applied", dropApplied, nullptr, WriteOutcome::kWrittenAnswerLost, ""},
      {"not applied", dropNotApplied, nullptr, WriteOutcome::kNotWritten,
       "; the answer was lost and reading the keys back shows the old values; nothing was "
       "written"},
      {"a front lost the answer, another writer made one key as sent", Fault(),
       [](testsupport::ConsulServer& s) {
         s.FailPath("/v1/txn", 502, "bad gateway");
         s.Put(kLimits, "new limits");
       },
       WriteOutcome::kUnknown,
       "; reading the keys back shows 1 of 3 documents as sent and 2 as before"},
      {"the read-back fails", readsFail, nullptr, WriteOutcome::kUnknown,
       "; reading the keys back failed: Unexpected response code: 500 (rpc error making call: No "
       "cluster leader)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearFaults();
    server_.Put(kLimits, "old limits");
    server_.Put(kWeb, "old web");
    server_.Delete(kNew);
    fs::remove_all(fs::path(cacheDir_.path()) / "kedo/cache");
    const uint64_t limitsIndex = [&] {
      auto c0 = client();
      return c0->GetTree("config/tesk/").value()[0].modifyIndex;
    }();
    std::vector<DocumentWrite> w = writes(limitsIndex);
    w[1].index = limitsIndex + 1;
    server_.SetWriteFault(c.fault);
    if (c.meanwhile)
      c.meanwhile(server_);
    server_.ClearRequests();
    SetDocumentsResult r = client(std::chrono::milliseconds(2000))->SetDocuments("config/tesk/", w);
    EXPECT_EQ(r.outcome, c.outcome);
    if (c.outcome == WriteOutcome::kWrittenAnswerLost) {
      EXPECT_FALSE(r.err) << r.err.message();
    } else {
      const std::string msg = r.err.message();
      ASSERT_GE(msg.size(), c.errTail.size()) << msg;
      EXPECT_EQ(msg.substr(msg.size() - c.errTail.size()), c.errTail) << msg;
    }
    std::vector<testsupport::RecordedRequest> reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, "GET");
    EXPECT_EQ(reqs[1].path, "/v1/kv/config/tesk/");
    EXPECT_EQ(reqs[1].query, "consistent=&recurse=");
    EXPECT_NE(reqs[1].remotePort, reqs[0].remotePort) << "the read takes a new connection";
    const bool kept = c.outcome != WriteOutcome::kNotWritten;
    EXPECT_EQ(versionsOf("limits").size(), kept ? 1u : 0u);
    EXPECT_EQ(versionsOf("upstreams/web").size(), kept ? 1u : 0u);
    EXPECT_EQ(r.versions[0].empty(), !kept);
  }
}

TEST_F(SetDocumentsTest, NothingIsSentWhenAVersionCannotBeStoredOrAKeyIsNotUtf8) {
  std::vector<DocumentWrite> bad = writes();
  bad[2].key = "config/tesk/upstreams/\xff";
  SetDocumentsResult r = client()->SetDocuments("config/tesk/", bad);
  EXPECT_EQ(r.outcome, WriteOutcome::kNotWritten);
  EXPECT_EQ(r.err.message(),
            "the key \"config/tesk/upstreams/\\xff\" is not UTF-8, which a transaction cannot "
            "carry; nothing was written");

  ASSERT_TRUE(cacheDir_.WriteFile("blocker", "x"));
  cacheBase_ = cacheDir_.Join("blocker");
  r = client()->SetDocuments("config/tesk/", writes());
  EXPECT_EQ(r.outcome, WriteOutcome::kNotWritten);
  EXPECT_EQ(r.err.message().rfind("the version of config/tesk/limits could not be stored, so "
                                  "nothing was written: mkdir ",
                                  0),
            0u)
      << r.err.message();
  EXPECT_TRUE(server_.Requests().empty());
  expectOld();
}

}  // namespace
}  // namespace kedo::consul
