// Tests of the document write path (SetJsonValue) and typed reads (GetJsonValue).
#include <gtest/gtest.h>

#include <filesystem>

#include "cache/cache.h"
#include "config/user.h"
#include "consul/client.h"
#include "devserver/consul_server.h"
#include "diff/json.h"
#include "json/decode.h"
#include "support/env.h"

namespace kedo::consul {
namespace {

namespace fs = std::filesystem;

// The client's cluster uses the directory "config" and the name "t", and versions of this key lie
// under kedo/cache/t/tesk/upstreams/web. The leading "config/" is therefore dropped from the path
// and the cluster name put in its place. versionCount and onlyVersion spell that path out, so
// changing this key means changing them too.
const char* const kKey = "config/tesk/upstreams/web";
// Stored by another tool: compact, keys unsorted, a member kedo does not model.
const char* const kOrigin =
    R"({"try":3,"servers":[{"host":"a","port":1}],"zone":{"b":[1,2,3],"a":"x"}})";
// Replaces the member "servers" of kOrigin. The result must be kLaidOut, so the two constants have
// to change together.
const char* const kNewServers = R"([{"host":"b","port":2}])";
// The form in which a document is written: keys sorted at each level, two spaces per level, and a
// newline at the end. An array of plain numbers stays on one line, while an array holding an
// object is spread out. "try" and "zone" come over from kOrigin, which shows that a change to one
// member keeps the others, known to kedo or not.
const char* const kLaidOut =
    "{\n"
    "  \"servers\": [\n"
    "    {\n"
    "      \"host\": \"b\",\n"
    "      \"port\": 2\n"
    "    }\n"
    "  ],\n"
    "  \"try\": 3,\n"
    "  \"zone\": {\n"
    "    \"a\": \"x\",\n"
    "    \"b\": [1, 2, 3]\n"
    "  }\n"
    "}\n";

// Each test starts with kOrigin stored under kKey and a version directory of its own. client_ is
// declared last, so it is destroyed before the server and the directory that it works with.
class SetJsonValueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ = {"t", server_.address(), "config"};
    ClientOptions options;
    options.dirs = {.cache = dir_.path()};
    // These words, with "kedo" put in front, become the first line of each version this client
    // stores.
    options.commandLine = cache::CommandLine({"tesk", "upstream", "add", "web", "b:2"});
    auto made = Client::NewClient(cluster_, options);
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to use a null
    // client_.
    ASSERT_TRUE(made.ok()) << made.error().message();
    client_ = std::move(made).value();
    server_.Put(kKey, kOrigin);
  }

  // Counts the directory entries of kKey's versions. A directory that was never made counts as 0;
  // without the check the iterator would throw on the missing path.
  size_t versionCount() const {
    fs::path dir = fs::path(dir_.path()) / "kedo/cache/t/tesk/upstreams/web";
    if (!fs::exists(dir))
      return 0;
    return std::distance(fs::directory_iterator(dir), fs::directory_iterator());
  }

