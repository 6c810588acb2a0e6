// import: a folder of documents (the layout of export) checked, shown as one plan, written in
// one Consul transaction, and the upstreams it changed pushed to the nodes.
#include <map>
#include <ostream>

#include "base/terminal.h"
#include "cmd/commands.h"
#include "cmd/kedo.h"
#include "cmd/service.h"
#include "cmd/upstream.h"
#include "consul/client.h"
#include "diff/json.h"
#include "fs/tree.h"
#include "json/layout.h"
#include "service/document.h"
#include "service/names.h"
#include "service/upstream.h"

namespace kedo::cmd {
namespace {

// The most operations Consul takes in one transaction.
constexpr size_t kMaxTxnDocuments = 128;

const char* const kImportExample =
    "$ kedo tesk import ./tesk --preview\n"
    "$ kedo tesk import ./tesk\n"
    "$ kedo --cluster production orvane import ./orvane -o json\n";

const char* const kImportNotes =
    "### The plan\n\n"
    "DIR holds documents in the layout `export` writes: `limits.json`, for `orvane`\n"
    "`clusters.json`, and `upstreams/<upstream>.json` (sub-folders for names with slashes).\n"
    "Other files and folders are left alone; a `*.json` file at the top that keeps no document\n"
    "of the service is refused. Each document is checked as `edit` checks it (JSON, the\n"
    "document's shape, what the member editors refuse, the last server of an upstream); any\n"
    "problem ends the import with status 1, every problem named and nothing written.\n\n"
    "The plan is printed on standard output, one part per document in name order:\n\n"
    "- `== <document> ==` and the structural diff from the stored document to the file's text,\n"
    "  laid out as kedo stores it (only the changed parts and their context; `-a` shows the whole\n"
    "  document);\n"
    "- `== <document> == new` and the whole document, for one Consul does not hold yet;\n"
    "- `== <document> == unchanged` when the laid-out text is byte for byte the stored one;\n"
    "- `== <document> == not in DIR, left alone` for a document Consul holds and DIR does not:\n"
    "  import never deletes.\n\n"
    "With `--preview` the import stops after the plan. When no document changed it says so and\n"
    "ends with status 0 without writing.\n\n"
    "### One transaction\n\n"
    "Every changed document is written in one Consul transaction: each gets a check-and-set\n"
    "operation on the ModifyIndex of the one recursive read the plan was made from (index 0, "
    "\"only\n"
    "if it does not exist yet\", for a new document). Either all of them are stored or none:\n\n"
    "- when another writer changed a document since that read, Consul rolls the whole\n"
    "  transaction back, the import names the document and ends with status 1;\n"
    "- Consul takes at most 128 operations in one transaction: a plan of more changed documents\n"
    "  is refused before anything is written;\n"
    "- the body of a transaction is limited too (`limits.txn_max_req_len`, 512 KiB by default,\n"
    "  the base64 values included): when Consul answers 413, its message is shown and nothing is\n"
    "  written.\n\n"
    "The value each replaced document held is kept as a version before the transaction, and\n"
    "removed again when Consul definitely did not store the change. When the answer is lost, the\n"
    "whole service is read back once, consistently: every document as sent means the change is\n"
    "stored, every one as before means nothing was; anything else is reported as unknown, naming\n"
    "for each document the version and the `rollback set` that restores it.\n\n"
    "### The push\n\n"
    "After the transaction every changed upstream is pushed to the nodes as `upstream push`\n"
    "pushes it, one upstream after the other, and one status table shows every node of every\n"
    "upstream, with an UPSTREAM column. Each upstream with FAILED nodes gets its own line saying\n"
    "how to send it again, and the status is 3.\n\n"
    "### JSON output\n\n"
    "With `-o json` the plan goes to standard error, and standard output gets one document: the\n"
    "documents written and the push result of each changed upstream, as `upstream push -o json`\n"
    "prints it. Under `--preview` both are empty.\n\n"
    "```\n"
    "{\"written\":[\"limits\",\"upstreams/web\"],\"pushes\":{\"web\":{\"upstream\":\"web\",\n"
    " \"preview\":false,\"nodes\":[{\"node\":\"192.0.2.21\",\"ok\":true}]}}}\n"
    "```";

// A document of the folder.
struct FileDocument {
  service::DocumentRef ref;
  std::string file;  // relative to the folder
  std::string text;
};

// One document of the plan: in the folder, in Consul, or both.
struct Planned {
  const FileDocument* file = nullptr;
  const StoredDocument* stored = nullptr;
  std::string laid;  // the file's text laid out; what is written
  bool changed = false;
};

// Reads the documents of the folder; a file that keeps no document of the service adds its
// problem to `problems`.
std::vector<FileDocument> readFolder(Context& ctx, const std::string& service,
                                     const std::string& dir, const std::string& shown,
                                     std::vector<std::string>* problems) {
  Result<fs::Tree> tree = fs::Tree::Open(dir, /*create=*/false);
  if (!tree.ok())
    errorExitf(ctx, "Unable import %s: %s", ShowForeign(shown), ShowForeign(tree.error()));
  std::vector<std::string> files;
  for (auto [folder, recursive] :
       {std::pair<std::string_view, bool>{"", false},
        std::pair<std::string_view, bool>{service::kUpstreamFolder, true}}) {
    Result<std::vector<std::string>> found =
        tree.value().Files(folder, service::kDocumentFileSuffix, recursive);
    if (!found.ok())
      errorExitf(ctx, "Unable import %s: %s", ShowForeign(shown), ShowForeign(found.error()));
    files.insert(files.end(), found.value().begin(), found.value().end());
  }
  std::vector<FileDocument> docs;
  for (const std::string& file : files) {
    Result<service::DocumentRef> ref = service::DocumentOfFile(service, file);
    if (!ref.ok()) {
      problems->push_back(Sprintf("%s/%s: %s", shown, file, ref.error()));
      continue;
    }
    Result<std::string> text = tree.value().ReadFile(file);
    if (!text.ok())
      errorExitf(ctx, "Unable import %s: %s", ShowForeign(shown), ShowForeign(text.error()));
    docs.push_back({std::move(ref).value(), file, std::move(text).value()});
  }
  return docs;
}

// The plan's part of one document.
void printPlanned(Context& ctx, std::ostream& out, const std::string& name, const Planned& p) {
  out << "== " << ShowForeign(name, 0) << " ==";
  if (p.file == nullptr) {
    out << " not in DIR, left alone\n";
    return;
  }
  if (!p.changed) {
    out << " unchanged\n";
    return;
  }
  if (p.stored == nullptr) {
    out << " new\n" << diff::JsonDiff("{}", p.laid, /*onlyDiff=*/false, !ctx.env.noColor);
    return;
  }
  out << "\n";
  std::string diff = diff::JsonDiff(p.stored->value, p.laid, !ctx.allDiffFlag, !ctx.env.noColor);
  out << (diff.empty() ? "(the same document, laid out anew)\n" : diff);
}

// Ends the run after a transaction that wrote nothing or whose outcome is unknown.
[[noreturn]] void failWrite(Context& ctx, const std::string& shown,
                            const std::vector<consul::DocumentWrite>& writes,
                            const std::vector<const Planned*>& written,
                            const consul::SetDocumentsResult& r) {
  if (r.tooLarge) {
    errorExitf(ctx, "Unable import %s: the transaction was too large for this Consul: %s",
               ShowForeign(shown), ShowForeign(r.err));
  }
  if (!r.rolledBack.empty()) {
    std::string named;
    for (const consul::TxnError& e : r.rolledBack) {
      const std::string& doc = written[e.op]->file->ref.Name;
      named += named.empty() ? "" : "; ";
      if (e.what.find("index is stale") != std::string::npos)
        named += Sprintf("document %s changed since it was read", doc);
      else
        named += Sprintf("document %s: %s", doc, e.what);
    }
    errorExitf(ctx, "Unable import %s: Consul rolled the transaction back: %s; nothing was written",
               ShowForeign(shown), ShowForeign(named));
  }
  std::string advice;
  if (r.outcome == consul::WriteOutcome::kUnknown) {
    for (size_t i = 0; i < writes.size(); ++i) {
      if (r.versions[i].empty()) {
        advice +=
            ShowForeign(Sprintf("\nThe outcome of the write of %s is unknown: Consul may hold "
                                "it; it did not exist before, so no version was kept",
                                writes[i].key),
                        0);
        continue;
      }
      consul::SetResult one;
      one.outcome = consul::WriteOutcome::kUnknown;
      one.version = r.versions[i];
      advice += unknownOutcomeAdvice(ctx, one, writes[i].key);
    }
  }
  errorExitf(ctx, "Unable import %s: %s%s", ShowForeign(shown), ShowForeign(r.err), advice);
}

void importFrom(Context& ctx, const std::string& service, const std::string& dir) {
  std::string shown = dir;
  while (shown.size() > 1 && shown.back() == '/')
    shown.pop_back();
  std::vector<std::string> problems;
  std::vector<FileDocument> files = readFolder(ctx, service, dir, shown, &problems);
  std::vector<StoredDocument> stored = readServiceDocuments(ctx, service, /*warn=*/false);

  std::map<std::string, Planned> plan;
  for (const StoredDocument& d : stored)
    plan[d.ref.Name].stored = &d;
  for (const FileDocument& f : files) {
    Planned& p = plan[f.ref.Name];
    p.file = &f;
    std::vector<std::string> found =
        service::CheckDocument(f.ref.Kind, f.text, p.stored ? p.stored->value : "");
    Result<std::string> laid = json::Layout(f.text);
    if (found.empty() && !laid.ok())
      found.push_back(laid.error().message());
    for (const std::string& problem : found)
      problems.push_back(Sprintf("%s/%s: %s", shown, f.file, problem));
    if (found.empty()) {
      p.laid = std::move(laid).value();
      p.changed = p.stored == nullptr || p.laid != p.stored->value;
    }
  }
  if (!problems.empty()) {
    ctx.outWriter->flush();
    for (const std::string& problem : problems)
      *ctx.errWriter << ShowForeign(problem, 0) << "\n";
    errorExitf(ctx, "Unable import %s: %d %s; nothing was written", ShowForeign(shown),
               static_cast<int64_t>(problems.size()),
               problems.size() == 1 ? "problem" : "problems");
  }

  // Under -o json standard output holds the one JSON document only.
  std::ostream& out = ctx.jsonOutput() ? *ctx.errWriter : *ctx.outWriter;
  std::vector<const Planned*> changed;
  bool upstreamChanged = false;
  for (const auto& [name, p] : plan) {
    printPlanned(ctx, out, name, p);
    if (p.changed) {
      changed.push_back(&p);
      upstreamChanged = upstreamChanged || p.file->ref.Kind == service::DocumentKind::Upstream;
    }
  }
  if (changed.empty()) {
    out << "No document changed: nothing to import.\n";
    if (ctx.jsonOutput())
      pushWritten(ctx, service, {}, {}, {});
    return;
  }
  if (changed.size() > kMaxTxnDocuments) {
    errorExitf(ctx,
               "Unable import %s: %d documents changed, more than the %d operations one Consul "
               "transaction may hold; nothing was written",
               ShowForeign(shown), static_cast<int64_t>(changed.size()),
               static_cast<int64_t>(kMaxTxnDocuments));
  }
  if (ctx.previewFlag) {
    ctx.notePreview(upstreamChanged ? Previewed::kPushed : Previewed::kWritten);
    if (ctx.jsonOutput())
      pushWritten(ctx, service, {}, {}, {});
    return;
  }

  // What to push is settled before the write, as after an edit: a failing node lookup stops
  // the import while nothing is written.
  const std::string area = getKey(ctx, service, {});
  std::vector<consul::DocumentWrite> writes;
  std::vector<std::string> names;
  std::vector<UpstreamPush> pushes;
  for (const Planned* p : changed) {
    const service::DocumentRef& ref = p->file->ref;
    consul::DocumentWrite w;
    if (p->stored != nullptr) {
      w.key = p->stored->key;
      w.replaced = p->stored->value;
      w.index = p->stored->index;
    } else {
      Result<std::string> key = service::KeyBelow(area, ref.Name);
      if (!key.ok())
        errorExitf(ctx, "Unable import %s: document %s: %s", ShowForeign(shown),
                   ShowForeign(ref.Name), key.error());
      w.key = std::move(key).value();
    }
    w.text = p->laid;
    writes.push_back(std::move(w));
    names.push_back(ref.Name);
    if (ref.Kind == service::DocumentKind::Upstream) {
      UpstreamPush push{ref.Upstream, {}, ""};
      Result<service::Upstream> up = service::ParseUpstream(p->laid);
      if (!up.ok())
        push.problem = Sprintf("Unable get upstream %s: %s", ShowForeign(ref.Upstream),
                               ShowForeign(up.error()));
      else if (up.value().Servers.empty())
        push.problem = Sprintf("No servers in upstream %s", ShowForeign(ref.Upstream));
      else
        push.servers = std::move(up).value().Servers;
      pushes.push_back(std::move(push));
    }
  }
  std::vector<std::string> nodes;
  if (!pushes.empty())
    nodes = getNodes(ctx, service);

  consul::SetDocumentsResult result = ctx.currentClient->SetDocuments(area + "/", writes);
  if (result.err)
    failWrite(ctx, shown, writes, changed, result);
  if (result.outcome == consul::WriteOutcome::kWrittenAnswerLost) {
    ctx.outWriter->flush();
    *ctx.errWriter << "The answer to the transaction was lost; reading the service back shows "
                      "the changes stored.\n";
  }
  out << "Written in one transaction:";
  for (size_t i = 0; i < names.size(); ++i)
    out << (i == 0 ? " " : ", ") << ShowForeign(names[i], 0);
  out << "\n";
  pushWritten(ctx, service, names, nodes, pushes);
}

}  // namespace

std::unique_ptr<cli::Command> importCmd(Context& ctx, const std::string& service) {
  auto cmd = newCommand("import DIR", "Write the documents of a folder in one transaction");
  cmd->Long =
      "Check every document of the folder DIR (the layout of export), print the plan of what\n"
      "changes, and write every changed document in one Consul transaction, so that all of them\n"
      "land or none; then push the changed upstreams to the nodes.";
  cmd->Example = kImportExample;
  cmd->DocNotes = std::string(kImportNotes) + "\n\n" + kPushProgress;
  cmd->Args = cli::ExactArgs(1);
  withJsonOutput(*cmd);
  cmd->ValidArgsFunction = [](cli::Command&, const cli::Args& args, const std::string&) {
    return cli::Completions{{}, args.empty() ? cli::kCompFilterDirs : cli::kCompNoFileComp};
  };
  cmd->Run = [service, &ctx](cli::Command&, const cli::Args& args) {
    importFrom(ctx, service, args[0]);
  };
  return cmd;
}

}  // namespace kedo::cmd
