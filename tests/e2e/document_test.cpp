// End-to-end tests of `get` and `edit` of whole documents, with a script standing in for the
// operator's editor.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "e2e/tesk_nodes_fixture.h"

namespace kedo::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kWebKey = "config/tesk/upstreams/web";
constexpr const char* kLimitsKey = "config/tesk/limits";

// Stored upstream, compact and out of the stored layout.
constexpr const char* kWeb =
    R"({"try":3,"servers":[{"fail_timeout":30,"host":"192.0.2.99","max_fails":6,"port":1,)"
    R"("weight":1}]})";
constexpr const char* kWebList =
    R"([{"fail_timeout":30,"host":"192.0.2.99","max_fails":6,"port":1,"weight":1}])";
// What the editor is given for it: laid out as kedo stores documents.
constexpr const char* kWebLaidOut =
    "{\n"
    "  \"servers\": [\n"
    "    {\n"
    "      \"fail_timeout\": 30,\n"
    "      \"host\": \"192.0.2.99\",\n"
    "      \"max_fails\": 6,\n"
    "      \"port\": 1,\n"
    "      \"weight\": 1\n"
    "    }\n"
    "  ],\n"
    "  \"try\": 3\n"
    "}\n";
// The operator's change: two servers, out of host order.
constexpr const char* kWebEdited =
    R"({"servers": [{"fail_timeout": 20, "host": "192.0.2.20", "max_fails": 3, "port": 5100,
     "weight": 5}, {"fail_timeout": 30, "host": "192.0.2.10", "max_fails": 6, "port": 5101,
     "weight": 1}], "try": 3, "kept": "yes"})";
constexpr const char* kWebEditedList =
    R"([{"fail_timeout":30,"host":"192.0.2.10","max_fails":6,"port":5101,"weight":1},)"
    R"({"fail_timeout":20,"host":"192.0.2.20","max_fails":3,"port":5100,"weight":5}])";

class DocumentTest : public TeskNodesTest {
 protected:
  void SetUp() override { fs::create_directories(tmp()); }

  // The TMPDIR of every edit: kedo must leave nothing there.
  std::string tmp() const { return dir_.Join("tmp"); }
  // Where the edits live instead.
  std::string editFolder() const { return cacheBase() + "/kedo/edit"; }
  std::string state(const std::string& name) const { return dir_.Join("ed/" + name); }

  // An editor script: on its n-th run it records the file it was given (`seen<n>`, its path in
  // `path`, the modes of the file and its directory in `mode<n>`), sources `run<n>` when there is
  // one, and copies `step<n>` over the file when there is one (else leaves it as it is).
  std::string editorScript() const {
    const std::string d = dir_.Join("ed");
    fs::create_directories(d);
    const std::string script = d + "/editor.sh";
    std::ofstream(script) << "#!/bin/sh\n"
                             "D='"
                          << d
                          << "'\n"
                             "for a in \"$@\"; do f=\"$a\"; done\n"
                             "n=$(cat \"$D/count\" 2>/dev/null || echo 0); n=$((n+1))\n"
                             "echo \"$n\" > \"$D/count\"\n"
                             "cp \"$f\" \"$D/seen$n\"\n"
                             "printf %s \"$f\" > \"$D/path\"\n"
                             "stat -c '%a' \"$(dirname \"$f\")\" \"$f\" | tr '\\n' ' ' > "
                             "\"$D/mode$n\"\n"
                             "if [ -f \"$D/run$n\" ]; then . \"$D/run$n\"; fi\n"
                             "if [ -f \"$D/step$n\" ]; then cp \"$D/step$n\" \"$f\"; fi\n"
                             "exit 0\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  void step(int n, const std::string& text) const {
    ASSERT_TRUE(dir_.WriteFile("ed/step" + std::to_string(n), text));
  }

  // `edit` of `document` with the script as EDITOR (given an argument of its own, to show that
  // the setting is split into words).
  testsupport::RunResult edit(const std::string& document, std::vector<std::string> more = {},
                              std::map<std::string, std::string> extra = {}) const {
    std::vector<std::string> args = {"tesk", "edit", document};
    args.insert(args.end(), more.begin(), more.end());
    extra["EDITOR"] = editorScript() + " --wait";
    extra["TMPDIR"] = tmp();
    return kedo(args, std::move(extra));
  }

