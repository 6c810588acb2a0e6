// ReleaseServer: release files with ranges, stalls and failures; archive and digest helpers.
#include "support/release_server.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <charconv>
#include <chrono>
#include <utility>

namespace kedo::testsupport {

// Serves named byte strings over HTTP with faults chosen per file, and builds archives and digests
// for tests to serve and compare. Test threads change the state through the setters while handler
// threads read it in serve, both under one mutex. serve records the request, copies the file entry
// and releases the lock before answering, so a stalled or endless response never blocks a setter.
// SetFile starts a file afresh, so faults for it have to be set afterwards.
struct ReleaseServer::State {
  // When several faults are set, serve picks the first in this order: failStatus, endless,
  // stallAfter. Ranges are considered only when none of them applies.
  struct File {
    std::string content;
    std::optional<std::string> lastModified;
    // 0 means no forced failure.
    int failStatus = 0;
    std::optional<size_t> stallAfter;
    bool endless = false;
  };
  mutable std::mutex mu;
  std::map<std::string, File> files;
  std::vector<RecordedRequest> requests;
  bool refuseRanges = false;
};

namespace {

constexpr const char* kPrefix = "/softwares/kedo/";
constexpr const char* kBinary = "application/octet-stream";
constexpr const char* kText = "text/plain; charset=utf-8";

// "bytes=N-" gives N; anything else gives nullopt.
std::optional<size_t> rangeStart(const std::string& header) {
  std::string_view v = header;
  // "bytes=0-99" is refused here because it does not end in a dash; only open-ended ranges are
  // supported.
  if (v.rfind("bytes=", 0) != 0 || v.empty() || v.back() != '-')
    return std::nullopt;
  size_t start = 0;
  // Parses the digits between "bytes=" and the final dash: "bytes=100-" gives 100. For "bytes=-"
  // there are no digits, and for "bytes=1-2-" parsing stops early at the inner dash, so both give
  // nullopt.
  auto [end, ec] = std::from_chars(v.data() + 6, v.data() + v.size() - 1, start);
  if (ec != std::errc() || end != v.data() + v.size() - 1)
    return std::nullopt;
  return start;
}

void serve(ReleaseServer::State& st, HttpRunner& runner, const httplib::Request& req,
           httplib::Response& res) {
  // Taken before the Range header is erased below, so the record is made from the request as it
  // arrived.
  RecordedRequest rec = HttpRunner::Record(req);
  HttpRunner::DisableCompression(req);
  // Ranges are answered here, never by the library.
  const_cast<httplib::Request&>(req).ranges.clear();
  std::string range = req.get_header_value("Range");
  const_cast<httplib::Request&>(req).headers.erase("Range");

  std::unique_lock<std::mutex> lock(st.mu);
  // Recorded before the lookup, so requests answered with 404 are counted too.
  st.requests.push_back(rec);
  std::string path = rec.path;
  // A request through a proxy names the whole URL.
  if (path.rfind("http://", 0) == 0) {
    size_t slash = path.find('/', 7);
    path = slash == std::string::npos ? "/" : path.substr(slash);
  }
  auto it = path.rfind(kPrefix, 0) == 0 ? st.files.find(path.substr(std::string(kPrefix).size()))
                                        : st.files.end();
  if (it == st.files.end()) {
    res.status = 404;
    res.set_content("404 page not found", kText);
    return;
  }
  // A copy, because once the lock is released SetFile may replace the entry while this response is
  // still being sent.
  ReleaseServer::State::File file = it->second;
  bool refuseRanges = st.refuseRanges;
  lock.unlock();

  if (file.failStatus != 0) {
    res.status = file.failStatus;
    res.set_content("failure", kText);
    return;
  }
  if (file.lastModified)
    res.set_header("Last-Modified", *file.lastModified);
  if (file.endless) {
    // Each chunk repeats the whole content, or 64 KiB of 'z' when the file is empty. The response
    // is chunked since it has no length to announce, and it ends when the runner stops or a write
    // fails.
    std::string chunk = file.content.empty() ? std::string(64 * 1024, 'z') : file.content;
    res.set_chunked_content_provider(kBinary, [chunk, &runner](size_t, httplib::DataSink& sink) {
      return !runner.stopping() && sink.write(chunk.data(), chunk.size());
    });
    return;
  }
  if (file.stallAfter) {
    // Clamped to the file size: stalling after 50 bytes of a 10-byte file gives a head of 10.
    size_t sent = std::min(*file.stallAfter, file.content.size());
    std::string head = file.content.substr(0, sent);
    // Announces the full size though only `head` is ever sent, so the client keeps waiting for the
    // rest.
    res.set_content_provider(file.content.size(), kBinary,
                             [head, &runner](size_t offset, size_t, httplib::DataSink& sink) {
                               // The library calls again with the offset reached so far. With
                               // stallAfter 10 on 100 bytes, the call at offset 0 sends 10 bytes
                               // and the call at offset 10 goes on to the wait below.
                               if (offset < head.size()) {
                                 sink.write(head.data() + offset, head.size() - offset);
                                 return true;
                               }
                               // Waits in short steps until Sleep returns false; the false
                               // returned afterwards breaks off the response.
                               while (runner.Sleep(std::chrono::milliseconds(100))) {
                               }
                               return false;
                             });
    return;
  }
  // A refused or unsupported range is treated as absent, and the whole file is sent.
  std::optional<size_t> start = refuseRanges ? std::nullopt : rangeStart(range);
  if (start) {
    size_t size = file.content.size();
    if (*start >= size) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      return;
    }
    res.status = 206;
    // The last position is inclusive: start 4 of 10 bytes gives "bytes 4-9/10" and a body of 6
    // bytes.
    res.set_header("Content-Range", "bytes " + std::to_string(*start) + "-" +
                                        std::to_string(size - 1) + "/" + std::to_string(size));
    res.set_content(file.content.substr(*start), kBinary);
    return;
  }
  res.set_content(file.content, kBinary);
}

}  // namespace

