// The HTTP exchange log.
#include "http/exchange_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "base/ascii.h"
#include "base/sprintf.h"
#include "http/message.h"

namespace kedo::http {
namespace {

// Turns HTTP exchanges into text blocks and appends them to a debug log, either a regular file or
// standard error. Open picks the target and fixes the colour and body limit, which do not change
// afterwards. Write builds the block through Format, which sends both heads through MaskHeaders
// and both bodies through the optional body format and the size cut. Only the output itself is
// done under the lock, so several threads can format at the same time.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kTimeColor = "\x1b[1;33m";
constexpr std::string_view kRequestColor = "\x1b[1;36m";
constexpr std::string_view kNameColor = "\x1b[1;34m";
constexpr std::string_view kOkColor = "\x1b[1;32m";
constexpr std::string_view kFailColor = "\x1b[1;31m";

// A header name or value without the blanks around it.
std::string_view trim(std::string_view s) {
  return TrimRight(TrimLeft(s, " \t"), " \t\r");
}

std::string formatTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  char zone[16];
  std::strftime(zone, sizeof zone, "%z", &tm);
  // Adding 1000 and dropping the first digit pads the milliseconds to three places: 7 becomes
  // 1007, then "007".
  return Sprintf("%s.%s %s", std::string_view(buf, n), Sprintf("%d", 1000 + ms).substr(1), zone);
}

// The lines of a header block without their line ends; the blank end line is dropped.
template <class F>
void forEachLine(std::string_view head, F&& f) {
  while (!head.empty()) {
    // Without a final newline, find gives npos, substr takes the rest as the last line and the
    // loop ends below.
    size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (!line.empty())
      f(line);
    if (nl == std::string_view::npos)
      break;
    head.remove_prefix(nl + 1);
  }
}

// Cuts `body` at `limit` bytes without splitting a UTF-8 sequence.
std::string cutBody(std::string body, size_t limit) {
  if (limit == 0 || body.size() <= limit)
    return body;
  size_t cut = limit;
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back to its first
  // byte: a two-byte character starting at 9999 with a limit of 10000 gives a cut at 9999.
  while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80)
    --cut;
  size_t dropped = body.size() - cut;
  body.resize(cut);
  body += Sprintf("\n... (%d more bytes)", dropped);
  return body;
}

void appendHead(std::string& out, std::string_view head, bool color, std::string_view firstColor) {
  bool first = true;
  // The masked copy is a temporary that lives until forEachLine returns, so the views passed to
  // the lambda stay valid.
  forEachLine(MaskHeaders(head), [&](std::string_view line) {
    if (first) {
      if (color)
        out += firstColor;
      out += line;
      if (color)
        out += kReset;
      first = false;
    } else {
      size_t colon = line.find(':');
      if (color && colon != std::string_view::npos) {
        out += kNameColor;
        out += line.substr(0, colon);
        out += kReset;
        out += line.substr(colon);
      } else {
        out += line;
      }
    }
    out += '\n';
  });
}

void appendBody(std::string& out, const std::string& body, const ExchangeLog::BodyFormat& format,
                size_t limit) {
  if (body.empty())
    return;
  out += '\n';
  // The limit applies to the formatted text, so indentation counts towards it and the number of
  // dropped bytes refers to that text.
  out += cutBody(format ? format(body) : body, limit);
  out += '\n';
}

// Gives 0 when there is no space, no digit after it or more than three digits; Format then picks
// the success colour, as 0 is below 400.
int statusOf(std::string_view head) {
  // "HTTP/1.1 200 OK"
  size_t sp = head.find(' ');
  if (sp == std::string_view::npos)
    return 0;
  // A status code has three digits; a longer run from a hostile server must not overflow.
  int status = 0;
  for (size_t i = sp + 1, n = 0; i < head.size() && head[i] >= '0' && head[i] <= '9'; ++i) {
    if (++n > 3)
      return 0;
    status = status * 10 + (head[i] - '0');
  }
  return status;
}

}  // namespace