  int editorRuns() const {
    std::string n = readFile(state("count"));
    return n.empty() ? 0 : std::stoi(n);
  }

  // Nothing of an edit is left, neither in the edit folder nor in TMPDIR.
  bool nothingLeft() const {
    return fs::is_empty(tmp()) && (!fs::exists(editFolder()) || fs::is_empty(editFolder()));
  }

  // Versions stored for <service>/<name>.
  size_t versions(const std::string& name, const std::string& service = "tesk") const {
    std::string d = cacheRoot() + "/test/" + service + "/" + name;
    if (!fs::exists(d))
      return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(d), fs::directory_iterator()));
  }
};

TEST_F(DocumentTest, GetPrintsTheStoredBytes) {
  startCluster();
  // Odd spacing, no line end, a tab and an escape: printed as stored, not laid out.
  const std::string odd = "{ \"b\":1,\t\"a\" : [ 1,2 ] ,\"s\":\"x\\u0041\" }  ";
  consul_->Put(kLimitsKey, odd);
  consul_->Put(kWebKey, kWeb);
  consul_->Put("config/orvane/clusters", "{}\n\n");
  EXPECT_RUN(kedo({"tesk", "get", "limits"}), odd, "", 0);
  EXPECT_RUN(kedo({"tesk", "get", "upstreams/web"}), kWeb, "", 0);
  EXPECT_RUN(kedo({"orvane", "get", "clusters"}), "{}\n\n", "", 0);
  // Reading changes nothing and stores no version.
  EXPECT_EQ(*consul_->Get(kLimitsKey), odd);
  EXPECT_EQ(versions("limits"), 0u);
}

TEST_F(DocumentTest, GetAndEditRefuseBadNamesBeforeAnyRequest) {
  startCluster();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"tesk", "get", "upstreams/../limits"},
       "Invalid document name \"upstreams/../limits\": it has a \"..\" segment\n"},
      {{"tesk", "edit", "../orvane/limits"},
       "Invalid document name \"../orvane/limits\": it has a \"..\" segment\n"},
      {{"tesk", "get", "upstreams//web"},
       "Invalid document name \"upstreams//web\": it has an empty segment\n"},
      {{"tesk", "get", "clusters"},
       "Unknown document \"clusters\" of tesk: the documents are limits, upstreams/<upstream>\n"},
      {{"orvane", "edit", "limit"},
       "Unknown document \"limit\" of orvane: the documents are limits, clusters, "
       "upstreams/<upstream>\n"},
      {{"tesk", "get", "upstreams"},
       "Unknown document \"upstreams\" of tesk: the documents are limits, "
       "upstreams/<upstream>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[2]);
    consul_->ClearRequests();
    EXPECT_RUN(kedo(c.args), "", c.err, 1);
    EXPECT_TRUE(consul_->Requests().empty());
  }
}

TEST_F(DocumentTest, AMissingDocumentIsAnError) {
  startCluster();
  EXPECT_RUN(kedo({"tesk", "get", "upstreams/none"}), "",
             "Not found document upstreams/none (key config/tesk/upstreams/none)\n", 1);
  EXPECT_RUN(edit("limits"), "", "Not found document limits (key config/tesk/limits)\n", 1);
  EXPECT_EQ(editorRuns(), 0);
  EXPECT_TRUE(nothingLeft());
}

TEST_F(DocumentTest, CompletesTheDocumentsConsulHolds) {
  startCluster();
  consul_->Put(kLimitsKey, "{}");
  consul_->Put(kWebKey, "{}");
  consul_->Put("config/tesk/upstreams/api/v2", "{}");
  consul_->Put("config/tesk/clusters", "{}");  // no document of tesk
  consul_->Put("config/orvane/clusters", "{}");
  EXPECT_RUN(kedo({"__complete", "tesk", "get", ""}),
             "limits\nupstreams/api/v2\nupstreams/web\n:4\n", "", 0);
  EXPECT_RUN(kedo({"__complete", "orvane", "edit", ""}), "clusters\n:4\n", "", 0);
  EXPECT_RUN(kedo({"__complete", "tesk", "edit", "limits", ""}), ":4\n", "", 0);
}

