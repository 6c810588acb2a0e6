// End-to-end tests of `apply` and `diff` of whole documents: the new text from a file, standard
// input or another cluster; what is written, pushed and kept, and what Consul received.
#include <sys/stat.h>

#include <filesystem>

#include "e2e/tesk_nodes_fixture.h"

namespace kedo::e2e {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeNode;
using testsupport::RunResult;
using Args = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

constexpr const char* kLimitsKey = "config/tesk/limits";
constexpr const char* kWebKey = "config/tesk/upstreams/web";

// Limits as kedo stores them, and a change of them.
constexpr const char* kLimits =
    "{\n  \"bucket_limit\": {\n    \"limits\": {\n      \"GET\": {\n"
    "        \"capacity\": 100,\n        \"interval\": 1000\n      }\n    }\n  }\n}\n";
// The same document in other spacing and member order.
constexpr const char* kLimitsRespaced =
    R"({"bucket_limit":{"limits":{"GET":{"interval":1000,   "capacity":100}}}})";
constexpr const char* kLimitsChanged =
    R"({"bucket_limit": {"limits": {"GET": {"capacity": 50, "interval": 1000}}}})";
constexpr const char* kLimitsChangedStored =
    "{\n  \"bucket_limit\": {\n    \"limits\": {\n      \"GET\": {\n"
    "        \"capacity\": 50,\n        \"interval\": 1000\n      }\n    }\n  }\n}\n";
// The diff from kLimits to kLimitsChanged, without colour.
constexpr const char* kLimitsDiff =
    " {\n   \"bucket_limit\": {\n     \"limits\": {\n       \"GET\": {\n"
    "-        \"capacity\": 100,\n+        \"capacity\": 50,\n"
    "       }\n     }\n   }\n }\n";

constexpr const char* kWebList =
    R"([{"fail_timeout":30,"host":"192.0.2.99","max_fails":6,"port":1,"weight":1}])";
constexpr const char* kWeb =
    "{\n  \"servers\": [\n    {\n      \"fail_timeout\": 30,\n      \"host\": \"192.0.2.99\",\n"
    "      \"max_fails\": 6,\n      \"port\": 1,\n      \"weight\": 1\n    }\n  ],\n"
    "  \"try\": 3\n}\n";
// kWeb with a second server, out of host order.
constexpr const char* kWebTwo =
    R"({"servers": [{"fail_timeout": 30, "host": "192.0.2.99", "max_fails": 6, "port": 1,
     "weight": 1}, {"fail_timeout": 20, "host": "192.0.2.20", "max_fails": 3, "port": 5100,
     "weight": 5}], "try": 3})";
// The list the nodes get for it: sorted.
constexpr const char* kWebTwoList =
    R"([{"fail_timeout":20,"host":"192.0.2.20","max_fails":3,"port":5100,"weight":5},)"
    R"({"fail_timeout":30,"host":"192.0.2.99","max_fails":6,"port":1,"weight":1}])";

class ApplyTest : public TeskNodesTest {
 protected:
  // `text` in a file of the test's own; returns its path.
  std::string file(const std::string& name, const std::string& text) const {
    EXPECT_TRUE(dir_.WriteFile("in/" + name, text));
    return dir_.Join("in/" + name);
  }

  RunResult run(Args args, Env extra = {}, std::string_view stdinText = "") const {
    return testsupport::RunKedo(args, env(std::move(extra)), stdinText);
  }

  // The raw queries of every PUT of `key` Consul received, in order.
  std::vector<std::string> puts(const std::string& key) const {
    std::vector<std::string> out;
    for (const auto& r : consul_->Requests()) {
      if (r.method == "PUT" && r.path == "/v1/kv/" + key)
        out.push_back(r.query);
    }
    return out;
  }

  // Every PUT Consul received, whatever the key.
  size_t allPuts() const {
    size_t n = 0;
    for (const auto& r : consul_->Requests())
      n += r.method == "PUT" ? 1 : 0;
    return n;
  }

