// End-to-end tests of the block commands of orvane: ls, get, set and their completion.
#include <algorithm>
#include <array>
#include <filesystem>

#include "e2e/kedo_fixture.h"

namespace kedo::e2e {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// The one key that the tests below seed, change and read back. The error texts name it in full,
// and versions() looks for its saved copies under the same path without "config/".
const char* const kKey = "config/orvane/clusters";

// A pair is an inclusive range, so a share is last - first + 1: [61, 100] is 40 and [1, 0] is 0.
// The name "single" is both a section and a bucket, which lets the tests tell the two lookups
// apart. The members are not in name order, so a rewrite shows in the bytes.
const char* const kBlocks = R"({"default": "ruv_a", "unknown": {"x": 1},
 "single": {"ruv_a": [1, 60], "tundrel_cg": [61, 100]},
 "triple": {},
 "freq": {"veskar_x": [1, 100], "ruv_a": [1, 0]},
 "buckets": {"pixbank": {"ruv_a": [1, 70], "tundrel_cg": [71, 100]},
             "single": {"ombrel_01": [1, 100]}}})";

using Row = std::array<std::string, 3>;  // block, bar, SGR codes of the bar

// The block table of `rows` as the table renderer lays it out: columns as wide as their widest
// text, headers centred, the bars coloured.
std::string table(const std::vector<Row>& rows) {
  // The columns start at the lengths of the headers BLOCK and PERCENT, so short rows cannot make
  // them narrower and the subtractions below cannot go under zero.
  size_t w1 = 5, w2 = 7;
  for (const Row& r : rows) {
    w1 = std::max(w1, r[0].size());
    w2 = std::max(w2, r[1].size());
  }
  // An odd gap puts its extra space on the right: BLOCK in a column of 10 gets 2 spaces before it
  // and 3 after.
  auto center = [](const std::string& s, size_t w) {
    size_t left = (w - s.size()) / 2;
    return std::string(left, ' ') + s + std::string(w - s.size() - left, ' ');
  };
  std::string out = "  " + center("BLOCK", w1) + " | " + center("PERCENT", w2) + "  \n";
  // Each run of dashes covers the text column, its two-space outer margin and the one space beside
  // the bar, hence the 3.
  out += std::string(w1 + 3, '-') + "+" + std::string(w2 + 3, '-') + "\n";
  for (const Row& r : rows) {
    // The padding is counted from the bar text alone and comes after the colour reset. The escape
    // codes take no room on screen, so counting them would shift the right edge.
    out += "  " + r[0] + std::string(w1 - r[0].size(), ' ') + " | \x1b[" + r[2] + "m" + r[1] +
           "\x1b[0m" + std::string(w2 - r[1].size(), ' ') + "  \n";
  }
  return out;
}

class BlockTest : public KedoTest {
 protected:
  // Runs before every test, so each one starts from kBlocks whatever an earlier one stored. "web"
  // is an upstream that ls leaves out and set refuses, and ruvx is a block that no distribution in
  // kBlocks holds.
  void SetUp() override {
    startCluster();
    // Upstreams of orvane, block or not, and one of tesk.
    for (const char* name : {"ruv_a", "tundrel_cg", "veskar_x", "ombrel_01", "web", "ruvx"})
      consul_->Put(std::string("config/orvane/upstreams/") + name, "{}");
    // Ends in a block-like name but belongs to tesk: ls must not show it, and set on orvane must
    // refuse it.
    consul_->Put("config/tesk/upstreams/tundrel_zz", "{}");
    consul_->Put(kKey, kBlocks);
  }

  // Returns the contents of the copies kept for the clusters document, one string per file. The
  // directory is read in no fixed order, so comparing the whole list is only sound with at most
  // one copy.
  std::vector<std::string> versions() const {
    std::vector<std::string> out;
    std::string dir = cacheRoot() + "/test/orvane/clusters";
    // Iterating over a directory that does not exist would throw. No directory simply means that
    // nothing was saved.
    if (!fs::exists(dir))
      return out;
    for (const auto& e : fs::directory_iterator(dir))
      out.push_back(readFile(e.path().string()));
    return out;
  }

  // Asks for completions the way a shell would. The last argument is the word being typed, and ""
  // stands for a word not begun yet. `args` is a copy, so the caller's list stays as it was.
  testsupport::RunResult complete(Args args) const {
    args.insert(args.begin(), {"__complete", "orvane", "block"});
    return kedo(args);
  }
};

