// Whole documents: `get` prints one as stored, `edit` opens it in the operator's editor and
// writes the checked result back; the command shape and the write that `apply` shares.
#include "cmd/document.h"

#include <unistd.h>

#include <functional>

#include "base/path.h"
#include "base/terminal.h"
#include "cmd/commands.h"
#include "cmd/editor.h"
#include "cmd/kedo.h"
#include "cmd/service.h"
#include "config/user.h"
#include "consul/client.h"
#include "diff/json.h"
#include "fs/private_dir.h"
#include "json/layout.h"
#include "service/document.h"

namespace kedo::cmd {
namespace {

const char* const kGetExample =
    "$ kedo tesk get limits\n"
    "$ kedo tesk get upstreams/web > web.json\n"
    "$ kedo orvane get clusters\n";

const char* const kEditExample =
    "$ kedo tesk edit upstreams/web\n"
    "$ kedo tesk edit limits -p -a\n"
    "$ EDITOR=nano kedo orvane edit clusters\n";

const char* const kGetNotes =
    "### Documents\n\n"
    "`limits` (the rate limits), `upstreams/<upstream>` (one upstream) and, for `orvane`,\n"
    "`clusters` (the block distributions): the names `rollback` uses. The text is printed exactly\n"
    "as Consul holds it, byte for byte and without a line end added, so that it can be kept as\n"
    "a backup or compared. A document that does not exist ends with status 1.";

const char* const kEditNotes =
    "### The edit\n\n"
    "The document is opened, laid out as kedo stores it, in `$VISUAL`, else `$EDITOR`, else\n"
    "`editor`, else `vi`. The setting may carry arguments (`EDITOR=\"code --wait\"`); it is split\n"
    "into words as a shell would, but never run by a shell. Without `VISUAL` or `EDITOR` the\n"
    "default editor needs a terminal: when standard input or output is not one, the edit ends\n"
    "with status 1 before the editor starts.\n\n"
    "- Saved unchanged: \"Edit cancelled, no changes made.\", status 0.\n"
    "- Not JSON, of the wrong shape or with values the member editors refuse (server addresses,\n"
    "  weight, max-fails and fail-timeout ranges, an upstream left without servers, negative\n"
    "  limit values, block shares that do not cover 1 to 100): the editor opens again with the\n"
    "  problems as `#` lines at the top. Lines starting with `#` are dropped before the text is\n"
    "  read. Saving it unchanged again, or a fifth save in a row with problems, ends with status\n"
    "  1 and names the file that keeps the text.\n"
    "- Valid: the change is written the way every editor writes (the replaced text kept as a\n"
    "  version). An upstream is then pushed to the nodes like `upstream push`, with the same\n"
    "  progress line on a terminal: a FAILED node ends with status 3.\n\n"
    "As with `pick`, an edit may not take the last server of an upstream (\"servers: Need at\n"
    "least 1 server\"). An upstream stored without servers may be given servers, or kept\n"
    "without: nothing is taken from the nodes then, and as there is no list to push the edit\n"
    "ends with status 3.\n\n"
    "A whole document has no Before and After tables: the diff of what is written (or would be,\n"
    "with `--preview`) is always shown on standard error, only the changed parts and their\n"
    "context; `-a` shows the whole document, `-v` adds nothing to it.\n\n"
    "The write always checks that the document is still the one that was read, whatever\n"
    "`KEDO_CAS` says: when another writer changed it meanwhile nothing is written, the edited\n"
    "text is kept and its file named, and the status is 1. With `--preview` the editor opens\n"
    "and the diff is shown, but nothing is written or pushed. An editor that ends with a status\n"
    "other than 0 ends the edit with status 1 and nothing written.\n\n"
    "The edited file lives in a new directory only you can enter, in the edit folder\n"
    "`<cache dir>/kedo/edit` beside the version cache (never in `$TMPDIR`). It is removed unless\n"
    "it keeps text that was not written. The edit folder is made with mode 0700; one that belongs\n"
    "to another user or that group or others may write is refused.";

// The stored text of `ref`; ends the run when it cannot be read or does not exist. The read
// also notes the document's ModifyIndex for a check-and-set write.
std::string readDocument(Context& ctx, const std::string& key, const service::DocumentRef& ref) {
  std::string stored = readStoredDocument(ctx, *ctx.currentClient, key, ref);
  if (stored.empty())
    errorExitf(ctx, "Not found document %s (key %s)", ShowForeign(ref.Name), ShowForeign(key));
  return stored;
}

// Equal as documents: the same text once laid out, so that a change of spacing alone is no
// change.
bool sameDocument(std::string_view a, std::string_view b) {
  Result<std::string> la = json::Layout(a);
  Result<std::string> lb = json::Layout(b);
  if (la.ok() && lb.ok())
    return la.value() == lb.value();
  return a == b;
}

// The file being edited in its private directory, removed when the edit no longer needs it.
// It is read and written through the directory's descriptor only (see fs::PrivateDir).
class EditFile {
 public:
  EditFile(fs::PrivateDir dir, const std::string& name) : dir_(std::move(dir)) {
    name_ = name;
    for (char& c : name_) {
      if (c == '/')
        c = '_';
    }
    name_ += ".json";
    path_ = dir_.path() + "/" + name_;
  }
  const std::string& path() const { return path_; }
  Error Write(std::string_view text) const { return dir_.WriteFile(name_, text); }
  Result<std::string> Read() const { return dir_.ReadFile(name_); }
  void Remove() const { dir_.Remove(); }

