// End-to-end tests of export and import: a whole service read in one request into a folder, and
// a folder written back in one Consul transaction, then pushed.
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "base/base64.h"
#include "e2e/tesk_nodes_fixture.h"

namespace kedo::e2e {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeNode;
using testsupport::RecordedRequest;
using testsupport::RunResult;
using Fault = testsupport::ConsulServer::WriteFault;
using Args = std::vector<std::string>;

// A limits document as kedo lays it out, with a capacity of its own.
std::string laidLimits(int capacity) {
  // The keys stand in name order and the text ends in a newline, because the tests compare it byte
  // for byte with what Consul, the folder and the versions hold. Only the capacity varies, so two
  // of these documents differ in exactly one line of the plan.
  return "{\n  \"bucket_limit\": {\n    \"limits\": {\n      \"GET\": {\n        \"capacity\": " +
         std::to_string(capacity) +
         ",\n        \"interval\": 1000,\n        \"quantum\": 1\n      }\n    }\n  }\n}\n";
}

// An upstream of one server as kedo lays it out.
std::string laidUpstream(const std::string& host) {
  // The numbers here are repeated in pushedList, so a change to one must be made in the other as
  // well.
  return "{\n  \"servers\": [\n    {\n      \"fail_timeout\": 30,\n      \"host\": \"" + host +
         "\",\n      \"max_fails\": 6,\n      \"port\": 5100,\n      \"weight\": 1\n    }\n  "
         "]\n}\n";
}

// The server list a node gets for that upstream.
std::string pushedList(const std::string& host) {
  // It is the bare array without the "servers" wrapper and without spaces, while Consul keeps the
  // laid out document.
  return "[{\"fail_timeout\":30,\"host\":\"" + host +
         "\",\"max_fails\":6,\"port\":5100,\"weight\":1}]";
}

// Adds helpers that look at a run from three sides: the files in a folder, the requests Consul
// recorded, and the versions kept in the cache. A test puts documents in place, clears the
// recorded requests, runs kedo, and then compares these three with what it expects.
class ExportImportTest : public TeskNodesTest {
 protected:
  // Only builds the path and creates nothing, so a test can check that a command left the folder
  // absent. The default name matches the "out/" prefix that the tests pass to dir_.WriteFile.
  std::string folder(const std::string& name = "out") const { return dir_.Join(name); }

  // The files below `dir`, relative, with their contents.
  static std::map<std::string, std::string> filesBelow(const std::string& dir) {
    // A sorted map makes the comparison independent of the order in which the directory is walked.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      // Directories are passed over, so an empty one that stays behind does not show in the
      // result. The folder itself must exist, or the iterator throws.
      if (!e.is_directory())
        out[fs::relative(e.path(), dir).string()] = readFile(e.path().string());
    }
    return out;
  }

  // The method, path and query of every request Consul received.
  std::vector<std::string> consulRequests() const {
    // The list is in order of arrival and goes back to the last ClearRequests, so clear just
    // before the run that is to be judged.
    std::vector<std::string> out;
    for (const RecordedRequest& r : consul_->Requests())
      out.push_back(r.method + " " + r.path + (r.query.empty() ? "" : "?" + r.query));
    return out;
  }

  // The versions of tesk's document `name`, and the value the one version keeps.
  size_t versions(const std::string& name) const {
    // "test" is the name of the cluster in the configuration. A name such as upstreams/web becomes
    // two nested directories below tesk.
    std::string dir = cacheRoot() + "/test/tesk/" + name;
    // A document that was never replaced has no directory, and iterating over a missing one would
    // throw, so that case counts as 0.
    if (!fs::exists(dir))
      return 0;
    // Counts the direct entries only, so the name must be that of a full document: "upstreams"
    // alone would count the directories of its upstreams.
    return std::distance(fs::directory_iterator(dir), fs::directory_iterator());
  }
  // Returns the first entry found, and the order of entries is not defined, so the result is only
  // meaningful when versions() is 1.
  std::string versionValue(const std::string& name) const {
    for (const auto& e : fs::directory_iterator(cacheRoot() + "/test/tesk/" + name)) {
      std::string text = readFile(e.path().string());
      // The first line of a version file is not part of the value and is cut off. Without a
      // newline, find gives npos, npos + 1 wraps to 0, and the whole text is returned.
      return text.substr(text.find('\n') + 1);
    }
    return "";
  }

  // The body of the one transaction Consul received; "" when none.
  std::string txnBody() const {
    // A second transaction with a body before it fails the test but does not stop it; the later
    // body is then the one returned.
    std::string body;
    for (const RecordedRequest& r : consul_->Requests()) {
      if (r.path == "/v1/txn") {
        EXPECT_TRUE(body.empty()) << "one transaction";
        body = r.body;
      }
    }
    return body;
  }
};

// One check-and-set operation of a transaction body.
std::string casOp(const std::string& key, const std::string& value, uint64_t index) {
  // Consul takes the value in base64 and applies the operation only if the key's modify index
  // still equals Index. Index 0 means that the key must not exist yet. The key is pasted in
  // without escaping, so it must hold no quotes or backslashes.
  return "{\"KV\":{\"Verb\":\"cas\",\"Key\":\"" + key + "\",\"Value\":\"" + Base64Encode(value) +
         "\",\"Flags\":0,\"Index\":" + std::to_string(index) + "}}";
}

