// Cross-check: Debian's independent python3-consul client seeds and reads the fake server.
#include <gtest/gtest.h>

#include <string>

#include "devserver/consul_server.h"
#include "devserver/json.h"
#include "support/env.h"

namespace kedo::testsupport {
namespace {

// Runs a Python script against a ConsulServer held in this process and compares what an outside
// client reports with what the server itself recorded. Run starts the script, which gets the port
// as an argument, and parses its stdout as one JSON document; encoded turns a member of that
// document back into text for comparison. The tests then look at the same exchange from the
// server's side through Snapshot, Get and Requests.
constexpr const char* kPython = "/usr/bin/python3";

class PythonClientTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.ok()) << server_.error(); }

  // Runs the check script; nullopt when the client library is missing (the script exits 77).
  std::optional<Json> Run(std::vector<std::string> args) {
    args.insert(args.begin(), std::string(KEDO_SUPPORT_DIR) + "/consul_client_check.py");
    RunResult r = RunProgram(kPython, args, {});
    // A status of -1 is handled like 77, so the callers skip; other nonzero statuses are failures
    // and still go on to the parse below, so that the output gets reported too.
    if (r.status == 77 || r.status == -1)
      return std::nullopt;
    EXPECT_EQ(r.status, 0) << r.err;
    std::string error;
    std::optional<Json> doc = ParseJson(r.out, &error);
    EXPECT_TRUE(doc.has_value()) << error << "\n" << r.out << r.err;
    // An unreadable document gives a default Json instead of nullopt, so the caller goes on to its
    // own checks and does not skip.
    return doc.value_or(Json{});
  }

  // Built anew for each test, so the store starts empty and its index at the same number.
  ConsulServer server_;
};

// "<absent>" is not JSON text, so a missing member cannot pass for one that is null, which encodes
// as "null".
std::string encoded(const Json* n) {
  return n ? EncodeJson(*n) : "<absent>";
}

TEST_F(PythonClientTest, SeesWhatTheServerStores) {
  std::optional<Json> run = Run({std::to_string(server_.port())});
  if (!run)
    GTEST_SKIP() << "/usr/bin/python3 cannot import consul";
  const Json& out = *run;

  // The client escapes "+ @ , =" and the space; the server must decode them exactly once.
  std::map<std::string, std::string> snap = server_.Snapshot();
  // Six puts are reported below but five keys remain: config/orvane/upstreamsx is in the key
  // listings and gone by the time of this snapshot.
  std::map<std::string, std::string> expected = {
      {"config/kedo", "{\"enable\": true, \"services\": {\"orvane\": [\"127.0.0.1\"]}}"},
      {"config/orvane/upstreams/a+b@c,d=e", "{\"servers\": []}"},
      {"config/orvane/upstreams/sp ace", "x"},
      {"config/orvane/upstreams/web", "{\"servers\": [{\"host\": \"h\", \"port\": 1}]}"},
      {"config/empty", ""},
  };
  EXPECT_EQ(snap, expected);
  bool escaped = false;
  for (const auto& r : server_.Requests()) {
    // Requests keeps the path still escaped. The snapshot alone would not show that decoding took
    // place, since an unescaped request would have stored the same key.
    if (r.path == "/v1/kv/config/orvane/upstreams/a%2Bb%40c%2Cd%3De")
      escaped = true;
  }
  EXPECT_TRUE(escaped) << "the client is expected to escape + @ , =";

  const Json* gets = Find(out, "get");
  ASSERT_NE(gets, nullptr);
  EXPECT_EQ(encoded(Find(*gets, "config/orvane/upstreams/a+b@c,d=e")),
            "{\"key\":\"config/orvane/upstreams/a+b@c,d=e\",\"modify_index\":3,\"value\":"
            "\"eyJzZXJ2ZXJzIjogW119\"}");
  // The store holds an empty string for this key, yet the client reads null.
  EXPECT_EQ(encoded(Find(*gets, "config/empty")),
            "{\"key\":\"config/empty\",\"modify_index\":7,\"value\":null}");
  EXPECT_EQ(encoded(Find(*gets, "config/missing")), "{\"missing\":true}");
  EXPECT_EQ(encoded(Find(out, "put")),
            "{\"config/empty\":true,\"config/kedo\":true,\"config/orvane/upstreams/a+b@c,d=e\":"
            "true,\"config/orvane/upstreams/sp ace\":true,\"config/orvane/upstreams/web\":true,"
            "\"config/orvane/upstreamsx\":true}");
  // The client insists on an index header on every read, 404s included.
  for (const auto& t : *Find(out, "index_types"))
    EXPECT_EQ(t.get<std::string>(), "str");

  EXPECT_EQ(encoded(Find(out, "keys")),
            "[\"config/orvane/upstreams/a+b@c,d=e\",\"config/orvane/upstreams/sp ace\","
            "\"config/orvane/upstreams/web\",\"config/orvane/upstreamsx\"]");
  // The separator folds the keys below config/orvane/ into one entry, while config/empty and
  // config/kedo stay whole.
  EXPECT_EQ(encoded(Find(out, "keys_separator")),
            "[\"config/empty\",\"config/kedo\",\"config/orvane/\"]");
  EXPECT_EQ(encoded(Find(out, "keys_none")), "null");
  EXPECT_EQ(encoded(Find(out, "recurse_keys")),
            "[\"config/orvane/upstreams/a+b@c,d=e\",\"config/orvane/upstreams/sp ace\","
            "\"config/orvane/upstreams/web\",\"config/orvane/upstreamsx\"]");

  EXPECT_EQ(encoded(Find(out, "register")), "true");
  EXPECT_EQ(encoded(Find(out, "services")), "{\"orvane\":[\"v1\",\"v2\"]}");
  EXPECT_EQ(encoded(Find(out, "service")),
            "[[\"node-a\",\"10.0.0.1\",\"orvane\",\"\",1994,[\"v1\"]],"
            "[\"node-b\",\"10.0.0.2\",\"orvane-2\",\"192.0.2.9\",1994,[\"v2\"]]]");
  EXPECT_EQ(encoded(Find(out, "unknown_service")), "[]");
  EXPECT_EQ(encoded(Find(out, "delete")), "true");
  EXPECT_EQ(encoded(Find(out, "deleted_is_missing")), "true");
}

