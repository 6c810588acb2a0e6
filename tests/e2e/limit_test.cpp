// End-to-end tests of the limit commands: get, set-multiplier and their completion.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "e2e/kedo_fixture.h"

namespace kedo::e2e {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Checks the limit commands from the command line down to the document stored in Consul. Before a
// test, SetUp stores one sample document under this key; the test runs kedo, then compares the
// printed tables and, for changes, the stored text and the version files in the cache. The
// expected tables and numbers are worked out from that sample, so a change to it has to be carried
// through the tests that use it. Tests that need another document replace or delete the key first.
const char* const kKey = "config/tesk/limits";

// As another tool stored it: members in any order, explicit zeros, members kedo does not know.
const char* const kLimits = R"({"enable": true, "extra": {"keep": [1, 2]},
 "uri_limit": {"limits": {"GET": {"capacity": 3000, "interval": 1000, "quantum": 3000},
                          "DELETE": {"no_limit": true, "no_delay": true}}},
 "bucket_limit": {"enable": true, "capacity": 7, "limits": {
   "HEAD": {"capacity": 2000, "interval": 1000, "quantum": 2000},
   "GET": {"capacity": 100, "interval": 1000, "quantum": 0, "no_limit": false, "unknown": 1,
           "limits": {"b1": {"capacity": 50, "interval": 1000, "quantum": 5, "no_delay": true}}},
   "PUT": {"capacity": 10, "interval": 1, "quantum": 4,
           "limits": {"b1": {"capacity": 8, "interval": 5, "quantum": 2, "no_limit": true}}},
   "DELETE": {"capacity": 3, "interval": 1000, "quantum": 3}}}})";

// Rows are appended to this text. It is a plain pointer, so a join with a string literal has to
// begin with std::string(kHeader).
const char* const kHeader =
    "  METHOD | NOLIMIT | NODELAY | CAPACITY | INTERVAL | QUANTUM  \n"
    "---------+---------+---------+----------+----------+----------\n";

class LimitTest : public KedoTest {
 protected:
  // startCluster makes the server and stores an enabled global record, without which the gate
  // would refuse the commands; only then can the limit document be put.
  void SetUp() override {
    startCluster();
    consul_->Put(kKey, kLimits);
  }

  // The version files stored for the limit document of tesk.
  std::vector<std::string> versions() const {
    // The files come in whatever order the directory gives them, so a comparison of the whole list
    // is dependable for one version at most.
    std::vector<std::string> out;
    std::string dir = cacheRoot() + "/test/tesk/limits";
    // Before the first change there is no such directory, and directory_iterator would throw on
    // it. An absent directory therefore counts as no versions.
    if (!fs::exists(dir))
      return out;
    for (const auto& e : fs::directory_iterator(dir))
      out.push_back(readFile(e.path().string()));
    return out;
  }

  // Tells whether a run got as far as reading the limit document. Requests for other keys, such as
  // the global record, do not count.
  bool limitsRead() const {
    for (const auto& r : consul_->Requests()) {
      if (r.path == std::string("/v1/kv/") + kKey)
        return true;
    }
    return false;
  }

  // The completion candidates and directive line of `kedo __complete args...`.
  testsupport::RunResult complete(Args args) const {
    // args is a copy, so the caller's list stays as it was and can be used again.
    args.insert(args.begin(), "__complete");
    return kedo(args);
  }
};

// Rows follow a fixed order of methods, not the stored one. A quantum of 0 is shown as 1, as for
// GET. POST has no entry in bucket_limit and still gets a row, with 0, 0 and 1.
TEST_F(LimitTest, GetDefaultShowsEveryMethod) {
  EXPECT_RUN(kedo({"tesk", "limit", "bucket", "get", "default"}),
             std::string(kHeader) +
                 "  HEAD   | false   | false   |     2000 |     1000 |    2000  \n"
                 "  GET    | false   | false   |      100 |     1000 |       1  \n"
                 "  PUT    | false   | false   |       10 |        1 |       4  \n"
                 "  POST   | false   | false   |        0 |        0 |       1  \n"
                 "  DELETE | false   | false   |        3 |     1000 |       3  \n",
             "", 0);
  // Naming a method cuts the table down to its row.
  EXPECT_RUN(
      kedo({"tesk", "limit", "bucket", "get", "default", "GET"}),
      std::string(kHeader) + "  GET    | false   | false   |      100 |     1000 |       1  \n", "",
      0);
  // The uri commands read uri_limit; a true switch is bold blue.
  EXPECT_RUN(kedo({"tesk", "limit", "uri", "get", "default", "DELETE"}),
             std::string(kHeader) +
                 "  DELETE | \x1b[1;34mtrue\x1b[0m    | \x1b[1;34mtrue\x1b[0m    |        0 |"
                 "        0 |       1  \n",
             "", 0);
}

