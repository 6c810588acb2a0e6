// Fetch: one download, its progress fed into the bar from the transfer's own callbacks.
#include "release/fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/sprintf.h"
#include "fs/file.h"
#include "http/client.h"
#include "http/url.h"

namespace kedo::release {
namespace {

using Clock = std::chrono::steady_clock;

// The bar of a download and what the transfer told it last, for the final line.
struct Progress {
  progress::ProgressBar& bar;
  const std::string& shownUrl;
  int64_t received = 0;
  int64_t total = -1;

  // A 2xx answer began with `start` bytes in the file; `size` is the whole size (-1: unknown).
  void Answered(int64_t start, int64_t size) {
    received = start;
    total = size;
    bar.Start(shownUrl, total);
    bar.SetCurrent(received);
  }
  void Received(int64_t bytes) {
    received = bytes;
    bar.SetCurrent(received);
  }
};

struct Outcome {
  Error err;                 // transport or local failure, without the URL
  long status = 0;           // final status (0: none)
  bool transport = false;    // the connection failed or stalled: a later run may go on
  bool tooLarge = false;     // the file exceeded the limit
  bool noValidator = false;  // a range answer without Last-Modified
  std::vector<http::Header> headers;
};

// The file a download writes to, closed when the attempt ends.
struct OpenFile {
  int fd = -1;
  OpenFile() = default;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd >= 0)
      ::close(fd);
  }
};

// One attempt of the transfer, `offset` bytes on (0: the whole file). The file is created or
// changed only once a 2xx answer arrives: continued after a range answer that starts at its
// size, replaced otherwise.
Outcome runAttempt(const std::string& url, const std::string& to, int64_t offset,
                   Progress& progress, const FetchOptions& o) {
  http::ClientOptions clientOptions;
  clientOptions.userAgent = o.userAgent;
  clientOptions.proxies = o.proxies;
  clientOptions.tls.machineRoots = o.machineRoots;
  const http::Client client(clientOptions);
  OpenFile file;
  http::DownloadOptions d;
  d.offset = offset;
  d.stallLimit = o.stallLimit;
  d.maxBytes = o.maxBytes;
  d.onAnswer = [&](const http::Response&, int64_t start, int64_t total) -> Error {
    file.fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (file.fd < 0)
      return fs::OsError("open", to, errno);
    if (::ftruncate(file.fd, start) != 0 || ::lseek(file.fd, start, SEEK_SET) < 0)
      return fs::OsError("truncate", to, errno);
    progress.Answered(start, total);
    return Error();
  };
  d.onData = [&](std::string_view data) -> Error { return fs::WriteAll(file.fd, data, to); };
  d.onProgress = [&](int64_t received, int64_t) { progress.Received(received); };

  http::DownloadResult r = client.Download({"GET", url, {}, ""}, d);
  Outcome out;
  out.status = r.head.status;
  out.headers = std::move(r.head.headers);
  switch (r.failure) {
    case http::DownloadFailure::kNone:
      break;
    case http::DownloadFailure::kTooLarge:
      out.tooLarge = true;
      out.err = Error(Sprintf("larger than the limit of %d bytes", o.maxBytes));
      break;
    case http::DownloadFailure::kUnvalidatedRange:
      out.noValidator = true;
      out.err = Error("range answer without Last-Modified");
      break;
    case http::DownloadFailure::kBadRange:
      out.err = Error("server answered an unexpected range");
      break;
    case http::DownloadFailure::kSink:
    case http::DownloadFailure::kLocal:
      out.err = r.err;
      break;
    case http::DownloadFailure::kStatus: {
      const std::string& text = r.head.statusLine;
      size_t sp = text.find(' ');
      out.err =
          Error("unexpected status " + (sp == std::string::npos ? text : text.substr(sp + 1)));
      break;
    }
    case http::DownloadFailure::kStalled:
      out.transport = true;
      out.err = Error(Sprintf("no data received for %ds", static_cast<long>(o.stallLimit.count())));
      break;
    case http::DownloadFailure::kTransport:
      out.transport = true;
      out.err = r.err;
      break;
  }
  return out;
}

int64_t fileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return 0;
  return static_cast<int64_t>(st.st_size);
}

// The whole download: a resumed attempt, and one fresh attempt when the server says the
// local file does not fit what it has.
Outcome transfer(const std::string& url, const std::string& to, Progress& progress,
                 const FetchOptions& o) {
  int64_t have = o.resume ? fileSize(to) : 0;
  Outcome out = runAttempt(url, to, have, progress, o);
  if (have > 0 && out.noValidator)
    return runAttempt(url, to, 0, progress, o);
  if (have > 0 && out.status == 416) {
    bool validated = !http::HeaderValue(out.headers, "Last-Modified").empty();
    if (validated &&
        http::HeaderValue(out.headers, "Content-Range") == "bytes */" + std::to_string(have)) {
      progress.received = have;
      progress.total = have;
      out.err = Error();
      out.status = 200;
      return out;
    }
    out = runAttempt(url, to, 0, progress, o);
  }
  return out;
}

}  // namespace

std::string FetchResult::Header(std::string_view name) const {
  return http::HeaderValue(headers, name);
}

FetchResult Fetch(const std::string& url, const std::string& to, progress::ProgressBar& bar,
                  const FetchOptions& options) {
  Clock::time_point start = Clock::now();
  // A password in the URL never reaches the terminal.
  const std::string shownUrl = http::RedactURL(url);
  FetchResult result;
  // The transfer runs on this thread; the bar redraws from its own timer.
  Progress progress{bar, shownUrl};
  Outcome outcome = transfer(url, to, progress, options);
  if (outcome.err) {
    bar.Stop();
    result.err = outcome.status == 404
                     ? Error(Sprintf("Not Found url %s", shownUrl))
                     : Error(Sprintf("Download from %s failed, %s", shownUrl, outcome.err));
    result.resumable = outcome.transport;
    result.unreachable = outcome.transport && outcome.status == 0;
    result.tooLarge = outcome.tooLarge;
  } else {
    if (!bar.started())
      bar.Start(shownUrl, progress.total);
    bar.SetCurrent(progress.received);
    bar.Finish();
  }
  result.headers = std::move(outcome.headers);
  result.elapsed = Clock::now() - start;
  return result;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns <= 0)
    return "0s";
  // Fixed-point text of `value` / 10^digits with trailing zeros (and a bare point) removed.
  auto fixed = [](int64_t value, int digits) {
    int64_t scale = 1;
    for (int i = 0; i < digits; ++i)
      scale *= 10;
    std::string out = std::to_string(value / scale);
    std::string frac = std::to_string(value % scale);
    frac.insert(0, static_cast<size_t>(digits) - frac.size(), '0');
    while (!frac.empty() && frac.back() == '0')
      frac.pop_back();
    if (!frac.empty())
      out += "." + frac;
    return out;
  };
  if (ns < 1000)
    return std::to_string(ns) + "ns";
  if (ns < 1000000)
    return fixed(ns, 3) + "µs";
  if (ns < 1000000000)
    return fixed(ns / 1000, 3) + "ms";
  int64_t ms = ns / 1000000;
  int64_t hours = ms / 3600000;
  int64_t minutes = ms / 60000 % 60;
  std::string out;
  if (hours > 0)
    out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0)
    out += std::to_string(minutes) + "m";
  return out + fixed(ms % 60000, 3) + "s";
}

}  // namespace kedo::release
