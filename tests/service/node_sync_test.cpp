// Tests of a node's server list against Consul's: the comparison and the reading of the list
// from a node's document.
#include "service/node_sync.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <iterator>
#include <vector>

#include "json/parse.h"

namespace kedo::service {
namespace {

// Compares the servers a node holds with those Consul lists, from plain lists up to whole node
// documents. NodeServers reads the list at a path in the document, CompareServers sorts the
// differences into missing, extra and changed, and CompareNodeDocument gives one state for a
// document. NodeComparer must give the same answers while it is reused for many documents, so its
// test takes the separate steps as the reference, just as ServersFromText is held against the tree
// decoder.
Server server(const char* host, int64_t port, int64_t weight = 1, int64_t maxFails = 6,
              int64_t failTimeout = 30) {
  Server s;
  s.Host = host;
  s.Port = port;
  s.Weight = weight;
  s.MaxFails = maxFails;
  s.FailTimeout = failTimeout;
  return s;
}

ServerList list(std::initializer_list<Server> servers) {
  ServerList out;
  out.assign(servers);
  return out;
}

using Strings = std::vector<std::string>;
using Changes = std::vector<ChangedOption>;

// Servers are matched by host and port, whatever their order, and count as often as they occur:
// two entries of one address against one leave one extra. Missing means held by Consul but not by
// the node. A ChangedOption gives the node's value before Consul's, so weight 10, 5 is a node at
// 10 where Consul has 5.
TEST(CompareServersTest, Cases) {
  const Server a = server("192.0.2.10", 5100);
  const Server b = server("192.0.2.20", 5100, 5, 3, 20);
  const Server c = server("192.0.2.9", 80);
  struct Case {
    const char* name;
    ServerList node, consul;
    Strings missing, extra;
    Changes changed;
  } cases[] = {
      {"the same", list({a, b}), list({a, b}), {}, {}, {}},
      {"the same in another order", list({b, c, a}), list({a, b, c}), {}, {}, {}},
      {"both empty", {}, {}, {}, {}, {}},
      {"a server missing", list({a}), list({a, b}), {"192.0.2.20:5100"}, {}, {}},
      {"every server missing", {}, list({b, a}), {"192.0.2.10:5100", "192.0.2.20:5100"}, {}, {}},
      {"a server in excess", list({c, a}), list({a}), {}, {"192.0.2.9:80"}, {}},
      {"one more of the same address", list({a, a}), list({a}), {}, {"192.0.2.10:5100"}, {}},
      {"the same host on another port",
       list({server("192.0.2.10", 5101)}),
       list({a}),
       {"192.0.2.10:5100"},
       {"192.0.2.10:5101"},
       {}},
      {"a changed weight",
       list({server("192.0.2.20", 5100, 10, 3, 20)}),
       list({b}),
       {},
       {},
       {{"192.0.2.20:5100", "weight", 10, 5}}},
      {"every option changed, weight first",
       list({a}),
       list({server("192.0.2.10", 5100, 2, 3, 4)}),
       {},
       {},
       {{"192.0.2.10:5100", "weight", 1, 2},
        {"192.0.2.10:5100", "max_fails", 6, 3},
        {"192.0.2.10:5100", "fail_timeout", 30, 4}}},
      {"all three kinds, each in address order",
       list({server("192.0.2.9", 80, 7), server("192.0.2.30", 1), b}),
       list({a, b, c, server("192.0.2.11", 1)}),
       {"192.0.2.10:5100", "192.0.2.11:1"},
       {"192.0.2.30:1"},
       {{"192.0.2.9:80", "weight", 7, 1}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The argument order matters: swapped, missing and extra would trade places, and so would the
    // two values in each change.
    ServerDrift d = CompareServers(tc.node, tc.consul);
    EXPECT_EQ(d.Missing, tc.missing);
    EXPECT_EQ(d.Extra, tc.extra);
    EXPECT_EQ(d.Changed, tc.changed);
    EXPECT_EQ(d.InSync(), tc.missing.empty() && tc.extra.empty() && tc.changed.empty());
  }
}

// The path cluster.0.servers goes through a member, an array index and a member. The order of the
// members in a server does not matter, and the additional member backup does not disturb the
// result.
TEST(NodeServersTest, ReadsTheListAtTheServerPath) {
  Result<ServerList> got = NodeServers(
      R"({"cluster": [{"name": "web", "servers": [{"fail_timeout": 20, "host": "192.0.2.20", )"
      R"("max_fails": 3, "port": 5100, "weight": 5, "backup": false}]}], "version": 1})",
      "cluster.0.servers");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got.value(), list({server("192.0.2.20", 5100, 5, 3, 20)}));

  // An empty array is a list that was read and holds nothing, unlike null or an absent member,
  // which are errors.
  Result<ServerList> empty = NodeServers(R"({"cluster":[{"servers":[]}]})", "cluster.0.servers");
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_TRUE(empty.value().empty());
}

// The message tells three faults apart: nothing at the path, a body that is not valid JSON, and a
// value at the path that does not decode into servers. An empty body belongs to the first kind,
// although an empty text is not valid JSON either.
TEST(NodeServersTest, DocumentsWithoutAReadableList) {
  struct Case {
    const char* name;
    std::string doc;
    std::string want;
  } cases[] = {
      {"no cluster", R"({"version": 1})", "no server list at cluster.0.servers"},
      {"no servers", R"({"cluster": [{"name": "web"}]})", "no server list at cluster.0.servers"},
      {"an empty cluster array", R"({"cluster": []})", "no server list at cluster.0.servers"},
      {"a null list", R"({"cluster": [{"servers": null}]})", "no server list at cluster.0.servers"},
      {"an empty body", "", "no server list at cluster.0.servers"},
      {"not JSON", "upstream web not found",
       "invalid node document: invalid character 'u' looking for beginning of value"},
      {"cut short", R"({"cluster": [{"servers": [)",
       "invalid node document: unexpected end of JSON input"},
      {"an object for the list", R"({"cluster": [{"servers": {"host": "a"}}]})",
       "invalid server list at cluster.0.servers: json: cannot unmarshal object into a server "
       "list"},
      {"a port that is a string", R"({"cluster": [{"servers": [{"host": "a", "port": "80"}]}]})",
       "invalid server list at cluster.0.servers: json: cannot unmarshal string into field port "
       "of type int64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ServerList> got = NodeServers(c.doc, "cluster.0.servers");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// The servers read from the text are those the decoder reads from the tree of the same text,
// with the same first error, whatever the text holds.
TEST(ServersFromTextTest, ReadsWhatTheTreeDecoderReads) {
  // The rows carry no expected values, because the tree decoder supplies them. They hold what a
  // reader of raw text could take differently: escapes, repeated members, null entries, numbers
  // such as 1e1, and a bracket inside a string that must not end the list.
  const char* cases[] = {
      "[]",
      R"([{"fail_timeout":30,"host":"192.0.2.10","max_fails":6,"port":5100,"weight":1}])",
      R"([ { "weight" : 2 , "host" : "a" , "port" : 1 } , null , {} ])",
      R"([{"host":"a","host":"b","port":1,"port":null}])",
      R"([{"host":"\u0061\"b\u00e9","port":1.0,"weight":1e1,"extra":{"x":[1,{"y":"]"}]}}])",
      R"([{"port":"80","weight":true}])",
      R"([{"port":1.5}])",
      R"([{"port":99999999999999999999}])",
      R"([{"host":5,"port":"x"}])",
      R"([1, "a", [], {"host": "b"}])",
      R"([{"max_fails":[1],"fail_timeout":{}}])",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    Result<json::Value> tree = json::Parse(text);
    ASSERT_TRUE(tree.ok()) << tree.error().message();
    ServerList fromTree, fromText;
    Error treeErr = DecodeServers(tree.value(), &fromTree);
    Error textErr = ServersFromText(text, &fromText);
    // Compared on failing rows as well, so both readers must leave the same servers behind when
    // they meet an error.
    EXPECT_EQ(fromText, fromTree);
    EXPECT_EQ(textErr.message(), treeErr.message());
    EXPECT_EQ(bool(textErr), bool(treeErr));
  }
}

TEST(CompareNodeDocumentTest, States) {
  const ServerList consul = list({server("192.0.2.10", 5100), server("192.0.2.20", 5100)});
  // Lists Consul's servers in reverse, so the first document is in sync by content and not by
  // order.
  const std::string held =
      R"([{"fail_timeout":30,"host":"192.0.2.20","max_fails":6,"port":5100,"weight":1},)"
      R"({"fail_timeout":30,"host":"192.0.2.10","max_fails":6,"port":5100,"weight":1}])";
  NodeSync same =
      CompareNodeDocument(R"({"cluster":[{"servers":)" + held + "}]}", "cluster.0.servers", consul);
  EXPECT_EQ(same.State, SyncState::kInSync);
  EXPECT_FALSE(same.Err);

  NodeSync short1 = CompareNodeDocument(
      R"({"cluster":[{"servers":[{"fail_timeout":30,"host":"192.0.2.10","max_fails":6,"port":5100,)"
      R"("weight":1}]}]})",
      "cluster.0.servers", consul);
  EXPECT_EQ(short1.State, SyncState::kDiffers);
  EXPECT_EQ(short1.Drift.Missing, Strings{"192.0.2.20:5100"});
  EXPECT_FALSE(short1.Err);

  // A failed reading has a state of its own, so it is not taken for a node that lacks its servers.
  NodeSync none = CompareNodeDocument(R"({"cluster":[]})", "cluster.0.servers", consul);
  EXPECT_EQ(none.State, SyncState::kFailed);
  EXPECT_EQ(none.Err.message(), "no server list at cluster.0.servers");
}

// The comparer prepared once says for each document what reading its list and comparing it
// says, whatever documents came before; a node holding the bytes a push sends is in sync at once,
// but only when those bytes read back as Consul's servers.
TEST(NodeComparerTest, AgreesWithReadingAndComparingTheList) {
  const ServerList consul =
      list({server("192.0.2.20", 5100, 5), server("192.0.2.10", 5100), server("192.0.2.10", 80)});
  // consul itself stays unsorted, so the comparer is given the servers in another order than the
  // one in which the pushed text lists them.
  ServerList sorted = consul;
  sorted.Sort();
  const std::string pushed = sorted.Encode();
  // Some documents contain the pushed bytes and then go on differently: with a further null
  // element, with a second servers member, or with a text that breaks off. Finding those bytes is
  // thus not enough to report a node in sync.
  const std::string docs[] = {
      R"({"cluster":[{"servers":)" + pushed + "}]}",
      R"({"cluster": [ {"servers": )" + pushed + R"( , "name": "web"} ], "version": 2})",
      R"({"cluster":[{"servers":)" + pushed.substr(0, pushed.size() - 1) + R"(,null]}]})",
      R"({"cluster":[{"servers":[{"host":"192.0.2.20","port":5100,"weight":5,"max_fails":6,)"
      R"("fail_timeout":30},{"host":"192.0.2.10","port":80,"weight":1,"max_fails":6,)"
      R"("fail_timeout":30},{"host":"192.0.2.10","port":5100,"weight":1,"max_fails":6,)"
      R"("fail_timeout":30}]}]})",
      R"({"cluster":[{"servers":[{"host":"192.0.2.10","port":5100,"weight":2}]}]})",
      R"({"cluster":[{"servers":[{"host":"192.0.2.10","port":5100,"weight":1}]}]})",
      R"({"cluster":[{"servers":)" + pushed + R"(,"servers":[]}]})",
      R"({"cluster":[{"servers":[{"host":"192.0.2.10","port":"80"}]}]})",
      R"({"cluster":[{"servers":)" + pushed + "}]",
      R"({"cluster":[]})",
  };
  // Each document twice, the second time after the others: a node holding the list of the node
  // before it, and one holding a list seen earlier.
  std::vector<std::string> looked(std::begin(docs), std::end(docs));
  for (const std::string& doc : docs)
    looked.insert(looked.end(), {doc, doc});
  looked.insert(looked.end(), std::rbegin(docs), std::rend(docs));
  NodeComparer comparer(consul, "cluster.0.servers");
  for (const std::string& doc : looked) {
    SCOPED_TRACE(doc);
    // Copied out, so got does not depend on what later calls do to the comparer's result.
    const NodeSync got = *comparer.Compare(doc);
    EXPECT_EQ(got.State, CompareNodeDocument(doc, "cluster.0.servers", consul).State);
    // Works out the expected answer by the separate steps, which carry nothing over from earlier
    // documents.
    Result<ServerList> held = NodeServers(doc, "cluster.0.servers");
    if (!held.ok()) {
      EXPECT_EQ(got.State, SyncState::kFailed);
      EXPECT_EQ(got.Err.message(), held.error().message());
      continue;
    }
    const ServerDrift want = CompareServers(held.value(), consul);
    EXPECT_EQ(got.State, want.InSync() ? SyncState::kInSync : SyncState::kDiffers);
    EXPECT_EQ(got.Drift.Missing, want.Missing);
    EXPECT_EQ(got.Drift.Extra, want.Extra);
    EXPECT_EQ(got.Drift.Changed, want.Changed);
    EXPECT_FALSE(got.Err);
  }
  // The loop takes its expectation from CompareServers; this line states the outcome outright,
  // after a run that included failing documents.
  EXPECT_EQ(comparer.Compare(docs[0])->State, SyncState::kInSync);

  // A host that is not UTF-8 is sent as U+FFFD, which a node reads back as another host: the
  // bytes a push sends do not make that node in sync.
  const ServerList odd = list({server("192.0.2.\xff", 5100)});
  const std::string doc = R"({"cluster":[{"servers":)" + odd.Encode() + "}]}";
  // The comparer is a temporary that ends with this statement, so its result is copied here and
  // not reached later through what Compare returned.
  const NodeSync differs = *NodeComparer(odd, "cluster.0.servers").Compare(doc);
  EXPECT_EQ(differs.State, SyncState::kDiffers);
  // Consul's side keeps the raw byte. The escape ends at the colon, which is no hex digit.
  EXPECT_EQ(differs.Drift.Missing, Strings{"192.0.2.\xff:5100"});
}

}  // namespace
}  // namespace kedo::service
