// `apply` and `diff` of whole documents: the new text comes from a file, standard input or the
// same document in another cluster; `diff` compares it with the stored document, `apply` writes
// it the way `edit` does.
#include <cstdlib>
#include <istream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "base/path.h"
#include "base/terminal.h"
#include "cmd/commands.h"
#include "cmd/document.h"
#include "cmd/kedo.h"
#include "cmd/service.h"
#include "cmd/upstream.h"
#include "config/config.h"
#include "consul/client.h"
#include "diff/json.h"
#include "fs/file.h"
#include "json/layout.h"
#include "json/parse.h"
#include "service/document.h"

namespace kedo::cmd {
namespace {

// Exit status of a diff that found differences.
constexpr int kExitDiffers = 2;

const char* const kApplyExample =
    "$ kedo tesk apply upstreams/web -f web.json\n"
    "$ kedo tesk get limits | sed 's/100/200/' | kedo tesk apply limits -f -\n"
    "$ kedo --cluster production orvane apply limits --from-cluster staging --preview\n";

const char* const kDiffExample =
    "$ kedo tesk diff upstreams/web -f web.json\n"
    "$ kedo --cluster production orvane diff clusters --from-cluster staging\n";

const char* const kSourceNotes =
    "### The new text\n\n"
    "`-f FILE` reads it from a file, `-f -` from standard input; `--from-cluster NAME` takes "
    "the\n"
    "same document from the cluster `NAME` of the cluster file, where it must exist. That read\n"
    "uses the other cluster's address, prefix and TLS keys, and none of the credentials of the\n"
    "environment (`CONSUL_HTTP_TOKEN`, `CONSUL_HTTP_TOKEN_FILE`, `CONSUL_HTTP_AUTH`), nor its\n"
    "`CONSUL_NAMESPACE` or `CONSUL_PARTITION`: they belong to the cluster the command runs\n"
    "against. The other cluster's global record is not checked, as nothing is written there.\n"
    "Exactly one of `-f` and `--from-cluster` is given.";

const char* const kApplyNotes =
    "### The write\n\n"
    "The new text is checked as `edit` checks it: JSON, the document's shape, and what the\n"
    "member editors refuse (server addresses, weight, max-fails and fail-timeout ranges, an\n"
    "upstream left without servers, negative limit values, block shares that do not cover 1 to\n"
    "100). A refusal names every problem, writes nothing and ends with status 1.\n\n"
    "When the text, laid out as kedo stores documents, is byte for byte the stored document,\n"
    "`Document not changed.` is printed and the status is 0, so that a pipeline can apply the\n"
    "same file again and again (unlike the member editors, whose \"Server not changed.\" ends\n"
    "1). The order of array members counts, as for `edit`. A document stored in another layout\n"
    "(by another tool) is written once in kedo's: \"The document changes in layout only.\"\n\n"
    "Otherwise the diff from the stored document is printed on standard output (`-a` shows the\n"
    "whole document), the replaced text is kept as a version, and the new text is written with\n"
    "a check-and-set on the index this run read, whatever `KEDO_CAS` says: when another writer\n"
    "changed the document meanwhile, nothing is written and the status is 1. A document that\n"
    "does not exist yet is created (every member shown added), only if it still does not\n"
    "exist when written. An upstream is then pushed to the nodes as after `edit`; a FAILED\n"
    "node ends with status 3. `--preview` shows the diff and writes and pushes nothing.\n\n"
    "### JSON output\n\n"
    "With `-o json`, for an upstream only, the push result is printed on standard output as\n"
    "`upstream push` prints it (the diff and the other lines go to standard error); an upstream\n"
    "that is not changed, or not pushed, gives an empty `nodes` list. `limits` and `clusters`\n"
    "are not pushed, and refuse `-o json`.";

const char* const kDiffNotes =
    "### The comparison\n\n"
    "The diff runs from the stored document to the new text, laid out first, so that spacing\n"
    "alone is no difference; colours, `NO_COLOR` and `-a` are those of the other diffs. Nothing\n"
    "is written and no version is kept. A document that does not exist yet is shown created,\n"
    "every member added. The status is 0 when the two are equal (nothing is printed), 2 when\n"
    "they differ, and 1 on a failure, a new text that is not a JSON object included.";

// The options of apply and diff: where the new text comes from.
struct SourceOptions {
  std::string fileFlag;         // -f: a path, or "-" for standard input
  std::string fromClusterFlag;  // --from-cluster
  // The cluster --from-cluster names, found before the gate.
  std::optional<config::Cluster> other;
};
using SharedSourceOptions = std::shared_ptr<SourceOptions>;

// Exactly one source, as a usage rule.
Error checkSource(cli::Command& cmd) {
  const bool file = cmd.Flags().Changed("file");
  const bool cluster = cmd.Flags().Changed("from-cluster");
  if (file && cluster)
    return Error("-f and --from-cluster cannot be given together");
  if (!file && !cluster)
    return Error(
        "the new text is needed: give -f FILE (- for standard input) or "
        "--from-cluster NAME");
  return Error();
}

// The cluster --from-cluster names; ends the run when the cluster file does not hold it, or
// holds it twice.
config::Cluster findOtherCluster(Context& ctx, const std::string& name) {
  refuseDuplicateCluster(ctx, ctx.cfg, name);
  for (const config::Cluster& c : ctx.cfg.Clusters) {
    if (c.Name == name)
      return c;
  }
  errorExitf(ctx, "Cluster with name %s not found", ShowForeign(name));
}

// The document `ref` of `service` in the other cluster: read with a client of its own that
// carries none of the environment's credentials. Ends the run when it cannot be read or does
// not exist there.
std::string readFromCluster(Context& ctx, const config::Cluster& other, const std::string& service,
                            const service::DocumentRef& ref) {
  const std::string key = JoinPath({other.ConfigPrefix, service, ref.Name});
  // The cluster this run works on is read with its own client, credentials and all.
  std::unique_ptr<consul::Client> own;
  const consul::Client* client = ctx.currentClient.get();
  if (other.Name != ctx.currentCluster.Name) {
    Result<std::unique_ptr<consul::Client>> made =
        consul::Client::NewClient(other, clientOptionsForOtherCluster(ctx));
    if (!made.ok()) {
      errorExitf(ctx, "Unable get document %s of cluster %s: %s", ShowForeign(ref.Name),
                 ShowForeign(other.Name), made.error());
    }
    own = std::move(made).value();
    client = own.get();
  }
  Result<std::string> read = client->GetValue(key);
  if (!read.ok()) {
    errorExitf(ctx, "Unable get document %s of cluster %s: %s", ShowForeign(ref.Name),
               ShowForeign(other.Name), ShowForeign(read.error()));
  }
  if (read.value().empty()) {
    errorExitf(ctx, "Not found document %s in cluster %s (key %s)", ShowForeign(ref.Name),
               ShowForeign(other.Name), ShowForeign(key));
  }
  return std::move(read).value();
}

// The new text of `ref`, from the source the options name. Ends the run when it cannot be read.
std::string readNewText(Context& ctx, const SourceOptions& opts, const std::string& service,
                        const service::DocumentRef& ref) {
  if (opts.other)
    return readFromCluster(ctx, *opts.other, service, ref);
  if (opts.fileFlag == "-") {
    std::ostringstream text;
    text << ctx.inReader->rdbuf();
    if (ctx.inReader->bad())
      errorExitf(ctx, "Unable read %s from standard input", ShowForeign(ref.Name));
    return std::move(text).str();
  }
  Result<std::string> text = fs::ReadFile(opts.fileFlag);
  if (!text.ok())
    errorExitf(ctx, "Unable read %s: %s", ShowForeign(ref.Name), ShowForeign(text.error()));
  return std::move(text).value();
}

// A command of `service` that takes a new text for a document: the source options, their
// completion, and the usage rule and cluster lookup that come before the gate.
std::unique_ptr<cli::Command> sourceCmd(Context& ctx, const std::string& service, std::string use,
                                        std::string short_, const char* example, const char* notes,
                                        const SharedSourceOptions& opts, DocumentRun run) {
  auto cmd = documentCmd(ctx, service, std::move(use), std::move(short_), example,
                         std::string(notes) + "\n\n" + kSourceNotes, std::move(run));
  cmd->Flags().StringVarP(&opts->fileFlag, "file", "f", "",
                          "file with the new document text, - for standard input");
  cmd->Flags().StringVarP(&opts->fromClusterFlag, "from-cluster", "", "",
                          "take the new text from the same document in this cluster");
  // The one option of kedo whose value is a file name of the operator's own.
  cmd->Flags().Lookup("file")->Completion = [](cli::Command&, const cli::Args&,
                                               const std::string&) {
    return cli::Completions{{}, cli::kCompDefault};
  };
  cmd->Flags().Lookup("from-cluster")->Completion = withContext(ctx, validClusterNames);
  cmd->Args = [own = std::move(cmd->Args)](cli::Command& c, const cli::Args& args) {
    if (Error err = own(c, args))
      return err;
    return checkSource(c);
  };
  // The other cluster is looked up before the gate, so that a name the cluster file does not
  // hold costs no request.
  cmd->PersistentPreRun = [service, opts, &ctx](cli::Command& c, const cli::Args& args) {
    if (c.Flags().Changed("from-cluster"))
      opts->other = findOtherCluster(ctx, opts->fromClusterFlag);
    checkNameThenGate(ctx, service, c, args);
  };
  return cmd;
}

void applyDocument(Context& ctx, const SourceOptions& opts, const std::string& service,
                   const service::DocumentRef& ref) {
  std::string text = readNewText(ctx, opts, service, ref);
  const std::string key = getKey(ctx, service, {ref.Name});
  const std::string stored = readStoredDocument(ctx, *ctx.currentClient, key, ref);
  // Under -o json standard output carries the push result alone.
  std::ostream& shown = ctx.jsonOutput() ? *ctx.errWriter : *ctx.outWriter;
  // The laid-out text is only compared: the write lays the text out itself, and a large
  // document is not held twice meanwhile.
  const bool unchanged = [&] {
    Result<std::string> laid = json::Layout(text);
    return laid.ok() && !stored.empty() && laid.value() == stored;
  }();
  if (unchanged) {
    shown << "Document not changed.\n";
    printNoPush(ctx, service, ref.Upstream);
    return;
  }
  std::vector<std::string> problems = service::CheckDocument(ref.Kind, text, stored);
  if (!problems.empty()) {
    std::string message = Sprintf("Unable apply %s (nothing was written):", ShowForeign(ref.Name));
    for (const std::string& p : problems)
      message += "\n  " + ShowForeign(p, 0);
    exitWithMessage(ctx, message);
  }
  const bool created = stored.empty();
  DocumentWriteShow show;
  show.shown = [&ctx, &shown, &ref, created](const std::string& diff) {
    // Spellings that read the same (1.0 and 1, escapes) leave no structural difference.
    shown << (diff.empty() ? std::string("The document changes in layout only.\n") : diff);
    shown << "Document " << ShowForeign(ref.Name) << (ctx.previewFlag ? " not " : " ")
          << (created ? "created" : "written") << (ctx.previewFlag ? " (preview)\n" : "\n");
  };
  writeWholeDocument(ctx, service, ref, key, std::move(text), stored, show);
}

// The JSON kind name of the valid JSON text `text`, told by its first character.
const char* kindOf(std::string_view text) {
  const size_t at = text.find_first_not_of(" \t\r\n");
  switch (at == std::string_view::npos ? '\0' : text[at]) {
    case '{':
      return "object";
    case '[':
      return "array";
    case '"':
      return "string";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

// Ends the run when `text` is not one JSON object; `what` names it. The check builds no tree:
// a large document is read through once more only.
void requireObject(Context& ctx, const service::DocumentRef& ref, std::string_view text,
                   const std::string& what) {
  if (Error err = json::Validate(text))
    errorExitf(ctx, "Unable diff %s: %s is not JSON: %s", ShowForeign(ref.Name), what,
               ShowForeign(err));
  if (const char* kind = kindOf(text); std::string_view(kind) != "object")
    errorExitf(ctx, "Unable diff %s: %s is not a JSON object but %s", ShowForeign(ref.Name), what,
               kind);
}

void diffDocument(Context& ctx, const SourceOptions& opts, const std::string& service,
                  const service::DocumentRef& ref) {
  std::string text = readNewText(ctx, opts, service, ref);
  const std::string key = getKey(ctx, service, {ref.Name});
  const std::string stored = readStoredDocument(ctx, *ctx.currentClient, key, ref);
  const std::string from =
      opts.other ? "the document of cluster " + ShowForeign(opts.other->Name) : "the new text";
  Result<std::string> laid = json::Layout(text);
  if (!laid.ok())
    errorExitf(ctx, "Unable diff %s: %s is not JSON: %s", ShowForeign(ref.Name), from,
               ShowForeign(laid.error()));
  text = std::string();
  requireObject(ctx, ref, laid.value(), from);
  if (!stored.empty())
    requireObject(ctx, ref, stored, "the stored document");
  // A document that does not exist yet is compared as an empty one: every member is new, and
  // writing it would change Consul even when it has none.
  std::string changes = diff::JsonDiff(stored.empty() ? "{}" : stored, laid.value(),
                                       /*onlyDiff=*/!ctx.allDiffFlag, !ctx.env.noColor);
  if (stored.empty()) {
    ctx.outWriter->flush();
    *ctx.errWriter << "Document " << ShowForeign(ref.Name) << " does not exist yet (key "
                   << ShowForeign(key) << ")\n";
  } else if (changes.empty()) {
    return;
  }
  *ctx.outWriter << changes;
  ctx.outWriter->flush();
  ctx.errWriter->flush();
  std::exit(kExitDiffers);
}

}  // namespace

std::unique_ptr<cli::Command> documentApplyCmd(Context& ctx, const std::string& service) {
  auto opts = std::make_shared<SourceOptions>();
  auto cmd =
      sourceCmd(ctx, service, "apply [document]",
                "Write a whole document from a file or another cluster", kApplyExample, kApplyNotes,
                opts, [opts](Context& c, const std::string& s, const service::DocumentRef& ref) {
                  applyDocument(c, *opts, s, ref);
                });
  withJsonOutput(*cmd);
  // Only an upstream is pushed, and the push result is the one JSON document apply prints.
  cmd->Args = [own = std::move(cmd->Args), service, &ctx](cli::Command& c, const cli::Args& args) {
    if (Error err = own(c, args))
      return err;
    if (!ctx.jsonOutput())
      return Error();
    Result<service::DocumentRef> ref = service::ParseDocumentName(service, args[0]);
    if (ref.ok() && ref.value().Kind != service::DocumentKind::Upstream) {
      return Error(Sprintf(
          "output \"json\" is not available for %q of %s: only an upstream is pushed, and its "
          "push result is the JSON document",
          c.CommandPath(), ref.value().Name));
    }
    return Error();
  };
  return cmd;
}

std::unique_ptr<cli::Command> documentDiffCmd(Context& ctx, const std::string& service) {
  auto opts = std::make_shared<SourceOptions>();
  return sourceCmd(ctx, service, "diff [document]",
                   "Compare a stored document with a file or another cluster", kDiffExample,
                   kDiffNotes, opts,
                   [opts](Context& c, const std::string& s, const service::DocumentRef& ref) {
                     diffDocument(c, *opts, s, ref);
                   });
}

}  // namespace kedo::cmd