  // Every version file the cache holds, of any document.
  size_t versionFiles() const {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(cacheRoot(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      n += it->is_regular_file() ? 1 : 0;
    return n;
  }

  // The versions kept of tesk's document `name`, oldest first.
  std::vector<std::string> versions(const std::string& name) const {
    std::vector<std::string> out;
    const std::string d = cacheRoot() + "/test/tesk/" + name;
    for (const std::string& n : testsupport::DirNames(d))
      out.push_back(readFile(d + "/" + n));
    return out;
  }

  // `s` without its colour sequences.
  static std::string plain(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\x1b') {
        i = s.find('m', i);
        continue;
      }
      out += s[i];
    }
    return out;
  }

  // Whether `out` is `before` and then the plain push table of the two nodes of startTesk, both
  // OK, in either order (the order they finished in).
  bool pushedToBoth(const std::string& out, const std::string& before) const {
    return out == before + plain(statusTable({{hosts_[0], true}, {hosts_[1], true}})) ||
           out == before + plain(statusTable({{hosts_[1], true}, {hosts_[0], true}}));
  }

  static inline const Env kPlain = {{"NO_COLOR", "1"}};
};

// The same text twice: nothing is written, nothing kept, nothing pushed; a pipeline can run it
// again and again. Spacing and member order of the file do not count, the stored layout does.
TEST_F(ApplyTest, TheSameTextChangesNothingTwiceInARow) {
  startTesk(2, "web", kWebList, kWeb);
  consul_->Put(kLimitsKey, kLimits);
  const std::string limits = file("limits.json", kLimitsRespaced);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    consul_->ClearRequests();
    EXPECT_RUN(run({"tesk", "apply", "limits", "-f", limits}), "Document not changed.\n", "", 0);
    EXPECT_RUN(run({"tesk", "apply", "upstreams/web", "-f", file("web.json", kWeb)}),
               "Document not changed.\n", "", 0);
    EXPECT_EQ(allPuts(), 0u);
  }
  EXPECT_EQ(*consul_->Get(kLimitsKey), kLimits);
  EXPECT_TRUE(versions("limits").empty());
  EXPECT_TRUE(versions("upstreams/web").empty());
  EXPECT_EQ(nodeRequests(), 0u);

  // A document stored in another layout is not byte for byte the laid-out text: the first
  // apply writes it in the stored layout (no member changes), the next one changes nothing.
  consul_->Put(kLimitsKey, kLimitsRespaced);
  EXPECT_RUN(run({"tesk", "apply", "limits", "-f", limits}),
             "The document changes in layout only.\nDocument limits written\n", "", 0);
  EXPECT_EQ(*consul_->Get(kLimitsKey), kLimits);
  EXPECT_EQ(versions("limits"), std::vector<std::string>{"kedo tesk apply limits -f " + limits +
                                                         "\n" + kLimitsRespaced});
  EXPECT_RUN(run({"tesk", "apply", "limits", "-f", limits}), "Document not changed.\n", "", 0);
  EXPECT_EQ(versions("limits").size(), 1u);

  // Array order counts: the same servers in another order are a change.
  const RunResult two = run({"tesk", "apply", "upstreams/web", "-f", file("two.json", kWebTwo)});
  EXPECT_EQ(two.status, 0) << two.err;
  EXPECT_RUN(run({"tesk", "apply", "upstreams/web", "-f", file("two.json", kWebTwo)}),
             "Document not changed.\n", "", 0);
  const std::string swapped =
      R"({"servers": [{"fail_timeout": 20, "host": "192.0.2.20", "max_fails": 3, "port": 5100,
     "weight": 5}, {"fail_timeout": 30, "host": "192.0.2.99", "max_fails": 6, "port": 1,
     "weight": 1}], "try": 3})";
  const RunResult reordered =
      run({"tesk", "apply", "upstreams/web", "-f", file("swapped.json", swapped)});
  EXPECT_EQ(reordered.status, 0) << reordered.err;
  EXPECT_NE(reordered.out.find("Document upstreams/web written\n"), std::string::npos)
      << reordered.out;
  EXPECT_EQ(versions("upstreams/web").size(), 2u);
}

