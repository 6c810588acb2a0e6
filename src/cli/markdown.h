// Markdown reference pages for a command tree.
#pragma once

#include <ctime>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"

namespace kedo::cli {

class Command;

// Writes the page of `cmd`: title, description, usage, examples, options, links to its parent
// and sub-commands and, unless cmd.DisableAutoGenTag, a footer with the generator and today's date.
// Fails only when `out` cannot be written.
Error GenMarkdown(Command& cmd, std::ostream& out);

// Writes one page for `cmd` and for every command below it, skipping hidden commands and the help
// command, into the existing directory `dir`. Existing pages are overwritten. Returns the first
// failure to write a page.
Error GenMarkdownTree(Command& cmd, const std::string& dir);

// The sub-commands that get pages and links, sorted by name: visible ones, without the root's
// help command.
std::vector<Command*> DocumentedCommands(const Command& cmd);

// The page file name: the command path with blanks replaced by "_", plus ".md".
std::string MarkdownFileName(const Command& cmd);

// `t` as the footer shows it in local time: "15-Dec-2026".
std::string AutoGenDate(std::time_t t);

}  // namespace kedo::cli
