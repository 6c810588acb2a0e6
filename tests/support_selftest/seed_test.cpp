// Seed files: parsing, the demo seed's shape, and the worlds they build.
#include "devserver/seed.h"

#include <gtest/gtest.h>

#include "devserver/json.h"
#include "raw_http.h"
#include "support/env.h"

namespace kedo::testsupport {
namespace {

// Takes seeds from JSON text to the servers they fill. ParseSeed and LoadSeed give a Seed or an
// error text, ApplySeed writes its documents into a ConsulServer, and StartNodes starts the nodes
// it names; the tests check these stages through the Seed's fields, the store and requests over
// HTTP. Nodes get their upstream documents at parse time, so these can be checked without starting
// a node. The last test covers the JSON functions that the others use to compare documents.
TEST(SeedTest, DemoSeedHoldsTheDocumentsKedoReads) {
  std::string error;
  std::optional<Seed> seed = LoadSeed(std::string(KEDO_SEED_DIR) + "/demo.json", &error);
  ASSERT_TRUE(seed.has_value()) << error;
  ConsulServer server;
  ASSERT_TRUE(server.ok());
  ApplySeed(*seed, server);
  // A copy, and not const, because operator[] is used on it below. That operator adds an empty
  // text for a missing key, which then fails to parse.
  auto snap = server.Snapshot();

  std::optional<Json> global = ParseJson(snap["config/kedo"]);
  ASSERT_TRUE(global.has_value());
  EXPECT_EQ(EncodeJson(*global),
            "{\"enable\":true,\"services\":{\"orvane\":[\"127.0.0.1\"],\"tesk\":[\"127.0.0.1\"]}}");
  for (const char* key : {"config/orvane/limits", "config/tesk/limits", "config/orvane/clusters",
                          "config/orvane/upstreams/tundrel_cg", "config/tesk/upstreams/orvane"}) {
    SCOPED_TRACE(key);
    // Has to come before snap[key], which would insert the key.
    ASSERT_EQ(snap.count(key), 1u);
    std::optional<Json> doc = ParseJson(snap[key]);
    ASSERT_TRUE(doc.has_value());
    EXPECT_TRUE(doc->is_object());
  }
  // Every upstream document carries the full server shape.
  for (const auto& [key, text] : snap) {
    if (key.find("/upstreams/") == std::string::npos)
      continue;
    SCOPED_TRACE(key);
    std::optional<Json> doc = ParseJson(text);
    ASSERT_TRUE(doc.has_value());
    const Json* servers = Find(*doc, "servers");
    ASSERT_NE(servers, nullptr);
    for (const auto& s : *servers) {
      for (const char* member : {"fail_timeout", "host", "max_fails", "port", "weight"}) {
        EXPECT_NE(Find(s, member), nullptr) << member;
      }
    }
  }
  // Stored documents end with a line end, as another tool would have written them.
  EXPECT_EQ(snap["config/orvane/limits"].back(), '\n');

  ASSERT_EQ(seed->nodes.size(), 2u);
  EXPECT_EQ(seed->nodes[0].port, 1994);
  EXPECT_EQ(seed->nodes[1].port, 1992);
  EXPECT_EQ(seed->nodes[1].upstreams.count("orvane"), 1u);
  EXPECT_EQ(seed->nodes[0].upstreams.size(), 4u);

  // Searched by substring because the body lists several services. One without tags must show an
  // empty array, not null.
  RawResponse services = RawExchange(server.port(), MakeRequest("GET", "/v1/catalog/services"));
  EXPECT_NE(services.body.find("\"tesk-spare\":[]"), std::string::npos) << services.body;
  EXPECT_NE(services.body.find("\"orvane-edge\":[\"edge\"]"), std::string::npos);
}

TEST(SeedTest, RejectsMalformedSeeds) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // A node may leave out its port when its service has a default one, as tesk has 1992 in the next
  // test. A port of 0 is refused and does not fall back to that default.
  const Case cases[] = {
      {"not JSON", "{", "invalid seed JSON"},
      {"not an object", "[]", "seed must be a JSON object"},
      {"kv not an object", "{\"kv\": []}", "\"kv\" must be an object"},
      {"raw value not a string", "{\"raw\": {\"k\": 1}}", "\"raw\" values must be strings: k"},
      {"service without node", "{\"services\": [{\"address\": \"a\", \"service\": \"s\"}]}",
       "a service needs"},
      {"node of an unknown service without port",
       "{\"nodes\": [{\"service\": \"x\", \"host\": \"h\"}]}", "a node needs"},
      {"node port 0", "{\"nodes\": [{\"service\": \"tesk\", \"host\": \"h\", \"port\": 0}]}",
       "a node needs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_FALSE(ParseSeed(c.text, &error).has_value());
    // A prefix match: the table holds only the start of each message.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  }
  std::string error;
  EXPECT_FALSE(LoadSeed("/nonexistent/seed.json", &error).has_value());
  EXPECT_EQ(error, "cannot read seed file /nonexistent/seed.json");
}

TEST(SeedTest, NodesServeTheServersOfTheirServiceUpstreams) {
  std::string error;
  // The node listens on the fixed port 1992, so it needs an address that no other test program
  // claims at the same time.
  const std::string host = LoopbackAddress();
  // The raw string is closed and reopened to splice the host in. The node gives no port, and
  // "prefix" makes cfg/tesk/upstreams/ the place its upstreams come from.
  std::optional<Seed> seed = ParseSeed(R"({"prefix": "cfg", "raw": {"cfg/plain": "not json"},
    "kv": {"cfg/tesk/upstreams/web": {"servers": [{"host": "h", "port": 1}], "try": 2},
           "cfg/orvane/upstreams/other": {"servers": []}},
    "nodes": [{"service": "tesk", "host": ")" +
                                           host + R"("}]})",
                                       &error);
  ASSERT_TRUE(seed.has_value()) << error;
  auto nodes = StartNodes(*seed, &error);
  ASSERT_EQ(nodes.size(), 1u) << error;
  EXPECT_EQ(nodes[0]->port(), 1992);
  RawResponse r = RawExchange(1992, MakeRequest("GET", "/upstream/web"), host);
  EXPECT_EQ(r.status, 200);
  // The expected document is built from the name and "servers" alone; the "try" member of the
  // stored document has no part in it.
  EXPECT_EQ(r.body, FakeNode::NodeDocument("web", "[{\"host\":\"h\",\"port\":1}]"));
  // This upstream is stored under orvane, so the tesk node does not know it.
  EXPECT_EQ(RawExchange(1992, MakeRequest("GET", "/upstream/other"), host).status, 404);