TEST_F(PythonClientTest, TokenGoesInTheQueryAndOpensAclMode) {
  // Set before the script runs, so that its writes already need the token; the script gets the
  // same token as its second argument.
  server_.SetToken("s3cret");
  std::optional<Json> run = Run({std::to_string(server_.port()), "s3cret"});
  if (!run)
    GTEST_SKIP() << "/usr/bin/python3 cannot import consul";
  const Json& out = *run;
  EXPECT_EQ(server_.Get("config/kedo").has_value(), true);
  EXPECT_EQ(encoded(Find(out, "services")), "{\"orvane\":[\"v1\",\"v2\"]}");
  bool queryToken = false;
  for (const auto& r : server_.Requests()) {
    if (r.query.find("token=s3cret") != std::string::npos)
      queryToken = true;
  }
  EXPECT_TRUE(queryToken);

  // The same server, now without a token. If the script gave no document, the empty Json would
  // fail the checks below and not skip them.
  Json denied = Run({"--denied", std::to_string(server_.port())}).value_or(Json{});
  EXPECT_EQ(encoded(Find(denied, "get")), "\"ACLPermissionDenied: Permission denied\"");
  EXPECT_EQ(encoded(Find(denied, "put")), "\"ACLPermissionDenied: Permission denied\"");
  EXPECT_EQ(encoded(Find(denied, "keys")), "null");  // filtered listing reads as 404
}

// Check-and-set as Consul does it: the index of the read writes once, a stale one answers false
// and writes nothing, 0 writes only a key that does not exist.
TEST_F(PythonClientTest, CheckAndSetWritesOnlyAtTheIndexItWasGiven) {
  std::optional<Json> run = Run({"--cas", std::to_string(server_.port())});
  if (!run)
    GTEST_SKIP() << "/usr/bin/python3 cannot import consul";
  const Json& out = *run;
  EXPECT_EQ(encoded(Find(out, "plain")), "true");
  EXPECT_EQ(encoded(Find(out, "current")), "true");
  EXPECT_EQ(encoded(Find(out, "stale")), "false");
  EXPECT_EQ(encoded(Find(out, "create")), "true");
  EXPECT_EQ(encoded(Find(out, "create_again")), "false");
  EXPECT_EQ(encoded(Find(out, "missing_with_index")), "false");
  EXPECT_EQ(encoded(Find(out, "values")),
            "{\"cas/absent\":null,\"cas/doc\":\"v2\",\"cas/new\":\"n1\"}");
  // The stale write left v2 alone, the second create left n1, and the write that gave an index for
  // a missing key created nothing.
  std::map<std::string, std::string> expected = {{"cas/doc", "v2"}, {"cas/new", "n1"}};
  EXPECT_EQ(server_.Snapshot(), expected);
}

}  // namespace
}  // namespace kedo::testsupport