// An override sits in the "limits" of a method's entry, under the bucket's name. b1 has one for
// GET and one for PUT, so HEAD, POST and DELETE get no row.
TEST_F(LimitTest, GetBucketListsOnlyItsOverrides) {
  const std::string rows =
      "  GET    | false   | \x1b[1;34mtrue\x1b[0m    |       50 |     1000 |       5  \n"
      "  PUT    | \x1b[1;34mtrue\x1b[0m    | false   |        8 |        5 |       2  \n";
  EXPECT_RUN(kedo({"tesk", "limit", "bucket", "get", "b1"}), kHeader + rows, "", 0);
  // With -v the table on standard output stays the same and the JSON goes to standard error. Its
  // members are sorted by name, and switches that are off are left out.
  EXPECT_RUN(kedo({"tesk", "limit", "bucket", "get", "b1", "-v"}), kHeader + rows,
             "GET: {\n  \"capacity\": 50,\n  \"interval\": 1000,\n  \"no_delay\": true,\n"
             "  \"quantum\": 5\n}\n\n"
             "PUT: {\n  \"capacity\": 8,\n  \"interval\": 5,\n  \"no_limit\": true,\n"
             "  \"quantum\": 2\n}\n\n",
             0);
  // Having no override is a normal result: the note goes to standard error and the status is 0. In
  // uri_limit b1 has no override under any method, so the next run gives the same note without
  // naming one.
  EXPECT_RUN(kedo({"tesk", "limit", "bucket", "get", "b1", "HEAD"}), "",
             "Not found, use default limit\n", 0);
  EXPECT_RUN(kedo({"tesk", "limit", "uri", "get", "b1"}), "", "Not found, use default limit\n", 0);
}

TEST_F(LimitTest, GetFailures) {
  EXPECT_RUN(kedo({"tesk", "limit", "bucket", "get", "b1", "get"}), "",
             "Invalid limit method: get\n", 1);
  // Method names are matched by exact letter case, and the bad one is refused before the document
  // is fetched.
  EXPECT_FALSE(limitsRead());

  struct Case {
    const char* name;
    const char* stored;  // nullptr: no key
    const char* err;
  } cases[] = {
      {"missing document", nullptr, "Unable Get Limit: unexpected end of JSON input\n"},
      {"string capacity", R"({"bucket_limit": {"limits": {"GET": {"capacity": "1"}}}})",
       "Unable Get Limit: json: cannot unmarshal string into field capacity of type int64\n"},
      {"not an object", "[1]",
       "Unable Get Limit: json: cannot unmarshal array into a JSON object\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stored) {
      consul_->Put(kKey, c.stored);
    } else {
      // A missing key is reported just as a parser reports empty text, not with a message of its
      // own.
      consul_->Delete(kKey);
    }
    EXPECT_RUN(kedo({"tesk", "limit", "bucket", "get", "default"}), "", c.err, 1);
  }
  // This comes after the loop because the path keeps failing from here on, whatever is stored. The
  // body holds a raw ESC byte, which the expected message spells out as the text \x1b.
  consul_->FailPath(std::string("/v1/kv/") + kKey, 500, "down\x1b[2J");
  EXPECT_RUN(kedo({"tesk", "limit", "uri", "get", "default"}), "",
             "Unable Get Limit: Unexpected response code: 500 (down\\x1b[2J)\n", 1);
}

