// Tests of choosing and running the editor.
#include "cmd/editor.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cmd/kedo.h"
#include "support/env.h"

namespace kedo::cmd {
namespace {

using Words = std::vector<std::string>;

// Quoted and bare pieces that touch join into one word, so "a b"c gives a bc. Inside double quotes
// a backslash is dropped before a quote or a dollar sign but kept before n. A blank line gives no
// words, while '' gives one empty word.
TEST(EditorTest, SplitCommandLine) {
  struct Case {
    const char* line;
    Words words;
    const char* error;  // empty: splits
  } cases[] = {
      {"", {}, ""},
      {"  \t ", {}, ""},
      {"vim", {"vim"}, ""},
      {"  code  --wait ", {"code", "--wait"}, ""},
      {"emacs -nw\t+1", {"emacs", "-nw", "+1"}, ""},
      {"'/opt/my editor/bin/ed' -x", {"/opt/my editor/bin/ed", "-x"}, ""},
      {"\"a b\"c d", {"a bc", "d"}, ""},
      {"a\\ b", {"a b"}, ""},
      {R"("say \"hi\" \$HOME \n")", {R"(say "hi" $HOME \n)"}, ""},
      {"'$HOME' `x` ;rm -rf", {"$HOME", "`x`", ";rm", "-rf"}, ""},  // nothing is expanded or run
      {"''", {""}, ""},
      {"'open", {}, "a single quote is not closed"},
      {"\"open", {}, "a double quote is not closed"},
      {"vi\\", {}, "it ends with a lone backslash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Result<Words> got = SplitCommandLine(c.line);
    // A failed split is judged by its message alone and skips the rest, since there are no words
    // to compare.
    if (*c.error != '\0') {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got.value(), c.words);
  }
}

// The order is VISUAL, then EDITOR, then a program called editor on the path, then vi. Source
// names the variable that decided and stays empty for the two fallbacks.
TEST(EditorTest, FindEditorOrder) {
  testsupport::TempDir bin;
  ASSERT_TRUE(bin.WriteFile("editor", "#!/bin/sh\n"));
  ASSERT_EQ(::chmod(bin.Join("editor").c_str(), 0755), 0);
  // A path without an editor program, so the vi fallback doesn't depend on what the host has
  // installed.
  testsupport::TempDir empty;
  Context context;
  struct Case {
    const char* visual;  // nullptr: unset
    const char* editor;
    bool editorOnPath;
    Words argv;
    const char* source;
  } cases[] = {
      {"vim -f", "nano", true, {"vim", "-f"}, "VISUAL"},
      {nullptr, "nano -w", true, {"nano", "-w"}, "EDITOR"},
      {"  ", "nano", true, {"nano"}, "EDITOR"},  // a blank setting counts as unset
      {nullptr, nullptr, true, {"editor"}, ""},
      {nullptr, nullptr, false, {"vi"}, ""},
      {"", "", false, {"vi"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.visual ? c.visual : "-") + " " + (c.editor ? c.editor : "-"));
    // Each case starts from a fresh environment, so no setting leaks from the one before. Unset
    // and empty both arrive as an empty string.
    context.env = Environment();
    context.env.visual = c.visual ? c.visual : "";
    context.env.editor = c.editor ? c.editor : "";
    context.env.path = c.editorOnPath ? bin.path() : empty.path();
    Result<Editor> got = FindEditor(context);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got.value().Argv, c.argv);
    EXPECT_EQ(got.value().Source, c.source);
  }
  // A setting that can't be split is an error naming its variable; the search doesn't move on to
  // EDITOR or the fallbacks.
  context.env.visual = "'vim";
  Result<Editor> bad = FindEditor(context);
  context.env = Environment();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "Invalid VISUAL: a single quote is not closed");
}

TEST(EditorTest, RunEditorPassesTheFileAndReportsItsEnd) {
  testsupport::TempDir dir;
  const std::string file = dir.Join("doc.json");
  ASSERT_TRUE(dir.WriteFile("doc.json", "old"));
  // The file comes last, after the editor's own arguments, as one argument however it is named.
  ASSERT_TRUE(dir.WriteFile("ed.sh", "#!/bin/sh\nprintf '%s|%s' \"$1\" \"$2\" > \"$3\"\n"));
  // The script is started by its own path, so it needs the execute bits.
  ASSERT_EQ(::chmod(dir.Join("ed.sh").c_str(), 0755), 0);
  Context context;
  // A false Error means success. The script writes its first two arguments into the third, so -a|b
  // c shows that "b c" stayed whole and the file came third.
  EXPECT_FALSE(RunEditor(context, Editor{{dir.Join("ed.sh"), "-a", "b c"}, "EDITOR"}, file));
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  EXPECT_EQ(text.str(), "-a|b c");

  // The trailing sh fills $0 of the -c command, so the appended file lands in $1, which the
  // command ignores.
  Error failed = RunEditor(context, Editor{{"/bin/sh", "-c", "exit 3", "sh"}, "EDITOR"}, file);
  EXPECT_EQ(failed.message(), "the editor \"/bin/sh\" ended with status 3");
  // $$ is the shell's own process id, so it dies by signal and has no exit status to report.
  Error killed = RunEditor(context, Editor{{"/bin/sh", "-c", "kill -9 $$", "sh"}, "EDITOR"}, file);
  EXPECT_EQ(killed.message(), "the editor \"/bin/sh\" was stopped by signal 9");
  Error missing = RunEditor(context, Editor{{dir.Join("no-such-editor")}, "EDITOR"}, file);
  EXPECT_NE(missing.message().find("could not be started"), std::string::npos);
}

}  // namespace
}  // namespace kedo::cmd