// A change is shown on standard output, kept as a version, and written with a check-and-set on
// the index this run read, whatever KEDO_CAS says; -a shows the whole document.
TEST_F(ApplyTest, AChangeIsShownKeptAndWrittenWithTheIndexRead) {
  startCluster();
  for (const char* cas : {"", "false"}) {
    SCOPED_TRACE(std::string("KEDO_CAS=") + cas);
    fs::remove_all(cacheBase());
    consul_->Put(kLimitsKey, kLimits);
    const std::string index = std::to_string(consul_->Index());
    consul_->ClearRequests();
    Env e = kPlain;
    if (*cas != '\0')
      e["KEDO_CAS"] = cas;
    EXPECT_RUN(run({"tesk", "apply", "limits", "-f", file("l.json", kLimitsChanged)}, e),
               std::string(kLimitsDiff) + "Document limits written\n", "", 0);
    EXPECT_EQ(puts(kLimitsKey), Args{"cas=" + index});
    EXPECT_EQ(*consul_->Get(kLimitsKey), kLimitsChangedStored);
    EXPECT_EQ(versions("limits"),
              std::vector<std::string>{"kedo tesk apply limits -f " + dir_.Join("in/l.json") +
                                       "\n" + kLimits});
  }

  // In colour, and the whole document with -a.
  consul_->Put(kLimitsKey, R"({"auth_limit": {"capacity": 1}, "bucket_limit": {"limits": {"GET": )"
                           R"({"capacity": 100, "interval": 1000}}}})");
  EXPECT_RUN(run({"tesk", "apply", "limits", "-a", "-f", dir_.Join("in/l.json")}),
             " {\n"
             "\x1b[30;41m-  \"auth_limit\": {\x1b[0m\n"
             "\x1b[30;41m-    \"capacity\": 1\x1b[0m\n"
             "\x1b[30;41m-  },\x1b[0m\n"
             "   \"bucket_limit\": {\n     \"limits\": {\n       \"GET\": {\n"
             "\x1b[30;41m-        \"capacity\": 100,\x1b[0m\n"
             "\x1b[30;42m+        \"capacity\": 50,\x1b[0m\n"
             "         \"interval\": 1000\n       }\n     }\n   }\n }\n"
             "Document limits written\n",
             "", 0);
}

// A document that does not exist is created, only if it still does not exist when written
// (cas=0), every member shown added; a new upstream is pushed to the nodes.
TEST_F(ApplyTest, ANewUpstreamIsCreatedAndPushed) {
  startTesk(2, "api", kWebList, kWeb);
  consul_->Delete("config/tesk/upstreams/api");
  consul_->ClearRequests();
  RunResult r = run({"tesk", "apply", "upstreams/api", "-f", file("api.json", kWebTwo)}, kPlain);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(pushedToBoth(r.out,
                           " {\n"
                           "+  \"servers\": [\n"
                           "+    : {\n"
                           "+      \"fail_timeout\": 30,\n"
                           "+      \"host\": \"192.0.2.99\",\n"
                           "+      \"max_fails\": 6,\n"
                           "+      \"port\": 1,\n"
                           "+      \"weight\": 1\n"
                           "+    },\n"
                           "+    : {\n"
                           "+      \"fail_timeout\": 20,\n"
                           "+      \"host\": \"192.0.2.20\",\n"
                           "+      \"max_fails\": 3,\n"
                           "+      \"port\": 5100,\n"
                           "+      \"weight\": 5\n"
                           "+    }\n"
                           "+  ]\n"
                           "+  \"try\": 3\n"
                           " }\n"
                           "Document upstreams/api created\n"))
      << r.out;
  EXPECT_EQ(puts("config/tesk/upstreams/api"), Args{"cas=0"});
  const std::string stored = *consul_->Get("config/tesk/upstreams/api");
  EXPECT_EQ(stored.rfind("{\n  \"servers\": [\n    {\n      \"fail_timeout\": 30,", 0), 0u)
      << stored;
  for (const auto& node : nodes_)
    EXPECT_EQ(*node->Upstream("api"), FakeNode::NodeDocument("api", kWebTwoList));
  // The version records that there was nothing before.
  EXPECT_EQ(versions("upstreams/api"),
            std::vector<std::string>{"kedo tesk apply upstreams/api -f " +
                                     dir_.Join("in/api.json") + "\n"});

  // Created meanwhile by someone else: cas=0 fails, nothing is written over and nothing pushed.
  consul_->Delete("config/tesk/upstreams/api");
  consul_->WriteBeforeNextPut("config/tesk/upstreams/api", kWeb);
  for (const auto& node : nodes_)
    node->ClearRequests();
  EXPECT_RUN(run({"tesk", "apply", "upstreams/api", "-f", dir_.Join("in/api.json")}), "",
             "Unable set document upstreams/api: document config/tesk/upstreams/api changed "
             "since it was read; nothing was written\n",
             1);
  EXPECT_EQ(*consul_->Get("config/tesk/upstreams/api"), kWeb);
  EXPECT_EQ(nodeRequests(), 0u);
  EXPECT_EQ(versions("upstreams/api").size(), 1u);
}