TEST_F(LimitTest, SetDefaultRewritesTheMethodMap) {
  // Multiplying by 2 doubles the capacity from 100 to 200 and halves the interval from 1000 to
  // 500. The Before table shows the quantum as stored, 0, where get shows 1; the change writes it
  // as 1.
  EXPECT_RUN(kedo({"tesk", "limit", "bucket", "set-multiplier", "default", "GET", "2"}),
             "\nBefore:\t\n" + std::string(kHeader) +
                 "  GET    | false   | false   | \x1b[1;31m100\x1b[0m      | \x1b[1;31m1000\x1b[0m"
                 "     | \x1b[1;31m0\x1b[0m        \n"
                 "\nAfter:\t\n" +
                 kHeader +
                 "  GET    | false   | false   | \x1b[1;32m200\x1b[0m      | \x1b[1;32m500\x1b[0m"
                 "      | \x1b[1;32m1\x1b[0m        \n",
             "\n", 0);
  // Only bucket_limit.limits is re-encoded (explicit zeros and unknown members dropped, the
  // GET override kept); everything else is laid out as it was.
  EXPECT_EQ(*consul_->Get(kKey),
            "{\n"
            "  \"bucket_limit\": {\n"
            "    \"capacity\": 7,\n"
            "    \"enable\": true,\n"
            "    \"limits\": {\n"
            "      \"DELETE\": {\n"
            "        \"capacity\": 3,\n"
            "        \"interval\": 1000,\n"
            "        \"quantum\": 3\n"
            "      },\n"
            "      \"GET\": {\n"
            "        \"capacity\": 200,\n"
            "        \"interval\": 500,\n"
            "        \"limits\": {\n"
            "          \"b1\": {\n"
            "            \"capacity\": 50,\n"
            "            \"interval\": 1000,\n"
            "            \"no_delay\": true,\n"
            "            \"quantum\": 5\n"
            "          }\n"
            "        },\n"
            "        \"quantum\": 1\n"
            "      },\n"
            "      \"HEAD\": {\n"
            "        \"capacity\": 2000,\n"
            "        \"interval\": 1000,\n"
            "        \"quantum\": 2000\n"
            "      },\n"
            "      \"PUT\": {\n"
            "        \"capacity\": 10,\n"
            "        \"interval\": 1,\n"
            "        \"limits\": {\n"
            "          \"b1\": {\n"
            "            \"capacity\": 8,\n"
            "            \"interval\": 5,\n"
            "            \"no_limit\": true,\n"
            "            \"quantum\": 2\n"
            "          }\n"
            "        },\n"
            "        \"quantum\": 4\n"
            "      }\n"
            "    }\n"
            "  },\n"
            "  \"enable\": true,\n"
            "  \"extra\": {\n"
            "    \"keep\": [1, 2]\n"
            "  },\n"
            "  \"uri_limit\": {\n"
            "    \"limits\": {\n"
            "      \"DELETE\": {\n"
            "        \"no_delay\": true,\n"
            "        \"no_limit\": true\n"
            "      },\n"
            "      \"GET\": {\n"
            "        \"capacity\": 3000,\n"
            "        \"interval\": 1000,\n"
            "        \"quantum\": 3000\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}\n");
  // The replaced text is kept as a version, with the command that replaced it.
  EXPECT_EQ(versions(),
            Args{std::string("kedo tesk limit bucket set-multiplier default GET 2\n") + kLimits});
}

// The factor acts on the capacity and on the quantum per interval. For b2, 0.5 turns 100 into 50
// and 1000 into 2000. For b1, 5 divided by 10 would be below 1, so the interval stays 5 and the
// quantum goes from 2 to 20.
TEST_F(LimitTest, SetBucketScalesOneSetting) {
  struct Case {
    const char* name;
    Args args;
    const char* before;  // capacity, interval, quantum as shown
    const char* after;
    // These raw strings carry the line breaks and the indentation of the stored document, so
    // reindenting them here would break the match.
    const char* stored;  // the b2 or b1 entry as stored afterwards
  } cases[] = {
      // No override yet: one is made from the method's own setting; the default stays.
      {"new override",
       {"b2", "GET", "0.5"},
       "100 1000 0",
       "50 2000 1",
       R"("b2": {
            "capacity": 50,
            "interval": 2000,
            "quantum": 1
          })"},
      // The interval cannot shrink below 1: the quantum grows instead.
      {"quantum grows",
       {"b1", "PUT", "10"},
       "8 5 2",
       "80 5 20",
       R"("b1": {
            "capacity": 80,
            "interval": 5,
            "no_limit": true,
            "quantum": 20
          })"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases start from the same document, so the second sees nothing of what the first wrote.
    consul_->Put(kKey, kLimits);
    Args args = {"tesk", "limit", "bucket", "set-multiplier"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    testsupport::RunResult r = kedo(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // Builds the three coloured number cells of a row. Padding is counted from the digits alone,
    // as escape sequences take no room on screen: 100 gets 5 spaces to fill 8. A value of more
    // than 8 digits would make the unsigned subtraction wrap around.
    auto cells = [](const char* values, const char* color) {
      std::istringstream in(values);
      std::string out;
      for (std::string v; in >> v;)
        out +=
            std::string(" | \x1b[") + color + "m" + v + "\x1b[0m" + std::string(8 - v.size(), ' ');
      return out;
    };
    // Old values are red (1;31) and new ones green (1;32), so matching the colour also tells the
    // Before table from the After one.
    EXPECT_NE(r.out.find(cells(c.before, "1;31")), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(cells(c.after, "1;32")), std::string::npos) << r.out;
    std::string stored = *consul_->Get(kKey);
    EXPECT_NE(stored.find(c.stored), std::string::npos) << stored;
  }
  // The GET default was not touched by its new override.
  EXPECT_NE(consul_->Get(kKey)->find("\"GET\": {\n        \"capacity\": 100,\n"),
            std::string::npos);
}

