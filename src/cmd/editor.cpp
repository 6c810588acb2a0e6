// Choosing and running the operator's editor.
#include "cmd/editor.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <utility>

#include "base/sprintf.h"
#include "cmd/kedo.h"

namespace kedo::cmd {
namespace {

// Turns the operator's editor setting into an argument list and runs it on a file. FindEditor
// splits VISUAL, then EDITOR, with SplitCommandLine and falls back to a PATH lookup; the Editor it
// returns is what RunEditor starts, without a shell, and waits for. Failures travel back as Error
// or Result values, so the caller decides what to print.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n';
}

bool onPath(Context& ctx, const std::string& name) {
  const std::string& path = ctx.env.path;
  size_t start = 0;
  // The bound includes path.size() so that an empty PATH, or the empty piece after a trailing
  // colon, still gets one pass; it stands for the current directory.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos)
      end = path.size();
    std::string dir = path.substr(start, end - start);
    std::string file = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st {};
    // A directory can pass the X_OK test too, so the regular-file check has to come with it.
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0)
      return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

Result<std::vector<std::string>> SplitCommandLine(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  // Tells an empty quoted word from no word at all: '' adds one empty argument, while plain blanks
  // add none.
  bool inWord = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (isBlank(c)) {
      if (inWord)
        words.push_back(std::move(word));
      // A moved-from string has no promised content, so it is cleared before the next word.
      word.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '\\') {
      if (++i == line.size())
        return Error("it ends with a lone backslash");
      word += line[i];
    } else if (c == '\'') {
      size_t close = line.find('\'', i + 1);
      if (close == std::string_view::npos)
        return Error("a single quote is not closed");
      word.append(line.substr(i + 1, close - i - 1));
      i = close;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i == line.size())
          return Error("a double quote is not closed");
        if (line[i] == '"')
          break;
        // Before any other character the backslash stays in the word: "a\n" keeps all three
        // characters.
        if (line[i] == '\\' && i + 1 < line.size() && std::strchr("\"\\$`", line[i + 1]) != nullptr)
          ++i;
        word += line[i];
      }
    } else {
      word += c;
    }
  }
  if (inWord)
    words.push_back(std::move(word));
  return words;
}

Result<Editor> FindEditor(Context& ctx) {
  for (const auto& [name, value] :
       {std::pair<const char*, const std::string&>{"VISUAL", ctx.env.visual},
        {"EDITOR", ctx.env.editor}}) {
    Result<std::vector<std::string>> words = SplitCommandLine(value);
    if (!words.ok())
      return Error(Sprintf("Invalid %s: %s", name, words.error()));
    // A blank setting splits into no words and falls through to the next one, but a malformed
    // VISUAL has already ended the search, even if EDITOR is fine.
    if (!words.value().empty())
      return Editor{std::move(words).value(), name};
  }
  return Editor{{onPath(ctx, "editor") ? "editor" : "vi"}, ""};
}

Error RunEditor(Context& ctx, const Editor& editor, const std::string& path) {
  // The copy gives posix_spawnp the writable strings it asks for. argv points into args, so args
  // must not change once argv is being filled.
  std::vector<std::string> args = editor.Argv;
  args.push_back(path);
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  char* const none[] = {nullptr};
  int rc = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(),
                          ctx.env.variables != nullptr ? ctx.env.variables : none);
  // posix_spawnp returns the error number itself instead of setting errno.
  if (rc != 0)
    return Error(Sprintf("the editor %q could not be started: %s", args[0], std::strerror(rc)));
  // Ctrl-C in the editor belongs to the editor; kedo waits for it either way.
  struct sigaction ignore {};
  struct sigaction oldInt {};
  struct sigaction oldQuit {};
  // Set only after the spawn, because an ignored signal stays ignored across exec and the editor
  // would inherit that.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ignore, &oldInt);
  ::sigaction(SIGQUIT, &ignore, &oldQuit);
  int status = 0;
  pid_t waited = 0;
  while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  ::sigaction(SIGINT, &oldInt, nullptr);
  ::sigaction(SIGQUIT, &oldQuit, nullptr);
  if (waited < 0)
    return Error(Sprintf("waiting for the editor %q failed: %s", args[0], std::strerror(errno)));
  if (WIFSIGNALED(status))
    return Error(Sprintf("the editor %q was stopped by signal %d", args[0], WTERMSIG(status)));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return Error(Sprintf("the editor %q ended with status %d", args[0], WEXITSTATUS(status)));
  return Error();
}

}  // namespace kedo::cmd
