// Seed file reading and the worlds built from it.
#include "devserver/seed.h"

#include <fstream>
#include <sstream>

#include "devserver/json.h"

namespace kedo::testsupport {
namespace {

// Turns seed text into a Seed value and then into a running test world. LoadSeed reads the file
// and hands its text to ParseSeed, which checks each section and works out the node documents
// without touching a server. ApplySeed then fills a ConsulServer from the result, and StartNodes
// builds the fake nodes from it. Node documents are fixed at parse time, so a later change to the
// server's keys does not reach them through this code.
std::string stringOf(const Json& obj, std::string_view name) {
  return StringMember(obj, name);
}

// The whole number `n` as an int, or `otherwise` when it is none.
int intOf(const Json* n, int otherwise) {
  // A missing member, a string such as "80" and a fraction such as 80.5 all give `otherwise`,
  // without an error.
  return n && n->is_number_integer() ? n->get<int>() : otherwise;
}

}  // namespace

// ParseSeed relies on the 0 for an unknown name: it rejects a node whose final port is not above
// 0.
int NodePort(std::string_view service) {
  if (service == "orvane")
    return 1994;
  if (service == "tesk")
    return 1992;
  return 0;
}

std::optional<Seed> ParseSeed(std::string_view text, std::string* error) {
  // Returns nullopt itself, so each check can report and leave in one statement; the partly filled
  // seed is dropped.
  auto fail = [&](std::string msg) -> std::optional<Seed> {
    if (error)
      *error = std::move(msg);
    return std::nullopt;
  };
  std::string parseError;
  std::optional<Json> doc = ParseJson(text, &parseError);
  if (!doc)
    return fail("invalid seed JSON: " + parseError);
  if (!doc->is_object())
    return fail("seed must be a JSON object");

  Seed seed;
  // Read before "nodes", which builds its key prefix from this value.
  if (const Json* p = Find(*doc, "prefix"); p && p->is_string())
    seed.prefix = p->get<std::string>();
  if (const Json* kv = Find(*doc, "kv")) {
    if (!kv->is_object())
      return fail("\"kv\" must be an object");
    for (const auto& [key, value] : kv->items()) {
      seed.kv.emplace_back(key, EncodeJsonIndented(value));
    }
  }
  if (const Json* raw = Find(*doc, "raw")) {
    if (!raw->is_object())
      return fail("\"raw\" must be an object");
    // These follow the "kv" entries in the same list, so a key given in both sections is put twice
    // by ApplySeed, the raw text last.
    for (const auto& [key, value] : raw->items()) {
      if (!value.is_string())
        return fail("\"raw\" values must be strings: " + key);
      seed.kv.emplace_back(key, value.get<std::string>());
    }
  }
  if (const Json* services = Find(*doc, "services")) {
    if (!services->is_array())
      return fail("\"services\" must be an array");
    for (const auto& s : *services) {
      if (!s.is_object())
        return fail("each service must be an object");
      Instance in;
      in.node = stringOf(s, "node");
      in.address = stringOf(s, "address");
      in.service = stringOf(s, "service");
      in.id = stringOf(s, "id");
      in.serviceAddress = stringOf(s, "service_address");
      // Passing the current value as the fallback keeps Instance's own default port.
      in.port = intOf(Find(s, "port"), in.port);
      if (const Json* tags = Find(s, "tags"); tags && tags->is_array()) {
        for (const auto& t : *tags) {
          if (t.is_string())
            in.tags.push_back(t.get<std::string>());
        }
      }
      // "id", "service_address", "port" and "tags" may be left out.
      if (in.node.empty() || in.address.empty() || in.service.empty()) {
        return fail("a service needs \"node\", \"address\" and \"service\"");
      }
      seed.instances.push_back(std::move(in));
    }
  }
  if (const Json* empty = Find(*doc, "empty_services")) {
    if (!empty->is_array())
      return fail("\"empty_services\" must be an array");
    for (const auto& n : *empty) {
      if (n.is_string())
        seed.emptyServices.push_back(n.get<std::string>());
    }
  }
  if (const Json* nodes = Find(*doc, "nodes")) {
    if (!nodes->is_array())
      return fail("\"nodes\" must be an array");
    for (const auto& n : *nodes) {
      if (!n.is_object())
        return fail("each node must be an object");
      Seed::Node node;
      node.service = stringOf(n, "service");
      node.host = stringOf(n, "host");
      node.port = NodePort(node.service);
      // An explicit port wins over the service's: "tesk" alone gives 1992, with "port": 2000 it
      // gives 2000, and with "port": 0 the node is rejected below.
      node.port = intOf(Find(n, "port"), node.port);
      if (node.host.empty() || node.port <= 0) {
        return fail("a node needs \"host\" and a known \"service\" or a \"port\"");
      }
      // The node serves the live form of every upstream document of its service.
      std::string upstreamPrefix = seed.prefix + "/" + node.service + "/upstreams/";
      // Only "kv" documents are searched, not "raw" ones. The section was already checked to be an
      // object above.
      if (const Json* kv = Find(*doc, "kv")) {
        for (const auto& [key, value] : kv->items()) {
          // With prefix "config" and service "orvane", the key "config/orvane/upstreams/web"
          // yields the name "web"; a key that ends right after "upstreams/" yields none and is
          // skipped.
          if (key.compare(0, upstreamPrefix.size(), upstreamPrefix) != 0)
            continue;
          std::string name = key.substr(upstreamPrefix.size());
          if (name.empty())
            continue;
          const Json* servers = Find(value, "servers");
          // A node that holds another list than the stored one (drift), as the seed says.
          if (const Json* own = Find(n, "servers"); own && own->is_object()) {
            // An upstream that the node's own list does not name keeps the stored servers.
            if (const Json* held = Find(*own, name))
              servers = held;
          }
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
  // Binary mode keeps line ends as they are in the file.
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    if (error)
      *error = "cannot read seed file " + path;
    return std::nullopt;
  }
  std::ostringstream text;
  text << f.rdbuf();
  return ParseSeed(text.str(), error);
}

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
      // Appends, so several failed nodes read as "first; second" and text already in *error stays
      // in front.
      if (error)
        *error += (error->empty() ? "" : "; ") + node->error();
      continue;
    }
    for (const auto& [name, doc] : n.upstreams)
      node->SetUpstream(name, doc);
    nodes.push_back(std::move(node));
  }
  // May be shorter than seed.nodes, so positions in the two lists need not match.
  return nodes;
}

}  // namespace kedo::testsupport
