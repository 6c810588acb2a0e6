// The operator's text editor: which one to run and running it on a file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kedo::cmd {

struct Context;

// The editor to run and where its choice came from.
struct Editor {
  std::vector<std::string> Argv;  // program and its own arguments; the file is added after them
  std::string Source;             // "VISUAL", "EDITOR", or "" for a default
};

// Splits an editor setting into words as a shell would split a simple command, without running
// one: blanks separate words, single quotes keep their text as it is, double quotes keep blanks
// and let a backslash escape `"`, `\`, `$` and "`", and a backslash elsewhere escapes the next
// character. Nothing is expanded. Fails on an unclosed quote or a trailing backslash.
Result<std::vector<std::string>> SplitCommandLine(std::string_view line);

// $VISUAL, else $EDITOR (the first that is set and not blank), else `editor` when PATH has it,
// else `vi`. Fails when the chosen setting cannot be split into words.
Result<Editor> FindEditor(Context& ctx);

// Runs `editor` on `path` with the terminal of this process and waits for it. Fails when it
// cannot be started, is stopped by a signal or ends with a status other than 0.
Error RunEditor(Context& ctx, const Editor& editor, const std::string& path);

}  // namespace kedo::cmd
