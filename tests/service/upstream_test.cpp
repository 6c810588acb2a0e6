// Tests of the upstream document: decoding, the JSON form of the server list and its edits.
#include "service/upstream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>

#include "json/parse.h"

namespace kedo::service {
namespace {

// Checks how an upstream document is read and how its server list is changed, mostly with tables
// of cases that compare encoded JSON or exact error messages. Documents go from text through
// json::Parse into DecodeUpstream, or straight into ParseUpstream. The edits go through AddServer
// and PickServer, which take a stored list and return new ones, while CheckServersLeft and
// CheckServerSettings give the reason when a list or a setting is refused. The helpers server and
// list build inputs and expected values. The tests share no state, so they can run in any order.
Server server(const char* host, int64_t port, int64_t weight, int64_t maxFails,
              int64_t failTimeout) {
  Server s;
  s.Host = host;
  s.Port = port;
  s.Weight = weight;
  s.MaxFails = maxFails;
  s.FailTimeout = failTimeout;
  return s;
}

// Passes the servers on in the order given, so a test can hand the code an unsorted list.
ServerList list(std::initializer_list<Server> servers) {
  ServerList out;
  out.assign(servers);
  return out;
}

TEST(AddServerTest, Table) {
  const ServerList stored =
      list({server("10.0.0.2", 80, 5, 3, 60), server("10.0.0.1", 80, 1, 6, 30)});
  struct Case {
    const char* what;
    Server added;  // the address with the values of the options, given or default
    // Marks the settings the user gave. For an address already stored only these replace old
    // values: in the second case added carries 9, 6 and 30 but only the weight is given, so 5, 3,
    // 60 becomes 9, 3, 60. For a new address the values of added are taken whole.
    GivenSettings given;
    std::string want;  // the new list as JSON; empty when refused
    // The server as it was before the change, or nullopt when the address is new. Refused cases do
    // not compare it.
    std::optional<Server> old;
  } cases[] = {
      {"a new address joins the list in host order",
       server("10.0.0.0", 81, 1, 6, 30),
       {},
       R"([{"fail_timeout":30,"host":"10.0.0.0","max_fails":6,"port":81,"weight":1},)"
       R"({"fail_timeout":30,"host":"10.0.0.1","max_fails":6,"port":80,"weight":1},)"
       R"({"fail_timeout":60,"host":"10.0.0.2","max_fails":3,"port":80,"weight":5}])",
       std::nullopt},
      // The default weight must not overwrite the stored one when --weight was not given.
      {"only the given weight replaces the old value",
       server("10.0.0.2", 80, 9, 6, 30),
       {.weight = true},
       R"([{"fail_timeout":30,"host":"10.0.0.1","max_fails":6,"port":80,"weight":1},)"
       R"({"fail_timeout":60,"host":"10.0.0.2","max_fails":3,"port":80,"weight":9}])",
       server("10.0.0.2", 80, 5, 3, 60)},
      {"only the given max-fails and fail-timeout replace the old values",
       server("10.0.0.2", 80, 1, 7, 90),
       {.maxFails = true, .failTimeout = true},
       R"([{"fail_timeout":30,"host":"10.0.0.1","max_fails":6,"port":80,"weight":1},)"
       R"({"fail_timeout":90,"host":"10.0.0.2","max_fails":7,"port":80,"weight":5}])",
       server("10.0.0.2", 80, 5, 3, 60)},
      {"nothing given leaves the server as it is",
       server("10.0.0.2", 80, 1, 6, 30),
       {},
       "",
       std::nullopt},
      {"given values equal to the stored ones change nothing",
       server("10.0.0.2", 80, 5, 3, 60),
       {.weight = true, .maxFails = true, .failTimeout = true},
       "",
       std::nullopt},
      {"the same host on another port is another server",
       server("10.0.0.1", 81, 2, 6, 30),
       {.weight = true},
       R"([{"fail_timeout":30,"host":"10.0.0.1","max_fails":6,"port":80,"weight":1},)"
       R"({"fail_timeout":30,"host":"10.0.0.1","max_fails":6,"port":81,"weight":2},)"
       R"({"fail_timeout":60,"host":"10.0.0.2","max_fails":3,"port":80,"weight":5}])",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<AddedServer> got = AddServer(stored, c.added, c.given);
    // A change that would leave the stored values as they are is an error, not a result with an
    // equal list.
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), "Server not changed.");
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    // Comparing the encoded list checks the order, the member names and the servers that were not
    // touched, all at once.
    EXPECT_EQ(got.value().Servers.Encode(), c.want);
    EXPECT_EQ(got.value().Old, c.old);
    // The server written is the one of the added address in the new list.
    auto found = std::find_if(got.value().Servers.begin(), got.value().Servers.end(),
                              [&](const Server& s) { return s.SameAddress(c.added); });
    // Must stop the test on failure, as the next line would otherwise dereference the end
    // iterator.
    ASSERT_NE(found, got.value().Servers.end());
    EXPECT_EQ(got.value().Added, *found);
  }
}

TEST(PickServerTest, SplitsByAddress) {
  const ServerList stored = list({server("b", 2, 1, 1, 1), server("a", 1, 1, 1, 1),
                                  server("b", 1, 1, 1, 1), server("a", 1, 2, 2, 2)});
  // The zero settings match no stored server, so only host and port can select. Both entries for
  // host a, port 1 must go, although their settings differ.
  PickedServers picked = PickServer(stored, server("a", 1, 0, 0, 0));
  // Port 1 is expected before port 2, the reverse of the stored order.
  EXPECT_EQ(picked.Kept, list({server("b", 1, 1, 1, 1), server("b", 2, 1, 1, 1)}));
  EXPECT_EQ(picked.Removed, list({server("a", 1, 1, 1, 1), server("a", 1, 2, 2, 2)}));

  picked = PickServer(stored, server("c", 1, 0, 0, 0));
  // An address that is not stored is no error: nothing is removed and as many servers are kept as
  // there were.
  EXPECT_TRUE(picked.Removed.empty());
  EXPECT_EQ(picked.Kept.size(), stored.size());
}

// Only the step from some servers to none is refused. The check needs both lists, because an empty
// list afterwards is acceptable when it was empty before.
TEST(CheckServersLeftTest, Table) {
  const Server a = server("a", 1, 1, 6, 30);
  const Server b = server("b", 1, 1, 6, 30);
  struct Case {
    const char* what;
    ServerList before;
    ServerList after;
    const char* reason;
  } cases[] = {
      {"the last server taken", list({a}), list({}), "Need at least 1 server"},
      {"every server taken", list({a, b}), list({}), "Need at least 1 server"},
      {"one of two taken", list({a, b}), list({b}), ""},
      {"replaced", list({a}), list({b}), ""},
      {"added to none", list({}), list({a}), ""},
      // Nothing is taken from an upstream that had none.
      {"none kept none", list({}), list({}), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CheckServersLeft(c.before, c.after).message(), c.reason);
  }
}

// Both ends of each range are accepted and the values just outside are refused: 1 and 50 pass for
// weight and max-fails while 0 and 51 fail, and for fail-timeout 1 and 600 pass while 0 and 601
// fail.
TEST(CheckServerSettingsTest, Ranges) {
  struct Case {
    Server s;
    const char* reason;
  } cases[] = {
      {server("h", 1, 1, 1, 1), ""},
      {server("h", 1, 50, 50, 600), ""},
      {server("h", 1, 0, 6, 30), "Invalid weight 0. The weight must be from 1 to 50."},
      {server("h", 1, 51, 6, 30), "Invalid weight 51. The weight must be from 1 to 50."},
      {server("h", 1, 1, 0, 30), "Invalid max-fails 0. The max-fails must be from 1 to 50."},
      {server("h", 1, 1, 51, 30), "Invalid max-fails 51. The max-fails must be from 1 to 50."},
      {server("h", 1, 1, 6, 0),
       "Invalid fail-timeout 0. The fail-timeout must be from 1 to 600 seconds."},
      {server("h", 1, 1, 6, 601),
       "Invalid fail-timeout 601. The fail-timeout must be from 1 to 600 seconds."},
      // The first setting out of range is the one named.
      {server("h", 1, -1, -1, -1), "Invalid weight -1. The weight must be from 1 to 50."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CheckServerSettings(c.s).message(), c.reason);
}

TEST(DecodeUpstreamTest, ReadsTheDocument) {
  // The numbers of the top-level members all differ, such as 60, 61 and 62 for three of the
  // timeouts, so a mix-up of two members shows. The members "x" and "unknown" must be ignored
  // without an error.
  Result<json::Value> doc = json::Parse(
      R"({"enable":false,"dns":true,"try":3,"try_timeout":10,"timeout":5,"read_timeout":60,)"
      R"("send_timeout":61,"keepalive_size":64,"keepalive_timeout":62,"pool_size":128,)"
      R"("typ":"rr","http_opts":{"statuses":{"502":true,"503":false},"query":"q=1"},)"
      R"("servers":[{"host":"h","port":80,"weight":2,"max_fails":3,"fail_timeout":4,"x":1},)"
      R"(null],"unknown":[1]})");
  ASSERT_TRUE(doc.ok());
  Upstream u;
  // The returned error converts to true when decoding failed, so ASSERT_FALSE demands success
  // here.
  ASSERT_FALSE(DecodeUpstream(doc.value(), &u));
  EXPECT_FALSE(u.IsEnable());
  EXPECT_TRUE(u.DNS);
  EXPECT_EQ(u.Try, 3);
  EXPECT_EQ(u.TryTimeout, 10);
  EXPECT_EQ(u.Timeout, 5);
  EXPECT_EQ(u.ReadTimeout, 60);
  EXPECT_EQ(u.SendTimeout, 61);
  EXPECT_EQ(u.KeepaliveSize, 64);
  EXPECT_EQ(u.KeepaliveTimeout, 62);
  EXPECT_EQ(u.PoolSize, 128);
  EXPECT_EQ(u.Typ, "rr");
  // JSON object keys are strings, so decoding has to turn "502" into the integer 502.
  EXPECT_EQ(u.HttpOpts.Statuses, (std::map<int64_t, bool>{{502, true}, {503, false}}));
  EXPECT_EQ(u.HttpOpts.Query, "q=1");
  // The null element is not dropped: it becomes a default server.
  EXPECT_EQ(u.Servers, list({server("h", 80, 2, 3, 4), Server{}}));
  // The default server stays second, so decoding keeps the order of the document, while
  // ParseUpstreamTest expects a sorted list. Zero values are written out, not left out.
  EXPECT_EQ(u.Servers.Encode(),
            R"([{"fail_timeout":4,"host":"h","max_fails":3,"port":80,"weight":2},)"
            R"({"fail_timeout":0,"host":"","max_fails":0,"port":0,"weight":0}])");
}

// A missing member, a null member and a null document all count as enabled. An explicit false is
// what turns it off, as ReadsTheDocument checks.
TEST(DecodeUpstreamTest, EnableDefaultsToTrue) {
  for (const char* text : {"{}", R"({"enable":null})", R"({"enable":true})", "null"}) {
    SCOPED_TRACE(text);
    Result<json::Value> doc = json::Parse(text);
    ASSERT_TRUE(doc.ok());
    Upstream u;
    ASSERT_FALSE(DecodeUpstream(doc.value(), &u));
    EXPECT_TRUE(u.IsEnable());
  }
}

// Values are not converted: the string "80" is no port and 1.5 is no int64. The keys of statuses
// are the exception, as they must parse as integers, so "x" is refused as a number.
TEST(DecodeUpstreamTest, WrongTypesFail) {
  struct Case {
    const char* text;
    // The message names the innermost field: a bad value in statuses is reported under its key
    // 502, a bad key under statuses itself.
    const char* reason;
  } cases[] = {
      {R"({"servers":[1]})", "json: cannot unmarshal number into field servers of type Server"},
      {R"({"servers":{}})", "json: cannot unmarshal object into field servers of type ServerList"},
      {R"({"servers":[{"port":"80"}]})",
       "json: cannot unmarshal string into field port of type int64"},
      {R"({"try":1.5})", "json: cannot unmarshal number 1.5 into field try of type int64"},
      {R"({"http_opts":{"statuses":{"x":true}}})",
       "json: cannot unmarshal number x into field statuses of type int"},
      {R"({"http_opts":{"statuses":{"502":1}}})",
       "json: cannot unmarshal number into field 502 of type bool"},
      {R"({"http_opts":[]})", "json: cannot unmarshal array into field http_opts of type HttpOpts"},
      // The first wrong member is reported, the rest still read.
      {R"({"dns":1,"typ":2})", "json: cannot unmarshal number into field dns of type bool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<json::Value> doc = json::Parse(c.text);
    ASSERT_TRUE(doc.ok());
    Upstream u;
    EXPECT_EQ(DecodeUpstream(doc.value(), &u).message(), c.reason);
  }
}

// ParseUpstream joins parsing and decoding, so syntax errors and type errors come back through the
// same Result. The list it returns is sorted by host and then by port: the three servers of the
// first case come back in exactly the reverse of their order in the text.
TEST(ParseUpstreamTest, Table) {
  struct Case {
    const char* text;
    const char* servers;  // the servers read, encoded; empty when refused
    const char* reason;
  } cases[] = {
      {R"({"servers":[{"host":"10.0.0.2","port":80},{"host":"10.0.0.1","port":81},)"
       R"({"host":"10.0.0.1","port":80}],"try":3})",
       R"([{"fail_timeout":0,"host":"10.0.0.1","max_fails":0,"port":80,"weight":0},)"
       R"({"fail_timeout":0,"host":"10.0.0.1","max_fails":0,"port":81,"weight":0},)"
       R"({"fail_timeout":0,"host":"10.0.0.2","max_fails":0,"port":80,"weight":0}])",
       ""},
      {"null", "[]", ""},
      {"{}", "[]", ""},
      {"", "", "unexpected end of JSON input"},
      {R"({"servers":)", "", "unexpected end of JSON input"},
      {R"({"servers":[1]})", "", "json: cannot unmarshal number into field servers of type Server"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Upstream> u = ParseUpstream(c.text);
    // An accepted document encodes to at least "[]", so an empty expected text can only mean a
    // refusal.
    if (*c.servers == '\0') {
      ASSERT_FALSE(u.ok());
      EXPECT_EQ(u.error().message(), c.reason);
      continue;
    }
    ASSERT_TRUE(u.ok()) << u.error().message();
    EXPECT_EQ(u.value().Servers.Encode(), c.servers);
  }
}

}  // namespace
}  // namespace kedo::service
