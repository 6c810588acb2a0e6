// The fake Consul server's recursive reads and transactions against what a real agent answers.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "devserver/consul_server.h"
#include "raw_http.h"

namespace kedo::testsupport {
namespace {

// Sends key-value requests over HTTP to a ConsulServer in this process and compares status,
// headers and body text with what is expected, then checks the store behind them. op and ops build
// the body of a transaction, Txn sends it, and entry builds the text of one key in the answer.
// Indexes are written out as numbers: the first write to a new server gets 2 and each later write
// or deletion the next, so adding or moving a Put shifts the numbers expected after it. Limits,
// faults and the second writer are set on server_ before the request that is to meet them.
class TxnTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.ok()) << server_.error(); }

  RawResponse Send(const std::string& method, const std::string& target,
                   const std::string& body = "") {
    // Each request goes over a connection of its own; the store and its index carry over in
    // server_.
    return RawExchange(server_.port(), MakeRequest(method, target, body));
  }
  RawResponse Txn(const std::string& body) { return Send("PUT", "/v1/txn", body); }

  ConsulServer server_;
};

// {"KV":{...}} with the members given (a value is base64-encoded here).
std::string op(const std::string& verb, const std::string& key, const std::string& value = "",
               int64_t index = -1) {
  // The verb and key go in as they are, so they must need no JSON escaping.
  std::string out = "{\"KV\":{\"Verb\":\"" + verb + "\",\"Key\":\"" + key + "\"";
  if (!value.empty())
    out += ",\"Value\":\"" + Base64Encode(value) + "\"";
  // 0 has to be sent, since a cas with index 0 means that the key must not exist; only a negative
  // index leaves the member out.
  if (index >= 0)
    out += ",\"Index\":" + std::to_string(index);
  return out + "}}";
}

std::string ops(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i)
    out += (i > 0 ? "," : "") + items[i];
  return out + "]";
}

// One key as the server writes it. Answers are compared as text, so the order of members counts.
// An empty value gives null, which is also how a result without its value looks: entry("n", "", 5,
// 5) is the answer to a set of n at index 5.
std::string entry(const std::string& key, const std::string& value, int create, int modify) {
  return "{\"LockIndex\":0,\"Key\":\"" + key + "\",\"Flags\":0,\"Value\":" +
         (value.empty() ? std::string("null") : "\"" + Base64Encode(value) + "\"") +
         ",\"CreateIndex\":" + std::to_string(create) +
         ",\"ModifyIndex\":" + std::to_string(modify) + "}";
}

// The index of a recursive read is the highest under the prefix, deleted keys included, so
// that a deletion never moves it back; a prefix that never held anything gets the table's.
TEST_F(TxnTest, RecursiveReadIndexCountsDeletedKeys) {
  server_.Put("p/a", "1");  // 2
  server_.Put("q", "2");    // 3
  server_.Put("p/b", "3");  // 4
  server_.Delete("p/b");    // 5
  server_.Put("r", "4");    // 6
  // The highest index under p/ is 5, from the deletion of p/b, and not the 2 of p/a; the write of
  // r at 6 lies outside the prefix.
  RawResponse r = Send("GET", "/v1/kv/p/?recurse");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[" + entry("p/a", "1", 2, 2) + "]");
  EXPECT_EQ(r.Header("X-Consul-Index"), "5");
  EXPECT_EQ(Send("DELETE", "/v1/kv/p/a").body, "true");  // 7
  r = Send("GET", "/v1/kv/p/?recurse");
  // No key is left under p/, yet the 404 still carries the index of the last deletion.
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Header("X-Consul-Index"), "7");
  r = Send("GET", "/v1/kv/none/?recurse");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.Header("X-Consul-Index"), "7") << "the table's index";
  // A byte prefix, not a path.
  r = Send("GET", "/v1/kv/?recurse");
  EXPECT_EQ(r.body, "[" + entry("q", "2", 3, 3) + "," + entry("r", "4", 6, 6) + "]");
  EXPECT_EQ(r.Header("X-Consul-Index"), "7");
}

