// Manual pages: one roff page per available command, from the same tree as the Markdown pages.
#include "cli/man.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

#include "base/sprintf.h"
#include "cli/command.h"
#include "cli/markdown.h"

namespace kedo::cli {

namespace {

// `s` as roff text: backslashes and hyphens escaped, so that commands and options copied from
// the page are typed as they are shown.
std::string esc(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

// A text line that would start with a control character is guarded by a zero-width escape.
std::string line(std::string_view s) {
  std::string out = (!s.empty() && (s[0] == '.' || s[0] == '\'')) ? "\\&" : "";
  out += s;
  return out + "\n";
}

// Escaped text with `code` spans in bold.
std::string inlineText(std::string_view s) {
  std::string out;
  bool code = false;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && s[i] != '`')
      continue;
    std::string_view part = s.substr(start, i - start);
    out += code ? "\\fB" + esc(part) + "\\fR" : esc(part);
    code = !code;
    start = i + 1;
  }
  return out;
}

// A header argument in double quotes (quotes inside become the roff quote character).
std::string headerArg(std::string_view s) {
  std::string out = "\"";
  for (char c : esc(s))
    out += c == '"' ? std::string("\\(dq") : std::string(1, c);
  return out + "\"";
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos)
      break;
    text.remove_prefix(nl + 1);
  }
  while (!out.empty() && out.back().find_first_not_of(" \t") == std::string_view::npos)
    out.pop_back();
  return out;
}

bool blank(std::string_view l) {
  return l.find_first_not_of(" \t") == std::string_view::npos;
}

// Lines shown as they are: indented ones and shell prompts or comments.
bool literal(std::string_view l) {
  return (!l.empty() && (l[0] == ' ' || l[0] == '\t')) || l.starts_with("$ ") ||
         l.starts_with("PS> ") || l.starts_with("# ");
}

std::string preformatted(const std::vector<std::string_view>& lines) {
  std::string out = ".PP\n.RS 4\n.nf\n";
  for (std::string_view l : lines)
    out += line(esc(l));
  return out + ".fi\n.RE\n";
}

// Help text or Markdown notes as roff: paragraphs are filled, except those holding literal lines
// and fenced code blocks, which keep their lines; "### " headings become subsections and "- "
// items become bullets.
std::string prose(std::string_view text) {
  std::vector<std::string_view> lines = splitLines(text);
  std::string out;
  size_t i = 0;
  while (i < lines.size()) {
    std::string_view l = lines[i];
    if (blank(l)) {
      ++i;
      continue;
    }
    if (l.starts_with("```")) {
      std::vector<std::string_view> code;
      for (++i; i < lines.size() && !lines[i].starts_with("```"); ++i)
        code.push_back(lines[i]);
      ++i;
      out += preformatted(code);
      continue;
    }
    if (l.starts_with("### ")) {
      out += ".SS " + headerArg(l.substr(4)) + "\n";
      ++i;
      continue;
    }
    std::vector<std::string_view> para;
    for (; i < lines.size() && !blank(lines[i]) && !lines[i].starts_with("```") &&
           !lines[i].starts_with("### ");
         ++i) {
      para.push_back(lines[i]);
    }
    if (std::any_of(para.begin(), para.end(), literal)) {
      out += preformatted(para);
      continue;
    }
    out += ".PP\n";
    for (std::string_view p : para) {
      if (p.starts_with("- ")) {
        out += ".IP \\(bu 2\n";
        p.remove_prefix(2);
      }
      out += line(inlineText(p));
    }
  }
  return out;
}

// The options of a page: the visible ones, and, for the options the command defines itself, the
// hidden ones that ask to be listed in the manual.
std::string options(const std::vector<const Flag*>& flags, bool own) {
  std::vector<const Flag*> shown = VisibleFlags(flags);
  if (own) {
    for (const Flag* f : flags) {
      if (f->Hidden && f->InManual)
        shown.push_back(f);
    }
    std::sort(shown.begin(), shown.end(),
              [](const Flag* a, const Flag* b) { return a->Name < b->Name; });
  }
  std::string out;
  for (const Flag* f : shown) {
    out += ".TP\n";
    std::string head;
    if (!f->Shorthand.empty())
      head += "\\fB\\-" + esc(f->Shorthand) + "\\fR, ";
    head += "\\fB\\-\\-" + esc(f->Name) + "\\fR";
    if (!f->TypeName().empty())
      head += " \\fI" + esc(f->TypeName()) + "\\fR";
    out += head + "\n";
    std::string usage = f->Usage;
    if (f->HasNonZeroDefault()) {
      usage += f->type == Flag::Type::kString ? Sprintf(" (default %q)", f->DefValue)
                                              : " (default " + f->DefValue + ")";
    }
    for (std::string_view l : splitLines(usage))
      out += line(esc(l));
  }
  return out;
}

