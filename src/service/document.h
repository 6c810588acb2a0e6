// Whole documents of a service as an operator names, reads and edits them: the document names,
// the checks an edited text must pass before it is written, and the "#" lines of the edit buffer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kedo::service {

// The kinds of document a service keeps.
enum class DocumentKind { Limits, Upstream, Blocks };

// A document name resolved for one service.
struct DocumentRef {
  DocumentKind Kind = DocumentKind::Limits;
  std::string Name;      // as typed, checked: "limits", "clusters" or "upstreams/<upstream>"
  std::string Upstream;  // the upstream of an upstream document, else empty
};

// Resolves a document name of `service`: "limits", "upstreams/<upstream>", and for orvane
// "clusters" (the block document). Names with empty, "." or ".." segments are refused as
// CheckDocumentName refuses them; any other name fails with the names that exist.
Result<DocumentRef> ParseDocumentName(std::string_view service, std::string_view name);

// The document names `service` may have, given the keys found below its area in Consul (as
// ListKey returns them, relative to "<config-prefix>/<service>/"): the ones that resolve, in
// the order given.
std::vector<std::string> DocumentNames(std::string_view service,
                                       const std::vector<std::string>& keys);

// Where a folder of documents (export and import) keeps each one: "limits.json", for orvane
// "clusters.json", and "upstreams/<upstream>.json", whose slashes make sub-folders.
inline constexpr std::string_view kDocumentFileSuffix = ".json";
inline constexpr std::string_view kUpstreamFolder = "upstreams";

// The file, relative to the folder, that keeps document `name` (a name ParseDocumentName took).
std::string DocumentFile(std::string_view name);

// Checks that the document `name`, found below a service's area in Consul, can be kept as a
// file of the folder: a name with an empty, "." or ".." segment would reach outside it, and one
// with a NUL byte cannot name a file. Fails with the reason.
Error CheckFileName(std::string_view name);

// The document of `service` that the file `path` (relative to the folder, "/"-separated) keeps:
// the reverse of DocumentFile. Fails with "keeps no document: <reason>" for a file that keeps no
// document of the service (another name at the top, no ".json" suffix, a name ParseDocumentName
// refuses).
Result<DocumentRef> DocumentOfFile(std::string_view service, std::string_view path);

// Checks an edited document text that is to replace `stored` (the text Consul holds): it must
// be one JSON object, decode as the document of `kind`, and pass the checks its member editors
// apply (server addresses and setting ranges, at least one server left unless the stored
// upstream had none (CheckServersLeft), limit values, block shares tiling 1 to 100). Returns
// every problem found, one line each; none when the text may be written.
std::vector<std::string> CheckDocument(DocumentKind kind, std::string_view text,
                                       std::string_view stored);

// The text without its lines that start with "#", which the edit buffer uses for notes.
std::string DropCommentLines(std::string_view text);

// `text` with `problems` in front as "#" lines, so that the operator sees why the edit was
// refused while fixing it. A problem that spans lines is folded onto one.
std::string WithProblemLines(const std::vector<std::string>& problems, std::string_view text);

}  // namespace kedo::service