TEST_F(TxnTest, VerbsAndTheirResults) {
  server_.Put("a", "old");  // 2
  server_.Put("t/x", "x");  // 3
  server_.Put("t/y", "y");  // 4
  // The indexes in the bodies follow from three keys stored first, at 2, 3 and 4, so the writes of
  // a transaction share index 5. In the first case the cas on a keeps create index 2 and gets
  // modify index 5; its value is null because set and cas results leave the value out, while a get
  // shows it.
  struct Case {
    const char* name;
    std::vector<std::string> ops;
    std::string body;
    std::map<std::string, std::string> after;  // the keys that change
  } cases[] = {
      {"set creates, cas replaces at the index read",
       {op("set", "n", "new"), op("cas", "a", "A", 2)},
       "{\"Results\":[{\"KV\":" + entry("n", "", 5, 5) + "},{\"KV\":" + entry("a", "", 2, 5) +
           "}],\"Errors\":null}",
       {{"n", "new"}, {"a", "A"}}},
      {"cas with index 0 creates a missing key",
       {op("cas", "c", "C", 0)},
       "{\"Results\":[{\"KV\":" + entry("c", "", 5, 5) + "}],\"Errors\":null}",
       {{"c", "C"}}},
      {"get and get-tree carry values, check-index does not",
       {op("get", "a"), op("get-tree", "t/"), op("check-index", "a", "", 2),
        op("check-not-exists", "none")},
       "{\"Results\":[{\"KV\":" + entry("a", "old", 2, 2) + "},{\"KV\":" + entry("t/x", "x", 3, 3) +
           "},{\"KV\":" + entry("t/y", "y", 4, 4) + "},{\"KV\":" + entry("a", "", 2, 2) +
           "}],\"Errors\":null}",
       {}},
      {"deletes give no result",
       {op("delete", "t/x"), op("delete-cas", "t/y", "", 4)},
       "{\"Results\":null,\"Errors\":null}",
       {{"t/x", "<missing>"}, {"t/y", "<missing>"}}},
      {"a later operation sees an earlier one",
       {op("set", "n", "new"), op("get", "n")},
       "{\"Results\":[{\"KV\":" + entry("n", "", 5, 5) + "},{\"KV\":" + entry("n", "new", 5, 5) +
           "}],\"Errors\":null}",
       {{"n", "new"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case, so that one case's writes do not move the indexes the next one
    // expects.
    ConsulServer fresh;
    ASSERT_TRUE(fresh.ok());
    fresh.Put("a", "old");
    fresh.Put("t/x", "x");
    fresh.Put("t/y", "y");
    RawResponse r = RawExchange(fresh.port(), MakeRequest("PUT", "/v1/txn", ops(c.ops)));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, c.body);
    // The expected store starts from the three keys put above and takes c.after on top;
    // "<missing>" marks a key to remove.
    std::map<std::string, std::string> want = {{"a", "old"}, {"t/x", "x"}, {"t/y", "y"}};
    for (const auto& [k, v] : c.after) {
      if (v == "<missing>")
        want.erase(k);
      else
        want[k] = v;
    }
    EXPECT_EQ(fresh.Snapshot(), want);
    // One index for every write of the transaction; a transaction that only reads takes none.
    EXPECT_EQ(fresh.Index(), c.after.empty() ? 4u : 5u);
  }
}

// Any failed operation rolls the whole transaction back: 409 naming every failed operation, and
// the store and its index as they were.
TEST_F(TxnTest, FailedOperationRollsEverythingBack) {
  server_.Put("a", "old");  // 2
  server_.Put("b", "old");  // 3
  // OpIndex counts from 0, and operations after a failed one are still tried. In the second case
  // the cas on a fails at 0, the set of c is undone, and the get fails at 2, so both failures are
  // reported.
  struct Case {
    const char* name;
    std::vector<std::string> ops;
    std::string errors;
  } cases[] = {
      {"stale cas after a good one",
       {op("cas", "a", "new", 2), op("cas", "b", "new", 2)},
       "[{\"OpIndex\":1,\"What\":\"failed to set key \\\"b\\\", index is stale\"}]"},
      {"cas 0 on an existing key and a get of a missing one",
       {op("cas", "a", "new", 0), op("set", "c", "new"), op("get", "none")},
       "[{\"OpIndex\":0,\"What\":\"failed to set key \\\"a\\\", index is stale\"},"
       "{\"OpIndex\":2,\"What\":\"key \\\"none\\\" doesn't exist\"}]"},
      {"checks",
       {op("check-index", "a", "", 9), op("check-not-exists", "b")},
       "[{\"OpIndex\":0,\"What\":\"current modify index 2 does not match expected 9\"},"
       "{\"OpIndex\":1,\"What\":\"key \\\"b\\\" exists\"}]"},
      {"stale delete-cas and an unknown verb",
       {op("delete-cas", "a", "", 3), op("lock", "a")},
       "[{\"OpIndex\":0,\"What\":\"failed to delete key \\\"a\\\", index is stale\"},"
       "{\"OpIndex\":1,\"What\":\"unknown KV verb \\\"lock\\\"\"}]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share server_, which works only because each must leave the store and index 3 as
    // it found them.
    RawResponse r = Txn(ops(c.ops));
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, "{\"Results\":null,\"Errors\":" + c.errors + "}");
    EXPECT_EQ(server_.Snapshot(), (std::map<std::string, std::string>{{"a", "old"}, {"b", "old"}}));
    EXPECT_EQ(server_.Index(), 3u);
  }
}

TEST_F(TxnTest, LimitsOfATransaction) {
  std::vector<std::string> many;
  for (int i = 0; i < 129; ++i)
    many.push_back(op("set", "k" + std::to_string(i), "v"));
  // One above the limit of 128: refused as a whole, so not even the first key is stored.
  RawResponse r = Txn(ops(many));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "Transaction contains too many operations (129 > 128)");
  EXPECT_TRUE(server_.Snapshot().empty());
  many.pop_back();
  EXPECT_EQ(Txn(ops(many)).status, 200);
  EXPECT_EQ(server_.Snapshot().size(), 128u);

  // The body's limit is the larger of txn_max_req_len and the value size limit; exactly the
  // limit passes, one byte more gets 413 before the body is read, and the connection closes.
  server_.SetMaxValueSize(10);
  const std::string body = ops({op("set", "big", "0123456")});
  // The body is longer than the value limit of 10, so this larger limit is the one that counts,
  // while the 7 byte value stays under its own.
  server_.SetMaxTxnSize(body.size());
  EXPECT_EQ(Txn(body).status, 200);
  const std::string more = std::to_string(body.size() + 1);
  // Written by hand because MakeRequest sends Connection: close; without that header, the close
  // checked below is the server's own doing. The added space makes the body one byte longer than
  // the limit.
  RawConnection c("127.0.0.1", server_.port());
  ASSERT_TRUE(c.Send("PUT /v1/txn HTTP/1.1\r\nHost: x\r\nContent-Length: " + more + "\r\n\r\n" +
                     body + " "));
  r = c.Read();
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "Request body(" + more +
                        " bytes) too large, max size: " + std::to_string(body.size()) +
                        " bytes. See "
                        "https://developer.hashicorp.com/docs/agent/config/"
                        "config-files#txn_max_req_len.");
  EXPECT_TRUE(c.ClosedByPeer());
  // 5 is below the value limit, so the larger of the two, 10, applies, and this body is longer
  // than that as well.
  server_.SetMaxTxnSize(5);
  EXPECT_EQ(Txn(ops({op("set", "k", "v")})).status, 413) << "the value limit of 10 counts";
  // Raised so that the body passes and the 11 byte value meets the value limit.
  server_.SetMaxTxnSize(1000);
  r = Txn(ops({op("set", "big", "0123456789A")}));
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.body, "Value for key \"big\" is too large (11 > 10 bytes)");

  struct Bad {
    const char* name;
    std::string body;
  } bad[] = {{"not JSON", "[{"},
             {"no array", "{}"},
             {"bad base64", R"([{"KV":{"Verb":"set","Key":"k","Value":"!"}}])"}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    r = Txn(b.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body.rfind("Failed to parse body: ", 0), 0u) << r.body;
  }
  r = Send("GET", "/v1/txn");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.Header("Allow"), "PUT");
}