std::string seeAlso(const Command& cmd) {
  std::vector<const Command*> refs;
  if (cmd.Parent() != nullptr)
    refs.push_back(cmd.Parent());
  for (const Command* c : DocumentedCommands(cmd))
    refs.push_back(c);
  std::string out;
  for (const Command* c : refs) {
    if (!out.empty())
      out += ",\n";
    out += "\\fB" + esc(ManPageName(*c)) + "\\fR(1)";
  }
  return out.empty() ? out : ".SH \"SEE ALSO\"\n" + out + "\n";
}

}  // namespace

std::string ManPageName(const Command& cmd) {
  std::string name = cmd.CommandPath();
  std::replace(name.begin(), name.end(), ' ', '-');
  return name;
}

std::string ManFileName(const Command& cmd) {
  return ManPageName(cmd) + ".1";
}

std::string ManDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return Sprintf("%d-%s%d-%s%d", tm.tm_year + 1900, tm.tm_mon < 9 ? "0" : "", tm.tm_mon + 1,
                 tm.tm_mday < 10 ? "0" : "", tm.tm_mday);
}

Error GenMan(Command& cmd, const ManHeader& header, std::ostream& out) {
  cmd.InitDefaults();
  std::string name = ManPageName(cmd);
  std::string title = name;
  std::transform(title.begin(), title.end(), title.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  std::string s = ".TH " + headerArg(title) + " 1 " + headerArg(header.Date) + " " +
                  headerArg(header.Source) + " " + headerArg(header.Manual) + "\n.nh\n.ad l\n";
  // The name part stays unescaped: the whatis database takes it as it is written.
  s += ".SH NAME\n" + line(name + " \\- " + inlineText(cmd.Short));

  s += ".SH SYNOPSIS\n";
  std::string path = cmd.CommandPath();
  std::string use = cmd.Runnable() ? cmd.UseLine() : path + " [command]";
  s += line("\\fB" + esc(path) + "\\fR" + esc(use.substr(std::min(path.size(), use.size()))));

  s += ".SH DESCRIPTION\n" + prose(cmd.Long.empty() ? cmd.Short : cmd.Long);
  if (!cmd.DocNotes.empty())
    s += prose(cmd.DocNotes);

  s += ".SH OPTIONS\n" + options(cmd.LocalFlags(), true);
  std::string inherited = options(cmd.InheritedFlags(), false);
  if (!inherited.empty())
    s += ".SH \"OPTIONS INHERITED FROM PARENT COMMANDS\"\n" + inherited;
  if (header.Sections) {
    for (const ManSection& section : header.Sections(cmd)) {
      const bool spaced = section.Title.find(' ') != std::string::npos;
      s += ".SH " + (spaced ? headerArg(section.Title) : esc(section.Title)) + "\n" +
           prose(section.Text);
      for (const auto& [term, description] : section.Items)
        s += ".TP\n" + line(inlineText(term)) + line(inlineText(description));
    }
  }

  // Every page shows at least how to ask the command itself for help.
  std::string examples = cmd.Example.empty() ? "$ " + path + " --help" : cmd.Example;
  s += ".SH EXAMPLES\n.RS 4\n.nf\n";
  for (std::string_view l : splitLines(examples))
    s += line(esc(l));
  s += ".fi\n.RE\n";
  s += seeAlso(cmd);
  out << s;
  out.flush();
  if (!out)
    return Error("write failed");
  return Error();
}

Error GenManTree(Command& cmd, const ManHeader& header, const std::string& dir) {
  std::string path = (std::filesystem::path(dir) / ManFileName(cmd)).string();
  std::ofstream file(path, std::ios::out | std::ios::trunc | std::ios::binary);
  if (!file)
    return Error(Sprintf("open %s: %s", path, std::strerror(errno)));
  if (Error err = GenMan(cmd, header, file))
    return Error(Sprintf("write %s: %w", path, err));
  file.close();
  if (!file)
    return Error(Sprintf("write %s: %s", path, std::strerror(errno)));
  for (Command* c : DocumentedCommands(cmd)) {
    if (Error err = GenManTree(*c, header, dir))
      return err;
  }
  return Error();
}

}  // namespace kedo::cli