// Fixes the arithmetic at its edges. An absent quantum is written as 1, like a stored 0. With
// interval 1 and factor 2 the interval cannot be halved, so the quantum goes from 4 to 8. In the
// last case the capacity is 2^24 + 1: the expected 33554432 is twice 16777216, the nearest 32-bit
// float, where exact doubling would give 33554434.
TEST_F(LimitTest, WorkedValuesAsStored) {
  struct Case {
    const char* stored;  // the HEAD default before
    const char* factor;
    const char* written;  // and after
  } cases[] = {
      {R"({"capacity": 100, "interval": 1000})", "2",
       "\"capacity\": 200,\n        \"interval\": 500,\n        \"quantum\": 1\n"},
      {R"({"capacity": 100, "interval": 1000, "quantum": 0})", "0.5",
       "\"capacity\": 50,\n        \"interval\": 2000,\n        \"quantum\": 1\n"},
      {R"({"capacity": 10, "interval": 1, "quantum": 4})", "2",
       "\"capacity\": 20,\n        \"interval\": 1,\n        \"quantum\": 8\n"},
      {R"({"capacity": 16777217, "interval": 4, "quantum": 1, "token": true})", "2",
       "\"capacity\": 33554432,\n        \"interval\": 2,\n        \"quantum\": 1,\n"
       "        \"token\": true\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    consul_->Put(kKey, std::string(R"({"bucket_limit": {"limits": {"HEAD": )") + c.stored + "}}}");
    testsupport::RunResult r =
        kedo({"tesk", "limit", "bucket", "set-multiplier", "default", "HEAD", c.factor});
    EXPECT_EQ(r.status, 0) << r.err;
    // The whole document is compared, so "written" has to hold the complete HEAD entry and end
    // with a line break.
    EXPECT_EQ(*consul_->Get(kKey), std::string("{\n  \"bucket_limit\": {\n    \"limits\": {\n"
                                               "      \"HEAD\": {\n        ") +
                                       c.written + "      }\n    }\n  }\n}\n");
  }
}

// The first case has a bad method and a bad multiplier, and the method is reported, so it is
// checked first. 0.50 is refused although it equals 0.5, because the multiplier has to be spelled
// as in the list.
TEST_F(LimitTest, RefusalsWriteNothing) {
  const std::string kMultipliers =
      "The multiplier must be one of 0.1, 0.2, 0.25, 0.5, 2, 4, 5 or 10.\n";
  struct Case {
    Args args;
    std::string err;
  } cases[] = {
      {{"bucket", "set-multiplier", "b1", "get", "7"}, "Invalid limit method: get\n"},
      {{"bucket", "set-multiplier", "b1", "GET", "0.50"},
       "Invalid limit multiplier: 0.50. " + kMultipliers},
      {{"bucket", "set-multiplier", "b1", "GET", "3"},
       "Invalid limit multiplier: 3. " + kMultipliers},
      {{"bucket", "set-multiplier", "b1", "GET", "1"},
       "Invalid limit multiplier: 1. " + kMultipliers},
      {{"bucket", "set-multiplier", "default", "DELETE", "0.1"},
       "failed to limit. The new capacity would fall below 1: 3 times 0.1 is 0.3.\n"},
      // The setting of a bucket without an override starts from the method's own.
      {{"bucket", "set-multiplier", "b2", "DELETE", "0.25"},
       "failed to limit. The new capacity would fall below 1: 3 times 0.25 is 0.75.\n"},
      // A method without an entry has nothing to scale, for its default and its buckets.
      {{"bucket", "set-multiplier", "default", "POST", "2"},
       "failed to limit. The method POST has no setting in bucket_limit.\n"},
      {{"bucket", "set-multiplier", "b1", "POST", "2"},
       "failed to limit. The method POST has no setting in bucket_limit.\n"},
      {{"uri", "set-multiplier", "b1", "PUT", "2"},
       "failed to limit. The method PUT has no setting in uri_limit.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    Args args = {"tesk", "limit"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Standard output must be empty: a refused change does not print its tables.
    EXPECT_RUN(kedo(args), "", c.err, 1);
  }
  consul_->Delete(kKey);
  EXPECT_RUN(kedo({"tesk", "limit", "bucket", "set-multiplier", "default", "GET", "2"}), "",
             "Unable Get Limit: unexpected end of JSON input\n", 1);
  // A failed change must not create the missing document either.
  EXPECT_FALSE(consul_->Get(kKey).has_value());
  consul_->Put(kKey, kLimits);
  // The sample is longer than 100 bytes and so is its rewritten form, so the server turns down the
  // write after the reading and scaling have worked.
  consul_->SetMaxValueSize(100);
  testsupport::RunResult r =
      kedo({"tesk", "limit", "bucket", "set-multiplier", "default", "GET", "2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // rfind with position 0 tests for a prefix; what follows the bracket is left open.
  EXPECT_EQ(r.err.rfind("Unable Set Limit: Unexpected response code: 413 (Request body(", 0), 0u)
      << r.err;
  EXPECT_EQ(*consul_->Get(kKey), kLimits);
  // The write that the server rejected must not leave a version behind, since no value was
  // replaced.
  EXPECT_TRUE(versions().empty());
}

// A change whose replaced value cannot be kept is not made: nothing reaches Consul, the run ends
// 1 and says why and what to do.
TEST_F(LimitTest, ChangeIsRefusedWhenItsVersionCannotBeStored) {
  const Args args = {"tesk", "limit", "bucket", "set-multiplier", "default", "GET", "2"};
  // Some runs below start kedo through another program, so they need its path. A std::string must
  // not be built from a null pointer, hence the check for an unset variable.
  const std::string kedoBin = std::getenv("KEDO_BIN") ? std::getenv("KEDO_BIN") : "";
  const std::string refused =
      "Unable Set Limit: the version of config/tesk/limits could not be stored, so nothing was "
      "written: ";
  const std::string wayOut =
      " (make the version cache writable, or set KEDO_CACHE to a writable directory)\n";
  {
    SCOPED_TRACE("cache directory not writable");
    const std::string base = cacheBase();
    // The base has to exist already, so that the step that fails is making kedo inside it, as the
    // expected message says.
    fs::create_directories(base);
    testsupport::RunResult r;
    // Permission bits do not hold root back, so the two branches reach the same refusal in
    // different ways. GTEST_SKIP leaves the whole test, the second block included.
    if (geteuid() == 0) {
      // Root writes anywhere: the run drops to an unprivileged user, who may read the
      // configuration but not write the cache base.
      if (access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "running as root without setpriv";
      // The other user has to pass through the temporary directory to reach the configuration,
      // which takes the execute right; write access is not given.
      fs::permissions(dir_.path(),
                      fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                          fs::perms::others_exec,
                      fs::perm_options::add);
      Args asNobody = {"--reuid=65534", "--regid=65534", "--clear-groups", kedoBin};
      asNobody.insert(asNobody.end(), args.begin(), args.end());
      r = testsupport::RunProgram("/usr/bin/setpriv", asNobody, env({{"HOME", base}}));
    } else {
      // This replaces the permissions instead of adding to them, so the owner loses the right to
      // write.
      fs::permissions(base, fs::perms::owner_read | fs::perms::owner_exec);
      r = kedo(args);
    }
    EXPECT_RUN(r, "", refused + "mkdir " + base + "/kedo: permission denied" + wayOut, 1);
    EXPECT_EQ(*consul_->Get(kKey), kLimits);
    // Gives the owner full access again, which the next block needs in order to reach the step of
    // writing a version file.
    fs::permissions(base, fs::perms::owner_all, fs::perm_options::add);
  }
  {
    SCOPED_TRACE("version file cannot be written whole");
    // A stored document of 64 KiB, and files that may grow to 4 KiB only, as on a full disk.
    const std::string big =
        std::string(R"({"pad": ")") + std::string(64 << 10, 'p') + "\", " + (kLimits + 1);
    // kLimits + 1 skips the opening brace, because the text in front has already opened the object
    // with "pad".
    consul_->Put(kKey, big);
    // ulimit -f counts blocks of 512 bytes, so 8 makes 4096. Going over the limit normally kills
    // the process with SIGXFSZ; ignored here, and still ignored after exec, the signal gives way
    // to a failed write that kedo can report. After -c and the script, kedoBin becomes $0 and the
    // rest $@, and exec makes the status kedo's own.
    Args limited = {"-c", "trap '' XFSZ; ulimit -f 8; exec \"$0\" \"$@\"", kedoBin};
    limited.insert(limited.end(), args.begin(), args.end());
    testsupport::RunResult r = testsupport::RunProgram("/bin/sh", limited, env());
    EXPECT_EQ(r.out, "");
    // The file's name is left open: the text is checked up to the directory here and from the
    // error on in the next check.
    EXPECT_EQ(r.err.rfind(refused + "write " + cacheRoot() + "/test/tesk/limits/", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(": file too large" + wayOut), std::string::npos) << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(*consul_->Get(kKey), big);
    EXPECT_TRUE(versions().empty()) << "no partial version is left";
  }
}

// Factor 4 gives 3000 times 4 = 12000 and 1000 divided by 4 = 250, and the quantum stays 3000. All
// three numbers are coloured, including the one that did not change.
TEST_F(LimitTest, PreviewVerboseAndAllDiff) {
  const Args set = {"tesk", "limit", "uri", "set-multiplier", "default", "GET", "4"};
  const std::string tables =
      "\nBefore:\t\n" + std::string(kHeader) +
      "  GET    | false   | false   | \x1b[1;31m3000\x1b[0m     | \x1b[1;31m1000\x1b[0m     | "
      "\x1b[1;31m3000\x1b[0m     \n"
      "\nAfter:\t\n" +
      kHeader +
      "  GET    | false   | false   | \x1b[1;32m12000\x1b[0m    | \x1b[1;32m250\x1b[0m      | "
      "\x1b[1;32m3000\x1b[0m     \n";
  // Without -a the diff holds the changed lines and the objects around them; the unchanged quantum
  // and the DELETE entry are left out.
  const std::string diff =
      " {\n"
      "   \"uri_limit\": {\n"
      "     \"limits\": {\n"
      "       \"GET\": {\n"
      "\x1b[30;41m-        \"capacity\": 3000,\x1b[0m\n"
      "\x1b[30;42m+        \"capacity\": 12000,\x1b[0m\n"
      "\x1b[30;41m-        \"interval\": 1000,\x1b[0m\n"
      "\x1b[30;42m+        \"interval\": 250,\x1b[0m\n"
      "       },\n"
      "     }\n"
      "   },\n"
      " }\n";
  // The helper adds the flags itself, so "set" is the bare command. "keep" lies outside uri_limit
  // and can show up only when the whole document is printed.
  expectPreviewThenWholeDiff(set, tables, diff, kKey, kLimits, "tesk/limits", "\"keep\"",
                             "\x1b[30;42m+        \"capacity\": 12000,\x1b[0m");
}

// The empty last word is the one being completed. b1 is offered once although two methods override
// it, and uri_limit has no overrides, so only "default" is left there. Methods are offered whether
// or not they have an entry. After the multiplier only the directive line remains.
TEST_F(LimitTest, Completion) {
  struct Case {
    Args args;
    const char* out;
  } cases[] = {
      {{"tesk", "limit", "bucket", "get", ""}, "default\nb1\n:4\n"},
      {{"tesk", "limit", "uri", "set-multiplier", ""}, "default\n:4\n"},
      {{"tesk", "limit", "bucket", "get", "b1", ""}, "HEAD\nGET\nPUT\nPOST\nDELETE\n:4\n"},
      {{"tesk", "limit", "bucket", "set-multiplier", "b1", "GET", ""},
       "0.1\n0.2\n0.25\n0.5\n2\n4\n5\n10\n:4\n"},
      {{"tesk", "limit", "bucket", "set-multiplier", "b1", "GET", "2", ""}, ":4\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size());
    testsupport::RunResult r = complete(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  // Bucket names come from the document, so without it the completion fails: status 1, the key
  // named in the message, and not even a directive line on standard output.
  consul_->Delete(kKey);
  EXPECT_RUN(complete({"tesk", "limit", "uri", "get", ""}), "",
             "Unable get limit config/tesk/limits url error: unexpected end of JSON input\n", 1);
}

}  // namespace
}  // namespace kedo::e2e