// Member names are matched ignoring case, as the agent's decoder does.
TEST_F(TxnTest, MemberNamesIgnoreCase) {
  // Spelled out here because op writes these names with capitals.
  RawResponse r = Txn(R"([{"kv":{"verb":"set","key":"k","value":")" + Base64Encode("v") + "\"}}]");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(server_.Get("k"), "v");
}

// The second writer comes between the read and a transaction that writes its key: the
// transaction then meets what it left, and a check-and-set on the index read fails.
TEST_F(TxnTest, SecondWriterComesBeforeATransactionThatWritesItsKey) {
  server_.Put("a", "old");  // 2
  server_.Put("b", "old");  // 3
  server_.WriteBeforeNextPut("b", "theirs");
  EXPECT_EQ(Txn(ops({op("get", "b")})).status, 200) << "a transaction that only reads";
  EXPECT_EQ(server_.Get("b"), "old");
  // The second writer's value goes in first and moves b to index 4. The cas on a still matches at
  // 2, but the one on b expects 3 and fails, so a is rolled back while the other writer's value
  // stays.
  RawResponse r = Txn(ops({op("cas", "a", "new", 2), op("cas", "b", "new", 3)}));
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body,
            "{\"Results\":null,\"Errors\":[{\"OpIndex\":1,\"What\":\"failed to set key \\\"b\\\", "
            "index is stale\"}]}");
  EXPECT_EQ(server_.Snapshot(),
            (std::map<std::string, std::string>{{"a", "old"}, {"b", "theirs"}}));
  // Index 4 still matches: the failed transaction took no index, and a repeat of the second write
  // would have made 4 stale.
  EXPECT_EQ(Txn(ops({op("cas", "b", "new", 4)})).status, 200) << "once only";
}