  // Returns the whole content of the first entry found, so it names a definite version only when
  // versionCount is 1. An empty directory gives "", but a missing one makes the iterator throw;
  // call it only where a write is expected.
  std::string onlyVersion() const {
    fs::path dir = fs::path(dir_.path()) / "kedo/cache/t/tesk/upstreams/web";
    for (const auto& e : fs::directory_iterator(dir)) {
      std::ifstream in(e.path(), std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    }
    return "";
  }

  testsupport::ConsulServer server_;
  testsupport::TempDir dir_;
  config::Cluster cluster_;
  std::unique_ptr<Client> client_;
};

// Preview alone decides whether anything is written, and a version goes with each write. Verbose
// alone decides whether a diff comes back. All-diff only picks the form of that diff, so without
// verbose it changes nothing: "all-diff alone" writes and returns "". "preview and verbose"
// returns the diff, while Consul keeps kOrigin and no version is left.
TEST_F(SetJsonValueTest, OptionsDecideDiffWriteAndVersion) {
  struct Case {
    const char* name;
    bool preview, verbose, allDiff;
    bool wantDiff, wantWrite;
  } cases[] = {
      {"none", false, false, false, false, true},
      {"verbose", false, true, false, true, true},
      {"verbose and all-diff", false, true, true, true, true},
      {"preview", true, false, false, false, false},
      {"preview and verbose", true, true, false, true, false},
      {"all-diff alone", false, false, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that writes leaves kLaidOut and a version behind. Both are reset here, since the
    // preview cases expect to find kOrigin and the version counts must start from 0.
    server_.Put(kKey, kOrigin);
    fs::remove_all(fs::path(dir_.path()) / "kedo/cache/t");
    SetResult r = client_->SetJsonValue(kKey, "servers", NewValue::Encoded(kNewServers), kOrigin,
                                        /*preview=*/c.preview, /*verbose=*/c.verbose,
                                        /*onlyDiff=*/!c.allDiff);
    ASSERT_FALSE(r.err) << r.err.message();
    // The expected text comes from the same diff function, so this checks which documents and
    // options reach it, not how a diff looks. The check below for a non-empty diff keeps two empty
    // results from passing as equal.
    EXPECT_EQ(r.diff, c.wantDiff ? diff::JsonDiff(kOrigin, kLaidOut, !c.allDiff, true) : "");
    if (c.wantDiff) {
      EXPECT_NE(r.diff, "");
    }
    EXPECT_EQ(*server_.Get(kKey), c.wantWrite ? kLaidOut : kOrigin);
    EXPECT_EQ(versionCount(), c.wantWrite ? 1u : 0u);
    if (c.wantWrite) {
      // A version holds the command line, a newline and then the old document byte for byte, still
      // compact and unsorted. It is the state before the change, not the new document.
      EXPECT_EQ(onlyVersion(), std::string("kedo tesk upstream add web b:2\n") + kOrigin);
    }
  }
}

// The stored document already has the new servers and is already laid out, so old and new text are
// the same and even verbose gives an empty diff. An empty diff must not be read as "nothing
// happened": a version is stored all the same.
TEST_F(SetJsonValueTest, EqualValueStillWritesAndStoresAVersion) {
  std::string laid = kLaidOut;
  server_.Put(kKey, laid);
  SetResult r = client_->SetJsonValue(kKey, "servers", NewValue::Encoded(kNewServers), laid,
                                      /*preview=*/false, /*verbose=*/true, /*onlyDiff=*/true);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.diff, "");
  EXPECT_EQ(versionCount(), 1u);
}

// An empty path makes the value the whole new document instead of one member. It is not stored as
// given: "a" moves before "b", the array with an object in it is spread out, and the null member
// is kept.
TEST_F(SetJsonValueTest, WholeDocumentBytesAreLaidOut) {
  SetResult r = client_->SetJsonValue(kKey, "", NewValue::Bytes(R"({"b":1,"a":[{"c":null}]})"),
                                      kOrigin, /*preview=*/false, /*verbose=*/false,
                                      /*onlyDiff=*/true);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(*server_.Get(kKey),
            "{\n  \"a\": [\n    {\n      \"c\": null\n    }\n  ],\n  \"b\": 1\n}\n");
}

// The first case fails because "servers" has to be put into an origin that does not parse, the
// second because the new document itself is cut short. Both must stop before the version is
// stored, not only before the write.
TEST_F(SetJsonValueTest, FailuresWriteNothing) {
  struct Case {
    const char* name;
    std::string path;
    NewValue value;
    std::string origin;
  } cases[] = {
      {"origin is not JSON", "servers", NewValue::Encoded(kNewServers), "not json"},
      {"new document is not JSON", "", NewValue::Bytes("{\"a\":"), kOrigin},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Verbose is on, so the empty diff below comes from the failure and not from the options.
    SetResult r = client_->SetJsonValue(kKey, c.path, c.value, c.origin, /*preview=*/false,
                                        /*verbose=*/true, /*onlyDiff=*/true);
    EXPECT_TRUE(r.err);
    EXPECT_EQ(r.diff, "");
    EXPECT_EQ(*server_.Get(kKey), kOrigin);
    EXPECT_EQ(versionCount(), 0u);
  }
}

// The version is stored before the write; a write that Consul refuses takes it away again.
TEST_F(SetJsonValueTest, FailedConsulWriteKeepsNoVersion) {
  // The path is matched as a prefix, so it covers kKey, which lies below config/tesk.
  server_.FailPath("/v1/kv/config/tesk", 500, "boom");
  SetResult r = client_->SetJsonValue(kKey, "servers", NewValue::Encoded(kNewServers), kOrigin,
                                      /*preview=*/false, /*verbose=*/true, /*onlyDiff=*/true);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message(), "Unexpected response code: 500 (boom)");
  EXPECT_NE(r.diff, "") << "the diff comes back with the error";
  EXPECT_EQ(versionCount(), 0u);
}

