// Plain exchanges: which requests may take them, their bytes, and the reading of their answers.
#include "http/plain.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/ascii.h"
#include "base/sprintf.h"
#include "http/budget.h"
#include "http/url.h"

namespace kedo::http {
namespace {

// libcurl's cap on the head of one answer.
constexpr size_t kMaxHeadBytes = 100 * 1024;

// Headers that shape how the request is framed or routed: a request carrying one goes through
// libcurl, which knows what to do with each.
constexpr std::string_view kShapingHeaders[] = {
    "Host", "Content-Length", "Transfer-Encoding", "Connection", "Expect", "Upgrade", "TE"};

// Whether libcurl would send `target` as it is: printable ASCII without spaces, no fragment,
// no "." or ".." segment (which it would take out).
bool plainTargetText(std::string_view target) {
  for (unsigned char c : target) {
    if (c <= ' ' || c >= 0x7f || c == '#')
      return false;
  }
  std::string_view path = target.substr(0, target.find('?'));
  for (size_t at = 0; at < path.size();) {
    size_t end = path.find('/', at + 1);
    // `at` rests on the slash before the segment, so "/a/../b" yields "a" and then "..", which
    // refuses the target.
    std::string_view seg = path.substr(at + 1, end == std::string_view::npos ? end : end - at - 1);
    if (seg == "." || seg == "..")
      return false;
    if (end == std::string_view::npos)
      break;
    at = end;
  }
  return true;
}

}  // namespace

bool EnvironmentNamesProxy() {
  for (const char* name : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0')
      return true;
  }
  return false;
}

// Parses the URL strictly and gives nullopt for whatever is not clearly a literal address with a
// plain target; nullopt means the request is not for the plain path, not that it is invalid. Names
// are never resolved here.
std::optional<PlainTarget> PlainTargetOf(const ClientOptions& options, const Request& req,
                                         bool environmentProxy) {
  constexpr std::string_view kScheme = "http://";
  std::string_view url = req.url;
  if (!options.unixSocket.empty() || options.log || !IsToken(req.method) ||
      url.substr(0, kScheme.size()) != kScheme) {
    return std::nullopt;
  }
  for (const Header& h : req.headers) {
    if (!IsToken(h.name) || !IsHeaderValue(h.value))
      return std::nullopt;
    for (std::string_view shaping : kShapingHeaders) {
      if (EqualFold(h.name, shaping))
        return std::nullopt;
    }
  }
  std::string_view rest = url.substr(kScheme.size());
  size_t slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  std::string_view target = slash == std::string_view::npos ? "/" : rest.substr(slash);
  if (target.front() == '?' || !plainTargetText(target))
    return std::nullopt;

  PlainTarget to;
  std::string_view portText;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos)
      return std::nullopt;
    to.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':')
      return std::nullopt;
    if (!after.empty())
      portText = after.substr(1);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&to.addr);
    if (inet_pton(AF_INET6, to.host.c_str(), &a6->sin6_addr) != 1)
      return std::nullopt;
    a6->sin6_family = AF_INET6;
    to.addrLen = sizeof(sockaddr_in6);
  } else {
    size_t colon = authority.find(':');
    to.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos)
      portText = authority.substr(colon + 1);
    auto* a4 = reinterpret_cast<sockaddr_in*>(&to.addr);
    // Only the dotted form of four numbers: libcurl reads shorter forms and names otherwise.
    if (std::count(to.host.begin(), to.host.end(), '.') != 3 ||
        inet_pton(AF_INET, to.host.c_str(), &a4->sin_addr) != 1) {
      return std::nullopt;
    }
    a4->sin_family = AF_INET;
    to.addrLen = sizeof(sockaddr_in);
  }
  if (!portText.empty() || authority.ends_with(":")) {
    int port = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // from_chars stops at the first character it cannot use, so "80x" parses as 80 and only the
    // comparison with the end refuses it.
    if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() ||
        port < 1 || port > 65535) {
      return std::nullopt;
    }
    to.port = port;
  }
  // libcurl would send it through the proxy; never this machine's addresses.
  if (environmentProxy && !IsLoopbackHost(to.host))
    return std::nullopt;
  uint16_t netPort = htons(static_cast<uint16_t>(to.port));
  if (to.addr.ss_family == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(&to.addr)->sin6_port = netPort;
  else
    reinterpret_cast<sockaddr_in*>(&to.addr)->sin_port = netPort;
  // An IPv6 host gets its brackets back and port 80 is left out: ::1 with port 8500 gives
  // "[::1]:8500".
  to.hostHeader = to.addr.ss_family == AF_INET6 ? "[" + to.host + "]" : to.host;
  if (to.port != 80)
    to.hostHeader += ":" + std::to_string(to.port);
  to.target = std::string(target);
  return to;
}

