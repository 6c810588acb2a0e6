// export: every document of a service, read in one request, written into a folder (or printed
// as one JSON object); and that one read, which import shares.
#include <set>

#include "base/terminal.h"
#include "cmd/commands.h"
#include "cmd/kedo.h"
#include "cmd/service.h"
#include "consul/client.h"
#include "fs/tree.h"
#include "json/encode.h"
#include "json/indent.h"
#include "service/document.h"

namespace kedo::cmd {
namespace {

// The options of export.
struct ExportOptions {
  // Set by flag parsing through the pointer given to BoolVarP. Without it exportTo accepts only an
  // empty folder and removes nothing.
  bool forceFlag = false;
};

const char* const kExportExample =
    "$ kedo tesk export ./tesk\n"
    "$ kedo --cluster production orvane export ./orvane --force\n"
    "$ kedo tesk export -o json > tesk.json\n";

const char* const kExportNotes =
    "### The folder\n\n"
    "Every document of the service is read from Consul in one request and written byte for\n"
    "byte as stored: `limits.json`, for `orvane` `clusters.json`, and "
    "`upstreams/<upstream>.json`,\n"
    "where an upstream name with slashes makes sub-folders (`upstreams/api/v2.json`). The paths\n"
    "written are printed on standard error, one a line. `import` reads the same layout back.\n\n"
    "The folder must be empty or not exist yet. With `--force` an existing folder is used: each\n"
    "file is replaced whole, and the `*.json` files of the layout (at the top and below\n"
    "`upstreams/`) that this export did not write are removed, so that a document deleted from\n"
    "Consul does not come back at the next `import`. Everything else is left alone: other files\n"
    "(a `README`, `.git`), and other folders. No symbolic link inside the folder is followed: a\n"
    "link in a file's place is replaced, a linked folder on the way ends the export.\n\n"
    "A key below the service whose name has an empty, `.` or `..` segment is skipped with a\n"
    "warning, since its file would lie outside the folder; so is a key that names no document.\n\n"
    "### JSON output\n\n"
    "With `-o json` no folder is given and no file is written: the documents are printed as one\n"
    "JSON object, each under its name, in the order Consul keeps them. A stored value that is not\n"
    "JSON ends the export with status 1, naming the document.\n\n"
    "```\n"
    "{\"limits\":{\"bucket_limit\":{}},\"upstreams/web\":{\"servers\":[]}}\n"
    "```";

// The folder as the operator named it, for the paths shown: without trailing slashes.
std::string shownFolder(std::string dir) {
  // The size test keeps the root folder "/" from becoming an empty string; "out//" becomes "out".
  while (dir.size() > 1 && dir.back() == '/')
    dir.pop_back();
  return dir;
}

// Under -o json: the documents as one object, each compact, in the order read.
void printDocuments(Context& ctx, const std::string& service,
                    const std::vector<StoredDocument>& docs) {
  // The object is built completely before printJson is called, so a document that is not JSON ends
  // the run with no partial object printed.
  json::Writer w;
  w.BeginObject();
  for (const StoredDocument& d : docs) {
    Result<std::string> compact = json::Compact(d.value);
    if (!compact.ok()) {
      errorExitf(ctx, "Unable export %s: document %s is not JSON: %s", service,
                 ShowForeign(d.ref.Name), compact.error());
    }
    w.Key(d.ref.Name);
    // The value is already encoded JSON, so it goes in as it is and not as a quoted string.
    w.Raw(compact.value());
  }
  w.EndObject();
  ctx.printJson(w);
}

// Opens and checks the folder, reads the documents, writes them, and only with --force removes
// leftovers. Removal comes last so that a failed read or write ends the export before any old
// document is removed. Files written before a failure stay in place. The code relies on errorExitf
// not returning, as it uses each result right after the check.
void exportTo(Context& ctx, const ExportOptions& opts, const std::string& service,
              const std::string& dir) {
  const std::string shown = shownFolder(dir);
  // The folder is checked before anything is read, so that a refusal costs no request.
  Result<fs::Tree> tree = fs::Tree::Open(dir, /*create=*/true);
  if (!tree.ok())
    errorExitf(ctx, "Unable export %s: %s", service, tree.error());
  if (!opts.forceFlag) {
    Result<bool> empty = tree.value().Empty();
    if (!empty.ok())
      errorExitf(ctx, "Unable export %s: %s", service, empty.error());
    if (!empty.value()) {
      errorExitf(ctx,
                 "Unable export %s: %s is not empty; export into an empty or new folder, or use "
                 "--force to replace the documents in it",
                 service, ShowForeign(shown));
    }
  }
  // The folder is passed only to word the warnings about skipped keys.
  std::vector<StoredDocument> docs = readServiceDocuments(ctx, service, /*warn=*/true, shown);
  std::set<std::string> written;
  for (const StoredDocument& d : docs) {
    // The path is relative to the tree. The same text is stored in written and later compared with
    // what Files returns, so both must spell a path alike.
    std::string file = service::DocumentFile(d.ref.Name);
    if (Error err = tree.value().WriteFile(file, d.value))
      errorExitf(ctx, "Unable export %s: %s", service, ShowForeign(err));
    *ctx.errWriter << ShowForeign(shown + "/" + file, 0) << "\n";
    written.insert(std::move(file));
  }
  // Without --force the folder was found empty at the start, so there are no leftovers to look
  // for.
  if (!opts.forceFlag)
    return;
  // What a document deleted from Consul left behind would come back at the next import.
  std::vector<std::string> present;
  // The top folder is searched without its sub-folders and upstreams with them: an old
  // upstreams/api/v1.json is a candidate for removal, while notes/a.json is not looked at.
  for (auto [folder, recursive] :
       {std::pair<const char*, bool>{"", false}, std::pair<const char*, bool>{"upstreams", true}}) {
    Result<std::vector<std::string>> files =
        tree.value().Files(folder, service::kDocumentFileSuffix, recursive);
    if (!files.ok())
      errorExitf(ctx, "Unable export %s: %s", service, ShowForeign(files.error()));
    // Both listings are complete before the first removal, so a folder that cannot be listed ends
    // the export with nothing removed.
    present.insert(present.end(), files.value().begin(), files.value().end());
  }
  for (const std::string& file : present) {
    // Whatever this run wrote is kept; the rest has no document in Consul under that name, or one
    // whose key was skipped.
    if (written.count(file) != 0)
      continue;
    if (Error err = tree.value().Remove(file))
      errorExitf(ctx, "Unable export %s: %s", service, ShowForeign(err));
    *ctx.errWriter << "Removed " << ShowForeign(shown + "/" + file, 0) << "\n";
  }
}

}  // namespace

// Reads everything below the service's key with one GetTree call and keeps the entries that name a
// document, in the order received. A failed request ends the program, while an unusable key is
// skipped, with a message only if warn is set. An empty folder means no files are being written,
// which shortens one of the warnings.
std::vector<StoredDocument> readServiceDocuments(Context& ctx, const std::string& service,
                                                 bool warn, std::string_view folder) {
  // The closing slash keeps out siblings that merely start with the same text: a prefix ending in
  // "tesk" would also match keys below "tesk2".
  const std::string prefix = getKey(ctx, service, {}) + "/";
  Result<std::vector<consul::TreeEntry>> tree = ctx.currentClient->GetTree(prefix);
  if (!tree.ok())
    errorExitf(ctx, "Unable get the documents of %s: %s", service, ShowForeign(tree.error()));
  std::vector<StoredDocument> docs;
  for (consul::TreeEntry& e : tree.value()) {
    if (e.key.compare(0, prefix.size(), prefix) != 0)
      continue;  // not below the service: no answer of Consul's
    // What is left is the document's name: a key of the prefix followed by upstreams/web gives
    // "upstreams/web".
    std::string name = e.key.substr(prefix.size());
    // Checked before the name is parsed, so a name that cannot become a file path is dropped here
    // even when the documents are only printed.
    if (Error err = service::CheckFileName(name)) {
      if (warn) {
        *ctx.errWriter << "Warning: skipped key " << ShowForeign(e.key, 0) << ": " << err.message();
        if (!folder.empty())
          *ctx.errWriter << ", so its file would lie outside " << ShowForeign(folder, 0);
        *ctx.errWriter << "\n";
      }
      continue;
    }
    // A name can be a valid path and still name no document of this service; such a key is skipped
    // as well.
    Result<service::DocumentRef> ref = service::ParseDocumentName(service, name);
    if (!ref.ok()) {
      if (warn) {
        *ctx.errWriter << "Warning: skipped key " << ShowForeign(e.key, 0) << ": "
                       << ShowForeign(ref.error(), 0) << "\n";
      }
      continue;
    }
    // Key and value are moved out of the tree so that large documents are not copied. This must
    // stay the last use of e.key, which the warnings above print.
    docs.push_back({std::move(ref).value(), std::move(e.key), std::move(e.value), e.modifyIndex});
  }
  return docs;
}

// Builds the command and its callbacks. They hold ctx by reference, so it must outlive the
// command, while the service name is copied into Run.
std::unique_ptr<cli::Command> exportCmd(Context& ctx, const std::string& service) {
  // Shared because flag parsing writes to it after this function has returned; the copy held by
  // Run keeps it alive.
  auto opts = std::make_shared<ExportOptions>();
  auto cmd = newCommand("export DIR", "Write every document of the service into a folder");
  cmd->Long =
      "Write every document of the service into the folder DIR, byte for byte as stored, read\n"
      "from Consul in one request; or, with -o json, print them all as one JSON object.";
  cmd->Example = kExportExample;
  cmd->DocNotes = kExportNotes;
  withJsonOutput(*cmd);
  // The output format decides how many arguments are allowed: none with -o json, otherwise exactly
  // one. Run depends on this when it reads args[0].
  cmd->Args = [&ctx](cli::Command& c, const cli::Args& args) -> Error {
    if (ctx.jsonOutput()) {
      if (!args.empty())
        return Error("export -o json takes no DIR: it prints the documents on standard output");
      return Error();
    }
    return cli::ExactArgs(1)(c, args);
  };
  cmd->Flags().BoolVarP(&opts->forceFlag, "force", "", false,
                        "also into a folder that is not empty (removes its other documents)");
  // Offers folders for the first argument and nothing after it, as only one DIR is taken.
  cmd->ValidArgsFunction = [](cli::Command&, const cli::Args& args, const std::string&) {
    return cli::Completions{{}, args.empty() ? cli::kCompFilterDirs : cli::kCompNoFileComp};
  };
  cmd->Run = [service, opts, &ctx](cli::Command&, const cli::Args& args) {
    if (ctx.jsonOutput()) {
      // Refused before the request is made, since --force only has a meaning for a folder.
      if (opts->forceFlag)
        errorExitf(ctx, "Unable export %s: --force needs a folder, and -o json writes none",
                   service);
      // No folder is given here, so the warnings do not speak of a file lying outside it.
      printDocuments(ctx, service, readServiceDocuments(ctx, service, /*warn=*/true));
      return;
    }
    exportTo(ctx, *opts, service, args[0]);
  };
  return cmd;
}

}  // namespace kedo::cmd
