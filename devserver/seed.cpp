// Seed file reading and the worlds built from it.
#include "devserver/seed.h"

#include <fstream>
#include <sstream>

#include "devserver/mini_json.h"

namespace kedo::testsupport {
namespace {

using Kind = JsonNode::Kind;

// A missing member and one of another kind both read as "", so callers need only test for empty. A
// "node" written as the number 5 is thus treated as if it were absent.
std::string stringOf(const JsonNode& obj, std::string_view name) {
  const JsonNode* n = obj.Find(name);
  return n && n->kind == Kind::kString ? n->text : std::string();
}

}  // namespace

// The 0 for an unknown service is not an error here. ParseSeed lets an explicit "port" replace it
// and refuses the node only if the port is still not positive.
int NodePort(std::string_view service) {
  if (service == "orvane")
    return 1994;
  if (service == "tesk")
    return 1992;
  return 0;
}

// The first problem ends the parse and the partly filled seed is dropped, so a caller gets a whole
// seed or none. Top-level members with other names are ignored.
std::optional<Seed> ParseSeed(std::string_view text, std::string* error) {
  auto fail = [&](std::string msg) -> std::optional<Seed> {
    // A caller may pass null for `error` when the reason does not matter.
    if (error)
      *error = std::move(msg);
    return std::nullopt;
  };
  std::string parseError;
  std::optional<JsonNode> doc = ParseJson(text, &parseError);
  if (!doc)
    return fail("invalid seed JSON: " + parseError);
  if (doc->kind != Kind::kObject)
    return fail("seed must be a JSON object");

  Seed seed;
  // A "prefix" that is not a string does not fail; the default set in Seed stays.
  if (const JsonNode* p = doc->Find("prefix"); p && p->kind == Kind::kString)
    seed.prefix = p->text;
  if (const JsonNode* kv = doc->Find("kv")) {
    if (kv->kind != Kind::kObject)
      return fail("\"kv\" must be an object");
    for (const auto& [key, value] : kv->members) {
      seed.kv.emplace_back(key, EncodeJsonIndented(value));
    }
  }
  if (const JsonNode* raw = doc->Find("raw")) {
    if (raw->kind != Kind::kObject)
      return fail("\"raw\" must be an object");
    for (const auto& [key, value] : raw->members) {
      if (value.kind != Kind::kString)
        return fail("\"raw\" values must be strings: " + key);
      // Raw entries go after the "kv" ones in the same list, and ApplySeed stores in list order. A
      // key present in both sections is therefore put twice, the raw text last.
      seed.kv.emplace_back(key, value.text);
    }
  }
  if (const JsonNode* services = doc->Find("services")) {
    if (services->kind != Kind::kArray)
      return fail("\"services\" must be an array");
    for (const auto& s : services->items) {
      if (s.kind != Kind::kObject)
        return fail("each service must be an object");
      Instance in;
      in.node = stringOf(s, "node");
      in.address = stringOf(s, "address");
      in.service = stringOf(s, "service");
      in.id = stringOf(s, "id");
      in.serviceAddress = stringOf(s, "service_address");
      if (const JsonNode* port = s.Find("port"); port && port->kind == Kind::kNumber) {
        in.port = std::atoi(port->text.c_str());
      }
      // Tags that are not strings are skipped, while a missing required field below refuses the
      // whole seed.
      if (const JsonNode* tags = s.Find("tags"); tags && tags->kind == Kind::kArray) {
        for (const auto& t : tags->items) {
          if (t.kind == Kind::kString)
            in.tags.push_back(t.text);
        }
      }
      if (in.node.empty() || in.address.empty() || in.service.empty()) {
        return fail("a service needs \"node\", \"address\" and \"service\"");
      }
      seed.instances.push_back(std::move(in));
    }
  }
  if (const JsonNode* empty = doc->Find("empty_services")) {
    if (empty->kind != Kind::kArray)
      return fail("\"empty_services\" must be an array");
    for (const auto& n : empty->items) {
      if (n.kind == Kind::kString)
        seed.emptyServices.push_back(n.text);
    }
  }
  if (const JsonNode* nodes = doc->Find("nodes")) {
    if (nodes->kind != Kind::kArray)
      return fail("\"nodes\" must be an array");
    for (const auto& n : nodes->items) {
      if (n.kind != Kind::kObject)
        return fail("each node must be an object");
      Seed::Node node;
      node.service = stringOf(n, "service");
      node.host = stringOf(n, "host");
      // The service's own port comes first so that an explicit one can override it: "orvane" alone
      // gives 1994, "orvane" with port 8080 gives 8080, and an unknown service without a port
      // stays at 0 and is refused.
      node.port = NodePort(node.service);
      if (const JsonNode* port = n.Find("port"); port && port->kind == Kind::kNumber) {
        node.port = std::atoi(port->text.c_str());
      }
      if (node.host.empty() || node.port <= 0) {
        return fail("a node needs \"host\" and a known \"service\" or a \"port\"");
      }
      // The node serves the live form of every upstream document of its service.
      std::string upstreamPrefix = seed.prefix + "/" + node.service + "/upstreams/";
      // This searches the parsed tree again because seed.kv already holds encoded text, and
      // "servers" must be looked up as a node. Documents given under "raw" are not considered. The
      // kind of "kv" was checked above.
      if (const JsonNode* kv = doc->Find("kv")) {
        for (const auto& [key, value] : kv->members) {
          // With prefix "config" and service "tesk", the key "config/tesk/upstreams/web" matches
          // and leaves the name "web". A key that ends at the last slash leaves no name and is
          // skipped.
          if (key.compare(0, upstreamPrefix.size(), upstreamPrefix) != 0)
            continue;
          std::string name = key.substr(upstreamPrefix.size());
          if (name.empty())
            continue;
          // A document without "servers" is still served, with an empty list.
          const JsonNode* servers = value.Find("servers");
          node.upstreams[name] =
              FakeNode::NodeDocument(name, servers ? EncodeJson(*servers) : std::string("[]"));
        }
      }
      seed.nodes.push_back(std::move(node));
    }
  }
  return seed;
}

std::optional<Seed> LoadSeed(const std::string& path, std::string* error) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    if (error)
      *error = "cannot read seed file " + path;
    return std::nullopt;
  }
  // An empty file gives an empty string here, so it is left to ParseSeed to judge.
  std::ostringstream text;
  text << f.rdbuf();
  return ParseSeed(text.str(), error);
}

