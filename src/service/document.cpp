// Document names, the checks of an edited document and the "#" lines of the edit buffer.
#include "service/document.h"

#include <set>
#include <utility>

#include "base/sprintf.h"
#include "json/parse.h"
#include "service/blocks.h"
#include "service/limits.h"
#include "service/names.h"
#include "service/services.h"
#include "service/upstream.h"

namespace kedo::service {
namespace {

// Maps document and file names to a document kind, checks an edited document by that kind, and
// carries the problems found back into the edit buffer. CheckDocument parses the text and hands it
// to the checker of its kind, which appends one text for each problem; an empty list means none
// was found. WithProblemLines puts those texts above the document as "#" lines. CheckDocument does
// not strip such lines itself, so an edited buffer has to go through DropCommentLines first.
constexpr std::string_view kUpstreamPrefix = "upstreams/";

// Every problem text on one line, so that it stays one "#" line.
std::string oneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r')
      c = ' ';
  }
  return text;
}

// The servers of the stored upstream that an edit replaces. A stored text that does not read
// as an upstream counts as one with servers: nothing shows that it has none.
ServerList storedServers(std::string_view stored) {
  Result<Upstream> up = ParseUpstream(stored);
  if (up.ok())
    return std::move(up).value().Servers;
  ServerList unknown;
  unknown.emplace_back();
  return unknown;
}

// Only a wrong shape ends the check early, since `up` may then be half filled. Everything else is
// appended and the check goes on, so one pass reports all it finds.
void checkUpstream(const json::Value& doc, std::string_view stored,
                   std::vector<std::string>* problems) {
  Upstream up;
  if (Error err = DecodeUpstream(doc, &up)) {
    problems->push_back(Sprintf("wrong shape: %s", err));
    return;
  }
  if (Error err = CheckServersLeft(storedServers(stored), up.Servers))
    problems->push_back(Sprintf("servers: %s", err));
  // Zero passes for each of these settings; only values below it are reported, as in "timeout -1
  // is negative".
  const std::pair<const char*, int64_t> settings[] = {
      {"keepalive_size", up.KeepaliveSize},
      {"keepalive_timeout", up.KeepaliveTimeout},
      {"pool_size", up.PoolSize},
      {"read_timeout", up.ReadTimeout},
      {"send_timeout", up.SendTimeout},
      {"timeout", up.Timeout},
      {"try", up.Try},
      {"try_timeout", up.TryTimeout},
  };
  for (const auto& [name, value] : settings) {
    if (value < 0)
      problems->push_back(Sprintf("%s %d is negative", name, value));
  }
  // Keyed by host and port together, so one host on two ports is no duplicate. Hosts are compared
  // as plain text, and other settings of the server play no part.
  std::set<std::pair<std::string, int64_t>> seen;
  for (size_t i = 0; i < up.Servers.size(); ++i) {
    const Server& s = up.Servers[i];
    // The index counts from zero: the first server reads as servers 0 ("web" port 80).
    std::string where = Sprintf("servers %d (%q port %d)", static_cast<int64_t>(i), s.Host, s.Port);
    if (s.Host.empty())
      problems->push_back(Sprintf("%s: the host is empty", where));
    if (s.Port < 1 || s.Port > kMaxPort)
      problems->push_back(Sprintf("%s: port %d out of range 1-%d", where, s.Port, kMaxPort));
    if (Error err = CheckServerSettings(s))
      problems->push_back(Sprintf("%s: %s", where, err));
    if (!seen.insert({s.Host, s.Port}).second)
      problems->push_back(Sprintf("%s: the address is listed twice", where));
  }
}

