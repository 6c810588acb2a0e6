// ReleaseServer: a loopback release server (checksum list and archives below /softwares/kedo)
// with switchable faults, and helpers that build the archives and digests it serves.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devserver/http_runner.h"
#include "devserver/recorded_request.h"

namespace kedo::testsupport {

class ReleaseServer {
 public:
  // The Last-Modified value sent unless a file sets its own.
  static constexpr const char* kLastModified = "Mon, 02 Jan 2006 15:04:05 GMT";

  // Listens on host:0. ok() is false when the address cannot be bound.
  explicit ReleaseServer(std::string host = "127.0.0.1");
  // The same over https with the certificate and key of `tls`.
  ReleaseServer(std::string host, const TlsFiles& tls);
  ~ReleaseServer();
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return runner_.error(); }
  // "http://<host>:<port>" ("https://" over TLS), the base URL to give kedo.
  std::string baseUrl() const;
  // The URL of release file `name`.
  std::string fileUrl(std::string_view name) const;

  // Serves `content` at /softwares/kedo/<name> with status 200, Content-Length and a
  // Last-Modified header (none when `lastModified` is nullopt). Range requests "bytes=N-" are
  // answered with 206 (or 416 with "bytes */<size>" past the end) unless RefuseRanges is on.
  void SetFile(const std::string& name, std::string content,
               std::optional<std::string> lastModified = std::string(kLastModified));
  // Every request for `name` gets `status` with a short text body.
  void FailWith(const std::string& name, int status);
  // The answer for `name` announces its full length, sends its first `bytes` bytes and then
  // holds the connection silent until the server stops.
  void StallAfter(const std::string& name, size_t bytes);
  // The answer for `name` has no length and its body never ends: the same bytes are sent again
  // and again until the client hangs up or the server stops.
  void Endless(const std::string& name);
  // Range headers are ignored: every answer is the whole file with status 200.
  void RefuseRanges(bool refuse);

  std::vector<RecordedRequest> Requests() const;

  struct State;

 private:
  HttpRunner runner_;
  std::shared_ptr<State> state_;
  std::string host_;
  bool tls_ = false;
  bool ok_ = false;
};

// One entry of a test archive.
struct TarEntry {
  enum class Type { kFile, kDir, kSymlink, kHardlink };
  std::string name;
  std::string content;  // a file's bytes
  Type type = Type::kFile;
  std::string link;  // a link's target, exactly as stored
  int mode = 0644;

  static TarEntry File(std::string name, std::string content, int mode = 0644) {
    return {std::move(name), std::move(content), Type::kFile, "", mode};
  }
  static TarEntry Dir(std::string name, int mode = 0755) {
    return {std::move(name), "", Type::kDir, "", mode};
  }
  static TarEntry Symlink(std::string name, std::string target) {
    return {std::move(name), "", Type::kSymlink, std::move(target), 0777};
  }
  static TarEntry Hardlink(std::string name, std::string target) {
    return {std::move(name), "", Type::kHardlink, std::move(target), 0644};
  }
};

// A gzip-compressed tar archive (pax format) holding `entries` in order, names stored as given.
std::string MakeTarGz(const std::vector<TarEntry>& entries);

// The lower-case hexadecimal SHA-256 digest of `data`.
std::string Sha256Hex(std::string_view data);

}  // namespace kedo::testsupport