std::string PlainRequestBytes(const Request& req, const PlainTarget& to,
                              const std::string& userAgent, bool closes) {
  return PlainRequestHead(req, to, userAgent, closes) + req.body;
}

// Writes the request's own headers unchecked, so the request must have passed PlainTargetOf: that
// rules out line breaks in names and values, and a second Host, Connection or Content-Length
// beside the ones written here.
std::string PlainRequestHead(const Request& req, const PlainTarget& to,
                             const std::string& userAgent, bool closes) {
  const std::string& m = req.method;
  // POST, PUT and PATCH announce a length even with an empty body, as "Content-Length: 0".
  const bool sendsBody = !req.body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  std::string out;
  out.reserve(128);
  out.append(m).append(" ").append(to.target).append(" HTTP/1.1\r\nHost: ");
  out.append(to.hostHeader).append("\r\n");
  if (closes)
    out.append("Connection: close\r\n");
  bool ownAgent = false;
  for (const Header& h : req.headers)
    ownAgent = ownAgent || EqualFold(h.name, "User-Agent");
  if (!ownAgent)
    out.append("User-Agent: ").append(userAgent).append("\r\n");
  for (const Header& h : req.headers) {
    out.append(h.name).append(":");
    if (!h.value.empty())
      out.append(" ").append(h.value);
    out.append("\r\n");
  }
  if (sendsBody)
    out.append("Content-Length: ").append(std::to_string(req.body.size())).append("\r\n");
  out.append("\r\n");
  return out;
}

AnswerReader::State AnswerReader::fail(std::string why) {
  error_ = std::move(why);
  state_ = State::kFailed;
  return state_;
}

AnswerReader::State AnswerReader::tooLarge() {
  tooLarge_ = true;
  resp_.body.clear();  // what was read of it is of no use, however much arrived
  return fail(Sprintf("response body larger than %d bytes", maxBody_));
}

AnswerReader::State AnswerReader::done() {
  state_ = State::kDone;
  return state_;
}

// Adds a piece of body unless it would pass the limit; on false the reader has already failed. The
// stored body is kept within maxBody_ when a limit is set, so the subtraction cannot wrap: with a
// limit of 10 and 7 bytes stored, a piece of 4 is more than the 3 left.
bool AnswerReader::appendBody(std::string_view data) {
  if (maxBody_ != 0 && data.size() > maxBody_ - resp_.body.size()) {
    tooLarge();
    return false;
  }
  GrowAnswerBody(resp_.body, data.size(), room_);
  resp_.body.append(data);
  return true;
}

