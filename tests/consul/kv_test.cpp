// Tests of the key-value operations against the fake Consul server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"

namespace kedo::consul {
namespace {

using KvTest = ConsulTest;

// Reads drop a leading slash, so the first two cases send the same path. Slashes inside a key
// stay, while other special characters are escaped: "a b?c%" goes out as a%20b%3Fc%25. A missing
// key and a stored empty value both give "" without an error, so GetValue cannot tell them apart.
TEST_F(KvTest, GetValueReadsStoredBytesAndTreatsMissingAsEmpty) {
  // The length is needed because the first byte is zero; without it the string would end up empty.
  // The space ends the \x01 escape, which gives five bytes: 00, ff, 01, a space and "z".
  std::string binary("\x00\xff\x01 z", 5);
  server_.Put("config/orvane/limits", "{\"a\":1}");
  server_.Put("config/empty", "");
  server_.Put("config/bin", binary);
  server_.Put("a b?c%", "escaped");
  std::unique_ptr<Client> cl = client();
  struct Case {
    const char* key;
    std::string want;
    const char* path;  // as sent, still escaped
  } cases[] = {
      {"config/orvane/limits", "{\"a\":1}", "/v1/kv/config/orvane/limits"},
      {"/config/orvane/limits", "{\"a\":1}", "/v1/kv/config/orvane/limits"},
      {"config/empty", "", "/v1/kv/config/empty"},
      {"config/bin", binary, "/v1/kv/config/bin"},
      {"config/missing", "", "/v1/kv/config/missing"},
      {"a b?c%", "escaped", "/v1/kv/a%20b%3Fc%25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Earlier requests are dropped so that the count of 1 below stands for this read alone.
    server_.ClearRequests();
    Result<std::string> v = cl->GetValue(c.key);
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(v.value(), c.want);
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, c.path);
    EXPECT_EQ(reqs[0].query, "");
  }
}

// Reading, writing and listing must give the same text for the same answer. The body is trimmed at
// both ends, control bytes are shown as \x escapes, and a long body is cut at kShownBodyLimit with
// the rest counted: of 5000000 bytes, 4998976 are left out, so 1024 are shown.
TEST_F(KvTest, ErrorAnswersCarryStatusAndTrimmedBody) {
  std::unique_ptr<Client> cl = client();
  struct Case {
    int status;
    std::string body, want;
  } cases[] = {
      {403, "Permission denied\n", "Unexpected response code: 403 (Permission denied)"},
      {500, "  boom  ", "Unexpected response code: 500 (boom)"},
      {400, "", "Unexpected response code: 400 ()"},
      // A hostile body can neither drive the terminal nor flood it.
      {500, "\x1b]0;owned\x07\x1b[2Jgone\r\n",
       "Unexpected response code: 500 (\\x1b]0;owned\\x07\\x1b[2Jgone)"},
      {500, std::string(5000000, 'x'),
       "Unexpected response code: 500 (" + std::string(kShownBodyLimit, 'x') +
           "... (4998976 more bytes))"},
  };
  for (const Case& c : cases) {
    // Only the start of the body goes into the trace; otherwise a failure in the last case would
    // print all five million bytes.
    SCOPED_TRACE(c.body.substr(0, 40));
    server_.FailPath("/v1/kv/", c.status, c.body);
    Result<std::string> get = cl->GetValue("config/x");
    ASSERT_FALSE(get.ok());
    EXPECT_EQ(get.error().message(), c.want);
    Error set = cl->SetValue("config/x", "v");
    EXPECT_EQ(set.message(), c.want);
    Result<std::vector<std::string>> list = cl->ListKey("config/");
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.error().message(), c.want);
  }
  // A 404 on a write is an error too, while reads take it as "nothing there".
  server_.FailPath("/v1/kv/", 404, "");
  // The write and the reads get the same 404 here; only the write turns it into an error.
  EXPECT_EQ(cl->SetValue("config/x", "v").message(), "Unexpected response code: 404 ()");
  EXPECT_TRUE(cl->GetValue("config/x").ok());
  EXPECT_TRUE(cl->ListKey("config/").ok());
}

// A good status is not enough. The body must be JSON, and the value in it must be base64; the
// reported byte 0 is the first "@". An empty array, however, is an answer that holds no entry and
// reads as "", like a missing key.
TEST_F(KvTest, UndecodableAnswersAreErrors) {
  std::unique_ptr<Client> cl = client();
  server_.FailPath("/v1/kv/", 200, "not json");
  EXPECT_FALSE(cl->GetValue("k").ok());
  EXPECT_FALSE(cl->ListKey("k").ok());
  server_.FailPath("/v1/kv/", 200, R"([{"Key":"k","Value":"@@@="}])");
  Result<std::string> v = cl->GetValue("k");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "illegal base64 data at input byte 0");
  server_.FailPath("/v1/kv/", 200, "[]");
  v = cl->GetValue("k");
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_EQ(v.value(), "");
}

