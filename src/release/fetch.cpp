// Fetch: one download on its own thread, fed into the progress bar by the calling thread.
#include "release/fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/ascii.h"
#include "base/sprintf.h"
#include "http/curl_api.h"
#include "http/url.h"
#include "utils/file.h"

namespace kedo::release {
namespace {

using Clock = std::chrono::steady_clock;

// Shared between the transfer thread and the thread feeding the bar.
struct Progress {
  std::atomic<int64_t> received{0};
  std::atomic<int64_t> total{-1};
  std::atomic<bool> answered{false};  // a 2xx answer began; total is known (or -1)
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

// One attempt of the transfer.
struct Attempt {
  const http::CurlApi* api = nullptr;
  CURL* easy = nullptr;
  std::string to;
  int64_t offset = 0;  // bytes asked to skip with a range request
  Progress* progress = nullptr;

  std::string statusLine;
  std::vector<http::Header> headers;
  long status = 0;
  bool bodyStarted = false;
  bool failedStatus = false;  // a non-2xx answer: its body is not wanted
  int fd = -1;
  Error localError;          // why the body could not be stored
  int64_t maxBytes = 0;      // 0: no limit
  bool tooLarge = false;     // the file would exceed maxBytes
  bool noValidator = false;  // a range answer without Last-Modified: the part cannot be trusted
  std::chrono::steady_clock::duration stallLimit{};
  Clock::time_point lastData = Clock::now();
  curl_off_t lastBytes = -1;
  bool stalled = false;
  char errbuf[CURL_ERROR_SIZE] = {};

  ~Attempt() {
    if (fd >= 0)
      ::close(fd);
  }

  std::string header(std::string_view name) const {
    for (const http::Header& h : headers) {
      if (EqualFold(h.name, name))
        return h.value;
    }
    return "";
  }

  // Opens the file for a 2xx answer: continued after a 206 that starts at our size, replaced
  // otherwise.
  bool begin() {
    bodyStarted = true;
    api->easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      failedStatus = true;
      return false;
    }
    int64_t start = 0, total = -1;
    if (status == 206) {
      // Without a validator nothing says the part on disk belongs to what the server has now.
      if (header("Last-Modified").empty()) {
        noValidator = true;
        return false;
      }
      if (!parseContentRange(header("Content-Range"), start, total) || start != offset) {
        localError = Error("server answered an unexpected range");
        return false;
      }
    } else {
      curl_off_t length = -1;
      api->easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      total = length;
    }
    if (maxBytes > 0 && total > maxBytes) {
      tooLarge = true;
      return false;
    }
    fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      localError = utils::OsError("open", to, errno);
      return false;
    }
    if (::ftruncate(fd, start) != 0 || ::lseek(fd, start, SEEK_SET) < 0) {
      localError = utils::OsError("truncate", to, errno);
      return false;
    }
    progress->received.store(start);
    progress->total.store(total);
    progress->answered.store(true);
    return true;
  }

  // "bytes <first>-<last>/<size>"; size may be "*".
  static bool parseContentRange(const std::string& v, int64_t& first, int64_t& total) {
    const char* p = v.c_str();
    const char* end = p + v.size();
    if (v.rfind("bytes ", 0) != 0)
      return false;
    p += 6;
    int64_t last = 0;
    auto [a, e1] = std::from_chars(p, end, first);
    if (e1 != std::errc() || a == end || *a != '-')
      return false;
    auto [b, e2] = std::from_chars(a + 1, end, last);
    if (e2 != std::errc() || b == end || *b != '/' || last < first)
      return false;
    if (b + 1 < end && b[1] == '*' && b + 2 == end) {
      total = last + 1;
      return true;
    }
    auto [c, e3] = std::from_chars(b + 1, end, total);
    return e3 == std::errc() && c == end && total > last;
  }

  static size_t onHeader(char* data, size_t size, size_t n, void* self) {
    auto* a = static_cast<Attempt*>(self);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
      line.remove_suffix(1);
    if (line.rfind("HTTP/", 0) == 0) {
      // A new answer (after a redirect or an interim 1xx): forget the previous one's headers.
      a->statusLine = std::string(line);
      a->headers.clear();
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      a->headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    }
    return size * n;
  }