 private:
  fs::PrivateDir dir_;
  std::string name_;
  std::string path_;
};

// A new private directory for one edit, in the edit folder <cache base>/kedo/edit. The folder
// lies beside the version cache, which only the operator may write, never in a shared
// temporary directory: another user who could rename the folder there could put a document of
// their own in its place, and the edit would write that one.
Result<fs::PrivateDir> makeEditDir(const config::UserDirSettings& dirs) {
  Result<std::string> base = config::UserCacheDir(dirs);
  if (!base.ok())
    return base.error();
  return fs::PrivateDir::Make(JoinPath({base.value(), "kedo", "edit"}), "the edit folder");
}

// How many saves in a row may have problems before the edit gives up: an editor that keeps
// saving new invalid text (a script, a plugin that rewrites the file) would otherwise be
// reopened for ever.
constexpr int kMaxRefusedSaves = 5;

// Runs the editor on `file` until its text is a valid document to replace `stored`. Returns the
// text without its "#" lines, or an empty optional when the operator saved it unchanged (the run
// ends 0 then).
std::optional<std::string> editUntilValid(Context& ctx, const Editor& editor, const EditFile& file,
                                          const service::DocumentRef& ref,
                                          const std::string& original, const std::string& stored) {
  std::string given = original;
  int refused = 0;  // saves in a row that had problems
  for (;;) {
    ctx.outWriter->flush();
    ctx.errWriter->flush();
    if (Error err = RunEditor(ctx, editor, file.path())) {
      Result<std::string> left = file.Read();
      if (refused > 0 || (left.ok() && left.value() != given)) {
        errorExitf(ctx, "Unable edit %s: %s; nothing was written. The edited text is kept in %s",
                   ShowForeign(ref.Name), err, file.path());
      }
      file.Remove();
      errorExitf(ctx, "Unable edit %s: %s; nothing was written", ShowForeign(ref.Name), err);
    }
    Result<std::string> text = file.Read();
    if (!text.ok())
      errorExitf(ctx, "Unable edit %s: %s; nothing was written", ShowForeign(ref.Name),
                 text.error());
    if (refused > 0 && text.value() == given) {
      errorExitf(ctx,
                 "Edit of %s not written: it was saved again with its problems. The edited text is "
                 "kept in %s",
                 ShowForeign(ref.Name), file.path());
    }
    std::string body = service::DropCommentLines(text.value());
    if (sameDocument(body, original))
      return std::nullopt;
    std::vector<std::string> problems = service::CheckDocument(ref.Kind, body, stored);
    if (problems.empty())
      return body;
    given = service::WithProblemLines(problems, body);
    if (Error err = file.Write(given))
      errorExitf(ctx, "Unable edit %s: %s; nothing was written", ShowForeign(ref.Name), err);
    if (++refused == kMaxRefusedSaves) {
      errorExitf(
          ctx,
          "Edit of %s not written: %d saves in a row had problems. The edited text is kept in %s",
          ShowForeign(ref.Name), kMaxRefusedSaves, file.path());
    }
  }
}

void editDocument(Context& ctx, const std::string& service, const service::DocumentRef& ref) {
  Result<Editor> editor = FindEditor(ctx);
  if (!editor.ok())
    errorExitf(ctx, "Unable edit %s: %s", ShowForeign(ref.Name), editor.error());
  // The default editors are full-screen programs: without a terminal they would hang or
  // scramble the output. An editor the operator chose may well run without one (a script).
  if (editor.value().Source.empty() &&
      (::isatty(STDIN_FILENO) == 0 || ::isatty(STDOUT_FILENO) == 0)) {
    errorExitf(ctx,
               "Unable edit %s: no terminal to run the editor %q in; set VISUAL or EDITOR to an "
               "editor that runs without one",
               ShowForeign(ref.Name), editor.value().Argv[0]);
  }
  std::string key = getKey(ctx, service, {ref.Name});
  std::string stored = readDocument(ctx, key, ref);
  Result<std::string> laid = json::Layout(stored);
  const std::string original = laid.ok() ? laid.value() : stored;

  Result<fs::PrivateDir> dir = makeEditDir(ctx.dirs);
  if (!dir.ok())
    errorExitf(ctx, "Unable edit %s: %s", ShowForeign(ref.Name), dir.error());
  EditFile file(std::move(dir).value(), ref.Name);
  if (Error err = file.Write(original)) {
    file.Remove();
    errorExitf(ctx, "Unable edit %s: %s", ShowForeign(ref.Name), err);
  }
  std::optional<std::string> edited =
      editUntilValid(ctx, editor.value(), file, ref, original, stored);
  if (!edited) {
    file.Remove();
    *ctx.outWriter << "Edit cancelled, no changes made.\n";
    return;
  }
  // An edit can take minutes: the write's check-and-set on the ModifyIndex read above keeps a
  // change made meanwhile from being written over.
  DocumentWriteShow show;
  show.failureTail = "\nThe edited text is kept in " + file.path();
  show.shown = [&ctx, &file, &ref](const std::string& diff) {
    file.Remove();
    *ctx.errWriter << diff << "\n";
    if (ctx.previewFlag)
      *ctx.outWriter << "Edit of " << ShowForeign(ref.Name) << " not written (preview)\n";
    else
      *ctx.outWriter << "Edit of " << ShowForeign(ref.Name) << " written\n";
  };
  writeWholeDocument(ctx, service, ref, key, std::move(*edited), stored, show);
}

void printDocument(Context& ctx, const std::string& service, const service::DocumentRef& ref) {
  *ctx.outWriter << readDocument(ctx, getKey(ctx, service, {ref.Name}), ref);
}

}  // namespace

void checkNameThenGate(Context& ctx, const std::string& service, cli::Command& cmd,
                       const cli::Args& args) {
  if (!args.empty()) {
    Result<service::DocumentRef> ref = service::ParseDocumentName(service, args[0]);
    if (!ref.ok())
      errorExitf(ctx, "%s", ShowForeign(ref.error()));
  }
  validServiceCluster(ctx, cmd, args);
}

cli::Completions validDocumentArgs(Context& ctx, const std::string& service,
                                   const cli::Args& args) {
  cli::Completions out{{}, cli::kCompNoFileComp};
  if (!args.empty())
    return out;
  Result<std::vector<std::string>> keys =
      ctx.currentClient->ListKey(getKey(ctx, service, {}) + "/");
  if (!keys.ok())
    errorExitf(ctx, "Unable list documents: %s", ShowForeign(keys.error()));
  out.items = service::DocumentNames(service, keys.value());
  return out;
}

std::string readStoredDocument(Context& ctx, const consul::Client& client, const std::string& key,
                               const service::DocumentRef& ref) {
  Result<std::string> read = client.GetValue(key);
  if (!read.ok())
    errorExitf(ctx, "Unable get document %s: %s", ShowForeign(ref.Name), ShowForeign(read.error()));
  return std::move(read).value();
}

void writeWholeDocument(Context& ctx, const std::string& service, const service::DocumentRef& ref,
                        const std::string& key, std::string text, const std::string& stored,
                        const DocumentWriteShow& show) {
  // The nodes and the servers to push are settled before the write, as after a rollback.
  std::function<void()> push;
  if (ref.Kind == service::DocumentKind::Upstream)
    push = prepareUpstreamRollbackPush(ctx, service, ref.Upstream, text);
  // A document that does not exist yet has no old side to compare with: its diff shows every
  // member added to an empty object.
  const bool created = stored.empty();
  std::string createdDiff;
  if (created)
    createdDiff = diff::JsonDiff("{}", text, !ctx.allDiffFlag, !ctx.env.noColor);
  // The write always carries the ModifyIndex read by this run, so that a change made meanwhile
  // is never written over. A whole document has no Before and After tables, so the diff is
  // always made: it is the only account of what the write changes.
  ctx.currentClient->SetCheckAndSet(true);
  consul::SetResult result =
      ctx.currentClient->SetJsonValue(key, "", consul::NewValue::Bytes(std::move(text)), stored,
                                      /*preview=*/ctx.previewFlag, /*verbose=*/!created,
                                      /*onlyDiff=*/!ctx.allDiffFlag);
  if (result.err) {
    errorExitf(ctx, "Unable set document %s: %s%s%s", ShowForeign(ref.Name),
               ShowForeign(result.err), unknownOutcomeAdvice(ctx, result, key), show.failureTail);
  }
  noteLostAnswer(ctx, result, key);
  ctx.notePreview(Previewed::kWritten);
  show.shown(created ? createdDiff : result.diff);
  if (push)
    push();
}

std::unique_ptr<cli::Command> documentCmd(Context& ctx, const std::string& service, std::string use,
                                          std::string short_, const char* example,
                                          std::string notes, DocumentRun run) {
  auto cmd = newCommand(std::move(use), std::move(short_));
  cmd->Args = cli::ExactArgs(1);
  cmd->Example = example;
  cmd->DocNotes = std::move(notes);
  cmd->PersistentPreRun = [service, &ctx](cli::Command& c, const cli::Args& args) {
    checkNameThenGate(ctx, service, c, args);
  };
  cmd->ValidArgsFunction = [service, &ctx](cli::Command&, const cli::Args& args,
                                           const std::string&) {
    return validDocumentArgs(ctx, service, args);
  };
  cmd->Run = [service, run = std::move(run), &ctx](cli::Command&, const cli::Args& args) {
    Result<service::DocumentRef> ref = service::ParseDocumentName(service, args[0]);
    if (!ref.ok())
      errorExitf(ctx, "%s", ShowForeign(ref.error()));
    run(ctx, service, ref.value());
  };
  return cmd;
}

std::unique_ptr<cli::Command> documentGetCmd(Context& ctx, const std::string& service) {
  return documentCmd(ctx, service, "get [document]", "Print a stored document exactly as stored",
                     kGetExample, kGetNotes, printDocument);
}

std::unique_ptr<cli::Command> documentEditCmd(Context& ctx, const std::string& service) {
  return documentCmd(ctx, service, "edit [document]", "Edit a whole document in your editor",
                     kEditExample, kEditNotes, editDocument);
}

}  // namespace kedo::cmd
