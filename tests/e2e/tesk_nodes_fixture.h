// TeskNodesTest: a cluster whose global record names fake tesk nodes of the test's own.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "e2e/kedo_fixture.h"

namespace kedo::e2e {

class TeskNodesTest : public KedoTest {
 protected:
  static constexpr int kTeskPort = 1992;

  // Starts `n` tesk nodes on loopback addresses of this test, each serving the upstream `name`
  // with `servers` as its server list; then a cluster whose global record names them (instance
  // "tesk"), with `doc` stored as the upstream `name` of tesk.
  void startTesk(int n, const std::string& name, const std::string& servers,
                 const std::string& doc) {
    const std::string base = testsupport::LoopbackNet();
    std::string list;
    for (int i = 1; i <= n; ++i) {
      auto node = std::make_unique<testsupport::FakeNode>(base + std::to_string(i), kTeskPort);
      ASSERT_TRUE(node->ok()) << node->error();
      node->SetUpstream(name, testsupport::FakeNode::NodeDocument(name, servers));
      list += (list.empty() ? "\"" : ", \"") + node->host() + "\"";
      hosts_.push_back(node->host());
      nodes_.push_back(std::move(node));
    }
    startCluster(R"({"enable": true, "services": {"tesk": [)" + list + "]}}");
    consul_->Put("config/tesk/upstreams/" + name, doc);
  }

  // The push status table of nodes of equal width, `ok` for each, in the order given.
  static std::string statusTable(const std::vector<std::pair<std::string, bool>>& rows) {
    const size_t w = rows[0].first.size();
    const std::string pad(w - 4, ' ');
    std::string out = "\nUpdate Servers:\t\n  " + pad.substr(0, pad.size() / 2) + "HOST" +
                      pad.substr(pad.size() / 2) + " | STATUS  \n" + std::string(w + 3, '-') +
                      "+---------\n";
    for (const auto& [host, ok] : rows) {
      out += "  " + host + " | " + (ok ? "\x1b[1;32mOK\x1b[0m     " : "\x1b[1;31mFAILED\x1b[0m ") +
             " \n";
    }
    return out;
  }

  // Every request any node received.
  size_t nodeRequests() const {
    size_t n = 0;
    for (const auto& node : nodes_)
      n += node->Requests().size();
    return n;
  }

  std::vector<std::string> hosts_;
  std::vector<std::unique_ptr<testsupport::FakeNode>> nodes_;
};

}  // namespace kedo::e2e