// Passed to runs whose diff or table is compared as plain text, which escape sequences would
// break.
const std::map<std::string, std::string> kNoColor = {{"NO_COLOR", "1"}};

// Every document is read in one request and written byte for byte; keys that would reach
// outside the folder, and keys that name no document, are skipped with a warning.
TEST_F(ExportImportTest, ExportWritesEveryDocumentOfOneRecursiveRead) {
  startCluster();
  // This is not the layout of laidLimits, so the test would notice an export that reformats what
  // it reads.
  const std::string compact = R"({"bucket_limit":{"limits":{}}})";
  consul_->Put("config/tesk/limits", compact);
  consul_->Put("config/tesk/upstreams/web", laidUpstream("192.0.2.10"));
  consul_->Put("config/tesk/upstreams/api/v2", "not json, kept as it is");
  consul_->Put("config/tesk/upstreams/", "");
  // From new/tesk/upstreams/a the four ".." lead through upstreams, tesk and new up to the test's
  // own directory, two levels above the export folder.
  consul_->Put("config/tesk/upstreams/a/../../../../escape", "x");
  consul_->Put("config/tesk/upstreams/./dot", "x");
  consul_->Put("config/tesk/notes", "x");
  // Shares the beginning "config/tesk" but not the slash after it. The recursive read asks for
  // "config/tesk/", so this key is neither exported nor warned about.
  consul_->Put("config/teskother/limits", "x");
  consul_->ClearRequests();

  // Neither "new" nor "new/tesk" exists yet, so the export has to create both. The slash at the
  // end is dropped in the messages, which is why they are compared with a second string.
  const std::string out = folder("new/tesk/");
  // The keys are all read before the first file is written.
  const std::string shown = folder("new/tesk");
  // Standard output stays empty, as the warnings and the names of the written files go to standard
  // error. Warnings follow the byte order of the keys: "." sorts before "a", so ./dot comes before
  // a/../../../../escape.
  EXPECT_RUN(kedo({"tesk", "export", out}), "",
             "Warning: skipped key config/tesk/notes: Unknown document \"notes\" of tesk: the "
             "documents are limits, upstreams/<upstream>\n"
             "Warning: skipped key config/tesk/upstreams/: it has an empty segment, so its file "
             "would lie outside " +
                 shown +
                 "\n"
                 "Warning: skipped key config/tesk/upstreams/./dot: it has a \".\" segment, so "
                 "its file would lie outside " +
                 shown +
                 "\n"
                 "Warning: skipped key config/tesk/upstreams/a/../../../../escape: it has a "
                 "\"..\" segment, so its file would lie outside " +
                 shown + "\n" + shown + "/limits.json\n" + shown + "/upstreams/api/v2.json\n" +
                 shown + "/upstreams/web.json\n",
             0);
  // The text that is not JSON is written too: a folder export does not parse the values. The slash
  // in api/v2 becomes a subfolder.
  EXPECT_EQ(filesBelow(out), (std::map<std::string, std::string>{
                                 {"limits.json", compact},
                                 {"upstreams/api/v2.json", "not json, kept as it is"},
                                 {"upstreams/web.json", laidUpstream("192.0.2.10")},
                             }));
  EXPECT_FALSE(fs::exists(dir_.Join("escape")));
  EXPECT_FALSE(fs::exists(folder("new/escape")));
  // The first request reads kedo's own settings, the second fetches all documents at once, so they
  // come from one moment and not from a request per key.
  EXPECT_EQ(consulRequests(), (std::vector<std::string>{"GET /v1/kv/config/kedo",
                                                        "GET /v1/kv/config/tesk/?recurse="}));
  std::vector<RecordedRequest> reqs = consul_->Requests();
  // The same client port on both requests shows that the connection was reused.
  EXPECT_EQ(reqs[0].remotePort, reqs[1].remotePort) << "one connection";
  EXPECT_TRUE(fs::is_empty(cacheRoot()) || !fs::exists(cacheRoot() + "/test")) << "no versions";

  // orvane's block document has its own file.
  consul_->Put("config/orvane/clusters", R"({"freq": {}})");
  // The name clusters is a document for orvane but not for tesk; the layout depends on the
  // service.
  EXPECT_RUN(kedo({"orvane", "export", folder("orvane")}), "",
             folder("orvane") + "/clusters.json\n", 0);
  EXPECT_EQ(filesBelow(folder("orvane")),
            (std::map<std::string, std::string>{{"clusters.json", R"({"freq": {}})"}}));
}