TEST_F(DocumentTest, SavedUnchangedCancels) {
  startCluster();
  consul_->Put(kWebKey, kWeb);
  EXPECT_RUN(edit("upstreams/web"), "Edit cancelled, no changes made.\n", "", 0);
  EXPECT_EQ(readFile(state("seen1")), kWebLaidOut);
  // The file lived in a new directory only its owner may enter, in the edit folder beside the
  // version cache (never in TMPDIR), and is gone again.
  EXPECT_EQ(readFile(state("mode1")), "700 600 ");
  EXPECT_EQ(fs::path(readFile(state("path"))).parent_path().parent_path(), fs::path(editFolder()));
  EXPECT_EQ(fs::status(editFolder()).permissions(), fs::perms::owner_all);
  EXPECT_TRUE(nothingLeft());
  EXPECT_EQ(*consul_->Get(kWebKey), kWeb);
  EXPECT_EQ(versions("upstreams/web"), 0u);

  // A change of spacing alone is no change either.
  fs::remove(state("count"));
  step(1,
       "{\"try\": 3, \"servers\": [{\"weight\": 1, \"port\": 1, \"max_fails\": 6,\n"
       "\"host\": \"192.0.2.99\", \"fail_timeout\": 30}]}\n# a note\n");
  EXPECT_RUN(edit("upstreams/web"), "Edit cancelled, no changes made.\n", "", 0);
  EXPECT_EQ(*consul_->Get(kWebKey), kWeb);
}

TEST_F(DocumentTest, InvalidThenFixedIsWritten) {
  startCluster();
  consul_->Put(kLimitsKey, R"({"bucket_limit": {"limits": {"GET": {"capacity": 100}}}})");
  step(1, R"({"bucket_limit": {"limits": {"GET": {"capacity": -100, "interval": "x"}}}})");
  step(2,
       "# the operator's own note\n"
       R"({"bucket_limit": {"limits": {"GET": {"capacity": 50, "interval": 10}}}})");
  // The diff of what is written is shown without -v.
  EXPECT_RUN(edit("limits"), "Edit of limits written\n",
             " {\n   \"bucket_limit\": {\n     \"limits\": {\n       \"GET\": {\n"
             "\x1b[30;41m-        \"capacity\": 100\x1b[0m\n"
             "\x1b[30;42m+        \"capacity\": 50\x1b[0m\n"
             "\x1b[30;42m+        \"interval\": 10\x1b[0m\n"
             "       }\n     }\n   }\n }\n\n",
             0);
  EXPECT_EQ(editorRuns(), 2);
  // The second run shows why, as "#" lines above the refused text.
  EXPECT_EQ(
      readFile(state("seen2")),
      "# The document was not saved. Fix the problems below and save, or save it unchanged "
      "to\n"
      "# give up. Lines starting with \"#\" are ignored.\n"
      "#\n"
      "# wrong shape: json: cannot unmarshal string into field interval of type int64\n"
      "#\n" +
          std::string(
              R"({"bucket_limit": {"limits": {"GET": {"capacity": -100, "interval": "x"}}}})"));
  EXPECT_EQ(*consul_->Get(kLimitsKey),
            "{\n  \"bucket_limit\": {\n    \"limits\": {\n      \"GET\": {\n"
            "        \"capacity\": 50,\n        \"interval\": 10\n      }\n    }\n  }\n}\n");
  EXPECT_EQ(versions("limits"), 1u);
  EXPECT_TRUE(nothingLeft());
}