// Reads one complete head and chooses how the body will be framed by setting phase_. Feed calls it
// once for each head, interim ones included, and learns the result from state_.
AnswerReader::State AnswerReader::takeHead(std::string_view head) {
  resp_.headers.clear();
  resp_.statusLine.clear();
  bool first = true;
  while (!head.empty()) {
    size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    if (first) {
      first = false;
      if (line.substr(0, 5) != "HTTP/")
        return fail("Received HTTP/0.9 when not allowed");
      if (line.substr(0, 9) != "HTTP/1.1 " && line.substr(0, 9) != "HTTP/1.0 ")
        return fail("Unsupported HTTP version in response");
      // The version and its space take 9 characters, so the code is at 9 to 11 and a space or the
      // line's end must follow: "HTTP/1.1 2000" is refused.
      std::string_view code = line.substr(9, 3);
      int status = 0;
      auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), status);
      if (code.size() != 3 || ec != std::errc() || end != code.data() + 3 ||
          (line.size() > 12 && line[12] != ' ')) {
        return fail("Unsupported response code in HTTP response");
      }
      resp_.status = status;
      resp_.statusLine = std::string(line);
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos)
      continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
      value.remove_suffix(1);
    resp_.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }

  const long status = resp_.status;
  // 101 is left out here because no further HTTP head follows it; it ends the answer below.
  if (status >= 100 && status < 200 && status != 101) {
    phase_ = Phase::kHead;  // an interim answer: the real one follows
    return state_;
  }
  // These answers have no body, so their framing headers must not be read: a 304 may announce a
  // length for bytes that never come.
  if (head_ || status == 101 || status == 204 || status == 304)
    return done();
  // Transfer-Encoding is looked at before Content-Length, so a length sent beside it has no
  // effect.
  std::string coding = resp_.Header("Transfer-Encoding");
  if (!coding.empty()) {
    std::string lower = AsciiLower(coding);
    size_t last = lower.find_last_not_of(" \t");
    lower.resize(last == std::string::npos ? 0 : last + 1);
    // Chunks can be found only when chunked is the last coding, as in "gzip, chunked"; otherwise
    // the connection's close marks the end.
    phase_ = lower.ends_with("chunked") ? Phase::kChunkSize : Phase::kUntilClose;
    return state_;
  }
  std::string length = resp_.Header("Content-Length");
  if (length.empty()) {
    phase_ = Phase::kUntilClose;
    return state_;
  }
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
  if (ec != std::errc() || end != length.data() + length.size())
    return fail("Invalid Content-Length: " + length);
  if (maxBody_ != 0 && n > maxBody_) {
    return tooLarge();
  }
  left_ = static_cast<size_t>(n);
  expected_ = static_cast<int64_t>(n);
  phase_ = Phase::kLength;
  // Feed runs its loop only while there is data, so an empty body must finish here or the answer
  // would wait for more bytes.
  return left_ == 0 ? done() : state_;
}