// A folder that holds anything needs --force; then the documents of the layout that this export
// did not write go, and everything else stays.
TEST_F(ExportImportTest, ExportIntoAFolderThatIsNotEmpty) {
  startCluster();
  consul_->Put("config/tesk/limits", laidLimits(100));
  consul_->Put("config/tesk/upstreams/web", laidUpstream("192.0.2.10"));
  const std::string out = folder();
  // Each entry is a case of its own. limits.json is overwritten, clusters.json and both gone.json
  // have names the layout could produce and are removed, and the rest must survive: notes.txt lies
  // in upstreams but is no .json file, while .git/config.json and other/x.json are .json files
  // outside the layout.
  const std::map<std::string, std::string> before = {
      {"README.md", "docs"},
      {"limits.json", "old"},
      {"clusters.json", "tesk has none"},
      {"upstreams/gone.json", "deleted from Consul"},
      {"upstreams/deep/gone.json", "deleted too"},
      {"upstreams/deep/notes.txt", "kept"},
      {".git/config.json", "kept"},
      {"other/x.json", "kept"},
  };
  for (const auto& [rel, text] : before)
    ASSERT_TRUE(dir_.WriteFile("out/" + rel, text));
  consul_->ClearRequests();
  EXPECT_RUN(kedo({"tesk", "export", out}), "",
             "Unable export tesk: " + out +
                 " is not empty; export into an empty or new folder, or use --force to replace "
                 "the documents in it\n",
             1);
  EXPECT_EQ(filesBelow(out), before);
  // Only the settings were fetched, so a refused export costs no read of the service.
  EXPECT_EQ(consulRequests(), std::vector<std::string>{"GET /v1/kv/config/kedo"})
      << "refused before the documents are read";

  // The new files are written before the old ones are removed, and the removals are listed in name
  // order. limits.json is replaced in place and so is not reported as removed.
  EXPECT_RUN(kedo({"tesk", "export", out, "--force"}), "",
             out + "/limits.json\n" + out + "/upstreams/web.json\n" + "Removed " + out +
                 "/clusters.json\nRemoved " + out + "/upstreams/deep/gone.json\nRemoved " + out +
                 "/upstreams/gone.json\n",
             0);
  // upstreams/deep stays because of notes.txt, though its gone.json went.
  EXPECT_EQ(filesBelow(out), (std::map<std::string, std::string>{
                                 {"README.md", "docs"},
                                 {"limits.json", laidLimits(100)},
                                 {"upstreams/web.json", laidUpstream("192.0.2.10")},
                                 {"upstreams/deep/notes.txt", "kept"},
                                 {".git/config.json", "kept"},
                                 {"other/x.json", "kept"},
                             }));

  // A linked folder inside is never followed: the export ends and the target keeps its files.
  ASSERT_TRUE(dir_.WriteFile("elsewhere/web.json", "theirs"));
  // The real folder has to go first, since the link takes its name.
  fs::remove_all(out + "/upstreams");
  // The target holds a web.json, the same name this export would write, so following the link
  // would overwrite it and the last check would see that.
  fs::create_directory_symlink(dir_.Join("elsewhere"), out + "/upstreams");
  // limits.json comes before upstreams and is already written when the link is met. An export that
  // fails midway therefore leaves the files it has finished.
  EXPECT_RUN(kedo({"tesk", "export", out, "--force"}), "",
             out + "/limits.json\nUnable export tesk: " + out + "/upstreams: is a symbolic link\n",
             1);
  EXPECT_EQ(readFile(dir_.Join("elsewhere/web.json")), "theirs");
}

// With -o json the documents become one object on standard output, keyed by document name. They
// are parsed and printed compactly, so the space in "[ ]" is lost, whereas a folder export keeps
// each byte.
TEST_F(ExportImportTest, ExportAsOneJsonDocument) {
  startCluster();
  consul_->Put("config/tesk/limits", laidLimits(100));
  consul_->Put("config/tesk/upstreams/web", R"({"servers": [ ]})");
  consul_->Put("config/tesk/upstreams/", "");
  consul_->ClearRequests();
  // The warning ends earlier than in a folder export: there is no file here that could lie outside
  // a folder.
  EXPECT_RUN(kedo({"tesk", "export", "-o", "json"}),
             "{\"limits\":{\"bucket_limit\":{\"limits\":{\"GET\":{\"capacity\":100,\"interval\":"
             "1000,\"quantum\":1}}}},\"upstreams/web\":{\"servers\":[]}}\n",
             "Warning: skipped key config/tesk/upstreams/: it has an empty segment\n", 0);
  EXPECT_EQ(consulRequests(), (std::vector<std::string>{"GET /v1/kv/config/kedo",
                                                        "GET /v1/kv/config/tesk/?recurse="}));
  EXPECT_FALSE(fs::exists(folder()));

  RunResult withDir = kedo({"tesk", "export", folder(), "-o", "json"});
  EXPECT_EQ(withDir.status, 1);
  EXPECT_EQ(withDir.out, "");
  // rfind with position 0 can only match at the start, so this is a prefix check and whatever
  // follows the first line is left open.
  EXPECT_EQ(withDir.err.rfind("Error: export -o json takes no DIR: it prints the documents on "
                              "standard output\n",
                              0),
            0u)
      << withDir.err;
  EXPECT_FALSE(fs::exists(folder()));

  // A folder export would write this text as it is, but inside one JSON object it would spoil the
  // whole output. So the run fails and standard output stays empty, with no half document on it.
  consul_->Put("config/tesk/upstreams/broken", "{\"servers\": [");
  EXPECT_RUN(kedo({"tesk", "export", "-o", "json"}), "",
             "Warning: skipped key config/tesk/upstreams/: it has an empty segment\n"
             "Unable export tesk: document upstreams/broken is not JSON: unexpected end of JSON "
             "input\n",
             1);
}