// The three values are a small document, an empty string and 300000 bytes. Each must arrive
// unchanged in a single PUT, the empty one with a Content-Length of 0.
TEST_F(KvTest, SetValueWritesRawBytesAsOctetStream) {
  std::unique_ptr<Client> cl = client();
  std::string big(300000, 'q');
  for (const std::string& value : {std::string("{\n  \"a\": 1\n}"), std::string(), big}) {
    SCOPED_TRACE(value.size());
    server_.ClearRequests();
    Error err = cl->SetValue("config/tesk/upstreams/web", value);
    ASSERT_FALSE(err) << err.message();
    // The fallback text keeps a key that was never stored from passing as the stored empty string.
    EXPECT_EQ(server_.Get("config/tesk/upstreams/web").value_or("<none>"), value);
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "PUT");
    EXPECT_EQ(reqs[0].path, "/v1/kv/config/tesk/upstreams/web");
    EXPECT_EQ(reqs[0].query, "");
    EXPECT_EQ(reqs[0].Header("Content-Type").value_or(""), "application/octet-stream");
    EXPECT_EQ(reqs[0].Header("Content-Length").value_or(""), std::to_string(value.size()));
    // Some HTTP clients add "Expect: 100-continue" to large bodies, which can make them wait for
    // the server before sending. The big value is there to bring out such a header.
    EXPECT_FALSE(reqs[0].HasHeader("Expect"));
  }
}

// Reads and lists cut a leading slash, but a write refuses it. The check is made before anything
// is sent, so the server sees no request at all.
TEST_F(KvTest, SetValueRefusesALeadingSlashWithoutSending) {
  std::unique_ptr<Client> cl = client();
  Error err = cl->SetValue("/config/x", "v");
  EXPECT_EQ(err.message(), "Invalid key. Key must not begin with a '/': /config/x");
  EXPECT_TRUE(server_.Requests().empty());
}

// The limit is inclusive: 10 bytes are stored and 11 are refused with 413. Only the start of the
// message is compared.
TEST_F(KvTest, SetValueReportsTheSizeLimit) {
  server_.SetMaxValueSize(10);
  std::unique_ptr<Client> cl = client();
  EXPECT_FALSE(cl->SetValue("k", std::string(10, 'x')));
  Error err = cl->SetValue("k", std::string(11, 'x'));
  EXPECT_THAT(
      err.message(),
      testing::StartsWith("Unexpected response code: 413 (Request body(11 bytes) too large"));
}

// A lost race is not an error: the call succeeds and returns false, and the stored value stays.
// Index 0 asks Consul to write only if the key does not exist, so it fails here although no other
// writer came between. The "current" case must come last, because its write replaces "v1", which
// the other two expect to find.
TEST_F(KvTest, CheckAndSetValueWritesOnlyWhileTheIndexHolds) {
  server_.Put("k", "v1");
  // Taken right after the Put, this is the index at which "k" was last changed.
  const uint64_t at = server_.Index();
  std::unique_ptr<Client> cl = client();
  struct Case {
    const char* name;
    uint64_t index;
    bool written;
    const char* stored;
  } cases[] = {
      {"stale", at - 1, false, "v1"},
      {"zero on an existing key", 0, false, "v1"},
      {"current", at, true, "v2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearRequests();
    Result<bool> r = cl->CheckAndSetValue("k", "v2", c.index);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value(), c.written);
    EXPECT_EQ(server_.Get("k"), c.stored);
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].query, "cas=" + std::to_string(c.index));
  }

  // Only a JSON boolean is an answer; error statuses fail as every write does.
  server_.FailPath("/v1/kv/k", 200, "maybe\x1b[2J");
  // `at` is out of date after the successful write above, but that does not matter: the server now
  // gives the set answer whatever index is sent. The unexpected body is quoted and its control
  // bytes are escaped, as in the error answers.
  Result<bool> odd = cl->CheckAndSetValue("k", "v3", at);
  ASSERT_FALSE(odd.ok());
  EXPECT_EQ(odd.error().message(), "Unexpected answer to a check-and-set write: \"maybe\\x1b[2J\"");
  server_.FailPath("/v1/kv/k", 500, "down");
  Result<bool> down = cl->CheckAndSetValue("k", "v3", at);
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().message(), "Unexpected response code: 500 (down)");
}