  // A node that the seed sets to hold another list of one upstream (drift) serves that one.
  std::optional<Seed> drifted = ParseSeed(R"({"kv": {
      "config/tesk/upstreams/web": {"servers": [{"host": "h", "port": 1}]},
      "config/tesk/upstreams/api": {"servers": [{"host": "a", "port": 2}]}},
    "nodes": [{"service": "tesk", "host": "x", "servers": {"web": [{"host": "old", "port": 9}]}}]})",
                                          &error);
  ASSERT_TRUE(drifted.has_value()) << error;
  ASSERT_EQ(drifted->nodes.size(), 1u);
  // The node's own list wins for web, with port 9 in place of 1, while api still comes from "kv".
  EXPECT_EQ(drifted->nodes[0].upstreams["web"],
            FakeNode::NodeDocument("web", "[{\"host\":\"old\",\"port\":9}]"));
  EXPECT_EQ(drifted->nodes[0].upstreams["api"],
            FakeNode::NodeDocument("api", "[{\"host\":\"a\",\"port\":2}]"));

  ConsulServer server;
  ApplySeed(*seed, server);
  // Text under "raw" is stored as it stands, even when it is not JSON; a "kv" document is written
  // out indented, with a line end after it.
  EXPECT_EQ(server.Get("cfg/plain"), "not json");
  EXPECT_EQ(server.Get("cfg/tesk/upstreams/web"),
            "{\n  \"servers\": [\n    {\n      \"host\": \"h\",\n      \"port\": 1\n    }\n  ],\n"
            "  \"try\": 2\n}\n");
}

// The test servers read JSON strictly, keep members in document order and find names as
// Consul's decoder does.
TEST(JsonTest, KeepsOrderRejectsAndFindsNames) {
  struct Case {
    std::string in;
    std::string compact;  // "" means the text must be rejected
  };
  const Case cases[] = {
      {" {\"b\" : [1, -2.5, true, false, null], \"a\": {}} ",
       "{\"b\":[1,-2.5,true,false,null],\"a\":{}}"},
      {"\"\\u00e9\\ud83d\\ude00\\n\\\"\"", "\"\xc3\xa9\xf0\x9f\x98\x80\\n\\\"\""},
      {"[]", "[]"},
      {"{\"a\":1,}", ""},
      {"01", ""},
      {"[1] x", ""},
      {"\"tab\there\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 40));
    std::string error;
    std::optional<Json> n = ParseJson(c.in, &error);
    if (c.compact.empty()) {
      EXPECT_FALSE(n.has_value());
      EXPECT_NE(error, "");
    } else {
      ASSERT_TRUE(n.has_value()) << error;
      EXPECT_EQ(EncodeJson(*n), c.compact);
    }
  }
  EXPECT_EQ(QuoteJson("a\"\x01"), "\"a\\\"\\u0001\"");
  std::optional<Json> obj = ParseJson("{\"Node\":\"n\",\"Port\":1}");
  ASSERT_TRUE(obj.has_value());
  EXPECT_EQ(StringMember(*obj, "node", /*fold=*/true), "n");
  // A missing name gives the same empty text as a member that is not a string, so a caller cannot
  // tell the two apart.
  EXPECT_EQ(StringMember(*obj, "node"), "");
  EXPECT_EQ(StringMember(*obj, "Port"), "");  // not a string
  EXPECT_EQ(Find(*obj, "node"), nullptr);
  EXPECT_EQ(FindFold(Json::array(), "node"), nullptr);
  EXPECT_EQ(EncodeJsonIndented(*obj), "{\n  \"Node\": \"n\",\n  \"Port\": 1\n}\n");
}

}  // namespace
}  // namespace kedo::testsupport