// This only adds to `server` and clears nothing first. The seed's nodes are not started here; that
// takes a separate call to StartNodes.
void ApplySeed(const Seed& seed, ConsulServer& server) {
  for (const auto& [key, value] : seed.kv)
    server.Put(key, value);
  for (const auto& in : seed.instances)
    server.RegisterService(in);
  for (const auto& name : seed.emptyServices)
    server.AddEmptyService(name);
}

std::vector<std::unique_ptr<FakeNode>> StartNodes(const Seed& seed, std::string* error) {
  std::vector<std::unique_ptr<FakeNode>> nodes;
  for (const auto& n : seed.nodes) {
    auto node = std::make_unique<FakeNode>(n.host, n.port);
    if (!node->ok()) {
      // Failures are appended, unlike in ParseSeed, which overwrites: two of them read "first;
      // second". Text already in *error stays in front, so pass an empty string to get only these
      // messages.
      if (error)
        *error += (error->empty() ? "" : "; ") + node->error();
      continue;
    }
    for (const auto& [name, doc] : n.upstreams)
      node->SetUpstream(name, doc);
    // The caller owns the nodes. The list can be shorter than seed.nodes, so positions in the two
    // need not match.
    nodes.push_back(std::move(node));
  }
  return nodes;
}

}  // namespace kedo::testsupport