// Calls itself for the nested limits and extends `where` on the way down, so a negative interval
// in the member "a" of bucket_limit is reported under "bucket_limit.limits.a".
void checkRadio(const std::string& where, const Radio& r, std::vector<std::string>* problems) {
  const std::pair<const char*, int64_t> values[] = {
      {"capacity", r.Capacity}, {"interval", r.Interval}, {"quantum", r.Quantum}};
  for (const auto& [name, value] : values) {
    if (value < 0)
      problems->push_back(Sprintf("%s: %s %d is negative", where, name, value));
  }
  for (const auto& [name, inner] : r.Limits)
    checkRadio(where + ".limits." + name, inner, problems);
}

void checkLimits(const json::Value& doc, std::vector<std::string>* problems) {
  Limit limit;
  if (Error err = DecodeLimit(doc, &limit)) {
    problems->push_back(Sprintf("wrong shape: %s", err));
    return;
  }
  checkRadio("bucket_limit", limit.BucketLimit, problems);
  checkRadio("uri_limit", limit.URILimit, problems);
  checkRadio("uri_process_limit", limit.URIProcessLimit, problems);
  checkRadio("auth_limit", limit.AuthLimit, problems);
}

// Checks each share alone first, then the distribution as a whole. The shares [1, 40] and [50,
// 100] each pass alone, and only Valid finds the gap between them.
void checkShares(const std::string& where, const BlockPercent& p,
                 std::vector<std::string>* problems) {
  bool shaped = true;
  for (const auto& [block, range] : p) {
    if (range.size() != 2) {
      problems->push_back(Sprintf("%s.%s: a share is two numbers [first, last], not %d", where,
                                  block, static_cast<int64_t>(range.size())));
      // A range whose last is below its first claims no slots, so its bounds do not matter;
      // Redistribute writes [1, 0] for blocks left without a share.
      shaped = false;
    } else if (range[1] >= range[0] && (range[0] < 1 || range[1] > 100)) {
      problems->push_back(
          Sprintf("%s.%s: [%d, %d] is outside 1 to 100", where, block, range[0], range[1]));
      shaped = false;
    }
  }
  // Skipped once a single share was reported, because the tiling would mostly fail for that same
  // reason. A distribution with no non-empty share passes.
  if (shaped && !p.Valid())
    problems->push_back(
        Sprintf("%s: the shares must cover 1 to 100 without gap or overlap", where));
}

// The ratio section and the nested multi document must decode, but their shares are not checked
// for range or tiling.
void checkBlocks(const json::Value& doc, std::vector<std::string>* problems) {
  Block block;
  if (Error err = DecodeBlock(doc, &block)) {
    problems->push_back(Sprintf("wrong shape: %s", err));
    return;
  }
  checkShares("freq", block.Freq, problems);
  checkShares("single", block.Single, problems);
  checkShares("triple", block.Triple, problems);
  for (const auto& [name, shares] : block.Buckets)
    checkShares("buckets." + name, shares, problems);
}

}  // namespace

Result<DocumentRef> ParseDocumentName(std::string_view service, std::string_view name) {
  if (Error err = CheckDocumentName(name))
    return Error(Sprintf("Invalid document name %q: %s", name, err));
  DocumentRef ref;
  ref.Name = std::string(name);
  if (name == "limits") {
    ref.Kind = DocumentKind::Limits;
    return ref;
  }
  // For a service without blocks "clusters" falls through to the unknown-document error, whose
  // list then leaves it out too.
  if (name == "clusters" && HasBlocks(service)) {
    ref.Kind = DocumentKind::Blocks;
    return ref;
  }
  // The strict comparison refuses a bare "upstreams/", which names no upstream; "upstreams/web"
  // gives the upstream "web".
  if (name.size() > kUpstreamPrefix.size() &&
      name.substr(0, kUpstreamPrefix.size()) == kUpstreamPrefix) {
    ref.Kind = DocumentKind::Upstream;
    ref.Upstream = std::string(name.substr(kUpstreamPrefix.size()));
    return ref;
  }
  return Error(
      Sprintf("Unknown document %q of %s: the documents are limits, %supstreams/<upstream>", name,
              service, HasBlocks(service) ? "clusters, " : ""));
}

