// AnswerParser: one HTTP/1.1 answer read from the bytes of a connection as they arrive, with
// Boost.Beast's parser under this client's limits and in this client's words. Both ways a
// request goes read their answers with it: the fan-out's own exchanges feed it the socket's
// bytes, libcurl's transfers the head lines of the header callback and the body as it came. It
// stays in this module because libcurl's transfers (transfer.h) read every answer with it,
// Consul's too. Outside this module only the fan-out (push/), the tests and the fuzz target
// include this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/message.h"

namespace kedo::http {

// The largest head of one answer, and the longest line in it (libcurl's caps, so that both
// ways a request goes take the same answers).
inline constexpr size_t kMaxAnswerHeadBytes = 300 * 1024;
inline constexpr size_t kMaxAnswerLineBytes = 100 * 1024;

// Reads one answer: interim 1xx answers are skipped (each next head is read by a fresh
// parser); the body is framed by its chunks, its length, or the end of the connection. Refuses
// what RFC 9112 says a recipient must not take: two different Content-Length values, a length
// together with chunked coding, a chunk size that is not hexadecimal or a chunk line that does
// not end in CRLF (a head line may end in a bare LF); and a head over kMaxAnswerHeadBytes, a head
// line over kMaxAnswerLineBytes, a body over the limit.
class AnswerParser {
 public:
  // kHead: only with `stopAtHead`, once the final answer's head is read and a body follows;
  // nothing more is taken until Continue.
  enum class State { kMore, kHead, kDone, kFailed };

  // `head`: the request was a HEAD, so the answer has no body. `maxBody`: the largest body taken
  // (0: no limit). `keepHead`: keep the final answer's head bytes for the exchange log.
  // `stopAtHead`: stop between the final head and its body (see kHead), so that the caller can
  // make room for the body first.
  AnswerParser(bool head, size_t maxBody, bool keepHead = false, bool stopAtHead = false);
  ~AnswerParser();
  AnswerParser(const AnswerParser&) = delete;
  AnswerParser& operator=(const AnswerParser&) = delete;

  // Takes the next bytes of the connection. Bytes after the end of the answer are not read;
  // they set trailingBytes(). In kHead the bytes are kept for Continue.
  State Feed(std::string_view data);
  // After kHead: reads on, starting with the bytes that came after the head.
  State Continue();
  // The most the body may take in memory (see GrowAnswerBody): reserved at once for a body
  // whose length the head gave, when there is a limit on bodies (a length without one could
  // name more than can be had).
  void ReserveBody(size_t room);
  // The peer closed the connection: ends a body that lasts until then, fails anything else
  // that is not done.
  State End();

  State state() const { return state_; }
  // Why the answer could not be taken (kFailed), e.g. "invalid answer: conflicting
  // Content-Length values" or "connection closed after 3 of 9 bytes of the body".
  const std::string& error() const { return error_; }
  // The failure is a body over the limit.
  bool tooLarge() const { return tooLarge_; }
  // The answer: status, status line and headers once the final head is read, the body once
  // kDone (what arrived of it on a failure, none when too large).
  Response& response() { return resp_; }
  const Response& response() const { return resp_; }
  // Whether any byte arrived; whether the final answer's head has been read.
  bool anyByte() const { return anyByte_; }
  bool headDone() const { return headDone_; }
  // The body bytes read so far.
  size_t bodyBytes() const;
  // The body's length by its head; -1 while the head has not said.
  int64_t expected() const { return expected_; }
  // Whether bytes arrived after the end of the answer: they belong to no request of ours.
  bool trailingBytes() const { return trailing_; }
  // The final answer's head as it arrived, when kept (see the constructor).
  const std::string& rawHead() const { return rawHead_; }

 private:
  struct Beast;
  // Looks at the head bytes at the start of `data` (line ends, line and head sizes, where the
  // head ends); returns how many of them belong to the head, or 0 after failing.
  size_t scanHead(std::string_view data);
  // Hands `data` to the parser (after what it holds back), and goes on after each answer.
  void parse(std::string_view data);
  // Sets up a fresh parser for the next head.
  void nextParser();
  // Whether the parser's head is an interim answer's.
  bool interim() const;
  // Takes status, status line and headers of the final head from the parser; fails on a
  // version or status this client does not take.
  void takeHead();
  State fail(std::string why);

  const bool head_;
  const size_t maxBody_;
  const bool keepHead_;
  bool stopAtHead_;  // until it has stopped there once
  std::unique_ptr<Beast> beast_;
  State state_ = State::kMore;
  std::string held_;  // bytes after the head, while stopped there
  std::string error_;
  Response resp_;
  // Bytes the parser has not taken yet (a head, chunk line or trailer not yet complete).
  std::string pending_;
  // Of the head being read: whether it is still arriving, its bytes and those of its current
  // line so far, whether that line's last byte was CR, the start of that line, and the first
  // line.
  bool inHead_ = true;
  size_t headBytes_ = 0;
  size_t lineBytes_ = 0;
  bool afterCr_ = false;
  bool firstLine_ = true;
  bool bareStatus_ = false;  // the status line has no space after its code
  bool bareLf_ = false;      // a line of the head ends in LF alone
  std::string line_;
  std::string statusLine_;
  std::string rawHead_;
  bool anyByte_ = false;
  bool headDone_ = false;
  bool tooLarge_ = false;
  bool trailing_ = false;
  // Which framing headers the head carried, to word the parser's refusal.
  bool sawLength_ = false;
  bool sawCoding_ = false;
  int64_t expected_ = -1;
};

}  // namespace kedo::http