// An empty certFile is what selects plain HTTP in the other constructor.
ReleaseServer::ReleaseServer(std::string host) : ReleaseServer(std::move(host), TlsFiles{}) {}

ReleaseServer::ReleaseServer(std::string host, const TlsFiles& tls)
    : state_(std::make_shared<State>()), host_(std::move(host)), tls_(!tls.certFile.empty()) {
  if (tls_ && !runner_.UseTls(tls))
    return;
  // Uses runner_ through `this`, so the server object must outlive every running handler.
  auto handler = [st = state_, this](const httplib::Request& req, httplib::Response& res) {
    serve(*st, runner_, req, res);
  };
  runner_.server().Get(".*", handler);
  ok_ = runner_.Start(host_, 0, 8);
}

ReleaseServer::~ReleaseServer() {
  // Stops the runner while the members that handlers use still exist; stalled and endless
  // responses also depend on this to finish.
  runner_.Stop();
}

// The port comes from runner_, so the URL is useful only after a successful Start.
std::string ReleaseServer::baseUrl() const {
  return (tls_ ? "https://" : "http://") + host_ + ":" + std::to_string(runner_.port());
}

std::string ReleaseServer::fileUrl(std::string_view name) const {
  return baseUrl() + kPrefix + std::string(name);
}

void ReleaseServer::SetFile(const std::string& name, std::string content,
                            std::optional<std::string> lastModified) {
  std::lock_guard<std::mutex> lock(state_->mu);
  State::File& f = state_->files[name];
  // Resets the entry first, so a failure, stall or endless mode set earlier for this name is gone.
  f = State::File{};
  f.content = std::move(content);
  f.lastModified = std::move(lastModified);
}

void ReleaseServer::FailWith(const std::string& name, int status) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Indexing creates an empty entry for an unknown name, so a file can fail without having
  // content. Status 0 turns the failure off again.
  state_->files[name].failStatus = status;
}

void ReleaseServer::StallAfter(const std::string& name, size_t bytes) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->files[name].stallAfter = bytes;
}

void ReleaseServer::Endless(const std::string& name) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->files[name].endless = true;
}

void ReleaseServer::RefuseRanges(bool refuse) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Applies to all files, unlike the other faults.
  state_->refuseRanges = refuse;
}

std::vector<RecordedRequest> ReleaseServer::Requests() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Returns a copy made under the lock, so the caller can inspect it while requests still come in.
  return state_->requests;
}

std::string MakeTarGz(const std::vector<TarEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // No zero padding after the compressed stream: every byte of the result is gzip data.
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* sink, const void* data, size_t n) -> la_ssize_t {
        // libarchive hands over compressed output in pieces, the last of them during
        // archive_write_close, so `out` is complete only after that call.
        static_cast<std::string*>(sink)->append(static_cast<const char*>(data), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const TarEntry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    // A fixed time keeps the entry headers independent of the clock.
    archive_entry_set_mtime(entry, 1136214245, 0);
    switch (e.type) {
      case TarEntry::Type::kFile:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size goes into the header, so it has to be set before archive_write_header; data
        // beyond it would not be stored.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::Type::kDir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case TarEntry::Type::kSymlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link.c_str());
        break;
      case TarEntry::Type::kHardlink:
        // The link target set below makes this a hard link; no content is written for it, even if
        // e.content is filled.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link.c_str());
        break;
    }
    archive_write_header(a, entry);
    if (e.type == TarEntry::Type::kFile && !e.content.empty())
      archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Sets len to 32 for SHA-256, so the result has 64 digits; the buffer is sized for the largest
  // digest.
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, in lower case: the byte 0xa5 gives 'a' from 10 and then '5'.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

}  // namespace kedo::testsupport