// Drives the answer through its phases, taking from `data` what each phase needs; a piece may end
// anywhere, as phase_, pending_ and left_ carry the position over to the next call. Failures and
// the end are seen at the top of the loop or returned at once. After State::kHead, Continue must
// come before the next Feed, since bytes given in between are not kept.
AnswerReader::State AnswerReader::Feed(std::string_view data) {
  if (!data.empty())
    anyByte_ = true;
  while (!data.empty()) {
    if (state_ != State::kMore) {
      if (state_ == State::kDone)
        trailing_ = true;
      return state_;
    }
    switch (phase_) {
      case Phase::kHead: {
        // The head ends at the first empty line; look only at what is new.
        const size_t before = pending_.size();
        pending_.append(data.substr(0, std::min(data.size(), kMaxHeadBytes + 4)));
        size_t cut = std::string::npos;
        size_t blank = 0;
        // The scan starts at the new bytes but looks back into old ones, so a blank line split
        // between two pieces is still found.
        for (size_t i = before; i < pending_.size() && cut == std::string::npos; ++i) {
          if (pending_[i] != '\n')
            continue;
          if (i >= 1 && pending_[i - 1] == '\n') {
            cut = i + 1;
            blank = 1;
          } else if (i >= 2 && pending_[i - 1] == '\r' && pending_[i - 2] == '\n') {
            cut = i + 1;
            blank = 2;
          }
        }
        if (cut == std::string::npos) {
          if (pending_.size() > kMaxHeadBytes)
            return fail("Too large response headers");
          data = {};
          break;
        }
        // `cut` counts from the start of pending_, of which `before` bytes came earlier: with 30
        // old bytes and a cut at 50, 20 are taken from `data`.
        data.remove_prefix(cut - before);
        std::string head = pending_.substr(0, cut - blank);
        pending_.clear();
        takeHead(head);
        // Stops just once the final head is in and a body is due; the bytes already received after
        // it wait in held_ for Continue.
        if (stopAtHead_ && state_ == State::kMore && phase_ != Phase::kHead) {
          held_.assign(data);
          state_ = State::kHead;
          return state_;
        }
        break;
      }
      case Phase::kLength:
      case Phase::kChunkData: {
        size_t take = std::min(left_, data.size());
        if (!appendBody(data.substr(0, take)))
          return state_;
        data.remove_prefix(take);
        left_ -= take;
        if (left_ == 0 && phase_ == Phase::kLength)
          done();
        else if (left_ == 0)
          phase_ = Phase::kChunkEnd;
        break;
      }
      case Phase::kUntilClose:
        if (!appendBody(data))
          return state_;
        data = {};
        break;
      case Phase::kChunkSize:
      case Phase::kTrailer: {
        size_t nl = data.find('\n');
        // A line can arrive in several pieces, so it gathers in pending_ until its newline, under
        // the same cap as a head.
        pending_.append(data.substr(0, nl == std::string_view::npos ? data.size() : nl + 1));
        if (pending_.size() > kMaxHeadBytes)
          return fail("Too large response headers");
        if (nl == std::string_view::npos) {
          data = {};
          break;
        }
        data.remove_prefix(nl + 1);
        std::string line = std::move(pending_);
        pending_.clear();
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
          line.pop_back();
        if (phase_ == Phase::kTrailer) {
          if (line.empty())
            done();
          break;
        }
        // Parsing stops at the first character that is not a hex digit, so extensions are ignored:
        // "1a;x=y" is a chunk of 26 bytes.
        size_t digits = 0;
        while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits])))
          ++digits;
        uint64_t size = 0;
        auto [end, ec] = std::from_chars(line.data(), line.data() + digits, size, 16);
        if (digits == 0 || digits > 16 || ec != std::errc()) {
          return fail("Illegal or missing hexadecimal sequence in chunked-encoding");
        }
        if (size == 0) {
          phase_ = Phase::kTrailer;
        } else {
          if (maxBody_ != 0 && size > maxBody_ - resp_.body.size()) {
            return tooLarge();
          }
          left_ = static_cast<size_t>(size);
          phase_ = Phase::kChunkData;
        }
        break;
      }
      case Phase::kChunkEnd: {
        // The line end after a chunk's data.
        char c = data.front();
        data.remove_prefix(1);
        // A CR is taken without a change of phase, so the LF may come in the next piece.
        if (c == '\n') {
          phase_ = Phase::kChunkSize;
        } else if (c != '\r') {
          return fail("Malformed encoding found in chunked-encoding");
        }
        break;
      }
    }
  }
  return state_;
}

AnswerReader::State AnswerReader::Continue() {
  if (state_ != State::kHead)
    return state_;
  state_ = State::kMore;
  // Feed works on a view, so the held bytes move to a local that lives through the call; held_ is
  // cleared because a moved-from string has no certain content.
  std::string rest = std::move(held_);
  held_.clear();
  return Feed(rest);
}

void AnswerReader::ReserveBody(size_t room) {
  room_ = room;
  // A small body is not worth the room beside it: copying it costs little.
  if (expected_ >= 0)
    resp_.body.reserve(
        static_cast<size_t>(expected_) >= kEditRoom ? room : static_cast<size_t>(expected_));
}

// Tells the reader that the connection has closed. Only a body that runs until the close is
// completed by this; in the other phases bytes are still missing. A state other than State::kMore
// is returned as it is.
AnswerReader::State AnswerReader::End() {
  if (state_ != State::kMore)
    return state_;
  switch (phase_) {
    case Phase::kUntilClose:
      return done();
    case Phase::kHead:
      if (!anyByte_)
        return fail("Empty reply from server");
      return fail("transfer closed with outstanding read data remaining");
    case Phase::kLength:
      return fail(Sprintf("transfer closed with %d bytes remaining to read", left_));
    default:
      return fail("transfer closed with outstanding read data remaining");
  }
}

}  // namespace kedo::http
