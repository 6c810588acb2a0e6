// AnswerParser: Boost.Beast's HTTP/1.1 parser fed from this client's own buffers.
#include "http/answer_parser.h"

// Only the parser: the umbrella header brings in Asio, whose static initialisers would run at
// every start.
#include <algorithm>
#include <boost/beast/http/parser.hpp>
#include <optional>

#include "base/ascii.h"
#include "base/sprintf.h"
#include "http/budget.h"

namespace kedo::http {

namespace beast = boost::beast;

namespace {

// A body kept as a string that grows with what arrives. Beast's string body reserves the whole
// Content-Length as soon as the head is read: a node could announce the cap without sending it
// (and, without a cap, an allocation that cannot succeed). How it grows once the caller has
// made room for it is GrowAnswerBody's.
struct GrowingBody {
  struct value_type {
    std::string text;
    size_t room = 0;  // see AnswerParser::ReserveBody
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      std::size_t n = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           it != boost::asio::buffer_sequence_end(buffers); ++it) {
        boost::asio::const_buffer piece(*it);
        GrowAnswerBody(body_.text, piece.size(), body_.room);
        body_.text.append(static_cast<const char*>(piece.data()), piece.size());
        n += piece.size();
      }
      ec = {};
      return n;
    }

    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace

struct AnswerParser::Beast {
  std::optional<beast::http::response_parser<GrowingBody>> parser;
};

namespace {

// The words of a refusal by Beast's parser.
std::string refusal(beast::error_code ec) {
  using E = beast::http::error;
  if (ec == E::multiple_content_length)
    return "invalid answer: conflicting Content-Length values";
  if (ec == E::bad_content_length)
    return "invalid answer: invalid Content-Length";
  if (ec == E::bad_transfer_encoding)
    return "invalid answer: invalid Transfer-Encoding";
  if (ec == E::bad_chunk || ec == E::bad_chunk_extension)
    return "invalid answer: invalid chunk size";
  if (ec == E::header_limit)
    return Sprintf("invalid answer: a head larger than %d bytes", kMaxAnswerHeadBytes);
  if (ec == E::bad_version || ec == E::bad_status || ec == E::bad_reason)
    return "invalid answer: invalid status line";
  if (ec == E::bad_field || ec == E::bad_value || ec == E::bad_obs_fold)
    return "invalid answer: invalid header line";
  if (ec == E::bad_line_ending)
    return "invalid answer: a CR that does not end a line";
  return "invalid answer";
}

// The length of "HTTP/1.1 200", a status line without the space before its reason.
constexpr size_t kBareStatusLine = 12;

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

}  // namespace

AnswerParser::AnswerParser(bool head, size_t maxBody, bool keepHead, bool stopAtHead)
    : head_(head),
      maxBody_(maxBody),
      keepHead_(keepHead),
      stopAtHead_(stopAtHead),
      beast_(std::make_unique<Beast>()) {
  nextParser();
}

AnswerParser::~AnswerParser() = default;

size_t AnswerParser::bodyBytes() const {
  if (headDone_ && (state_ == State::kMore || state_ == State::kHead))
    return beast_->parser->get().body().text.size();
  return resp_.body.size();
}

AnswerParser::State AnswerParser::fail(std::string why) {
  error_ = std::move(why);
  state_ = State::kFailed;
  pending_.clear();
  if (headDone_ && !tooLarge_ && beast_->parser)
    resp_.body = std::move(beast_->parser->get().body().text);
  beast_->parser.reset();
  return state_;
}

void AnswerParser::nextParser() {
  auto& p = beast_->parser.emplace();
  p.eager(true);
  p.skip(head_);
  p.header_limit(static_cast<std::uint32_t>(kMaxAnswerHeadBytes));
  if (maxBody_ != 0)
    p.body_limit(static_cast<std::uint64_t>(maxBody_));
  else
    p.body_limit(boost::none);
  inHead_ = true;
  headBytes_ = 0;
  lineBytes_ = 0;
  afterCr_ = false;
  firstLine_ = true;
  bareStatus_ = false;
  bareLf_ = false;
  line_.clear();
  statusLine_.clear();
  rawHead_.clear();
  sawLength_ = false;
  sawCoding_ = false;
}

bool AnswerParser::interim() const {
  const unsigned status = beast_->parser->get().result_int();
  // 101 ends HTTP on the connection: nothing after it is read as another answer.
  return status / 100 == 1 && status != 101;
}

void AnswerParser::takeHead() {
  const auto& msg = beast_->parser->get();
  const unsigned version = msg.version();
  const unsigned status = msg.result_int();
  if ((version != 10 && version != 11) || status < 100 || status > 599) {
    fail("invalid answer: invalid status line");
    return;
  }
  headDone_ = true;
  resp_.status = static_cast<long>(status);
  resp_.statusLine = std::move(statusLine_);
  resp_.headers.clear();
  resp_.headers.reserve(8);
  for (const auto& f : msg) {
    auto name = f.name_string();
    auto value = f.value();
    resp_.headers.push_back(
        {std::string(name.data(), name.size()), std::string(value.data(), value.size())});
  }
  if (auto length = beast_->parser->content_length())
    expected_ = static_cast<int64_t>(*length);
}

size_t AnswerParser::scanHead(std::string_view data) {
  constexpr std::string_view kLength = "content-length:";
  constexpr std::string_view kCoding = "transfer-encoding:";
  size_t i = 0;
  for (; i < data.size(); ++i) {
    const char c = data[i];
    if (++headBytes_ > kMaxAnswerHeadBytes) {
      fail(Sprintf("invalid answer: a head larger than %d bytes", kMaxAnswerHeadBytes));
      return 0;
    }
    if (c != '\n') {
      if (++lineBytes_ > kMaxAnswerLineBytes) {
        fail(Sprintf("invalid answer: a head line longer than %d bytes", kMaxAnswerLineBytes));
        return 0;
      }
      // The whole status line; of the others only as much as tells a framing header.
      if (firstLine_ || line_.size() < kCoding.size())
        line_.push_back(c);
      afterCr_ = c == '\r';
      continue;
    }
    // A line may end in a bare LF, which a recipient may take (libcurl does); the parser wants
    // CRLF, so the head reaches it with CRLF (see parse).
    if (!afterCr_)
      bareLf_ = true;
    const bool blank = lineBytes_ == (afterCr_ ? 1 : 0);
    const bool cr = afterCr_;
    lineBytes_ = 0;
    afterCr_ = false;
    if (firstLine_) {
      firstLine_ = false;
      if (cr)
        line_.pop_back();
      statusLine_ = std::move(line_);
      line_.clear();
      bareStatus_ = statusLine_.size() == kBareStatusLine;
      continue;
    }
    if (startsWithFold(line_, kLength))
      sawLength_ = true;
    if (startsWithFold(line_, kCoding))
      sawCoding_ = true;
    line_.clear();
    if (blank) {
      inHead_ = false;
      ++i;
      break;
    }
  }
  if (keepHead_)
    rawHead_.append(data.substr(0, i));
  // A length and a coding say two things about where the body ends: one reader of the answer
  // (a proxy, say) may take one and another the other.
  if (!inHead_ && sawLength_ && sawCoding_) {
    fail("invalid answer: Content-Length together with Transfer-Encoding");
    return 0;
  }
  return i;
}

void AnswerParser::parse(std::string_view data) {
  // The parser reads a head in one piece: it gets it once it is whole.
  if (inHead_) {
    pending_.append(data);
    return;
  }
  // Bytes held back go first; otherwise the parser reads straight from `data`, and only what it
  // leaves is copied.
  std::string_view in = data;
  if (!pending_.empty() || bareStatus_ || bareLf_) {
    pending_.append(data);
    // Here pending_ holds the head just ended, from its first byte.
    if (bareLf_) {
      std::string head;
      head.reserve(pending_.size() + 64);
      for (size_t i = 0; i < pending_.size(); ++i) {
        if (pending_[i] == '\n' && (i == 0 || pending_[i - 1] != '\r'))
          head.push_back('\r');
        head.push_back(pending_[i]);
      }
      pending_ = std::move(head);
    }
    // A status line without a reason may leave out the space before it, as libcurl takes it;
    // the parser wants the space.
    if (bareStatus_)
      pending_.insert(kBareStatusLine, 1, ' ');
    bareStatus_ = false;
    bareLf_ = false;
    in = pending_;
  }
  size_t used = 0;
  while (state_ == State::kMore) {
    auto& p = *beast_->parser;
    const bool hadHead = p.is_header_done();
    beast::error_code ec;
    used += p.put(boost::asio::const_buffer(in.data() + used, in.size() - used), ec);
    // The parser has the whole head: one it cannot finish has a status line too short to be
    // one.
    if (ec == beast::http::error::need_more && !p.is_header_done()) {
      fail("invalid answer: invalid status line");
      return;
    }
    if (ec == beast::http::error::need_more)
      break;
    if (ec == beast::http::error::body_limit) {
      tooLarge_ = true;
      resp_.body.clear();
      fail(Sprintf("response body larger than %d bytes", maxBody_));
      return;
    }
    if (ec) {
      fail(refusal(ec));
      return;
    }
    if (!hadHead && p.is_header_done() && !interim()) {
      takeHead();
      if (state_ == State::kFailed)
        return;
    }
    if (p.is_done()) {
      if (interim()) {
        // What follows is the next head, scanned before it reaches a fresh parser.
        nextParser();
        break;
      }
      resp_.body = std::move(p.get().body().text);
      beast_->parser.reset();
      state_ = State::kDone;
      break;
    }
    if (used == in.size())
      break;
  }
  if (state_ == State::kDone && used < in.size())
    trailing_ = true;
  if (state_ != State::kMore) {
    pending_.clear();
    return;
  }
  if (!pending_.empty() && in.data() == pending_.data())
    pending_.erase(0, used);
  else
    pending_.assign(in.substr(used));
  // A chunk line or trailer that never ends must not grow without bound.
  if (!inHead_ && pending_.size() > kMaxAnswerLineBytes)
    fail(Sprintf("invalid answer: a chunk line longer than %d bytes", kMaxAnswerLineBytes));
}

AnswerParser::State AnswerParser::Feed(std::string_view data) {
  if (!data.empty())
    anyByte_ = true;
  if (state_ == State::kHead) {
    held_.append(data);
    return state_;
  }
  while (!data.empty()) {
    if (state_ != State::kMore) {
      if (state_ == State::kDone)
        trailing_ = true;
      break;
    }
    // A head is scanned up to its end: what follows is a body or the next head, which is
    // scanned in turn.
    size_t take = data.size();
    if (inHead_) {
      take = scanHead(data);
      if (state_ == State::kFailed)
        break;
    }
    parse(data.substr(0, take));
    data.remove_prefix(take);
    // The final head is read and a body follows: the rest waits for Continue.
    if (stopAtHead_ && headDone_ && state_ == State::kMore) {
      stopAtHead_ = false;
      held_.assign(data);
      state_ = State::kHead;
      break;
    }
  }
  return state_;
}

AnswerParser::State AnswerParser::Continue() {
  if (state_ != State::kHead)
    return state_;
  state_ = State::kMore;
  std::string rest = std::move(held_);
  held_.clear();
  held_.shrink_to_fit();
  return Feed(rest);
}

void AnswerParser::ReserveBody(size_t room) {
  if (!headDone_ || !beast_->parser)
    return;
  GrowingBody::value_type& body = beast_->parser->get().body();
  body.room = room;
  // A small body is not worth the room beside it: copying it costs little.
  if (expected_ >= 0 && maxBody_ != 0) {
    const auto length = static_cast<size_t>(expected_);
    body.text.reserve(length >= kEditRoom ? std::max(room, length) : length);
  }
}

AnswerParser::State AnswerParser::End() {
  if (state_ == State::kHead)
    Continue();
  if (state_ != State::kMore)
    return state_;
  if (!anyByte_)
    return fail("connection closed before the answer");
  if (!headDone_)
    return fail("connection closed before the end of the answer's head");
  auto& p = *beast_->parser;
  beast::error_code ec;
  p.put_eof(ec);
  if (!ec && p.is_done()) {
    resp_.body = std::move(p.get().body().text);
    beast_->parser.reset();
    state_ = State::kDone;
    return state_;
  }
  if (expected_ >= 0) {
    return fail(
        Sprintf("connection closed after %d of %d bytes of the body", bodyBytes(), expected_));
  }
  return fail("connection closed before the end of the body");
}

}  // namespace kedo::http