TEST_F(BlockTest, LsListsTheBlockUpstreamsOfOrvane) {
  // The names come in byte order, where '_' sorts before 'x': ruv_a precedes ruvx.
  EXPECT_RUN(kedo({"orvane", "block", "ls"}), "ombrel_01\nruv_a\nruvx\ntundrel_cg\nveskar_x\n", "",
             0);
  // A failed listing must leave stdout empty and exit with 1, not pass for a cluster without
  // blocks.
  consul_->FailPath("/v1/kv/config/orvane/upstreams/", 500, "down");
  EXPECT_RUN(kedo({"orvane", "block", "ls"}), "",
             "Unable List Block: Unexpected response code: 500 (down)\n", 1);
}

// A bar has ten cells, one # for each 10 %. In the rows used here, shares up to 50 are green (32),
// 60 and 70 yellow (33) and 100 red (31).
TEST_F(BlockTest, GetShowsTheSharesAsBars) {
  const std::string single =
      table({{"ruv_a", "[######....] 60%", "1;33"}, {"tundrel_cg", "[####......] 40%", "1;32"}});
  EXPECT_RUN(kedo({"orvane", "block", "get", "single"}), "BLOCK_TYPE:\n\tsingle\n\n" + single, "",
             0);
  // With -v the stored ranges go to stderr, so stdout stays the same as without it.
  EXPECT_RUN(kedo({"orvane", "block", "get", "single", "--block", "-v"}),
             "BLOCK_TYPE:\n\tsingle\n\n" + single,
             "{\n  \"ruv_a\": [1, 60],\n  \"tundrel_cg\": [61, 100]\n}\n\n", 0);
  // Empty shares are left out of the table.
  EXPECT_RUN(kedo({"orvane", "block", "get", "freq"}),
             "BLOCK_TYPE:\n\tfreq\n\n" + table({{"veskar_x", "[##########] 100%", "1;31"}}), "", 0);
  // No flag is given and no section is called pixbank, so the lookup goes on to the buckets, and
  // the heading changes with it.
  EXPECT_RUN(kedo({"orvane", "block", "get", "pixbank"}),
             "BUCKET_NAME:\n\tpixbank\n\n" + table({{"ruv_a", "[#######...] 70%", "1;33"},
                                                    {"tundrel_cg", "[###.......] 30%", "1;32"}}),
             "", 0);
  // --bucket looks at the bucket named single, not the section.
  EXPECT_RUN(kedo({"orvane", "block", "get", "single", "--bucket"}),
             "BUCKET_NAME:\n\tsingle\n\n" + table({{"ombrel_01", "[##########] 100%", "1;31"}}), "",
             0);
}

