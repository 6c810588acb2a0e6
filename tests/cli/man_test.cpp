// Manual pages.
#include "cli/man.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "cli/command.h"
#include "cli/demo_tree.h"
#include "cli/markdown.h"

namespace kedo::cli {
namespace {

namespace fs = std::filesystem;

// A page that was never written reads as an empty string, so searches for expected text fail with
// the page's content rather than with an error here.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Fixed values let a page be compared byte for byte. They appear in this order on the .TH line,
// after the page title and the section number 1.
const ManHeader kHeader{"2026-01-15", "demo 1.2.3", "demo Manual"};

// Builds the demo command tree anew for each test, with one output folder for manual pages and one
// for Markdown. Process id and test name are part of the path, so runs side by side do not write
// into each other's folders.
class ManTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = demo::NewTree(st_);
    dir_ =
        fs::temp_directory_path() / ("cli_man_" + std::to_string(::getpid()) + "_" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids come round again, so a run that broke off may have left a folder of this name.
    // Its old pages would upset the comparison of file names.
    fs::remove_all(dir_);
    // The folder has to exist beforehand: GenManTree reports an error for a missing one, as the
    // WriteFailures test shows.
    fs::create_directories(dir_ / "man");
    fs::create_directories(dir_ / "md");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Declared before root_ and so destroyed after it, because the tree's options and actions work
  // on this state.
  demo::State st_;
  std::unique_ptr<Command> root_;
  fs::path dir_;
};

// A set makes the result independent of the order in which the directory is read.
std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    out.insert(e.path().filename().string());
  return out;
}

TEST_F(ManTest, OnePagePerCommandThatHasAMarkdownPage) {
  ASSERT_FALSE(GenManTree(*root_, kHeader, (dir_ / "man").string()));
  ASSERT_FALSE(GenMarkdownTree(*root_, (dir_ / "md").string()));
  std::set<std::string> expected;
  for (std::string md : names(dir_ / "md")) {
    // Markdown file names join the command words with underscores, manual pages with hyphens.
    // Cutting the three characters of ".md" turns demo_tesk_upstream_add.md into
    // demo-tesk-upstream-add.1.
    std::replace(md.begin(), md.end(), '_', '-');
    expected.insert(md.substr(0, md.size() - 3) + ".1");
  }
  // Comparing whole sets finds missing pages as well as surplus ones. The checks after it make
  // sure that the expected set is not empty and that the help command has no page in either
  // format.
  EXPECT_EQ(names(dir_ / "man"), expected);
  EXPECT_TRUE(expected.count("demo.1"));
  EXPECT_TRUE(expected.count("demo-tesk-upstream-add.1"));
  EXPECT_FALSE(expected.count("demo-help.1"));
}

TEST_F(ManTest, PageLayout) {
  ASSERT_FALSE(GenManTree(*root_, kHeader, (dir_ / "man").string()));
  // In roff "\-" is a true minus sign that can be copied into a shell, while a bare "-" may be
  // printed as a hyphen. The .nh and .ad l requests turn off hyphenation and justified lines.
  // Options are sorted by long name within each list, so --service-host from the upstream group
  // stands between the root's --preview and --verbose.
  EXPECT_EQ(readFile(dir_ / "man" / "demo-tesk-upstream-add.1"),
            ".TH \"DEMO\\-TESK\\-UPSTREAM\\-ADD\" 1 \"2026\\-01\\-15\" \"demo 1.2.3\" "
            "\"demo Manual\"\n"
            ".nh\n"
            ".ad l\n"
            ".SH NAME\n"
            "demo-tesk-upstream-add \\- Add address to upstream\n"
            ".SH SYNOPSIS\n"
            "\\fBdemo tesk upstream add\\fR [Upstream] [Address] [flags]\n"
            ".SH DESCRIPTION\n"
            ".PP\n"
            "Add address to upstream\n"
            ".SH OPTIONS\n"
            ".TP\n"
            "\\fB\\-h\\fR, \\fB\\-\\-help\\fR\n"
            "help for add\n"
            ".TP\n"
            "\\fB\\-\\-max\\-fails\\fR \\fIint\\fR\n"
            "server max fails (default 6)\n"
            ".TP\n"
            "\\fB\\-w\\fR, \\fB\\-\\-weight\\fR \\fIint\\fR\n"
            "server weight (default 1)\n"
            ".SH \"OPTIONS INHERITED FROM PARENT COMMANDS\"\n"
            ".TP\n"
            "\\fB\\-a\\fR, \\fB\\-\\-all\\-diff\\fR\n"
            "all diff\n"
            ".TP\n"
            "\\fB\\-p\\fR, \\fB\\-\\-preview\\fR\n"
            "preview change\n"
            ".TP\n"
            "\\fB\\-\\-service\\-host\\fR \\fIstring\\fR\n"
            "specific service host\n"
            ".TP\n"
            "\\fB\\-v\\fR, \\fB\\-\\-verbose\\fR\n"
            "verbose\n"
            ".SH EXAMPLES\n"
            ".RS 4\n"
            ".nf\n"
            "$ demo tesk upstream add orvane 192.0.2.10:5100\n"
            "$ demo tesk upstream add orvane 192.0.2.10:5100 \\-\\-weight=10\n"
            ".fi\n"
            ".RE\n"
            ".SH \"SEE ALSO\"\n"
            "\\fBdemo\\-tesk\\-upstream\\fR(1)\n");

  // A group: no usage line of its own, help as its example, links to its parent and sorted
  // children.
  std::string group = readFile(dir_ / "man" / "demo-config.1");
  EXPECT_NE(group.find(".SH SYNOPSIS\n\\fBdemo config\\fR [command]\n.SH DESCRIPTION\n"),
            std::string::npos)
      << group;
  EXPECT_NE(group.find(".SH EXAMPLES\n.RS 4\n.nf\n$ demo config \\-\\-help\n.fi\n.RE\n"),
            std::string::npos)
      << group;
  // The links close the page, parent first. A comma follows each entry except the last.
  EXPECT_TRUE(
      group.ends_with(".SH \"SEE ALSO\"\n\\fBdemo\\fR(1),\n"
                      "\\fBdemo\\-config\\-add\\-cluster\\fR(1),\n"
                      "\\fBdemo\\-config\\-current\\-cluster\\fR(1),\n"
                      "\\fBdemo\\-config\\-import\\fR(1),\n"
                      "\\fBdemo\\-config\\-use\\-cluster\\fR(1)\n"))
      << group;

  // The root: its own options, no inherited ones, links to its visible children only.
  std::string top = readFile(dir_ / "man" / "demo.1");
  EXPECT_NE(top.find(".TP\n\\fB\\-\\-version\\fR\nversion for demo\n"), std::string::npos) << top;
  EXPECT_EQ(top.find("INHERITED"), std::string::npos);
  EXPECT_EQ(top.find("demo\\-help"), std::string::npos);
  // The whole page is searched, so the hidden command may not be mentioned anywhere, not just in
  // the list of links.
  EXPECT_EQ(top.find("secret"), std::string::npos);
  // The root has no parent to link to, so its list opens with the first child in sorted order.
  EXPECT_NE(top.find(".SH \"SEE ALSO\"\n\\fBdemo\\-completion\\fR(1),\n"), std::string::npos);
}

// Text from help and notes is escaped for roff and laid out by kind of paragraph.
TEST(GenManTest, DescriptionText) {
  struct Case {
    std::string name;
    std::string longText;
    std::string docNotes;
    std::string description;  // what follows ".SH DESCRIPTION\n" up to ".SH OPTIONS"
  };
  // Blank lines split the text into paragraphs. A line starting with "." or "'" would be read as a
  // roff request, so it gets "\&" in front, which prints nothing; a backslash becomes "\e".
  // Indented and fenced lines go between .nf and .fi, so their line breaks stay.
  const std::vector<Case> cases = {
      {"filled paragraphs", "First line\nsecond line.\n\nNext paragraph.\n", "",
       ".PP\nFirst line\nsecond line.\n.PP\nNext paragraph.\n"},
      {"control characters at line start are guarded", ".hidden request\n'another\n", "",
       ".PP\n\\&.hidden request\n\\&'another\n"},
      {"backslashes and hyphens", "a\\b --flag x-y\n", "", ".PP\na\\eb \\-\\-flag x\\-y\n"},
      {"code spans in bold", "Use `-o json` here.\n", "", ".PP\nUse \\fB\\-o json\\fR here.\n"},
      {"literal lines keep their layout", "Bash:\n\n  $ source <(demo x)\n  # comment\n", "",
       ".PP\nBash:\n.PP\n.RS 4\n.nf\n  $ source <(demo x)\n  # comment\n.fi\n.RE\n"},
      {"notes: headings, bullets and fenced code", "Short text.\n",
       "### JSON output\n\n- one\n- two `x`\n\n```\n[1,\n .2]\n```",
       ".PP\nShort text.\n.SS \"JSON output\"\n.PP\n.IP \\(bu 2\none\n.IP \\(bu 2\ntwo "
       "\\fBx\\fR\n.PP\n.RS 4\n.nf\n[1,\n .2]\n.fi\n.RE\n"},
  };
  for (const Case& c : cases) {
    Command cmd;
    cmd.Use = "get";
    cmd.Short = "Show it";
    cmd.Long = c.longText;
    cmd.DocNotes = c.docNotes;
    cmd.Run = [](Command&, const Args&) {};
    std::ostringstream page;
    ASSERT_FALSE(GenMan(cmd, kHeader, page)) << c.name;
    std::string s = page.str();
    size_t from = s.find(".SH DESCRIPTION\n");
    size_t to = s.find(".SH OPTIONS\n");
    ASSERT_NE(from, std::string::npos) << c.name;
    ASSERT_NE(to, std::string::npos) << c.name;
    // Moves past the heading only after both searches are known to have succeeded, since adding to
    // npos would wrap round to a small number.
    from += std::string(".SH DESCRIPTION\n").size();
    EXPECT_EQ(s.substr(from, to - from), c.description) << c.name;
  }
}

TEST(GenManTest, HeaderQuotesAndStringDefaults) {
  Command cmd;
  cmd.Use = "get";
  cmd.Short = "Show \"it\"";
  std::string path;
  cmd.Flags().StringVarP(&path, "doc-path", "", "./docs", "where");
  cmd.Run = [](Command&, const Args&) {};
  std::ostringstream page;
  // A double quote would end a quoted argument of .TH, so it is written as "\(dq" there. On the
  // NAME line, which is ordinary text, it stays as it is.
  ASSERT_FALSE(GenMan(cmd, {"2026-01-15", "x \"y\"", "M"}, page));
  EXPECT_TRUE(page.str().starts_with(
      ".TH \"GET\" 1 \"2026\\-01\\-15\" \"x \\(dqy\\(dq\" \"M\"\n.nh\n.ad l\n.SH NAME\n"
      "get \\- Show \"it\"\n"))
      << page.str();
  // Defaults of string options are shown in quotes, unlike numbers such as "(default 6)". An
  // option without a short letter is listed by its long name alone.
  EXPECT_NE(
      page.str().find("\\fB\\-\\-doc\\-path\\fR \\fIstring\\fR\nwhere (default \"./docs\")\n"),
      std::string::npos)
      << page.str();
}

// The header's further sections come after the options, in their order, each with its text and
// its terms; a hidden option marked for the manual is listed on the page of the command that
// defines it, and nowhere else.
TEST_F(ManTest, FurtherSectionsAndHiddenOptionsForTheManual) {
  std::string output;
  root_->PersistentFlags().StringVarP(&output, "output", "o", "table", "output format");
  root_->PersistentFlags().MarkHidden("output");
  // Both new options are hidden, but only this one is marked for the manual. The option "plain"
  // shows that hiding alone still keeps an option off the page.
  root_->PersistentFlags().Lookup("output")->InManual = true;
  std::string plain;
  root_->PersistentFlags().StringVarP(&plain, "plain", "", "", "never shown");
  root_->PersistentFlags().MarkHidden("plain");
  ManHeader header = kHeader;
  // The function is asked per command, so pages can differ: only a command without a parent, here
  // the root, gets the ENVIRONMENT section.
  header.Sections = [](const Command& cmd) {
    // EXIT STATUS has an empty text, so no paragraph is written and its first term follows the
    // heading at once.
    std::vector<ManSection> out{{"EXIT STATUS", "", {{"0", "Success."}, {"1", "A `failure`."}}}};
    if (cmd.Parent() == nullptr)
      out.push_back({"ENVIRONMENT", "Read at start.", {{"`DEMO_X`", "The x-factor."}}});
    return out;
  };
  ASSERT_FALSE(GenManTree(*root_, header, (dir_ / "man").string()));

  const std::string top = readFile(dir_ / "man" / "demo.1");
  EXPECT_NE(top.find(".TP\n\\fB\\-o\\fR, \\fB\\-\\-output\\fR \\fIstring\\fR\noutput format "
                     "(default \"table\")\n.TP\n\\fB\\-p\\fR, \\fB\\-\\-preview\\fR\n"),
            std::string::npos)
      << top;
  EXPECT_EQ(top.find("plain"), std::string::npos) << top;
  // A heading of two words is quoted because roff splits arguments at spaces; ENVIRONMENT needs no
  // quotes. Backquotes become bold in terms as well as in their texts.
  EXPECT_NE(top.find(".SH \"EXIT STATUS\"\n.TP\n0\nSuccess.\n.TP\n1\nA \\fBfailure\\fR.\n"
                     ".SH ENVIRONMENT\n.PP\nRead at start.\n.TP\n\\fBDEMO_X\\fR\nThe "
                     "x\\-factor.\n.SH EXAMPLES\n"),
            std::string::npos)
      << top;

  const std::string add = readFile(dir_ / "man" / "demo-tesk-upstream-add.1");
  // A persistent option normally shows up among a subcommand's inherited options, as --verbose
  // does. A hidden one is left out there even when it is marked for the manual.
  EXPECT_EQ(add.find("output"), std::string::npos) << add;
  EXPECT_EQ(add.find("ENVIRONMENT"), std::string::npos) << add;
  EXPECT_NE(add.find("verbose\n.SH \"EXIT STATUS\"\n.TP\n0\nSuccess.\n.TP\n1\n"), std::string::npos)
      << add;
}

TEST(GenManTest, WriteFailures) {
  Command cmd;
  cmd.Use = "get";
  cmd.Short = "Show it";
  std::ostringstream bad;
  // With badbit set, each write to the stream fails, so the error path is reached without a full
  // disk.
  bad.setstate(std::ios::badbit);
  EXPECT_TRUE(GenMan(cmd, kHeader, bad));
  Error err = GenManTree(cmd, kHeader, "/nonexistent-dir-for-man-pages");
  ASSERT_TRUE(err);
  // The error names the page that could not be written, made up of the folder, the command's name
  // and ".1".
  EXPECT_NE(err.message().find("/nonexistent-dir-for-man-pages/get.1"), std::string::npos)
      << err.message();
}

TEST(ManDateTest, UtcCalendarDate) {
  EXPECT_EQ(ManDate(0), "1970-01-01");
  // The leap day of 2000, a century year that is a leap year because 400 divides it.
  EXPECT_EQ(ManDate(951782400), "2000-02-29");
  EXPECT_EQ(ManDate(1700000000), "2023-11-14");
  // One second before 2026 in UTC. A conversion using a local zone east of UTC would already give
  // 2026-01-01.
  EXPECT_EQ(ManDate(1767225599), "2025-12-31");
}

}  // namespace
}  // namespace kedo::cli
