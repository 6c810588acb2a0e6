// What the commands on whole documents share: the command shape, the read of the stored text and
// the one way a whole new text is written.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cli/command.h"
#include "service/document.h"

namespace kedo::consul {
class Client;
}

namespace kedo::cmd {

struct Context;

// The action of a whole-document command: the run, its service and the document named.
using DocumentRun =
    std::function<void(Context&, const std::string& service, const service::DocumentRef&)>;

// Checks the document name before the service gate asks Consul anything, so that a name that
// is refused costs no request; then runs the gate.
void checkNameThenGate(Context& ctx, const std::string& service, cli::Command& cmd,
                       const cli::Args& args);

// Completion of a document argument: the document names of `service` that Consul holds, for
// the first argument only.
cli::Completions validDocumentArgs(Context& ctx, const std::string& service, const cli::Args& args);

// A command on one whole document of `service`: the name is checked before the service gate
// (checkNameThenGate), completed from the keys Consul holds, and resolved for `run`.
std::unique_ptr<cli::Command> documentCmd(Context& ctx, const std::string& service, std::string use,
                                          std::string short_, const char* example,
                                          std::string notes, DocumentRun run);

// The stored text of `ref` at `key` read with `client`: "" when the document does not exist.
// Ends the run when it cannot be read. The read notes the document's ModifyIndex in `client`
// for a check-and-set write.
std::string readStoredDocument(Context& ctx, const consul::Client& client, const std::string& key,
                               const service::DocumentRef& ref);

// How a whole-document write tells of itself.
struct DocumentWriteShow {
  // Put after the reason when the write fails (for example where the new text is kept).
  std::string failureTail;
  // Prints the account of the write, given its diff: called once the write is made, or
  // previewed, without failure; the push follows.
  std::function<void(const std::string& diff)> shown;
};

// Writes `text`, the checked new text of the document `ref` of `service` at `key`, over
// `stored`, the text read from the current cluster by this run ("" when the document does not
// exist: the diff then shows every member added). The nodes and the servers of an upstream are
// settled first; the write stores the replaced text as a version first and is always a
// check-and-set on the ModifyIndex of that read (0 for a missing document: only while it still
// does not exist), whatever KEDO_CAS says. The diff is always made, `-a` shows the whole
// document. A failure ends the run with "Unable set document <name>: <reason>" and the
// unknown-outcome advice, then `show.failureTail`; a lost answer read back as written is told.
// An upstream is then pushed as a rollback pushes it (ending 3 when a node failed). Under
// --preview nothing is written or pushed.
void writeWholeDocument(Context& ctx, const std::string& service, const service::DocumentRef& ref,
                        const std::string& key, std::string text, const std::string& stored,
                        const DocumentWriteShow& show);

}  // namespace kedo::cmd