// What a DIR run sees: the plan on standard output, per document in name order; with --preview
// nothing more. Then one transaction of a check-and-set per changed document, the versions of
// the replaced ones, and the push of the changed upstreams in one table.
TEST_F(ExportImportTest, ImportPlansThenWritesOneTransactionAndPushes) {
  // One node that serves web with an empty list, while Consul already holds the upstream with host
  // 192.0.2.10.
  startTesk(1, "web", "[]", laidUpstream("192.0.2.10"));
  // The node must know the upstream already, since a push starts with a GET that would otherwise
  // be answered 404.
  nodes_[0]->SetUpstream("new", FakeNode::NodeDocument("new", "[]"));
  consul_->Put("config/tesk/limits", laidLimits(100));
  consul_->Put("config/tesk/upstreams/old", laidUpstream("192.0.2.30"));
  consul_->Put("config/tesk/upstreams/same", laidUpstream("192.0.2.40"));
  // Each write to Consul raises the index by one, so this depends on the order of the writes
  // above: web, limits, old, same. If web got 11, then same got 14, 14 - 2 = 12 is limits and 12 -
  // 1 = 11 is web. Another Put among them would shift the numbers.
  const uint64_t limitsIndex = consul_->Index() - 2;
  const uint64_t webIndex = limitsIndex - 1;
  const std::string out = folder();
  // Four files are documents: one changes limits, one changes web, one equals what Consul holds
  // and one is new. The upstream old has no file on purpose, and the last two files must be
  // ignored without a message.
  for (const auto& [rel, text] : std::map<std::string, std::string>{
           {"limits.json", laidLimits(200)},
           {"upstreams/web.json", laidUpstream("192.0.2.11")},
           {"upstreams/same.json", laidUpstream("192.0.2.40")},
           {"upstreams/new.json", laidUpstream("192.0.2.50")},
           {"README.md", "not a document"},
           {"other/x.json", "outside the layout"},
       })
    ASSERT_TRUE(dir_.WriteFile("out/" + rel, text));

  // Unchanged neighbours such as interval are left out of the diff. A changed element carries its
  // index ("0:"), an added one has none, and a new document is compared with an empty object.
  const std::string plan =
      "== limits ==\n"
      " {\n"
      "   \"bucket_limit\": {\n"
      "     \"limits\": {\n"
      "       \"GET\": {\n"
      "-        \"capacity\": 100,\n"
      "+        \"capacity\": 200,\n"
      "       }\n"
      "     }\n"
      "   }\n"
      " }\n"
      "== upstreams/new == new\n"
      " {\n"
      "+  \"servers\": [\n"
      "+    : {\n"
      "+      \"fail_timeout\": 30,\n"
      "+      \"host\": \"192.0.2.50\",\n"
      "+      \"max_fails\": 6,\n"
      "+      \"port\": 5100,\n"
      "+      \"weight\": 1\n"
      "+    }\n"
      "+  ]\n"
      " }\n"
      "== upstreams/old == not in DIR, left alone\n"
      "== upstreams/same == unchanged\n"
      "== upstreams/web ==\n"
      " {\n"
      "   \"servers\": [\n"
      "     0: {\n"
      "-      \"host\": \"192.0.2.10\",\n"
      "+      \"host\": \"192.0.2.11\",\n"
      "     }\n"
      "   ]\n"
      " }\n";
  consul_->ClearRequests();
  // The plan is the result and goes to standard output, the note that nothing happened to standard
  // error.
  EXPECT_RUN(kedo({"tesk", "import", out, "--preview"}, kNoColor), plan,
             "Preview: nothing was written or pushed.\n", 0);
  EXPECT_EQ(consulRequests(), (std::vector<std::string>{"GET /v1/kv/config/kedo",
                                                        "GET /v1/kv/config/tesk/?recurse="}));
  EXPECT_EQ(nodeRequests(), 0u);
  EXPECT_EQ(versions("limits"), 0u);
  // -a shows each changed document whole.
  RunResult all = kedo({"tesk", "import", out, "--preview", "-a"}, kNoColor);
  // Shows that the line is absent from the normal plan, so finding it in the next check is the
  // work of -a.
  EXPECT_EQ(plan.find("\"interval\": 1000"), std::string::npos);
  EXPECT_NE(all.out.find("        \"interval\": 1000,\n"), std::string::npos) << all.out;

  consul_->ClearRequests();
  const std::string host = hosts_[0];
  // The rule under the HOST column covers the host name and one space on each side.
  const std::string dashes(host.size() + 2, '-');
  // HOST has four letters and is centred over the host name, with the odd space on the right. A
  // host of nine characters leaves 5 spaces, 2 before and 3 after. The host must have at least
  // four characters, or the subtraction wraps.
  const std::string pad(host.size() - 4, ' ');
  EXPECT_RUN(kedo({"tesk", "import", out}, kNoColor),
             plan +
                 "Written in one transaction: limits, upstreams/new, upstreams/web\n"
                 "\nUpdate Servers:\t\n"
                 "  UPSTREAM | " +
                 pad.substr(0, pad.size() / 2) + "HOST" + pad.substr(pad.size() / 2) +
                 " | STATUS  \n-----------+" + dashes + "+---------\n  new      | " + host +
                 " | OK      \n  web      | " + host + " | OK      \n",
             "", 0);
  // Nothing is read again between the plan and the write: the indexes in the transaction come from
  // the read that the plan was made from, so a later change by someone else makes the check fail.
  EXPECT_EQ(consulRequests(),
            (std::vector<std::string>{"GET /v1/kv/config/kedo",
                                      "GET /v1/kv/config/tesk/?recurse=", "PUT /v1/txn"}));
  // The operations are in name order. The new upstream has index 0, so it is only created if
  // nobody else did so meanwhile, and the unchanged upstream has no operation.
  EXPECT_EQ(txnBody(),
            "[" + casOp("config/tesk/limits", laidLimits(200), limitsIndex) + "," +
                casOp("config/tesk/upstreams/new", laidUpstream("192.0.2.50"), 0) + "," +
                casOp("config/tesk/upstreams/web", laidUpstream("192.0.2.11"), webIndex) + "]");
  EXPECT_EQ(consul_->Get("config/tesk/limits"), laidLimits(200));
  EXPECT_EQ(consul_->Get("config/tesk/upstreams/web"), laidUpstream("192.0.2.11"));
  EXPECT_EQ(consul_->Get("config/tesk/upstreams/new"), laidUpstream("192.0.2.50"));
  EXPECT_EQ(consul_->Get("config/tesk/upstreams/old"), laidUpstream("192.0.2.30"));
  EXPECT_EQ(versions("limits"), 1u);
  // A version holds the value that was replaced, not the one that was written.
  EXPECT_EQ(versionValue("limits"), laidLimits(100));
  EXPECT_EQ(versionValue("upstreams/web"), laidUpstream("192.0.2.10"));
  EXPECT_EQ(versions("upstreams/new"), 0u) << "it replaced nothing";
  EXPECT_EQ(versions("upstreams/same"), 0u);
  EXPECT_EQ(*nodes_[0]->Upstream("web"), FakeNode::NodeDocument("web", pushedList("192.0.2.11")));
  EXPECT_EQ(*nodes_[0]->Upstream("new"), FakeNode::NodeDocument("new", pushedList("192.0.2.50")));

  // Nothing changed now: said so, no transaction, nothing pushed.
  consul_->ClearRequests();
  // The node's record still holds the push above and would spoil the count of 0 below.
  nodes_[0]->ClearRequests();
  // Running the same import twice is harmless: all documents now compare equal, and having nothing
  // to do still ends with status 0.
  EXPECT_RUN(kedo({"tesk", "import", out}),
             "== limits == unchanged\n== upstreams/new == unchanged\n== upstreams/old == not in "
             "DIR, left alone\n== upstreams/same == unchanged\n== upstreams/web == unchanged\n"
             "No document changed: nothing to import.\n",
             "", 0);
  EXPECT_EQ(txnBody(), "");
  EXPECT_EQ(nodeRequests(), 0u);
}