// A write that never left (nothing listens) cannot have been stored: its version goes at once,
// with no read of the key to judge it.
TEST_F(SetJsonValueTest, WriteThatNeverLeftGivesUpTheVersionAtOnce) {
  // The cluster name and the cache directory are those of the fixture, so versionCount still looks
  // where this client would store its version. Only the address differs.
  config::Cluster nowhere{"t", "127.0.0.1:" + std::to_string(testsupport::UnusedPort()), "config"};
  ClientOptions options;
  options.dirs = {.cache = dir_.path()};
  auto made = Client::NewClient(nowhere, options);
  ASSERT_TRUE(made.ok());
  SetResult r = made.value()->SetJsonValue(kKey, "servers", NewValue::Encoded(kNewServers), kOrigin,
                                           /*preview=*/false, /*verbose=*/false,
                                           /*onlyDiff=*/true);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.outcome, WriteOutcome::kNotWritten);
  // These words in the message would tell of a read made after the write; the test takes their
  // absence as proof that the client did not try one.
  EXPECT_EQ(r.err.message().find("reading the key back"), std::string::npos) << r.err.message();
  EXPECT_EQ(r.version, "");
  EXPECT_EQ(versionCount(), 0u);
}

// Storing the version comes first, and its failure stops the write. With the steps the other way
// round, the new document could be in Consul with no version of the old one.
TEST_F(SetJsonValueTest, ChangeIsRefusedWhenItsVersionCannotBeStored) {
  // A cache root below a regular file cannot be created.
  ASSERT_TRUE(dir_.WriteFile("blocker", "x"));
  ClientOptions options;
  options.dirs = {.cache = dir_.Join("blocker")};
  auto made = Client::NewClient(cluster_, options);
  ASSERT_TRUE(made.ok());
  SetResult r = made.value()->SetJsonValue(kKey, "servers", NewValue::Encoded(kNewServers), kOrigin,
                                           /*preview=*/false, /*verbose=*/false,
                                           /*onlyDiff=*/true);
  ASSERT_TRUE(r.err);
  // The message names the key, the path that failed and the way out. The path is the blocker
  // itself, since that is where making directories first fails.
  EXPECT_EQ(r.err.message(),
            "the version of config/tesk/upstreams/web could not be stored, so nothing was "
            "written: mkdir " +
                dir_.Join("blocker") +
                ": not a directory (make the version cache writable, or set KEDO_CACHE to a "
                "writable directory)");
  EXPECT_EQ(*server_.Get(kKey), kOrigin) << "Consul keeps the old document";
}

TEST_F(SetJsonValueTest, GetJsonValueKeepsRawBytesAndReportsDecodeErrors) {
  int64_t tries = 0;
  // The decoder gets the parsed document and writes to `tries`; the error it returns becomes the
  // error of the read.
  auto decode = [&](const json::Value& v) { return json::GetInt64(v, "try", &tries); };
  RawResult got = client_->GetJsonValue(kKey, decode);
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.raw, kOrigin);
  EXPECT_EQ(tries, 3);

  // A missing key reads as an empty value, and empty text is not JSON. A typed read therefore
  // fails where GetValue would return "" without an error.
  RawResult missing = client_->GetJsonValue("config/tesk/upstreams/none", decode);
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(missing.err.message(), "unexpected end of JSON input");
  EXPECT_EQ(missing.raw, "");

  // The string "3" is not taken for the number 3. The raw text still comes back with the error, so
  // a caller can use the document although it did not decode.
  server_.Put("config/x", R"({"try":"3"})");
  RawResult wrong = client_->GetJsonValue("config/x", decode);
  EXPECT_TRUE(wrong.err);
  EXPECT_EQ(wrong.raw, R"({"try":"3"})");
}

}  // namespace
}  // namespace kedo::consul
