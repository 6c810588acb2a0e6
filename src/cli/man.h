// Manual pages (roff, section 1) for a command tree: one page per available command.
#pragma once

#include <ctime>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace kedo::cli {

class Command;

// A section of a page that the command tree does not hold ("EXIT STATUS", "ENVIRONMENT"): a
// text written as help texts are (paragraphs, "- " items), then a list of terms, each with its
// description, such as a variable and what it does.
struct ManSection {
  std::string Title;
  std::string Text;
  std::vector<std::pair<std::string, std::string>> Items;
};

// The header line of every page: its date ("2026-01-15"), the source ("kedo 1.2.3") and the
// manual's title ("kedo Manual"); and the further sections of a page, when set.
struct ManHeader {
  std::string Date;
  std::string Source;
  std::string Manual;
  std::function<std::vector<ManSection>(const Command&)> Sections = nullptr;
};

// Writes the page of `cmd` with the sections NAME, SYNOPSIS, DESCRIPTION, OPTIONS, OPTIONS
// INHERITED FROM PARENT COMMANDS (when there are any), the header's further sections in their
// order, EXAMPLES (the command's own, else how to ask it for help) and SEE ALSO (parent and
// sub-commands). OPTIONS lists the visible options and the hidden ones marked InManual. Fails
// only when `out` cannot be written.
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