// The message names just the places that were searched: the sections with --block, the buckets
// with --bucket, both with neither. A section holding {} counts as not found, yet it still appears
// in the list of block types.
TEST_F(BlockTest, GetFailures) {
  struct Case {
    Args args;
    const char* err;
  } cases[] = {
      {{"get", "pixbank", "--block"},
       "Not found. In config/orvane/clusters, there is no block type pixbank (the block types "
       "are single, triple and freq).\n"},
      {{"get", "freq", "--bucket"},
       "Not found. In config/orvane/clusters, there is no bucket freq.\n"},
      {{"get", "triple"},
       "Not found. In config/orvane/clusters, the block type triple holds no shares, and there is "
       "no bucket triple.\n"},
      {{"get", "nobody"},
       "Not found. In config/orvane/clusters, there is no block type nobody (the block types are "
       "single, triple and freq), and there is no bucket nobody.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    Args args = {"orvane", "block"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_RUN(kedo(args), "", c.err, 1);
  }
  // A bucket that is there but holds no shares.
  consul_->Put(kKey, R"({"buckets": {"empty": {}}})");
  // A lone bucket without shares gets its own wording, distinct from a bucket that is missing.
  EXPECT_RUN(kedo({"orvane", "block", "get", "empty", "--bucket"}), "",
             "Not found. In config/orvane/clusters, the bucket empty holds no shares.\n", 1);
  // A missing key is read as empty input, so the error comes from the JSON decoder and is not a
  // "Not found" text.
  consul_->Delete(kKey);
  EXPECT_RUN(kedo({"orvane", "block", "get", "single"}), "",
             "Unable Get Block: unexpected end of JSON input\n", 1);
  // One share of the wrong type fails the whole read, so no partial table is printed.
  consul_->Put(kKey, R"({"single": {"ruv_a": [1, "60"]}})");
  EXPECT_RUN(kedo({"orvane", "block", "get", "single"}), "",
             "Unable Get Block: json: cannot unmarshal string into value of type int\n", 1);
}

// Lists with fewer than two numbers, and null, give no row; numbers after the second are ignored,
// so [3, 4, 5] is 4 - 3 + 1 = 2 %. The range of web spans 2^64 values, which would wrap to 0 in 64
// bits, so the share stops at the largest 64-bit number.
TEST_F(BlockTest, BrokenDistributionsStillDisplay) {
  consul_->Put(kKey, R"({"single": {"ruv_a": [5], "tundrel_cg": [1, 500], "veskar_x": [],
      "ombrel_01": null, "ruvx": [3, 4, 5], "web": [-9223372036854775808, 9223372036854775807]}})");
  // The expected text is spelled out because table() puts each row on one line. Here the long cell
  // of web breaks at its space, the colour is opened and closed again on each line, and the second
  // line sets the column width of 20.
  EXPECT_RUN(kedo({"orvane", "block", "get", "single"}),
             "BLOCK_TYPE:\n\tsingle\n\n"
             "    BLOCK    |       PERCENT         \n"
             "-------------+-----------------------\n"
             "  ruvx       | \x1b[1;32m[..........] 2%\x1b[0m       \n"
             "  tundrel_cg | \x1b[1;31m[##########] 500%\x1b[0m     \n"
             "  web        | \x1b[1;31m[##########]\x1b[0m          \n"
             "             | \x1b[1;31m9223372036854775807%\x1b[0m  \n",
             "", 0);
}