// Someone writes between this run's read and its write: nothing is written over, no version is
// kept, nothing is pushed, whatever KEDO_CAS says.
TEST_F(ApplyTest, AChangeMadeSinceTheReadIsNeverWrittenOver) {
  startTesk(2, "web", kWebList, kWeb);
  for (const char* cas : {"", "false", "true"}) {
    SCOPED_TRACE(std::string("KEDO_CAS=") + cas);
    consul_->Put(kWebKey, kWeb);
    const std::string index = std::to_string(consul_->Index());
    consul_->WriteBeforeNextPut(kWebKey, R"({"servers": [], "by": "someone else"})");
    consul_->ClearRequests();
    Env e;
    if (*cas != '\0')
      e["KEDO_CAS"] = cas;
    EXPECT_RUN(run({"tesk", "apply", "upstreams/web", "-f", file("two.json", kWebTwo)}, e), "",
               "Unable set document upstreams/web: document config/tesk/upstreams/web changed "
               "since it was read; nothing was written\n",
               1);
    EXPECT_EQ(puts(kWebKey), Args{"cas=" + index});
    EXPECT_EQ(*consul_->Get(kWebKey), R"({"servers": [], "by": "someone else"})");
    EXPECT_TRUE(versions("upstreams/web").empty());
    EXPECT_EQ(nodeRequests(), 0u);
  }
}