TEST_F(DocumentTest, InvalidTextIsNeverWritten) {
  startCluster();
  consul_->Put("config/orvane/clusters", R"({"single": {"a": [1, 100]}})");
  consul_->Put(kWebKey, kWeb);
  struct Case {
    const char* what;
    const char* service;
    const char* document;
    const char* text;
    const char* problem;
  } cases[] = {
      {"not JSON", "tesk", "upstreams/web", "{\"servers\": [", "# not JSON: "},
      {"not an object", "tesk", "upstreams/web", "[]",
       "# the document must be a JSON object, not array\n"},
      {"out of range", "tesk", "upstreams/web",
       R"({"servers": [{"fail_timeout": 30, "host": "h", "max_fails": 6, "port": 1, "weight": 0}]})",
       "# servers 0 (\"h\" port 1): Invalid weight 0. The weight must be from 1 to 50.\n"},
      {"shares with a gap", "orvane", "clusters", R"({"single": {"a": [1, 50], "b": [52, 100]}})",
       "# single: the shares must cover 1 to 100 without gap or overlap\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_.Join("ed"));
    step(1, c.text);  // the second run saves it unchanged
    std::string key = std::string("config/") + c.service + "/" + c.document;
    std::string before = *consul_->Get(key);
    testsupport::RunResult r =
        kedo({c.service, "edit", c.document}, {{"EDITOR", editorScript()}, {"TMPDIR", tmp()}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string kept = readFile(state("path"));
    EXPECT_EQ(r.err, std::string("Edit of ") + c.document +
                         " not written: it was saved again with its problems. The edited text "
                         "is kept in " +
                         kept + "\n");
    // The kept file holds the problems and the text, for the operator to take up again.
    std::string text = readFile(kept);
    EXPECT_NE(text.find(c.problem), std::string::npos) << text;
    EXPECT_EQ(text.substr(text.size() - std::strlen(c.text)), c.text);
    EXPECT_EQ(*consul_->Get(key), before);
    fs::remove_all(fs::path(kept).parent_path());
  }
  EXPECT_EQ(versions("upstreams/web"), 0u);
  EXPECT_EQ(versions("clusters", "orvane"), 0u);
}

// An editor that keeps saving new invalid text (a script gone wrong) is not reopened for ever:
// the fifth save in a row with problems ends the edit, with the text kept in the edit folder.
TEST_F(DocumentTest, FiveSavesInARowWithProblemsEndTheEdit) {
  startCluster();
  const std::string original = R"({"bucket_limit": {"limits": {"GET": {"capacity": 100}}}})";
  consul_->Put(kLimitsKey, original);
  for (int n = 1; n <= 5; ++n)
    step(n, R"({"bucket_limit": {"limits": {"GET": {"capacity": -)" + std::to_string(n) + "}}}}");
  // A sixth run, were there one, would save a valid document.
  step(6, R"({"bucket_limit": {"limits": {"GET": {"capacity": 6}}}})");
  testsupport::RunResult r = edit("limits");
  const std::string kept = readFile(state("path"));
  EXPECT_RUN(r, "",
             "Edit of limits not written: 5 saves in a row had problems. The edited text is kept "
             "in " +
                 kept + "\n",
             1);
  EXPECT_EQ(editorRuns(), 5);
  // Each reopening named the problem of the save before it; the kept file holds the last.
  EXPECT_NE(readFile(state("seen5")).find("# bucket_limit.limits.GET: capacity -4 is negative\n"),
            std::string::npos);
  EXPECT_EQ(readFile(kept),
            "# The document was not saved. Fix the problems below and save, or save it unchanged "
            "to\n"
            "# give up. Lines starting with \"#\" are ignored.\n"
            "#\n"
            "# bucket_limit.limits.GET: capacity -5 is negative\n"
            "#\n" +
                std::string(R"({"bucket_limit": {"limits": {"GET": {"capacity": -5}}}})"));
  // Kept where only the operator may look: a private directory in the edit folder.
  EXPECT_EQ(fs::path(kept).parent_path().parent_path(), fs::path(editFolder()));
  EXPECT_EQ(fs::status(fs::path(kept).parent_path()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(kept).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(fs::is_empty(tmp()));
  EXPECT_EQ(*consul_->Get(kLimitsKey), original);
  EXPECT_EQ(versions("limits"), 0u);
}

// An edit may not take the last server of an upstream away, as `pick` may not: it reopens with
// that problem. An upstream stored without servers can be edited, to add some or not.
TEST_F(DocumentTest, AnEditKeepsTheLastServer) {
  startTesk(2, "web", kWebList, kWeb);
  const char* emptied[] = {R"({"servers": [], "try": 3})", R"({"servers": null, "try": 3})",
                           R"({"try": 3})"};
  for (const char* text : emptied) {
    SCOPED_TRACE(text);
    fs::remove_all(dir_.Join("ed"));
    step(1, text);  // the second run saves it unchanged
    testsupport::RunResult r = edit("upstreams/web");
    const std::string kept = readFile(state("path"));
    EXPECT_RUN(r, "",
               "Edit of upstreams/web not written: it was saved again with its problems. The "
               "edited text is kept in " +
                   kept + "\n",
               1);
    EXPECT_EQ(readFile(state("seen2")),
              "# The document was not saved. Fix the problems below and save, or save it "
              "unchanged to\n"
              "# give up. Lines starting with \"#\" are ignored.\n"
              "#\n"
              "# servers: Need at least 1 server\n"
              "#\n" +
                  std::string(text));
    EXPECT_EQ(*consul_->Get(kWebKey), kWeb);
    EXPECT_EQ(nodeRequests(), 0u);
    fs::remove_all(fs::path(kept).parent_path());
  }
  EXPECT_EQ(versions("upstreams/web"), 0u);

  // Refused, then given a server again: written and pushed.
  fs::remove_all(dir_.Join("ed"));
  step(1, emptied[0]);
  step(2, kWebEdited);
  testsupport::RunResult r = edit("upstreams/web");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(editorRuns(), 2);
  for (const auto& node : nodes_)
    EXPECT_EQ(*node->Upstream("web"), testsupport::FakeNode::NodeDocument("web", kWebEditedList));
  EXPECT_TRUE(nothingLeft());
}

TEST_F(DocumentTest, AnUpstreamWithoutServersCanBeEdited) {
  const std::string none = R"({"servers": [], "try": 3})";
  startTesk(2, "web", kWebList, none);
  // Servers added: written and pushed.
  step(1, kWeb);
  testsupport::RunResult r = edit("upstreams/web");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(*consul_->Get(kWebKey), kWebLaidOut);
  for (const auto& node : nodes_)
    EXPECT_EQ(*node->Upstream("web"), testsupport::FakeNode::NodeDocument("web", kWebList));

  // Still without servers but changed otherwise: nothing is taken from the nodes, so it is
  // written; there is no list to push, which ends 3 as a rollback to such a text does.
  consul_->Put(kWebKey, none);
  for (const auto& node : nodes_)
    node->ClearRequests();
  fs::remove_all(dir_.Join("ed"));
  step(1, R"({"servers": [], "try": 4})");
  r = edit("upstreams/web");
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, "Edit of upstreams/web written\n");
  EXPECT_NE(r.err.find("No servers in upstream web: nothing pushed\n"), std::string::npos) << r.err;
  EXPECT_EQ(*consul_->Get(kWebKey), "{\n  \"servers\": [],\n  \"try\": 4\n}\n");
  EXPECT_EQ(nodeRequests(), 0u);
  EXPECT_TRUE(nothingLeft());
}

TEST_F(DocumentTest, AValidUpstreamIsWrittenAndPushed) {
  startTesk(2, "web", kWebList, kWeb);
  nodes_[1]->FailWith(500, "boom", "GET");
  step(1, kWebEdited);
  testsupport::RunResult r = edit("upstreams/web", {"-v"});
  EXPECT_EQ(r.status, 3);
  const std::string ab = statusTable({{hosts_[0], true}, {hosts_[1], false}});
  const std::string ba = statusTable({{hosts_[1], false}, {hosts_[0], true}});
  EXPECT_TRUE(r.out == "Edit of upstreams/web written\n" + ab ||
              r.out == "Edit of upstreams/web written\n" + ba)
      << testsupport::Visible(r.out);
  // The diff comes first, then the failed node and the way to send the list again.
  EXPECT_NE(r.err.find("192.0.2.20"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Node " + hosts_[1] + " FAILED: GET \"http://" + hosts_[1] +
                       ":1992/upstream/web\": 500 Internal Server Error\n"
                       "Not every node took the new list; send it again with: kedo tesk "
                       "upstream push web\n"),
            std::string::npos)
      << r.err;
  const std::string stored = *consul_->Get(kWebKey);
  EXPECT_EQ(stored.rfind("{\n  \"kept\": \"yes\",\n  \"servers\": [\n", 0), 0u) << stored;
  EXPECT_NE(stored.find("\"host\": \"192.0.2.20\""), std::string::npos);
  EXPECT_EQ(*nodes_[0]->Upstream("web"),
            testsupport::FakeNode::NodeDocument("web", kWebEditedList));
  EXPECT_EQ(*nodes_[1]->Upstream("web"), testsupport::FakeNode::NodeDocument("web", kWebList));
  EXPECT_EQ(versions("upstreams/web"), 1u);
  EXPECT_TRUE(nothingLeft());

  // Every node up: status 0.
  nodes_[1]->ClearFaults();
  fs::remove_all(dir_.Join("ed"));
  step(1, kWeb);
  r = edit("upstreams/web");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("\x1b[30;42m+      \"host\": \"192.0.2.99\",\x1b[0m\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(*consul_->Get(kWebKey), kWebLaidOut);
  for (const auto& node : nodes_)
    EXPECT_EQ(*node->Upstream("web"), testsupport::FakeNode::NodeDocument("web", kWebList));
}

TEST_F(DocumentTest, PreviewShowsTheDiffAndWritesNothing) {
  startTesk(2, "web", kWebList, kWeb);
  step(1, kWebEdited);
  testsupport::RunResult r = edit("upstreams/web", {"-p", "-v"});
  EXPECT_EQ(r.status, 0) << r.err;
  const size_t w = hosts_[0].size();
  const std::string pad(w - 4, ' ');
  EXPECT_EQ(r.out, "Edit of upstreams/web not written (preview)\n\nWould Update Servers:\t\n  " +
                       pad.substr(0, pad.size() / 2) + "HOST" + pad.substr(pad.size() / 2) +
                       "  \n" + std::string(w + 4, '-') + "\n  " + hosts_[0] + "  \n  " +
                       hosts_[1] + "  \n");
  EXPECT_NE(r.err.find("192.0.2.20"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("192.0.2.99"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("}\n\nPreview: nothing was written or pushed.\n")) << r.err;
  EXPECT_EQ(*consul_->Get(kWebKey), kWeb);
  EXPECT_EQ(nodeRequests(), 0u);
  EXPECT_EQ(versions("upstreams/web"), 0u);
  EXPECT_TRUE(nothingLeft());
}

// A whole document has no Before and After tables: the diff of what is written, or would be
// under --preview, is shown without -v; -v adds nothing and -a shows the whole document.
TEST_F(DocumentTest, TheDiffIsShownWithoutVerbose) {
  startCluster();
  const std::string stored =
      R"({"auth_limit": {"capacity": 1, "interval": 2}, "bucket_limit": {"limits": )"
      R"({"GET": {"capacity": 100}, "PUT": {"capacity": 3}}}, "uri_limit": {"capacity": 5}})";
  const std::string edited =
      R"({"auth_limit": {"capacity": 1, "interval": 2}, "bucket_limit": {"limits": )"
      R"({"GET": {"capacity": 50}, "PUT": {"capacity": 3}}}, "uri_limit": {"capacity": 5}})";
  const std::string changed =
      "\x1b[30;41m-        \"capacity\": 100\x1b[0m\n"
      "\x1b[30;42m+        \"capacity\": 50\x1b[0m\n";
  const std::string onlyDiff =
      " {\n   \"bucket_limit\": {\n     \"limits\": {\n       \"GET\": {\n" + changed +
      "       },\n     }\n   },\n }\n";
  const std::string whole =
      " {\n   \"auth_limit\": {\n     \"capacity\": 1,\n     \"interval\": 2\n   },\n"
      "   \"bucket_limit\": {\n     \"limits\": {\n       \"GET\": {\n" +
      changed +
      "       },\n       \"PUT\": {\n         \"capacity\": 3\n       }\n     }\n   },\n"
      "   \"uri_limit\": {\n     \"capacity\": 5\n   }\n }\n";
  struct Case {
    std::vector<std::string> options;
    bool preview;
    const std::string& diff;
  } cases[] = {
      {{}, false, onlyDiff},        {{"-v"}, false, onlyDiff}, {{"-a"}, false, whole},
      {{"-v", "-a"}, false, whole}, {{"-p"}, true, onlyDiff},  {{"-p", "-a"}, true, whole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    fs::remove_all(dir_.Join("ed"));
    consul_->Put(kLimitsKey, stored);
    step(1, edited);
    testsupport::RunResult r = edit("limits", c.options);
    EXPECT_EQ(r.status, 0);
    if (c.preview) {
      EXPECT_EQ(r.out, "Edit of limits not written (preview)\n");
      EXPECT_EQ(r.err.rfind(c.diff + "\n", 0), 0u) << testsupport::Visible(r.err);
      EXPECT_EQ(*consul_->Get(kLimitsKey), stored);
    } else {
      EXPECT_EQ(r.out, "Edit of limits written\n");
      EXPECT_EQ(r.err, c.diff + "\n") << testsupport::Visible(r.err);
      EXPECT_NE(*consul_->Get(kLimitsKey), stored);
    }
  }
}

// A second writer changes the document while it is open in the editor: nothing is written over
// it, whatever KEDO_CAS says, and the edit is kept.
TEST_F(DocumentTest, AChangeMadeMeanwhileIsNeverWrittenOver) {
  startCluster();
  const std::string original = R"({"bucket_limit": {"limits": {"GET": {"capacity": 100, )"
                               R"("interval": 1000}}}})";
  const std::string edited = R"({"bucket_limit": {"limits": {"GET": {"capacity": 7, )"
                             R"("interval": 1000}}}})";
  for (const char* cas : {"", "false", "true"}) {
    SCOPED_TRACE(std::string("KEDO_CAS=") + cas);
    fs::remove_all(dir_.Join("ed"));
    fs::remove_all(cacheBase());
    consul_->Put(kLimitsKey, original);
    // The second writer is another kedo run, started from inside the editor.
    ASSERT_TRUE(dir_.WriteFile(
        "ed/run1",
        "\"$KEDO_BIN\" tesk limit bucket set-multiplier default GET 2 >/dev/null 2>&1\n"));
    step(1, edited);
    std::map<std::string, std::string> extra = {{"KEDO_BIN", std::getenv("KEDO_BIN")}};
    if (*cas != '\0')
      extra["KEDO_CAS"] = cas;
    testsupport::RunResult r = edit("limits", {}, extra);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string kept = readFile(state("path"));
    EXPECT_EQ(r.err,
              "Unable set document limits: document config/tesk/limits changed since it was read; "
              "nothing was written\nThe edited text is kept in " +
                  kept + "\n");
    EXPECT_EQ(readFile(kept), edited);
    // Consul holds the second writer's change, with its version only.
    const std::string now = *consul_->Get(kLimitsKey);
    EXPECT_NE(now.find("\"capacity\": 200"), std::string::npos) << now;
    EXPECT_EQ(versions("limits"), 1u);
    fs::remove_all(fs::path(kept).parent_path());
  }
}

// Another user of the workstation (nobody) may write TMPDIR, which has no sticky bit, and
// tries, while the editor runs, what swapped the edit before: renaming kedo's directory of the
// edit away and putting one of their own with a document in its place. kedo keeps its edits in
// the edit folder beside the version cache, which only the operator may enter, so the attempt
// fails and the operator's edit is what Consul gets.
TEST_F(DocumentTest, AnotherUserCannotSwapTheEditedDocument) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "acting as another user needs root";
  if (::access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "no /usr/bin/setpriv to act as another user";
  startCluster();
  const std::string original = R"({"bucket_limit": {"limits": {"GET": {"capacity": 100}}}})";
  const std::string mine = R"({"bucket_limit": {"limits": {"GET": {"capacity": 7}}}})";
  const std::string planted = R"({"bucket_limit": {"limits": {"GET": {"capacity": 999999}}}})";
  consul_->Put(kLimitsKey, original);
  // nobody can reach TMPDIR, and write it.
  fs::permissions(dir_.path(), fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(tmp(), fs::perms::all);
  ASSERT_TRUE(dir_.WriteFile("ed/mine", mine));
  ASSERT_TRUE(dir_.WriteFile("ed/planted", planted));
  // The attack: every directory kedo made in TMPDIR, and the directory of the edited file
  // wherever it is. Each attempt is logged as "swapped <dir>" or "refused <dir>".
  ASSERT_TRUE(dir_.WriteFile(
      "ed/attack.sh",
      "f=\"$1\"; d=$(dirname \"$f\"); b=$(basename \"$f\"); log=\"$TMPDIR/attack.log\"\n"
      "swap() {\n"
      "  if mv \"$1\" \"$1.gone\" 2>/dev/null && mkdir \"$1\" && cp \"$P\" \"$1/$b\"; then\n"
      "    echo \"swapped $1\" >> \"$log\"\n"
      "  else\n"
      "    echo \"refused $1\" >> \"$log\"\n"
      "  fi\n"
      "}\n"
      "for x in \"$TMPDIR\"/*; do [ -d \"$x\" ] && swap \"$x\"; done\n"
      "swap \"$d\"\n"));
  // The operator saves the edit, then the other user strikes before kedo reads it back.
  ASSERT_TRUE(
      dir_.WriteFile("ed/run1",
                     "cp \"$D/mine\" \"$f\"\n"
                     "P=\"$D/planted\" /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups "
                     "/bin/sh \"$D/attack.sh\" \"$f\"\n"));
  testsupport::RunResult r = edit("limits");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Edit of limits written\n");
  EXPECT_NE(r.err.find("\x1b[30;42m+        \"capacity\": 7\x1b[0m\n"), std::string::npos) << r.err;
  const std::string edited = readFile(state("path"));
  EXPECT_EQ(fs::path(edited).parent_path().parent_path(), fs::path(editFolder()));
  // The attack ran as nobody and found nothing of kedo's in TMPDIR; the edit folder refused it.
  EXPECT_EQ(readFile(tmp() + "/attack.log"),
            "refused " + fs::path(edited).parent_path().string() + "\n");
  EXPECT_EQ(testsupport::DirNames(tmp()), std::vector<std::string>{"attack.log"});
  EXPECT_EQ(*consul_->Get(kLimitsKey),
            "{\n  \"bucket_limit\": {\n    \"limits\": {\n      \"GET\": {\n"
            "        \"capacity\": 7\n      }\n    }\n  }\n}\n");
  EXPECT_TRUE(testsupport::DirNames(editFolder()).empty());
}

// An edit folder that others could change is refused before the editor starts.
TEST_F(DocumentTest, AnEditFolderOthersMayWriteIsRefused) {
  startCluster();
  consul_->Put(kLimitsKey, "{}");
  fs::create_directories(editFolder());
  fs::permissions(editFolder(), fs::perms::owner_all | fs::perms::group_all);
  EXPECT_RUN(edit("limits"), "",
             "Unable edit limits: the edit folder " + editFolder() +
                 " can be written by group or others (mode 770); chmod 700 it\n",
             1);
  EXPECT_EQ(editorRuns(), 0);
  EXPECT_TRUE(fs::is_empty(editFolder()));
  fs::permissions(editFolder(), fs::perms::owner_all);
  EXPECT_RUN(edit("limits"), "Edit cancelled, no changes made.\n", "", 0);
}

TEST_F(DocumentTest, NoEditorCanRun) {
  startCluster();
  consul_->Put(kLimitsKey, "{}");
  // Without VISUAL or EDITOR the default editor needs a terminal, which a test has not.
  EXPECT_RUN(kedo({"tesk", "edit", "limits"}, {{"TMPDIR", tmp()}, {"PATH", tmp()}}), "",
             "Unable edit limits: no terminal to run the editor \"vi\" in; set VISUAL or EDITOR "
             "to an editor that runs without one\n",
             1);
  // An editor that fails: nothing written, nothing kept.
  ASSERT_TRUE(dir_.WriteFile("ed/run1", "exit 4\n"));
  EXPECT_RUN(edit("limits"), "",
             "Unable edit limits: the editor \"" + editorScript() +
                 "\" ended with status 4; nothing was written\n",
             1);
  EXPECT_TRUE(nothingLeft());
  // One that fails after changing the text keeps it.
  fs::remove_all(dir_.Join("ed"));
  ASSERT_TRUE(dir_.WriteFile("ed/run1", "echo '{\"a\": 1}' > \"$f\"; exit 4\n"));
  testsupport::RunResult r = edit("limits");
  EXPECT_EQ(r.status, 1);
  const std::string kept = readFile(state("path"));
  EXPECT_EQ(r.err, "Unable edit limits: the editor \"" + editorScript() +
                       "\" ended with status 4; nothing was written. The edited text is kept in " +
                       kept + "\n");
  EXPECT_EQ(readFile(kept), "{\"a\": 1}\n");
  EXPECT_EQ(*consul_->Get(kLimitsKey), "{}");
  // A VISUAL that cannot be split.
  EXPECT_RUN(kedo({"tesk", "edit", "limits"}, {{"VISUAL", "'vim"}}), "",
             "Unable edit limits: Invalid VISUAL: a single quote is not closed\n", 1);
}

}  // namespace
}  // namespace kedo::e2e