TEST_F(ExportImportTest, ImportAsJson) {
  startTesk(1, "web", "[]", laidUpstream("192.0.2.10"));
  consul_->Put("config/tesk/limits", laidLimits(100));
  ASSERT_TRUE(dir_.WriteFile("out/limits.json", laidLimits(300)));
  ASSERT_TRUE(dir_.WriteFile("out/upstreams/web.json", laidUpstream("192.0.2.12")));
  RunResult r = kedo({"tesk", "import", folder(), "-o", "json"}, kNoColor);
  EXPECT_EQ(r.status, 0) << r.err;
  // Standard output holds nothing but the JSON, so it can be piped. limits is among the written
  // documents but has no entry in pushes, as only upstreams are sent to nodes.
  EXPECT_EQ(r.out,
            "{\"written\":[\"limits\",\"upstreams/web\"],\"pushes\":{\"web\":{\"upstream\":"
            "\"web\",\"preview\":false,\"nodes\":[{\"node\":\"" +
                hosts_[0] + "\",\"ok\":true}]}}}\n");
  // The plan goes to standard error.
  EXPECT_EQ(r.err.rfind("== limits ==\n", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("Written in one transaction: limits, upstreams/web\n"), std::string::npos);

  // With nothing to do the object keeps both members, empty, so a reader needs no special case.
  EXPECT_RUN(kedo({"tesk", "import", folder(), "-o", "json"}), "{\"written\":[],\"pushes\":{}}\n",
             "== limits == unchanged\n== upstreams/web == unchanged\nNo document changed: "
             "nothing to import.\n",
             0);
}

// Every document is checked as edit checks it, every problem is named, and nothing is written.
TEST_F(ExportImportTest, ImportRefusesDocumentsWithProblems) {
  startTesk(1, "web", "[]", laidUpstream("192.0.2.10"));
  consul_->Put("config/tesk/limits", laidLimits(100));
  const std::string out = folder();
  // Three different problems follow: text that is cut off, JSON that breaks a rule of upstreams,
  // and a file whose name is no document of tesk. new.json is valid and must still not be written.
  ASSERT_TRUE(dir_.WriteFile("out/limits.json", "{\"bucket_limit\": "));
  ASSERT_TRUE(dir_.WriteFile("out/upstreams/web.json", "{\"servers\": []}"));
  ASSERT_TRUE(dir_.WriteFile("out/upstreams/new.json", laidUpstream("192.0.2.50")));
  ASSERT_TRUE(dir_.WriteFile("out/clusters.json", "{}"));
  consul_->ClearRequests();
  // The problems are listed in the order of the file names, and the check goes on after the first
  // one, so a single run names all three.
  EXPECT_RUN(kedo({"tesk", "import", out}), "",
             out +
                 "/clusters.json: keeps no document: Unknown document \"clusters\" of tesk: the "
                 "documents are limits, upstreams/<upstream>\n" +
                 out + "/limits.json: not JSON: unexpected end of JSON input\n" + out +
                 "/upstreams/web.json: servers: Need at least 1 server\n"
                 "Unable import " +
                 out + ": 3 problems; nothing was written\n",
             1);
  EXPECT_EQ(txnBody(), "");
  EXPECT_EQ(consul_->Get("config/tesk/limits"), laidLimits(100));
  // The valid document was held back together with the faulty ones.
  EXPECT_FALSE(consul_->Get("config/tesk/upstreams/new"));

  EXPECT_RUN(kedo({"tesk", "import", folder("none")}), "",
             "Unable import " + folder("none") + ": open " + folder("none") +
                 ": no such file or directory\n",
             1);
}

// Another writer changed a document since the recursive read: Consul rolls the whole
// transaction back, the import names that document, and nothing is written or kept.
TEST_F(ExportImportTest, ImportOfAStaleDocumentIsRolledBackWhole) {
  startTesk(1, "web", "[]", laidUpstream("192.0.2.10"));
  consul_->Put("config/tesk/limits", laidLimits(100));
  ASSERT_TRUE(dir_.WriteFile("out/limits.json", laidLimits(200)));
  ASSERT_TRUE(dir_.WriteFile("out/upstreams/web.json", laidUpstream("192.0.2.11")));
  // The other write is held until the import sends its PUT, so it lands after the read and before
  // the transaction. It raises web's index, and the check-and-set with the index read earlier no
  // longer holds.
  consul_->WriteBeforeNextPut("config/tesk/upstreams/web", laidUpstream("192.0.2.99"));
  RunResult r = kedo({"tesk", "import", folder()}, kNoColor);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Unable import " + folder() +
                       ": Consul rolled the transaction back: document upstreams/web changed "
                       "since it was read; nothing was written\n");
  // The operation on limits would have held on its own; it is undone because it shares the
  // transaction with web.
  EXPECT_EQ(consul_->Get("config/tesk/limits"), laidLimits(100)) << "all or nothing";
  EXPECT_EQ(consul_->Get("config/tesk/upstreams/web"), laidUpstream("192.0.2.99"));
  // No version remains, since nothing was replaced by this import.
  EXPECT_EQ(versions("limits"), 0u);
  EXPECT_EQ(versions("upstreams/web"), 0u);
  EXPECT_EQ(nodeRequests(), 0u);
}