// The write fault meets a transaction that writes as it meets a PUT of a key.
TEST_F(TxnTest, WriteFaultMeetsTransactionsThatWrite) {
  using Fault = ConsulServer::WriteFault;
  server_.Put("a", "old");
  // Two keys, so that a transaction applied by half would show.
  const std::string write = ops({op("set", "a", "new"), op("set", "b", "new")});

  Fault redirect;
  redirect.kind = Fault::Kind::kRedirect;
  redirect.location = "/elsewhere";
  server_.SetWriteFault(redirect);
  RawResponse r = Txn(write);
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("Location"), "/elsewhere");
  EXPECT_EQ(server_.Get("a"), "old");
  EXPECT_EQ(Txn(ops({op("get", "a")})).status, 200) << "a transaction that only reads";

  // The order matters: the first pass expects a to be old and b missing, which no longer holds
  // after the pass that applies the write.
  for (bool apply : {false, true}) {
    SCOPED_TRACE(apply ? "applied" : "not applied");
    Fault drop;
    drop.kind = Fault::Kind::kDropAnswer;
    drop.apply = apply;
    server_.SetWriteFault(drop);
    r = Txn(write);
    EXPECT_EQ(r.status, 0) << "no answer";
    EXPECT_EQ(server_.Get("a"), apply ? "new" : "old");
    EXPECT_EQ(server_.Get("b").has_value(), apply);
  }

  Fault failReads;
  failReads.kind = Fault::Kind::kGatewayError;
  failReads.failReadsAfter = 500;
  server_.SetWriteFault(failReads);
  // The write itself gets 502. After it, reads that touch p/x, by key or by prefix, give 500,
  // while a, which this transaction does not write, can still be read.
  EXPECT_EQ(Txn(ops({op("set", "p/x", "1")})).status, 502);
  EXPECT_EQ(Send("GET", "/v1/kv/p/x").status, 500);
  EXPECT_EQ(Send("GET", "/v1/kv/p/?recurse").status, 500);
  EXPECT_EQ(Send("GET", "/v1/kv/a").status, 200);
}

}  // namespace
}  // namespace kedo::testsupport
