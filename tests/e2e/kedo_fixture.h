// KedoTest: a fixture that owns a throw-away configuration and cache and runs the kedo binary.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "devserver/consul_server.h"
#include "devserver/fake_node.h"
#include "support/env.h"

namespace kedo::e2e {

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The first address of a whole block of loopback addresses of its own ("127.X.Y.1"), for tests
// that take the rest of the block by changing the last number. New tests take their addresses
// from testsupport::LoopbackAddress and testsupport::LoopbackNet directly (support/env.h).
inline std::string uniqueLoopback() {
  return testsupport::LoopbackNet() + "1";
}

// Tests of an answer that never comes in time run with this request time limit in place of
// the 10 s one, so that they need not wait it out; kPastShortLimit is later than the limit and
// still well within 10 s, so that such a test also shows the limit being followed.
inline const std::map<std::string, std::string> kShortRequestLimit = {
    {"KEDO_TEST_REQUEST_TIMEOUT_MS", "2000"}};
constexpr std::chrono::milliseconds kPastShortLimit{5000};

class KedoTest : public ::testing::Test {
 protected:
  // The configuration base and cache base of the run.
  std::string configBase() const { return dir_.Join("config"); }
  std::string cacheBase() const { return dir_.Join("cache"); }
  std::string configFile() const { return configBase() + "/kedo/config.yaml"; }
  std::string cacheRoot() const { return cacheBase() + "/kedo/cache"; }

  std::map<std::string, std::string> env(std::map<std::string, std::string> extra = {}) const {
    std::map<std::string, std::string> e = {
        {"KEDO_CONFIG", configBase()}, {"KEDO_CACHE", cacheBase()}, {"TZ", "UTC"}};
    for (auto& [k, v] : extra)
      e[k] = v;
    return e;
  }

  testsupport::RunResult kedo(const std::vector<std::string>& args,
                              std::map<std::string, std::string> extra = {}) const {
    return testsupport::RunKedo(args, env(std::move(extra)));
  }

  void writeConfig(const std::string& text) const {
    ASSERT_TRUE(dir_.WriteFile("config/kedo/config.yaml", text));
  }

  // A Consul-compatible server holding an enabled global record under the prefix "config", and
  // a cluster file whose current cluster "test" points at it.
  testsupport::ConsulServer& startCluster(const std::string& global = R"({"enable": true})") {
    consul_ = std::make_unique<testsupport::ConsulServer>();
    EXPECT_TRUE(consul_->ok()) << consul_->error();
    if (!global.empty())
      consul_->Put("config/kedo", global);
    writeConfig("current-cluster: test\nclusters:\n- name: test\n  address: " + consul_->address() +
                "\n  config-prefix: config\n");
    return *consul_;
  }

  // A change shown before it is written, then written with the whole document shown: `set`
  // under -p prints `tables` and says that nothing was written, with -p -v `diff` comes before
  // that line, and both leave `stored` at `key` and no version in `versionDir` (under the
  // cluster's cache). Then `set` with -v -a writes: `tables` again, and a diff that shows
  // `unchanged` (a member the change leaves alone) and `changedLine`; one version is kept.
  void expectPreviewThenWholeDiff(const std::vector<std::string>& set, const std::string& tables,
                                  const std::string& diff, const std::string& key,
                                  const std::string& stored, const std::string& versionDir,
                                  const std::string& unchanged,
                                  const std::string& changedLine) const;

  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::ConsulServer> consul_;
};

// Expects exact stdout, stderr and status; shows ESC visibly on failure.
#define EXPECT_RUN(result, wantOut, wantErr, wantStatus)                                    \
  do {                                                                                      \
    const auto& r_ = (result);                                                              \
    EXPECT_EQ(::kedo::testsupport::Visible(r_.out), ::kedo::testsupport::Visible(wantOut)); \
    EXPECT_EQ(::kedo::testsupport::Visible(r_.err), ::kedo::testsupport::Visible(wantErr)); \
    EXPECT_EQ(r_.status, (wantStatus));                                                     \
  } while (0)

inline void KedoTest::expectPreviewThenWholeDiff(const std::vector<std::string>& set,
                                                 const std::string& tables, const std::string& diff,
                                                 const std::string& key, const std::string& stored,
                                                 const std::string& versionDir,
                                                 const std::string& unchanged,
                                                 const std::string& changedLine) const {
  const std::filesystem::path versions = cacheRoot() + "/test/" + versionDir;
  auto versionCount = [&] {
    std::error_code ec;
    auto entries = std::filesystem::directory_iterator(versions, ec);
    return ec ? 0 : std::distance(begin(entries), end(entries));
  };
  std::vector<std::string> preview = set;
  preview.push_back("-p");
  // One more line says that nothing was written; standard output is the same.
  EXPECT_RUN(kedo(preview), tables, "\nPreview: nothing was written.\n", 0);
  preview.push_back("-v");
  EXPECT_RUN(kedo(preview), tables, diff + "\nPreview: nothing was written.\n", 0);
  EXPECT_EQ(consul_->Get(key).value_or("<missing>"), stored);
  EXPECT_EQ(versionCount(), 0);

  std::vector<std::string> all = set;
  all.insert(all.end(), {"-v", "-a"});
  testsupport::RunResult r = kedo(all);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, tables);
  // The whole document: unchanged members are shown too.
  EXPECT_NE(r.err.find(unchanged), std::string::npos) << testsupport::Visible(r.err);
  EXPECT_NE(r.err.find(changedLine), std::string::npos) << testsupport::Visible(r.err);
  EXPECT_EQ(versionCount(), 1);
}

}  // namespace kedo::e2e