// Consul's limits: more than 128 changed documents are refused before anything is sent (128 go
// in one transaction), and a transaction above txn_max_req_len is answered 413.
TEST_F(ExportImportTest, ImportWithinConsulsLimits) {
  startCluster();
  // The files are u1000 to u1128, one more than a transaction may hold. Starting at 1000 keeps the
  // names equally long, so name order is also number order.
  for (int i = 0; i < 129; ++i) {
    ASSERT_TRUE(dir_.WriteFile("out/upstreams/u" + std::to_string(1000 + i) + ".json",
                               laidUpstream("192.0.2.1")));
  }
  consul_->ClearRequests();
  RunResult r = kedo({"tesk", "import", folder()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Unable import " + folder() +
                       ": 129 documents changed, more than the 128 operations one Consul "
                       "transaction may hold; nothing was written\n");
  EXPECT_EQ(txnBody(), "");

  // Taking away the last file leaves exactly 128, the largest number that is accepted.
  fs::remove(folder() + "/upstreams/u1128.json");
  r = kedo({"tesk", "import", folder()});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string body = txnBody();
  // Each operation has two opening braces, its own and that of "KV", and base64 contains none, so
  // 128 operations give 256.
  EXPECT_EQ(std::count(body.begin(), body.end(), '{'), 2 * 128);
  // The extra key is config/kedo, the settings that were there before the import.
  EXPECT_EQ(consul_->Snapshot().size(), 1u + 128u);
  // No node serves tesk: nothing is pushed, and each upstream says so.
  EXPECT_NE(r.err.find("Not found nodes for upstream u1000: nothing pushed\n"), std::string::npos);

  // A body above the limit of this Consul: its message, and nothing written.
  fs::remove_all(folder());
  consul_->Put("config/tesk/limits", laidLimits(100));
  ASSERT_TRUE(dir_.WriteFile("out/limits.json", laidLimits(200)));
  // The agent takes the larger of its two limits: both are set below the body (277 bytes).
  consul_->SetMaxValueSize(200);
  consul_->SetMaxTxnSize(250);
  consul_->ClearRequests();
  r = kedo({"tesk", "import", folder()});
  EXPECT_EQ(r.status, 1);
  // The size is taken from the body that was really sent, so the expected message stays right if
  // the document changes. The transaction being the last request also shows that a 413 is taken as
  // a clear refusal: nothing is read back, unlike after a lost answer.
  const std::string sent = std::to_string(consul_->Requests().back().body.size());
  EXPECT_EQ(consul_->Requests().back().path, "/v1/txn");
  EXPECT_EQ(r.err, "Unable import " + folder() +
                       ": the transaction was too large for this Consul: Unexpected response "
                       "code: 413 (Request body(" +
                       sent +
                       " bytes) too large, max size: 250 bytes. See "
                       "https://developer.hashicorp.com/docs/agent/config/"
                       "config-files#txn_max_req_len.); nothing was written\n");
  EXPECT_EQ(consul_->Get("config/tesk/limits"), laidLimits(100));
  EXPECT_EQ(versions("limits"), 0u);
}

// The answer to the transaction was lost: the whole service is read back once, consistently on
// a new connection, and decides.
TEST_F(ExportImportTest, ImportWhoseAnswerIsLostIsJudgedByReadingTheServiceBack) {
  startTesk(1, "web", "[]", laidUpstream("192.0.2.10"));
  ASSERT_TRUE(dir_.WriteFile("out/limits.json", laidLimits(200)));
  ASSERT_TRUE(dir_.WriteFile("out/upstreams/web.json", laidUpstream("192.0.2.11")));
  ASSERT_TRUE(dir_.WriteFile("out/upstreams/new.json", laidUpstream("192.0.2.50")));
  nodes_[0]->SetUpstream("new", FakeNode::NodeDocument("new", "[]"));
  // The expected messages are regular expressions, because the port and the text of the connection
  // error vary from run to run.
  const std::string lost = "Put \"http://127\\.0\\.0\\.1:[0-9]+/v1/txn\": [^\n]*";
  // apply tells whether Consul stores the transaction before the answer goes wrong, failReadsAfter
  // is the status that the read back gets (0 lets it succeed), and written is what Consul must
  // hold in the end.
  struct Case {
    const char* name;
    Fault::Kind kind;
    bool apply;
    int failReadsAfter;
    int status;
    std::string err;  // a regular expression
    bool written;
  } cases[] = {
      {"applied", Fault::Kind::kDropAnswer, true, 0, 0,
       "The answer to the transaction was lost; reading the service back shows the changes "
       "stored\\.\n",
       true},
      {"not applied", Fault::Kind::kDropAnswer, false, 0, 1,
       "Unable import " + folder() + ": " + lost +
           "; the answer was lost and reading the keys back shows the old values; nothing was "
           "written\n",
       false},
      {"unknown", Fault::Kind::kGatewayError, true, 500, 1,
       "Unable import " + folder() +
           ": Unexpected response code: 502 \\(upstream connect error or disconnect/reset before "
           "headers\\); reading the keys back failed: Unexpected response code: 500 \\(rpc error "
           "making call: No cluster leader\\)\n"
           "The outcome of the write of config/tesk/limits is unknown: Consul may hold the new "
           "value\\. The replaced value is kept as version ([0-9_-]+); restore it with: kedo "
           "--cluster test tesk rollback set limits \\1\n"
           "The outcome of the write of config/tesk/upstreams/new is unknown: Consul may hold it; "
           "it did not exist before, so no version was kept\n"
           "The outcome of the write of config/tesk/upstreams/web is unknown: Consul may hold the "
           "new value\\. The replaced value is kept as version ([0-9_-]+); restore it with: kedo "
           "--cluster test tesk rollback set upstreams/web \\2\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one Consul and one node, and a case may leave the new values stored. Faults
    // go first, then the old values return, and new is deleted because it has to be created again.
    consul_->ClearFaults();
    consul_->Put("config/tesk/limits", laidLimits(100));
    consul_->Put("config/tesk/upstreams/web", laidUpstream("192.0.2.10"));
    consul_->Delete("config/tesk/upstreams/new");
    // Versions kept by the case before would be counted again below.
    fs::remove_all(cacheRoot());
    nodes_[0]->ClearRequests();
    Fault f;
    f.kind = c.kind;
    f.apply = c.apply;
    f.failReadsAfter = c.failReadsAfter;
    consul_->SetWriteFault(f);
    consul_->ClearRequests();
    RunResult r = kedo({"tesk", "import", folder()}, kShortRequestLimit);
    EXPECT_EQ(r.status, c.status) << r.err;
    // regex_match needs the whole of standard error to fit, so an additional line fails the case
    // too.
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << r.err;
    std::vector<RecordedRequest> reqs = consul_->Requests();
    // The lines below index into the list, so a wrong count has to stop the test here. The four
    // are the settings, the recursive read, the transaction and the single read back.
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[2].path, "/v1/txn");
    // "consistent" makes the Consul leader confirm its role before it answers, so the read cannot
    // show an older state that would be mistaken for a write that failed.
    EXPECT_EQ(reqs[3].method + " " + reqs[3].path + "?" + reqs[3].query,
              "GET /v1/kv/config/tesk/?consistent=&recurse=");
    EXPECT_NE(reqs[3].remotePort, reqs[2].remotePort) << "the read takes a new connection";
    EXPECT_EQ(consul_->Get("config/tesk/limits"), c.written ? laidLimits(200) : laidLimits(100));
    // A version is dropped only when the write is known not to have happened. In the "unknown"
    // case it stays, since Consul may hold the new value and the printed rollback command needs
    // the old one.
    const bool kept = c.status != 1 || c.written;
    EXPECT_EQ(versions("limits"), kept ? 1u : 0u);
    EXPECT_EQ(versions("upstreams/web"), kept ? 1u : 0u);
    // Two upstreams, new and web, take two requests each at the one node, which makes 4. With an
    // unknown outcome nothing is pushed, although Consul did store the values.
    EXPECT_EQ(nodeRequests(), c.status == 0 ? 4u : 0u) << "pushed only once known written";
  }
}

// A node that fails an upstream's push: that upstream is named with the command that sends it
// again, the others are pushed all the same, and the status is 3.
TEST_F(ExportImportTest, ImportWithAFailedNodeEndsWithThree) {
  startTesk(1, "web", "[]", laidUpstream("192.0.2.10"));
  ASSERT_TRUE(dir_.WriteFile("out/upstreams/web.json", laidUpstream("192.0.2.11")));
  // The node does not know this upstream: its GET is answered 404.
  ASSERT_TRUE(dir_.WriteFile("out/upstreams/api.json", laidUpstream("192.0.2.12")));
  // Run without NO_COLOR, so the table below is compared with its colour sequences.
  RunResult r = kedo({"tesk", "import", folder()});
  // Status 3 sets this apart from 1: Consul holds the new documents and only a node is behind.
  EXPECT_EQ(r.status, 3);
  const std::string host = hosts_[0];
  EXPECT_NE(r.out.find("Written in one transaction: upstreams/api, upstreams/web\n"),
            std::string::npos)
      << r.out;
  // The padding follows the reset sequence and is counted on the visible word: FAILED gets two
  // spaces and OK six, so both cells are 8 wide.
  EXPECT_NE(r.out.find("  api      | " + host + " | \x1b[1;31mFAILED\x1b[0m  \n"),
            std::string::npos)
      << testsupport::Visible(r.out);
  EXPECT_NE(r.out.find("  web      | " + host + " | \x1b[1;32mOK\x1b[0m      \n"),
            std::string::npos)
      << testsupport::Visible(r.out);
  EXPECT_EQ(r.err, "Node " + host + " FAILED: GET \"http://" + host +
                       ":1992/upstream/api\": 404 Not Found\n"
                       "Not every node took the new list; send it again with: kedo tesk upstream "
                       "push api\n");
  // api comes before web and fails, yet web still reaches the node.
  EXPECT_EQ(*nodes_[0]->Upstream("web"), FakeNode::NodeDocument("web", pushedList("192.0.2.11")));
  // The failed push does not undo the write in Consul, so sending the list again is enough to
  // bring the node up to date.
  EXPECT_EQ(consul_->Get("config/tesk/upstreams/api"), laidUpstream("192.0.2.12"));
}

// An export imported unchanged is no change; the same folder carries a service from one
// cluster to another.
TEST_F(ExportImportTest, ExportThenImportRoundTrips) {
  startCluster();
  consul_->Put("config/tesk/limits", laidLimits(100));
  consul_->Put("config/tesk/upstreams/api/v2", laidUpstream("192.0.2.10"));
  // The import below works on these files, so a failed export ends the test here.
  ASSERT_EQ(kedo({"tesk", "export", folder()}).status, 0);
  EXPECT_RUN(kedo({"tesk", "import", folder()}),
             "== limits == unchanged\n== upstreams/api/v2 == unchanged\nNo document changed: "
             "nothing to import.\n",
             "", 0);

  // A second Consul with its own keys. It needs config/kedo as well, since kedo reads that key
  // first on each of these runs.
  testsupport::ConsulServer other;
  ASSERT_TRUE(other.ok());
  other.Put("config/kedo", R"({"enable": true})");
  // The current cluster stays "test", so only the --cluster flag of the next run can lead to the
  // other Consul.
  writeConfig("current-cluster: test\nclusters:\n- name: test\n  address: " + consul_->address() +
              "\n  config-prefix: config\n- name: other\n  address: " + other.address() +
              "\n  config-prefix: config\n");
  RunResult r = kedo({"--cluster", "other", "tesk", "import", folder()});
  // Nothing is there yet in the other cluster, so both documents are created.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(other.Get("config/tesk/limits"), laidLimits(100));
  EXPECT_EQ(other.Get("config/tesk/upstreams/api/v2"), laidUpstream("192.0.2.10"));
}

}  // namespace
}  // namespace kedo::e2e