// What edit refuses, apply refuses: status 1, every problem named, nothing written, kept or
// pushed.
TEST_F(ApplyTest, RefusedTextsWriteNothing) {
  startTesk(2, "web", kWebList, kWeb);
  consul_->Put(kLimitsKey, kLimits);
  consul_->Put("config/orvane/clusters", R"({"single": {"a": [1, 100]}})");
  struct Case {
    const char* what;
    const char* service;
    const char* document;
    const char* text;
    const char* err;
  } cases[] = {
      {"not JSON", "tesk", "limits", "{\"bucket_limit\": ",
       "Unable apply limits (nothing was written):\n  not JSON: unexpected end of JSON input\n"},
      {"empty", "tesk", "limits", "",
       "Unable apply limits (nothing was written):\n  not JSON: unexpected end of JSON input\n"},
      {"not an object", "tesk", "upstreams/web", "[1]",
       "Unable apply upstreams/web (nothing was written):\n  the document must be a JSON object, "
       "not array\n"},
      {"wrong shape", "tesk", "limits", R"({"bucket_limit": {"capacity": "many"}})",
       "Unable apply limits (nothing was written):\n  wrong shape: json: cannot unmarshal string "
       "into field capacity of type int64\n"},
      {"the last server removed", "tesk", "upstreams/web", R"({"servers": [], "try": 3})",
       "Unable apply upstreams/web (nothing was written):\n  servers: Need at least 1 server\n"},
      {"two problems", "tesk", "upstreams/web",
       R"({"servers": [{"fail_timeout": 30, "host": "", "max_fails": 6, "port": 1,
        "weight": 0}], "try": -1})",
       "Unable apply upstreams/web (nothing was written):\n  try -1 is negative\n"
       "  servers 0 (\"\" port 1): the host is empty\n"
       "  servers 0 (\"\" port 1): Invalid weight 0. The weight must be from 1 to 50.\n"},
      {"shares with a gap", "orvane", "clusters", R"({"single": {"a": [1, 50], "b": [52, 100]}})",
       "Unable apply clusters (nothing was written):\n  single: the shares must cover 1 to 100 "
       "without gap or overlap\n"},
      {"a new upstream without servers", "tesk", "upstreams/new", R"({"try": 3})",
       "Unable apply upstreams/new (nothing was written):\n  servers: Need at least 1 server\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string key = std::string("config/") + c.service + "/" + c.document;
    const std::optional<std::string> before = consul_->Get(key);
    consul_->ClearRequests();
    EXPECT_RUN(run({c.service, "apply", c.document, "-f", file("t.json", c.text)}), "", c.err, 1);
    EXPECT_EQ(allPuts(), 0u);
    EXPECT_EQ(consul_->Get(key), before);
  }
  EXPECT_EQ(versionFiles(), 0u);
  EXPECT_EQ(nodeRequests(), 0u);

  // A file that cannot be read.
  EXPECT_RUN(
      run({"tesk", "apply", "limits", "-f", dir_.Join("in/none.json")}), "",
      "Unable read limits: open " + dir_.Join("in/none.json") + ": no such file or directory\n", 1);
}

TEST_F(ApplyTest, PreviewShowsTheDiffAndWritesAndPushesNothing) {
  startTesk(2, "web", kWebList, kWeb);
  RunResult r =
      run({"tesk", "apply", "upstreams/web", "-p", "-f", file("two.json", kWebTwo)}, kPlain);
  const size_t w = hosts_[0].size();
  const std::string pad(w - 4, ' ');
  EXPECT_RUN(r,
             " {\n   \"servers\": [\n+    1: {\n"
             "+      \"fail_timeout\": 20,\n+      \"host\": \"192.0.2.20\",\n"
             "+      \"max_fails\": 3,\n+      \"port\": 5100,\n+      \"weight\": 5\n+    }\n"
             "   ],\n }\n"
             "Document upstreams/web not written (preview)\n\nWould Update Servers:\t\n  " +
                 pad.substr(0, pad.size() / 2) + "HOST" + pad.substr(pad.size() / 2) + "  \n" +
                 std::string(w + 4, '-') + "\n  " + hosts_[0] + "  \n  " + hosts_[1] + "  \n",
             "Preview: nothing was written or pushed.\n", 0);
  EXPECT_EQ(*consul_->Get(kWebKey), kWeb);
  EXPECT_EQ(allPuts(), 0u);
  EXPECT_EQ(nodeRequests(), 0u);
  EXPECT_EQ(versionFiles(), 0u);

  // Limits have no push.
  consul_->Put(kLimitsKey, kLimits);
  EXPECT_RUN(run({"tesk", "apply", "limits", "-p", "-f", file("l.json", kLimitsChanged)}, kPlain),
             std::string(kLimitsDiff) + "Document limits not written (preview)\n",
             "Preview: nothing was written.\n", 0);
  EXPECT_EQ(*consul_->Get(kLimitsKey), kLimits);
}

