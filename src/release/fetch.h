// Fetch: HTTP download of one release file into the download directory, with resume.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/client.h"
#include "progress/bar.h"

namespace kedo::release {

struct FetchOptions {
  // A download during which no byte arrives for this long (also while connecting or waiting
  // for the answer) fails; there is no limit on the whole transfer.
  std::chrono::seconds stallLimit{60};
  std::string userAgent = "kedo-fetch/1";
  // A file larger than this fails before (when its length is announced) or while it arrives;
  // 0: no limit.
  int64_t maxBytes = 0;
  // Whether an existing file at `to` is continued; without it the file is fetched whole.
  bool resume = true;
  // The proxy variables of the download. Null: no proxy.
  std::shared_ptr<const http::ProxyEnvironment> proxies;
  // The machine's trust roots (SSL_CERT_FILE, SSL_CERT_DIR).
  http::TrustRoots machineRoots;
};

// What a download gives back; `err` is empty on success.
struct FetchResult {
  Error err;
  // The failure was a lost, refused or stalled connection: what arrived may be continued by a
  // later run. Every other failure (a status, a local write error, the size limit) leaves a
  // file that is of no use.
  bool resumable = false;
  // The server never answered (no connection, no name resolution, a stall before any answer).
  bool unreachable = false;
  // The file exceeded options.maxBytes.
  bool tooLarge = false;
  std::vector<http::Header> headers;  // of the final answer
  std::chrono::nanoseconds elapsed{0};

  // The first value of header `name` (compared case-insensitively); "" when absent.
  std::string Header(std::string_view name) const;
};

// Downloads `url` (GET, redirects followed, the proxy that http::ProxyFor gives for `url`, TLS
// peers verified) into the file `to` on the calling thread, and feeds `bar` with the bytes
// received (including bytes resumed) as they arrive; the bar is finished on success and stopped
// on failure.
//
// A non-empty file at `to` is continued with a range request (unless options.resume is off):
// a 206 answer appends to it, a 200 answer replaces it, and a 416 answer whose Content-Range
// gives exactly its size means it is complete already (any other 416 restarts the download
// from the start). A 206 or 416 answer without Last-Modified gives no ground to trust the
// part, so the file is fetched again from the start. The file is created or changed only once
// a 2xx answer arrives; a failed attempt keeps what it received.
//
// Errors: "Not Found url <url>" for a 404 answer; "Download from <url> failed, <reason>" for
// every other failure (another status outside 2xx, a transport failure, a stall, a local write
// failure, "larger than the limit of <n> bytes"). A password in `url` is shown as "***" in the
// errors and on the bar.
FetchResult Fetch(const std::string& url, const std::string& to, progress::ProgressBar& bar,
                  const FetchOptions& options = {});

// A duration in the largest fitting units with decimal seconds, e.g. "1h2m3.5s", "1.5s",
// "350ms", "12.5ms", "800µs".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace kedo::release