// The fixture passes checkAndSet_ on while it makes a client, so a new client is made in each
// round. Changing the field later has no effect on a client that already exists.
TEST_F(KvTest, CheckAndSetComesFromTheOptionsWhenTheClientIsMade) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    checkAndSet_ = on;
    EXPECT_EQ(client()->CheckAndSet(), on);
  }
}

// With check-and-set on, a document write needs the index of a read of the same key by this
// client; without one nothing is sent.
TEST_F(KvTest, DocumentWriteWithCheckAndSetNeedsARead) {
  std::unique_ptr<Client> cl = client();
  // Switches the mode on an existing client, without going through the options.
  cl->SetCheckAndSet(true);
  // Put changes the fake server directly. The client has not seen this document, so it has no
  // index to send.
  server_.Put("config/doc", "{}");
  SetResult unread = cl->SetJsonValue("config/doc", "", NewValue::Bytes("{\"a\": 1}"), "{}",
                                      /*preview=*/false, /*verbose=*/false, /*onlyDiff=*/true);
  EXPECT_EQ(unread.err.message(),
            "document config/doc was not read before its check-and-set write; nothing was written");
  // A read of another key must not count for config/doc, even though it succeeds. The index
  // belongs to the key that was read, not to the client as a whole.
  Result<std::string> other = cl->GetValue("config/other");
  ASSERT_TRUE(other.ok());
  unread = cl->SetJsonValue("config/doc", "", NewValue::Bytes("{\"a\": 1}"), "{}",
                            /*preview=*/false, /*verbose=*/false, /*onlyDiff=*/true);
  EXPECT_TRUE(unread.err);
  // The read of config/other is among the requests, so the test looks for a PUT instead of
  // expecting an empty list.
  for (const auto& r : server_.Requests())
    EXPECT_NE(r.method, "PUT");
  EXPECT_EQ(server_.Get("config/doc"), "{}");
}

// The prefix is plain text, not a directory. With the final slash, the key equal to the prefix
// comes back as "". Without it, each name keeps its "/", and the neighbour "upstreamsX" matches
// too and is cut to "X". Callers that want the names in a directory must end the prefix with a
// slash.
TEST_F(KvTest, ListKeyCutsThePrefixAndKeepsConsulsOrder) {
  for (const char* k : {"config/orvane/upstreams/web", "config/orvane/upstreams/api",
                        "config/orvane/upstreams/web/x", "config/orvane/upstreams/",
                        "config/orvane/upstreamsX", "config/tesk/upstreams/db"}) {
    server_.Put(k, "{}");
  }
  std::unique_ptr<Client> cl = client();
  struct Case {
    const char* prefix;
    std::vector<std::string> want;
  } cases[] = {
      {"config/orvane/upstreams/", {"", "api", "web", "web/x"}},
      {"/config/orvane/upstreams/", {"", "api", "web", "web/x"}},
      {"config/orvane/upstreams", {"/", "/api", "/web", "/web/x", "X"}},
      {"config/none/", {}},
  };
  // The keys were put with "web" before "api", yet "api" comes first: the order is that of the
  // server's answer, by key. A prefix that matches nothing gives an empty list and no error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    server_.ClearRequests();
    Result<std::vector<std::string>> names = cl->ListKey(c.prefix);
    ASSERT_TRUE(names.ok()) << names.error().message();
    EXPECT_EQ(names.value(), c.want);
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].query, "keys=");
  }
}

TEST_F(KvTest, QueryParametersAreSortedByName) {
  // The variables must be set before client() is called, as it reads them only while making the
  // client.
  vars_["CONSUL_NAMESPACE"] = "team";
  vars_["CONSUL_PARTITION"] = "part";
  std::unique_ptr<Client> cl = client();
  (void)cl->ListKey("config/");
  (void)cl->GetValue("config/kedo");
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // "keys" stands before "ns" and "partition" although it belongs to this one call and the others
  // come from the environment. The read has no parameter of its own and sends just those two.
  EXPECT_EQ(reqs[0].query, "keys=&ns=team&partition=part");
  EXPECT_EQ(reqs[1].query, "ns=team&partition=part");
}

}  // namespace
}  // namespace kedo::consul