TEST_F(BlockTest, SetLaysTheSharesOutByBlockName) {
  // The named blocks held 0 + 60 and get 10 + 50, so the total is kept and tundrel_cg, not named,
  // stays at 40. The ranges are then laid end to end in name order: 1-50, 51-90, 91-100.
  EXPECT_RUN(kedo({"orvane", "block", "set", "single", "veskar_x", "10", "ruv_a", "50"}),
             "BLOCK_TYPE:\n\tsingle\n"
             "\nBefore:\t\n" +
                 table({{"ruv_a", "[######....] 60%", "1;33"},
                        {"tundrel_cg", "[####......] 40%", "1;32"}}) +
                 "\nAfter:\t\n" +
                 table({{"ruv_a", "[#####.....] 50%", "1;32"},
                        {"tundrel_cg", "[####......] 40%", "1;32"},
                        {"veskar_x", "[#.........] 10%", "1;32"}}),
             "\n", 0);
  // Only "single" is replaced; the rest of the document is laid out as it was.
  const std::string written =
      "{\n"
      "  \"buckets\": {\n"
      "    \"pixbank\": {\n"
      "      \"ruv_a\": [1, 70],\n"
      "      \"tundrel_cg\": [71, 100]\n"
      "    },\n"
      "    \"single\": {\n"
      "      \"ombrel_01\": [1, 100]\n"
      "    }\n"
      "  },\n"
      "  \"default\": \"ruv_a\",\n"
      "  \"freq\": {\n"
      "    \"ruv_a\": [1, 0],\n"
      "    \"veskar_x\": [1, 100]\n"
      "  },\n"
      "  \"single\": {\n"
      "    \"ruv_a\": [1, 50],\n"
      "    \"tundrel_cg\": [51, 90],\n"
      "    \"veskar_x\": [91, 100]\n"
      "  },\n"
      "  \"triple\": {},\n"
      "  \"unknown\": {\n"
      "    \"x\": 1\n"
      "  }\n"
      "}\n";
  // The whole document is written anew, with members in name order and each range on one line.
  // Members that are not distributions, such as "default" and "unknown", must survive this.
  EXPECT_EQ(*consul_->Get(kKey), written);
  // The saved copy is the document from before the change, byte for byte, under a first line with
  // the command that replaced it. This check has to come before the second set below.
  EXPECT_EQ(versions(),
            Args{std::string("kedo orvane block set single veskar_x 10 ruv_a 50\n") + kBlocks});

  // The same request on the same document gives the same bytes, whatever the argument order.
  consul_->Put(kKey, kBlocks);
  // The old document had to be put back first: on the new one ruv_a already holds 50, and set
  // refuses a share that does not change.
  testsupport::RunResult again =
      kedo({"orvane", "block", "set", "single", "ruv_a", "50", "veskar_x", "10"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(*consul_->Get(kKey), written);
}

// An empty share is written as [1, 0] and does not move the next start: with ruv_a at 0,
// tundrel_cg begins at 1. Giving one block 100 is allowed although it held 60, because the blocks
// not named drop to 0.
TEST_F(BlockTest, SetOutcomes) {
  struct Case {
    const char* name;
    Args args;
    // Matched as plain text, indentation included. The four spaces before the block names keep it
    // from matching the bucket that is also called "single", which lies deeper.
    const char* single;  // the "single" member as stored afterwards
  } cases[] = {
      {"swap of shares",
       {"ruv_a", "70", "tundrel_cg", "30"},
       "\"single\": {\n    \"ruv_a\": [1, 70],\n    \"tundrel_cg\": [71, 100]\n  }"},
      {"one block takes all",
       {"ruv_a", "100"},
       "\"single\": {\n    \"ruv_a\": [1, 100],\n    \"tundrel_cg\": [1, 0]\n  }"},
      {"a share of 0",
       {"ruv_a", "0", "veskar_x", "60"},
       "\"single\": {\n    \"ruv_a\": [1, 0],\n    \"tundrel_cg\": [1, 40],\n"
       "    \"veskar_x\": [41, 100]\n  }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case counts from the 60/40 split, so the result of the previous one must not carry
    // over.
    consul_->Put(kKey, kBlocks);
    Args args = {"orvane", "block", "set", "single"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    testsupport::RunResult r = kedo(args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string stored = *consul_->Get(kKey);
    EXPECT_NE(stored.find(c.single), std::string::npos) << stored;
  }
  // A bucket distribution is written at its own member.
  consul_->Put(kKey, kBlocks);
  testsupport::RunResult r =
      kedo({"orvane", "block", "set", "pixbank", "ruv_a", "20", "tundrel_cg", "80"});
  EXPECT_EQ(r.status, 0) << r.err;
  // rfind with position 0 tests for a prefix; the tables after it are not compared here.
  EXPECT_EQ(r.out.rfind("BUCKET_NAME:\n\tpixbank\n\nBefore:", 0), 0u) << r.out;
  EXPECT_NE(consul_->Get(kKey)->find("\"pixbank\": {\n      \"ruv_a\": [1, 20],\n"
                                     "      \"tundrel_cg\": [21, 100]\n    },"),
            std::string::npos);
  // After taking everything, the table leaves the emptied block out.
  consul_->Put(kKey, kBlocks);
  r = kedo({"orvane", "block", "set", "single", "ruv_a", "100"});
  // Only the part from "After:" is compared, since the Before table still shows tundrel_cg with
  // its 40 %.
  EXPECT_EQ(r.out.substr(r.out.find("After:")),
            "After:\t\n" + table({{"ruv_a", "[##########] 100%", "1;31"}}));
}

// Some cases fix the order of the checks: 60 + 50 reports the 110 % total although ruv_a would
// also be unchanged, and ruv_a 60 with veskar_x 0 reports the unchanged share although the totals
// agree. The "--" case keeps -5 from being taken as a flag.
TEST_F(BlockTest, RefusalsWriteNothing) {
  struct Case {
    Args args;
    const char* err;
  } cases[] = {
      {{}, "Missing Args.\n"},
      {{"single"}, "Missing Args.\n"},
      {{"single", "ruv_a"}, "Missing Args.\n"},
      {{"single", "ruv_a", "60", "tundrel_cg"}, "Missing Args.\n"},
      {{"nobody", "ruv_a", "100"},
       "Not found. In config/orvane/clusters, there is no block type nobody (the block types are "
       "single, triple and freq), and there is no bucket nobody.\n"},
      {{"triple", "ruv_a", "100"},
       "Not found. In config/orvane/clusters, the block type triple holds no shares, and there is "
       "no bucket triple.\n"},
      {{"pixbank", "ruv_a", "100", "--block"},
       "Not found. In config/orvane/clusters, there is no block type pixbank (the block types "
       "are single, triple and freq).\n"},
      {{"single", "web", "100"}, "Invalid Block Args.\n"},
      {{"single", "ruv_nosuch", "100"}, "Invalid Block Args.\n"},
      {{"single", "tundrel_zz", "100"}, "Invalid Block Args.\n"},
      {{"single", "ruv_a", "120"},
       "Invalid Percent Args. The share \"120\" of ruv_a is not a whole number from 0 to 100.\n"},
      {{"single", "ruv_a", "+5"},
       "Invalid Percent Args. The share \"+5\" of ruv_a is not a whole number from 0 to 100.\n"},
      {{"--", "single", "ruv_a", "-5"},
       "Invalid Percent Args. The share \"-5\" of ruv_a is not a whole number from 0 to 100.\n"},
      {{"single", "ruv_a", "5.0"},
       "Invalid Percent Args. The share \"5.0\" of ruv_a is not a whole number from 0 to 100.\n"},
      {{"single", "ruv_a", "x"},
       "Invalid Percent Args. The share \"x\" of ruv_a is not a whole number from 0 to 100.\n"},
      {{"single", "ruv_a", ""},
       "Invalid Percent Args. The share \"\" of ruv_a is not a whole number from 0 to 100.\n"},
      {{"single", "ruv_a", "60", "veskar_x", "50"}, "Invalid percent 110%\n"},
      {{"single", "ruv_a", "60", "tundrel_cg", "40"}, "Block ruv_a percent not changed.\n"},
      {{"single", "ruv_a", "20", "tundrel_cg", "40", "veskar_x", "40"},
       "Block tundrel_cg percent not changed.\n"},
      {{"single", "ruv_a", "50"},
       "Invalid percent old 60 new 50. The named blocks hold 60 % and the new shares give them "
       "50 %.\n"},
      {{"single", "veskar_x", "10"},
       "Invalid percent old 0 new 10. The named blocks hold 0 % and the new shares give them "
       "10 %.\n"},
      {{"single", "ruv_a", "60", "veskar_x", "0"}, "Block ruv_a percent not changed.\n"},
      {{"single", "ruv_a", "30", "ruv_a", "70"}, "Block ruv_a is named more than once.\n"},
      {{"single", "ruv_a", "30", "veskar_x", "40", "ruv_a", "30"},
       "Block ruv_a is named more than once.\n"},
  };
  // The document is not restored between the cases, so a case that wrote something would still
  // show in the checks after the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    Args args = {"orvane", "block", "set"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_RUN(kedo(args), "", c.err, 1);
  }
  EXPECT_EQ(*consul_->Get(kKey), kBlocks);
  EXPECT_TRUE(versions().empty());

  // Without the list of upstreams the block names cannot be checked, so set stops before it
  // writes.
  consul_->FailPath("/v1/kv/config/orvane/upstreams/", 500, "down");
  EXPECT_RUN(kedo({"orvane", "block", "set", "single", "ruv_a", "100"}), "",
             "Unable Get Upstreams: Unexpected response code: 500 (down)\n", 1);
  // The listing has to work again, or set would fail there and not reach the write that the size
  // limit is meant to refuse.
  consul_->ClearFaults();
  consul_->SetMaxValueSize(100);
  testsupport::RunResult r = kedo({"orvane", "block", "set", "single", "ruv_a", "100"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Only the start of the message is fixed; the size details that follow are left open.
  EXPECT_EQ(r.err.rfind("Unable Set Block: Unexpected response code: 413 (Request body(", 0), 0u)
      << r.err;
  EXPECT_EQ(*consul_->Get(kKey), kBlocks);
  // A refused write must not leave a saved copy behind, as there was no change to go back from.
  EXPECT_TRUE(versions().empty());
  // Comes last because the checks above still need the stored document.
  consul_->Delete(kKey);
  EXPECT_RUN(kedo({"orvane", "block", "set", "single", "ruv_a", "100"}), "",
             "Unable Get Block: unexpected end of JSON input\n", 1);
}

TEST_F(BlockTest, PreviewVerboseAndAllDiff) {
  const Args set = {"orvane", "block", "set", "single", "ruv_a", "70", "tundrel_cg", "30"};
  const std::string tables =
      "BLOCK_TYPE:\n\tsingle\n\nBefore:\t\n" +
      table({{"ruv_a", "[######....] 60%", "1;33"}, {"tundrel_cg", "[####......] 40%", "1;32"}}) +
      "\nAfter:\t\n" +
      table({{"ruv_a", "[#######...] 70%", "1;33"}, {"tundrel_cg", "[###.......] 30%", "1;32"}});
  // The diff goes down to single numbers: the start of ruv_a stays as context while its end turns
  // from 60 to 70, and for tundrel_cg just the start moves, from 61 to 71.
  const std::string diff =
      " {\n"
      "   \"single\": {\n"
      "     \"ruv_a\": [\n"
      "       0: 1,\n"
      "\x1b[30;41m-      1: 60\x1b[0m\n"
      "\x1b[30;42m+      1: 70\x1b[0m\n"
      "     ],\n"
      "     \"tundrel_cg\": [\n"
      "\x1b[30;41m-      0: 61,\x1b[0m\n"
      "\x1b[30;42m+      0: 71,\x1b[0m\n"
      "       1: 100\n"
      "     ]\n"
      "   },\n"
      " }\n";
  // "pixbank" is a member the change does not touch and is absent from the short diff, which makes
  // it a mark for the whole one.
  expectPreviewThenWholeDiff(set, tables, diff, kKey, kBlocks, "orvane/clusters", "\"pixbank\"",
                             "\x1b[30;42m+      1: 70\x1b[0m");
}

// The sections come first and the buckets after them, so "single" is offered twice, and triple is
// offered although it is empty. A begun word filters only the blocks outside the distribution: "r"
// adds ruvx but still offers tundrel_cg.
TEST_F(BlockTest, Completion) {
  struct Case {
    Args args;
    const char* out;
  } cases[] = {
      {{"get", ""}, "single\ntriple\nfreq\npixbank\nsingle\n:4\n"},
      {{"get", "single", ""}, ":4\n"},
      {{"set", ""}, "single\ntriple\nfreq\npixbank\nsingle\n:4\n"},
      // Block names: those of the distribution not typed yet; once a word is begun, also the
      // valid blocks outside it.
      {{"set", "single", ""}, "ruv_a\ntundrel_cg\n:4\n"},
      {{"set", "single", "ruv_a", "30", ""}, "tundrel_cg\n:4\n"},
      {{"set", "single", "ruv_a", "30", "r"}, "tundrel_cg\nruvx\n:4\n"},
      {{"set", "freq", "v"}, "ruv_a\nveskar_x\n:4\n"},
      {{"set", "freq", "ruv_a", "0", "veskar_x", "100", "o"}, "ombrel_01\n:4\n"},
      {{"set", "single", "--bucket", ""}, "ombrel_01\n:4\n"},
      // Percents: what the typed blocks held minus what they got, else what is left of 100.
      {{"set", "single", "ruv_a", ""}, "100\n:4\n"},
      {{"set", "single", "ruv_a", "50", "veskar_x", ""}, "10\n:4\n"},
      {{"set", "single", "ruv_a", "70", "tundrel_cg", ""}, "30\n:4\n"},
  };
  // For percents, ruv_a 50 then veskar_x gives 60 + 0 - 50 = 10. For ruv_a alone the same sum
  // gives 60, the share it already has and which set would refuse, so 100 is offered.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    testsupport::RunResult r = complete(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  // The rest cannot be worked out from a typed share that is no number, so completion fails and
  // suggests nothing.
  EXPECT_RUN(complete({"set", "single", "ruv_a", "x", "tundrel_cg", ""}), "", "Invalid args.\n", 1);
  EXPECT_RUN(complete({"set", "nobody", ""}), "",
             "Not found. In config/orvane/clusters, there is no block type nobody (the block types "
             "are single, triple and freq), and there is no bucket nobody.\n",
             1);
  consul_->FailPath("/v1/kv/config/orvane/upstreams/", 500, "down");
  // The word is begun here because blocks outside the distribution come from the upstreams, and
  // that is the listing that fails.
  EXPECT_RUN(complete({"set", "single", "t"}), "",
             "Unable get blocks Unexpected response code: 500 (down).\n", 1);
  consul_->Delete(kKey);
  EXPECT_RUN(complete({"get", ""}), "", "Unable Get Block: unexpected end of JSON input\n", 1);
}

}  // namespace
}  // namespace kedo::e2e