// -o json: the push result alone on standard output, as the member editors print it; the diff
// and the other lines on standard error. Refused where there is no push.
TEST_F(ApplyTest, JsonOutputIsThePushResult) {
  startTesk(2, "web", kWebList, kWeb);
  const std::string two = file("two.json", kWebTwo);
  RunResult r = run({"tesk", "apply", "upstreams/web", "-o", "json", "-f", two}, kPlain);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, R"({"upstream":"web","preview":false,"nodes":[{"node":")" + hosts_[0] +
                       R"(","ok":true},{"node":")" + hosts_[1] + R"(","ok":true}]})" + "\n");
  EXPECT_TRUE(r.err.ends_with("   ],\n }\nDocument upstreams/web written\n")) << r.err;
  for (const auto& node : nodes_)
    EXPECT_EQ(*node->Upstream("web"), FakeNode::NodeDocument("web", kWebTwoList));

  // Unchanged: still one document, with no node.
  EXPECT_RUN(run({"tesk", "apply", "upstreams/web", "-o", "json", "-f", two}),
             R"({"upstream":"web","preview":false,"nodes":[]})"
             "\n",
             "Document not changed.\n", 0);

  // A document without a push refuses -o json as a usage error, before any request.
  consul_->Put(kLimitsKey, kLimits);
  consul_->ClearRequests();
  r = run({"tesk", "apply", "limits", "-o", "json", "-f", file("l.json", kLimitsChanged)});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Error: output \"json\" is not available for \"kedo tesk apply\" of "
                        "limits: only an upstream is pushed, and its push result is the JSON "
                        "document\n",
                        0),
            0u)
      << r.err;
  EXPECT_TRUE(consul_->Requests().empty());
  EXPECT_EQ(*consul_->Get(kLimitsKey), kLimits);
  // diff prints no JSON document at all.
  r = run({"tesk", "diff", "upstreams/web", "-o", "json", "-f", two});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("output \"json\" is not available for \"kedo tesk diff\""),
            std::string::npos)
      << r.err;
}

// -f - reads standard input.
TEST_F(ApplyTest, StandardInput) {
  startCluster();
  consul_->Put(kLimitsKey, kLimits);
  EXPECT_RUN(run({"tesk", "apply", "limits", "-f", "-"}, kPlain, kLimitsChanged),
             std::string(kLimitsDiff) + "Document limits written\n", "", 0);
  EXPECT_EQ(*consul_->Get(kLimitsKey), kLimitsChangedStored);
  EXPECT_RUN(run({"tesk", "apply", "limits", "-f", "-"}, kPlain, kLimitsChanged),
             "Document not changed.\n", "", 0);
  EXPECT_RUN(run({"tesk", "diff", "limits", "-f", "-"}, kPlain, kLimits),
             " {\n   \"bucket_limit\": {\n     \"limits\": {\n       \"GET\": {\n"
             "-        \"capacity\": 50,\n+        \"capacity\": 100,\n"
             "       }\n     }\n   }\n }\n",
             "", 2);
}

// Exactly one source; a bad name or an unknown cluster costs no request.
TEST_F(ApplyTest, SourceAndNameAreCheckedBeforeAnyRequest) {
  startCluster();
  const std::string f = file("l.json", kLimits);
  struct Case {
    Args args;
    const char* errStart;
  } cases[] = {
      {{"tesk", "apply", "limits"},
       "Error: the new text is needed: give -f FILE (- for standard input) or --from-cluster "
       "NAME\n"},
      {{"tesk", "diff", "limits", "-f", f, "--from-cluster", "test"},
       "Error: -f and --from-cluster cannot be given together\n"},
      {{"tesk", "apply", "limits", "--from-cluster", "nope"}, "Cluster with name nope not found\n"},
      {{"tesk", "diff", "upstreams/../limits", "-f", f},
       "Invalid document name \"upstreams/../limits\": it has a \"..\" segment\n"},
      {{"tesk", "apply", "clusters", "-f", f},
       "Unknown document \"clusters\" of tesk: the documents are limits, upstreams/<upstream>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    consul_->ClearRequests();
    RunResult r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind(c.errStart, 0), 0u) << r.err;
    EXPECT_TRUE(consul_->Requests().empty());
  }
}