// Keys that name no document of this service are skipped without an error; the others keep their
// order.
std::vector<std::string> DocumentNames(std::string_view service,
                                       const std::vector<std::string>& keys) {
  std::vector<std::string> names;
  for (const std::string& key : keys) {
    if (ParseDocumentName(service, key).ok())
      names.push_back(key);
  }
  return names;
}

std::string DocumentFile(std::string_view name) {
  return std::string(name) + std::string(kDocumentFileSuffix);
}

// Stricter than the check of a document name: system calls take a path as a NUL-terminated string,
// so a name with a NUL byte would reach a different, shorter path.
Error CheckFileName(std::string_view name) {
  if (Error err = CheckDocumentName(name))
    return err;
  if (name.find('\0') != std::string_view::npos)
    return Error("it has a NUL byte");
  return Error();
}

// Reverses DocumentFile. All of `path` before the suffix is taken as the document name, so it must
// be relative to where the documents are kept: a leading directory other than "upstreams/" makes
// the name unknown. The size test also refuses a path that is nothing but the suffix.
Result<DocumentRef> DocumentOfFile(std::string_view service, std::string_view path) {
  if (path.size() <= kDocumentFileSuffix.size() || !path.ends_with(kDocumentFileSuffix))
    return Error(Sprintf("keeps no document: its name does not end in %s", kDocumentFileSuffix));
  std::string_view name = path.substr(0, path.size() - kDocumentFileSuffix.size());
  Result<DocumentRef> ref = ParseDocumentName(service, name);
  if (!ref.ok())
    return Error(Sprintf("keeps no document: %s", ref.error()));
  return ref;
}

// `stored` matters only for an upstream, whose new server list is checked against the stored one;
// the other kinds ignore it.
std::vector<std::string> CheckDocument(DocumentKind kind, std::string_view text,
                                       std::string_view stored) {
  std::vector<std::string> problems;
  Result<json::Value> doc = json::Parse(text);
  if (!doc.ok()) {
    problems.push_back(oneLine(Sprintf("not JSON: %s", doc.error())));
    return problems;
  }
  if (!doc.value().IsObject()) {
    problems.push_back(
        Sprintf("the document must be a JSON object, not %s", json::KindName(doc.value().kind())));
    return problems;
  }
  switch (kind) {
    case DocumentKind::Upstream:
      checkUpstream(doc.value(), stored, &problems);
      break;
    case DocumentKind::Limits:
      checkLimits(doc.value(), &problems);
      break;
    case DocumentKind::Blocks:
      checkBlocks(doc.value(), &problems);
      break;
  }
  // Block, bucket and limit names from the document go into these texts as they are, and a JSON
  // string may hold an escaped line break.
  for (std::string& p : problems)
    p = oneLine(std::move(p));
  return problems;
}

// Only a "#" in the very first column counts, so an indented one stays. No JSON string can be cut
// by this, since a raw line break is not allowed inside one.
std::string DropCommentLines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    size_t end = text.find('\n');
    // The line keeps its "\n", and a last line without one is taken whole. It therefore holds at
    // least one character, which the call to front() below relies on.
    std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    text.remove_prefix(line.size());
    if (line.front() != '#')
      out.append(line);
  }
  return out;
}

// A line break inside a problem would leave its rest without a "#", and DropCommentLines would
// then keep that rest as part of the document. `text` is appended as it is, so "#" lines still in
// it from an earlier round would pile up.
std::string WithProblemLines(const std::vector<std::string>& problems, std::string_view text) {
  std::string out =
      "# The document was not saved. Fix the problems below and save, or save it unchanged to\n"
      "# give up. Lines starting with \"#\" are ignored.\n#\n";
  for (const std::string& p : problems)
    out += "# " + oneLine(p) + "\n";
  out += "#\n";
  out.append(text);
  return out;
}

}  // namespace kedo::service
