// Manual pages (roff, section 1) for a command tree: one page per available command.
#pragma once

#include <ctime>
#include <ostream>
#include <string>

#include "base/error.h"

namespace kedo::cli {

class Command;

// The header line of every page: its date ("2026-01-15"), the source ("kedo 1.2.3") and the
// manual's title ("kedo Manual").
struct ManHeader {
  std::string Date;
  std::string Source;
  std::string Manual;
};

// Writes the page of `cmd` with the sections NAME, SYNOPSIS, DESCRIPTION, OPTIONS, OPTIONS
// INHERITED FROM PARENT COMMANDS (when there are any), EXAMPLES (the command's own, else how to
// ask it for help) and SEE ALSO (parent and sub-commands). Fails only when `out` cannot be written.
Error GenMan(Command& cmd, const ManHeader& header, std::ostream& out);

// Writes one page for `cmd` and for every command below it, skipping hidden commands and the help
// command, into the existing directory `dir`. Existing pages are overwritten. Returns the first
// failure to write a page.
Error GenManTree(Command& cmd, const ManHeader& header, const std::string& dir);

// The page name: the command path with blanks replaced by "-" ("kedo-config-add-cluster").
std::string ManPageName(const Command& cmd);
// The page file name: the page name plus ".1".
std::string ManFileName(const Command& cmd);

// `t` as a page date in UTC: "2026-01-15".
std::string ManDate(std::time_t t);

}  // namespace kedo::cli