std::string MaskHeaders(std::string_view head) {
  std::string out;
  out.reserve(head.size());
  bool first = true;
  forEachLine(head, [&](std::string_view line) {
    size_t colon = line.find(':');
    // The first line is a request or status line; a colon in it, as in an absolute URL, does not
    // make it a header.
    if (!first && colon != std::string_view::npos) {
      std::string_view name = trim(line.substr(0, colon));
      std::string_view value = trim(line.substr(colon + 1));
      if (EqualFold(name, "Authorization") || EqualFold(name, "Proxy-Authorization")) {
        // Keep the scheme ("Basic", "Bearer"), hide the credentials.
        size_t sp = value.find(' ');
        // "Basic abc" is shown as "Basic ****"; a value without a space may be the credential
        // itself, so it is hidden whole.
        std::string shown =
            sp == std::string_view::npos ? "****" : std::string(value.substr(0, sp)) + " ****";
        out.append(line.substr(0, colon)).append(": ").append(shown);
        out += "\r\n";
        return;
      }
      if (EqualFold(name, "Cookie") || EqualFold(name, "Set-Cookie") ||
          EqualFold(name, "X-Consul-Token")) {
        out.append(line.substr(0, colon)).append(": ****\r\n");
        return;
      }
    }
    first = false;
    out.append(line).append("\r\n");
  });
  return out;
}

std::unique_ptr<ExchangeLog> ExchangeLog::FromSetting(const std::string& value, bool color,
                                                      BodyFormat format) {
  if (value.empty())
    return nullptr;
  return Open(value, color, std::move(format));
}

std::unique_ptr<ExchangeLog> ExchangeLog::Open(const std::string& value, bool color,
                                               BodyFormat format) {
  // Never O_CREAT: a value such as "1" that names no file selects standard error. Only a
  // regular file is a log file: a FIFO would block the open or the writes, a device swallow or
  // misplace the log. Those are not even opened, so opening has no side effects on them.
  struct stat st {};
  if (::stat(value.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    int fd = ::open(value.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    // The path may name something else by now, so the opened descriptor is checked again;
    // O_NONBLOCK keeps the open from waiting on a FIFO that has taken the file's place.
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
      return std::make_unique<ExchangeLog>(fd, /*ownsFd=*/true, /*color=*/false, kFileBodyLimit,
                                           std::move(format));
    if (fd >= 0)
      ::close(fd);
  }
  // Standard error belongs to the process, so the destructor must not close it.
  return std::make_unique<ExchangeLog>(STDERR_FILENO, /*ownsFd=*/false, /*color=*/color, 0,
                                       std::move(format));
}

ExchangeLog::ExchangeLog(int fd, bool ownsFd, bool color, size_t bodyLimit, BodyFormat format)
    : fd_(fd), ownsFd_(ownsFd), color_(color), bodyLimit_(bodyLimit), format_(std::move(format)) {}

ExchangeLog::~ExchangeLog() {
  if (ownsFd_)
    ::close(fd_);
}

std::string ExchangeLog::Format(const Exchange& e) const {
  std::string out;
  if (color_)
    out += kTimeColor;
  out += "---------- ";
  out += formatTime(e.start);
  out += " ----------";
  if (color_)
    out += kReset;
  out += '\n';
  appendHead(out, e.requestHead, color_, kRequestColor);
  appendBody(out, e.requestBody, format_, bodyLimit_);
  out += '\n';
  // Without a response head the response body is left out too; an error can still follow the
  // request.
  if (!e.responseHead.empty()) {
    appendHead(out, e.responseHead, color_,
               statusOf(e.responseHead) >= 400 ? kFailColor : kOkColor);
    appendBody(out, e.responseBody, format_, bodyLimit_);
  }
  if (!e.error.empty()) {
    if (color_)
      out += kFailColor;
    out += "error: ";
    out += e.error;
    if (color_)
      out += kReset;
    out += '\n';
  }
  out += '\n';
  return out;
}

void ExchangeLog::Write(const Exchange& e) const {
  std::string block = Format(e);
  // Held over the whole loop, since a short write leaves a rest that must follow directly.
  std::lock_guard<std::mutex> lock(mu_);
  const char* p = block.data();
  size_t left = block.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      // An interrupted write put nothing out, so it is tried again; other errors drop the rest of
      // the block.
      if (errno == EINTR)
        continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace kedo::http
