// The completion scripts loaded into real shells, completing words of the demo executable.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// Wraps text in single quotes so that a shell takes it literally. A quote inside closes the
// string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'. An empty string becomes
// '', which still counts as one word.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The exit status of `command -v` tells whether the shell is on PATH, and its output is thrown
// away. The name goes into the command unquoted, so pass plain words only.
bool haveShell(const char* name) {
  std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// A temp world: bin/demo (the demo executable), work/ with a few files to complete, and the
// scripts the demo generates for each shell.
class ShellCompletionTest : public testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests apart when several test processes run at once.
    root_ =
        fs::temp_directory_path() / ("cli_shell_" + std::to_string(::getpid()) + "_" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier run that died before TearDown may have left a directory under the same name.
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "work" / "sub");
    fs::create_symlink(KEDO_CLI_DEMO, root_ / "bin" / "demo");
    // One JSON file, one text file and one directory let the file rules give different answers:
    // all three names for plain files, alpha.json and sub for the extension filter, sub alone for
    // directories.
    std::ofstream(root_ / "work" / "alpha.json") << "{}";
    std::ofstream(root_ / "work" / "beta.txt") << "b";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Runs `command` in work/ with bin/ first on PATH; returns its standard output.
  std::string sh(const std::string& command) {
    // The PATH prefix covers only the first simple command in `command`, and the closing
    // redirection only the last. In "bash -n x && echo ok" the PATH change reaches bash, while the
    // redirection belongs to echo.
    std::string full = "cd " + quote((root_ / "work").string()) +
                       " && PATH=" + quote((root_ / "bin").string()) + ":\"$PATH\" " + command +
                       " 2>/dev/null";
    FILE* p = popen(full.c_str(), "r");
    // This text equals no expected output, so a failed start shows up as an ordinary mismatch.
    if (p == nullptr)
      return "<popen failed>";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
      out.append(buf, n);
    // The exit status is dropped. Callers that need it turn it into output, as with "&& echo ok".
    pclose(p);
    return out;
  }

  // Writes the script the demo generates for `shell` and returns its path.
  std::string script(const std::string& shell) {
    std::string path = (root_ / ("demo." + shell)).string();
    // The redirection sits inside the command, so the script goes to the file and sh returns
    // nothing. The calling shell creates the file before demo starts, so the path exists even when
    // demo fails.
    sh("demo completion " + shell + " > " + quote(path));
    return path;
  }

  // Files go to root_ rather than work/, where they would turn up among the file candidates. The
  // temporary stream is closed at the end of its statement, so the text is on disk before a shell
  // reads it.
  std::string harness(const std::string& name, const std::string& text) {
    std::string path = (root_ / name).string();
    std::ofstream(path) << text;
    return path;
  }

  // The "danger" candidates carry commands that would create these files. Since sh runs in work/,
  // a file found there means that a script executed a candidate instead of listing it. Call it
  // after the cases have run.
  void expectNoInjection() {
    for (const char* f : {"pwned1", "pwned2", "pwned3"}) {
      EXPECT_FALSE(fs::exists(root_ / "work" / f)) << f;
    }
  }

  fs::path root_;
};