// The other cluster: its own address and prefix, none of the environment's credentials.
class FromClusterTest : public ApplyTest {
 protected:
  void SetUp() override {
    startCluster();
    staging_ = std::make_unique<testsupport::ConsulServer>();
    ASSERT_TRUE(staging_->ok()) << staging_->error();
    writeConfig("current-cluster: test\nclusters:\n- name: test\n  address: " + consul_->address() +
                "\n  config-prefix: config\n- name: staging\n  address: " + staging_->address() +
                "\n  config-prefix: stage\n");
  }

  std::unique_ptr<testsupport::ConsulServer> staging_;
};

TEST_F(FromClusterTest, TheOtherClusterGetsNoneOfTheEnvironmentsCredentials) {
  // The run's own cluster takes only its token; the environment also gives a basic login.
  consul_->SetToken("secret");
  consul_->Put(kLimitsKey, kLimits);
  staging_->Put("stage/tesk/limits", kLimitsChanged);
  ASSERT_TRUE(dir_.WriteFile("token", "secret"));
  // Only its owner may read it, as a token file should be: no warning about its mode.
  ASSERT_EQ(::chmod(dir_.Join("token").c_str(), 0600), 0);
  const Env base = {{"NO_COLOR", "1"}, {"CONSUL_HTTP_AUTH", "op:pw"}};
  struct Case {
    const char* what;
    Env credentials;
  } cases[] = {
      {"token", {{"CONSUL_HTTP_TOKEN", "secret"}}},
      {"token file", {{"CONSUL_HTTP_TOKEN_FILE", dir_.Join("token")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    consul_->Put(kLimitsKey, kLimits);
    consul_->ClearRequests();
    staging_->ClearRequests();
    Env e = base;
    e.insert(c.credentials.begin(), c.credentials.end());
    EXPECT_RUN(run({"tesk", "diff", "limits", "--from-cluster", "staging"}, e), kLimitsDiff, "", 2);
    EXPECT_RUN(run({"tesk", "apply", "limits", "--from-cluster", "staging"}, e),
               std::string(kLimitsDiff) + "Document limits written\n", "", 0);
    EXPECT_EQ(*consul_->Get(kLimitsKey), kLimitsChangedStored);
    // Staging was only read, once per run, at its own prefix, without the global record (no
    // gate) and without any credential.
    const auto seen = staging_->Requests();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& req : seen) {
      EXPECT_EQ(req.method, "GET");
      EXPECT_EQ(req.path, "/v1/kv/stage/tesk/limits");
      EXPECT_FALSE(req.HasHeader("X-Consul-Token"));
      EXPECT_FALSE(req.HasHeader("Authorization"));
    }
    // The run's own cluster got them.
    for (const auto& req : consul_->Requests()) {
      EXPECT_EQ(req.Header("X-Consul-Token"), "secret") << req.path;
      EXPECT_TRUE(req.HasHeader("Authorization")) << req.path;
    }
  }
  EXPECT_EQ(staging_->Get("stage/tesk/limits"), kLimitsChanged);
}

TEST_F(FromClusterTest, TheDocumentMustExistThere) {
  consul_->Put(kLimitsKey, kLimits);
  EXPECT_RUN(run({"tesk", "apply", "limits", "--from-cluster", "staging"}), "",
             "Not found document limits in cluster staging (key stage/tesk/limits)\n", 1);
  EXPECT_RUN(run({"tesk", "diff", "limits", "--from-cluster", "staging"}), "",
             "Not found document limits in cluster staging (key stage/tesk/limits)\n", 1);
  EXPECT_EQ(*consul_->Get(kLimitsKey), kLimits);
  EXPECT_EQ(versionFiles(), 0u);
  // Present and equal: nothing to do.
  staging_->Put("stage/tesk/limits", kLimitsRespaced);
  EXPECT_RUN(run({"tesk", "diff", "limits", "--from-cluster", "staging"}), "", "", 0);
  EXPECT_RUN(run({"tesk", "apply", "limits", "--from-cluster", "staging", "-p"}),
             "Document not changed.\n", "", 0);
  // A cluster that does not answer.
  writeConfig("current-cluster: test\nclusters:\n- name: test\n  address: " + consul_->address() +
              "\n  config-prefix: config\n- name: gone\n  address: 127.0.0.1:" +
              std::to_string(testsupport::UnusedPort()) + "\n  config-prefix: stage\n");
  RunResult r = run({"tesk", "diff", "limits", "--from-cluster", "gone"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Unable get document limits of cluster gone: ", 0), 0u) << r.err;
}

// diff: 0 equal, 2 different, 1 a failure; nothing is written or kept.
TEST_F(ApplyTest, DiffStatusTellsTheDifference) {
  startCluster();
  consul_->Put(kLimitsKey, kLimits);
  struct Case {
    const char* what;
    const char* document;
    const char* text;
    Env env;
    std::string out;
    std::string err;
    int status;
  } cases[] = {
      {"spacing only", "limits", kLimitsRespaced, kPlain, "", "", 0},
      {"changed", "limits", kLimitsChanged, kPlain, kLimitsDiff, "", 2},
      {"changed, in colour",
       "limits",
       kLimitsChanged,
       {},
       " {\n   \"bucket_limit\": {\n     \"limits\": {\n       \"GET\": {\n"
       "\x1b[30;41m-        \"capacity\": 100,\x1b[0m\n"
       "\x1b[30;42m+        \"capacity\": 50,\x1b[0m\n"
       "       }\n     }\n   }\n }\n",
       "",
       2},
      {"the whole document",
       "limits",
       kLimitsChanged,
       {{"NO_COLOR", "1"}, {"KEDO_ALLDIFF", "1"}},
       " {\n   \"bucket_limit\": {\n     \"limits\": {\n       \"GET\": {\n"
       "-        \"capacity\": 100,\n+        \"capacity\": 50,\n"
       "         \"interval\": 1000\n       }\n     }\n   }\n }\n",
       "",
       2},
      {"a document to create", "upstreams/new", R"({"try": 3})", kPlain, " {\n+  \"try\": 3\n }\n",
       "Document upstreams/new does not exist yet (key config/tesk/upstreams/new)\n", 2},
      {"not JSON", "limits", "{", kPlain, "",
       "Unable diff limits: the new text is not JSON: unexpected end of JSON input\n", 1},
      {"not an object", "limits", "3", kPlain, "",
       "Unable diff limits: the new text is not a JSON object but number\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    consul_->ClearRequests();
    EXPECT_RUN(run({"tesk", "diff", c.document, "-f", file("t.json", c.text)}, c.env), c.out, c.err,
               c.status);
    EXPECT_EQ(allPuts(), 0u);
  }
  EXPECT_EQ(*consul_->Get(kLimitsKey), kLimits);
  EXPECT_EQ(versionFiles(), 0u);

  // A stored document that is not JSON cannot be compared.
  consul_->Put(kLimitsKey, "not json");
  EXPECT_RUN(run({"tesk", "diff", "limits", "-f", file("t.json", kLimits)}), "",
             "Unable diff limits: the stored document is not JSON: invalid character 'o' in "
             "literal null (expecting 'u')\n",
             1);
}

TEST_F(FromClusterTest, CompletesDocumentsClustersAndFiles) {
  consul_->Put(kLimitsKey, "{}");
  consul_->Put(kWebKey, "{}");
  EXPECT_RUN(run({"__complete", "tesk", "apply", ""}), "limits\nupstreams/web\n:4\n", "", 0);
  EXPECT_RUN(run({"__complete", "tesk", "diff", ""}), "limits\nupstreams/web\n:4\n", "", 0);
  EXPECT_RUN(run({"__complete", "tesk", "apply", "limits", "--from-cluster", ""}),
             "test\nstaging\n:4\n", "", 0);
  // -f completes the operator's file names: no candidates, and the shell's own file completion.
  EXPECT_RUN(run({"__complete", "tesk", "diff", "limits", "-f", ""}), ":0\n", "", 0);
}

}  // namespace
}  // namespace kedo::e2e