  // libcurl's own low-speed check averages over several seconds; this one fails as soon as
  // nothing at all has arrived for the stall limit.
  static int onProgress(void* self, curl_off_t, curl_off_t now, curl_off_t, curl_off_t) {
    auto* a = static_cast<Attempt*>(self);
    Clock::time_point t = Clock::now();
    if (now != a->lastBytes) {
      a->lastBytes = now;
      a->lastData = t;
      return 0;
    }
    if (t - a->lastData >= a->stallLimit) {
      a->stalled = true;
      return 1;
    }
    return 0;
  }

  static size_t onBody(char* data, size_t size, size_t n, void* self) {
    auto* a = static_cast<Attempt*>(self);
    size_t len = size * n;
    if (!a->bodyStarted && !a->begin())
      return 0;
    if (a->fd < 0)
      return 0;
    if (a->maxBytes > 0 && a->progress->received.load() + static_cast<int64_t>(len) > a->maxBytes) {
      a->tooLarge = true;
      return 0;
    }
    const char* p = data;
    size_t left = len;
    while (left > 0) {
      ssize_t put = ::write(a->fd, p, left);
      if (put < 0 && errno == EINTR)
        continue;
      if (put < 0) {
        a->localError = utils::OsError("write", a->to, errno);
        return 0;
      }
      p += put;
      left -= static_cast<size_t>(put);
    }
    a->progress->received.fetch_add(static_cast<int64_t>(len));
    return len;
  }
};

struct Outcome {
  Error err;                 // transport or local failure, without the URL
  long status = 0;           // final status (0: none)
  bool transport = false;    // the connection failed or stalled: a later run may go on
  bool tooLarge = false;     // the file exceeded the limit
  bool noValidator = false;  // a range answer without Last-Modified
  std::vector<http::Header> headers;
  int64_t size = 0;  // bytes in the file afterwards
};

Outcome runAttempt(const http::CurlApi& api, const std::string& url, const std::string& to,
                   int64_t offset, Progress& progress, const FetchOptions& o) {
  Outcome out;
  Attempt a;
  a.api = &api;
  a.to = to;
  a.offset = offset;
  a.progress = &progress;
  a.maxBytes = o.maxBytes;
  a.easy = api.easy_init();
  if (a.easy == nullptr) {
    out.err = Error("unable to create a transfer");
    return out;
  }
  CURL* e = a.easy;
  api.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(e, CURLOPT_ERRORBUFFER, a.errbuf);
  api.easy_setopt(e, CURLOPT_URL, url.c_str());
  api.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  api.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  api.easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  api.easy_setopt(e, CURLOPT_HTTPGET, 1L);
  api.easy_setopt(e, CURLOPT_USERAGENT, o.userAgent.c_str());
  long stall = static_cast<long>(o.stallLimit.count());
  api.easy_setopt(e, CURLOPT_CONNECTTIMEOUT, stall);
  a.stallLimit = o.stallLimit;
  api.easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  api.easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Attempt::onProgress);
  api.easy_setopt(e, CURLOPT_XFERINFODATA, static_cast<void*>(&a));
  api.easy_setopt(e, CURLOPT_HEADERFUNCTION, &Attempt::onHeader);
  api.easy_setopt(e, CURLOPT_HEADERDATA, static_cast<void*>(&a));
  api.easy_setopt(e, CURLOPT_WRITEFUNCTION, &Attempt::onBody);
  api.easy_setopt(e, CURLOPT_WRITEDATA, static_cast<void*>(&a));
  std::string range = std::to_string(offset) + "-";
  if (offset > 0)
    api.easy_setopt(e, CURLOPT_RANGE, range.c_str());
  // libcurl reads the lower-case proxy variables and HTTPS_PROXY itself; HTTP_PROXY in upper
  // case is honoured here as other tools do. Loopback hosts never go through a proxy.
  std::string proxy;
  if (http::IsLoopbackHost(http::UrlHost(url))) {
    api.easy_setopt(e, CURLOPT_PROXY, "");
  } else if (url.rfind("http://", 0) == 0) {
    const char* lower = std::getenv("http_proxy");
    const char* upper = std::getenv("HTTP_PROXY");
    if ((lower == nullptr || *lower == '\0') && upper != nullptr && *upper != '\0') {
      proxy = upper;
      api.easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    }
  }