TEST_F(ShellCompletionTest, Bash) {
  if (!haveShell("bash"))
    GTEST_SKIP() << "bash missing";
  std::string path = script("bash");
  // With -n the shell parses the script without running it, and "ok" is printed only if the syntax
  // is accepted.
  ASSERT_EQ(sh("bash --norc --noprofile -n " + quote(path) + " && echo ok"), "ok\n");
  // Bash breaks words at "=" and ":" and replaces only the last piece, which the expected replies
  // follow. After localhost:85 the piece is 85, so the reply is 8500 and not localhost:8500. After
  // a bare --doc-path= the current word is "=" itself, so each reply starts with "=".
  struct Case {
    const char* line;
    std::vector<std::string> words;  // COMP_WORDS as bash splits the line; empty: at blanks
    std::string out;                 // compopt calls, then one "reply:" line per candidate
  } cases[] = {
      {"demo con", {}, "reply:config\n"},
      {"demo config use-cluster ", {}, "reply:offline\nreply:prod\n"},
      {"demo config use-cluster p", {}, "reply:prod\n"},
      {"demo config use-cluster prod ", {}, ""},
      {"demo config import ",
       {},
       "compopt -o filenames\nreply:alpha.json\nreply:beta.txt\nreply:sub\n"},
      {"demo docs --doc-path a", {}, "compopt -o filenames\nreply:alpha.json\n"},
      {"demo docs --doc-path=a",
       {"demo", "docs", "--doc-path", "=", "a"},
       "compopt -o filenames\nreply:alpha.json\n"},
      {"demo docs --doc-path=",
       {"demo", "docs", "--doc-path", "="},
       "compopt -o filenames\nreply:=alpha.json\nreply:=beta.txt\nreply:=sub\n"},
      {"demo tesk upstream add --w", {}, "reply:--weight\n"},
      {"demo -p tesk upstream add ", {}, "reply:orvane\n"},
      {"demo config add-cluster a localhost:85",
       {"demo", "config", "add-cluster", "a", "localhost", ":", "85"},
       "reply:8500\n"},
      {"demo foo ", {}, ""},
      {"demo order ", {}, "compopt -o nosort\nreply:zeta\nreply:alpha\nreply:mid\n"},
      {"demo spaceless ", {}, "compopt -o nospace\nreply:key\n"},
      {"demo exts ", {}, "compopt -o filenames\nreply:alpha.json\nreply:sub\n"},
      {"demo dirs ", {}, "compopt -o filenames\nreply:sub\n"},
      {"demo danger ", {}, "reply:$(touch pwned1)\nreply:`touch pwned2`\nreply:a;touch pwned3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> words = c.words;
    if (words.empty()) {
      std::istringstream in(c.line);
      for (std::string w; in >> w;)
        words.push_back(w);
      // Stream extraction drops a trailing blank, yet there it means that a new word has begun.
      // "demo foo " must become demo, foo and an empty word, or the script would complete foo
      // itself.
      if (std::string(c.line).back() == ' ')
        words.push_back("");
    }
    // The function shadows the compopt builtin, which works only during a real completion, and
    // records its options. COMP_POINT is the length of the line, which puts the cursor at its end.
    std::string text = "source " + quote(path) + "\n" +
                       "compopt() { printf 'compopt %s\\n' \"$*\"; }\n"
                       "COMP_LINE=" +
                       quote(c.line) + "\nCOMP_POINT=${#COMP_LINE}\nCOMP_WORDS=(";
    // Quoting keeps an empty last word as an array element. Unquoted it would vanish, and
    // COMP_CWORD would point past the end.
    for (const std::string& w : words)
      text += quote(w) + " ";
    // COMP_CWORD counts from zero, so the last of three words is 2. An empty COMPREPLY prints
    // nothing, which is what the rows with an empty `out` expect.
    text +=
        ")\nCOMP_CWORD=" + std::to_string(words.size() - 1) +
        "\n__demo_complete\nfor r in \"${COMPREPLY[@]}\"; do printf 'reply:%s\\n' \"$r\"; done\n";
    EXPECT_EQ(sh("bash --norc --noprofile " + quote(harness("bash_case", text))), c.out);
  }
  expectNoInjection();
  // The script registers itself for the program name.
  EXPECT_EQ(
      sh("bash --norc --noprofile -c " + quote("source " + quote(path) + "; complete -p demo")),
      "complete -F __demo_complete demo\n");
}

TEST_F(ShellCompletionTest, Zsh) {
  if (!haveShell("zsh"))
    GTEST_SKIP() << "zsh missing";
  std::string path = script("zsh");
  ASSERT_EQ(sh("zsh -f -n " + quote(path) + " && echo ok"), "ok\n");
  // The completion system's helpers are replaced by functions that print what they are given.
  const std::string mocks = R"(
_describe() {
  local -a o
  while [[ $1 == -* ]]; do
    if [[ $1 == -t ]]; then shift 2; else o+=($1); shift; fi
  done
  local name=$2
  shift 2
  print -r -- "describe${o:+ $o} opts:$*"
  local x
  for x in "${(@P)name}"; do print -r -- "item:$x"; done
}
_files() { print -r -- "files $*"; }
compset() { print -r -- "compset $*"; }
compdef() { print -r -- "compdef $*"; }
)";
  // The colon in localhost\:8500 is escaped because _describe splits candidate from description at
  // a plain colon. The row with 'config' and 'p' passes words with their quotes still on, as zsh
  // keeps them in its words array.
  struct Case {
    std::vector<std::string> words;
    std::string out;
  } cases[] = {
      {{"demo", "con"}, "describe opts:\nitem:config:Handle configuration\nstatus:0\n"},
      {{"demo", "config", "use-cluster", ""},
       "describe opts:\nitem:offline\nitem:prod\nstatus:0\n"},
      {{"demo", "config", "use-cluster", "prod", ""}, "status:1\n"},
      {{"demo", "config", "import", ""}, "files \nstatus:0\n"},
      {{"demo", "docs", "--doc-path=a"}, "compset -P *=\nfiles \nstatus:0\n"},
      {{"demo", "tesk", "upstream", "add", ""},
       "describe opts:\nitem:orvane:the storage service\nstatus:0\n"},
      {{"demo", "config", "add-cluster", "a", ""},
       "describe opts:\nitem:localhost\\:8500\nstatus:0\n"},
      {{"demo", "'config'", "use-cluster", "'p'"},
       "describe opts:\nitem:offline\nitem:prod\nstatus:0\n"},
      {{"demo", "foo", ""}, "status:1\n"},
      {{"demo", "order", ""}, "describe -V opts:\nitem:zeta\nitem:alpha\nitem:mid\nstatus:0\n"},
      {{"demo", "spaceless", ""}, "describe opts:-S \nitem:key\nstatus:0\n"},
      {{"demo", "exts", ""}, "files -g (*.json)\nstatus:0\n"},
      {{"demo", "dirs", ""}, "files -/\nstatus:0\n"},
      {{"demo", "danger", ""},
       "describe opts:\nitem:$(touch pwned1)\nitem:`touch pwned2`\nitem:a;touch "
       "pwned3\nstatus:0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words[1]);
    // Sourcing the script calls the compdef mock, which prints. Discarding that here leaves only
    // the output of the completion itself.
    std::string text = mocks + "source " + quote(path) + " >/dev/null\nwords=(";
    for (const std::string& w : c.words)
      text += quote(w) + " ";
    // Zsh arrays count from one, so CURRENT is the word count itself. The status has to be printed
    // straight after _demo, before another command replaces it.
    text += ")\nCURRENT=" + std::to_string(c.words.size()) + "\n_demo\nprint -r -- \"status:$?\"\n";
    EXPECT_EQ(sh("zsh -f " + quote(harness("zsh_case", text))), c.out);
  }
  expectNoInjection();
  // Sourced into a shell with the completion system: it registers itself.
  EXPECT_EQ(sh("zsh -f " + quote(harness("zsh_reg", mocks + "source " + quote(path) + "\n"))),
            "compdef _demo demo\n");
}

TEST_F(ShellCompletionTest, Fish) {
  if (!haveShell("fish"))
    GTEST_SKIP() << "fish missing";
  std::string path = script("fish");
  ASSERT_EQ(sh("fish --no-config -n " + quote(path) + " && echo ok"), "ok\n");
  // Fish prints a candidate, then a tab and the description if there is one. The "spaceless" row
  // expects an extra "key." because with two candidates fish does not finish the word and add a
  // blank.
  struct Case {
    const char* line;
    std::string out;
  } cases[] = {
      {"demo con", "config\tHandle configuration\n"},
      {"demo config use-cluster ", "offline\nprod\n"},
      {"demo config use-cluster prod ", ""},
      {"demo config import ", "alpha.json\nbeta.txt\nsub/\n"},
      {"demo tesk upstream add ", "orvane\tthe storage service\n"},
      {"demo tesk upstream add --w", "--weight\tserver weight\n"},
      {"demo foo ", ""},
      {"demo order ", "zeta\nalpha\nmid\n"},
      {"demo spaceless ", "key\nkey.\n"},
      {"demo danger ", "$(touch pwned1)\n`touch pwned2`\na;touch pwned3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string text = "source " + quote(path) + "\ncomplete -C " + quote(c.line) + "\n";
    EXPECT_EQ(sh("fish --no-config " + quote(harness("fish_case", text))), c.out);
  }
  expectNoInjection();
}

// This test looks only at the generated text, so it needs no PowerShell and is never skipped.
TEST_F(ShellCompletionTest, PowerShellScriptIsWellFormed) {
  std::string text = sh("demo completion powershell");
  EXPECT_NE(text.find("Register-ArgumentCompleter -Native -CommandName 'demo'"), std::string::npos);
  EXPECT_NE(text.find("__completeNoDesc"), std::string::npos);
  // Braces and parentheses balance outside quoted text, and no template marker is left.
  int braces = 0, parens = 0;
  char inQuote = 0;
  // A doubled quote inside a string closes and reopens it, which leaves the count right. Escapes
  // and comments are not recognised, so a lone quote in either would count as the start of a
  // string.
  for (char ch : text) {
    if (inQuote != 0) {
      if (ch == inQuote)
        inQuote = 0;
      continue;
    }
    if (ch == '\'' || ch == '"')
      inQuote = ch;
    braces += ch == '{' ? 1 : ch == '}' ? -1 : 0;
    parens += ch == '(' ? 1 : ch == ')' ? -1 : 0;
    // The final totals alone would accept ")(", which sums to zero. Checking the depth at each
    // character catches a closer that comes before its opener.
    ASSERT_GE(braces, 0);
    ASSERT_GE(parens, 0);
  }
  EXPECT_EQ(braces, 0);
  EXPECT_EQ(parens, 0);
  // A string left open would have hidden the rest of the script from the counts.
  EXPECT_EQ(inQuote, 0);
  for (const std::string shell : {"bash", "zsh", "fish", "powershell"}) {
    SCOPED_TRACE(shell);
    std::string s = sh("demo completion " + shell);
    for (const char* marker : {"@PROG@", "@FUNC@", "@REQUEST@"}) {
      EXPECT_EQ(s.find(marker), std::string::npos) << marker;
    }
    // Empty output holds no markers either, so the program name must be present too.
    EXPECT_NE(s.find("demo"), std::string::npos);
  }
}

}  // namespace