  CURLcode code = api.easy_perform(e);
  if (!a.bodyStarted && code == CURLE_OK)
    a.begin();  // a 2xx answer without a body still makes (or empties) the file
  api.easy_getinfo(e, CURLINFO_RESPONSE_CODE, &out.status);
  out.headers = std::move(a.headers);
  out.noValidator = a.noValidator;
  if (a.tooLarge) {
    out.tooLarge = true;
    out.err = Error(Sprintf("larger than the limit of %d bytes", o.maxBytes));
  } else if (a.noValidator) {
    out.err = Error("range answer without Last-Modified");
  } else if (a.localError) {
    out.err = a.localError;
  } else if (a.failedStatus || (code == CURLE_OK && (out.status < 200 || out.status > 299))) {
    std::string text = a.statusLine;
    size_t sp = text.find(' ');
    out.err = Error("unexpected status " + (sp == std::string::npos ? text : text.substr(sp + 1)));
  } else if (a.stalled || code == CURLE_OPERATION_TIMEDOUT) {
    out.transport = true;
    out.err = Error(Sprintf("no data received for %ds", stall));
  } else if (code != CURLE_OK) {
    out.transport = true;
    out.err = Error(a.errbuf[0] != '\0' ? std::string(a.errbuf) : api.easy_strerror(code));
  }
  out.size = progress.received.load();
  api.easy_cleanup(e);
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
  Result<const http::CurlApi*> api = http::LoadCurl();
  if (!api.ok()) {
    Outcome failed;
    failed.err = api.error();
    return failed;
  }
  int64_t have = o.resume ? fileSize(to) : 0;
  Outcome out = runAttempt(*api.value(), url, to, have, progress, o);
  if (have > 0 && out.noValidator)
    return runAttempt(*api.value(), url, to, 0, progress, o);
  if (have > 0 && out.status == 416) {
    std::string range;
    for (const http::Header& h : out.headers) {
      if (EqualFold(h.name, "Content-Range"))
        range = h.value;
    }
    bool validated = false;
    for (const http::Header& h : out.headers)
      validated = validated || EqualFold(h.name, "Last-Modified");
    if (validated && range == "bytes */" + std::to_string(have)) {
      progress.received.store(have);
      progress.total.store(have);
      out.err = Error();
      out.status = 200;
      return out;
    }
    out = runAttempt(*api.value(), url, to, 0, progress, o);
  }
  return out;
}

}  // namespace

std::string FetchResult::Header(std::string_view name) const {
  for (const http::Header& h : headers) {
    if (EqualFold(h.name, name))
      return h.value;
  }
  return "";
}

FetchResult Fetch(const std::string& url, const std::string& to, utils::ProgressBar& bar,
                  const FetchOptions& options) {
  Clock::time_point start = Clock::now();
  // A password in the URL never reaches the terminal.
  const std::string shownUrl = http::RedactURL(url);
  FetchResult result;
  Progress progress;
  Outcome outcome;
  std::thread worker([&] {
    outcome = transfer(url, to, progress, options);
    std::lock_guard<std::mutex> lock(progress.mu);
    progress.done = true;
    progress.cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(progress.mu);
    while (!progress.done) {
      progress.cv.wait_for(lock, std::chrono::milliseconds(1));
      if (progress.answered.load() && !bar.started())
        bar.Start(shownUrl, progress.total.load());
      bar.SetCurrent(progress.received.load());
    }
  }
  worker.join();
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
      bar.Start(shownUrl, progress.total.load());
    bar.SetCurrent(progress.received.load());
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
