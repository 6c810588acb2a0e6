// The reader of answers: every framing, and every refusal, the same however the bytes arrive.
#include "http/answer_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kedo::http {
namespace {

using S = AnswerParser::State;

// One row of the table. The rows fill the fields by position, so one that needs a late field
// spells out those before it; the defaults stand for an answer to a request other than HEAD, with
// no error, no bytes left over and no limit.
struct AnswerCase {
  const char* name;
  std::string bytes;
  S state;  // after the bytes and the end of the connection
  // Stays 0 when the answer fails before its head is accepted. A failure in the body leaves the
  // status that was read, as with a cut body, which expects 200.
  long status = 0;
  // A body cut short keeps the bytes that came, such as abc of 9. One that outgrows the limit is
  // expected to be empty.
  std::string body = "";
  std::string error = "";
  // True when the request was HEAD: the answer then ends at its head, even if it announces a
  // length of 9.
  bool head = false;
  bool trailing = false;
  // The largest body in bytes, where 0 means no limit. With 10, a length of 11 is refused at the
  // head, while chunks of 6 and 6 are refused only in the body, when the total would reach 12.
  size_t maxBody = 0;
};

// Puts what a caller can see into one string, so that two runs can be compared in one step. It
// covers the status line and the headers too, which the table does not state.
std::string describe(AnswerParser& r) {
  std::string out = std::to_string(static_cast<int>(r.state())) + " " +
                    std::to_string(r.response().status) + " " + r.response().statusLine + " [" +
                    r.response().body + "] " + r.error() + (r.trailingBytes() ? " trailing" : "");
  for (const Header& h : r.response().headers)
    out += " " + h.name + "=" + h.value;
  return out;
}

// An answer whose head holds `bytes` bytes of headers.
std::string withHeadOf(size_t bytes) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
  const std::string line = "X-Filler: " + std::string(990, 'f') + "\r\n";  // 1,002 bytes
  // Only whole lines are added, so the size is rounded down: 180,000 gives 179 lines or 179,358
  // bytes, and 310,000 gives 309 lines or 309,618 bytes, which is over the limit of 307,200. Each
  // line is far below the limit for a single line, so the two limits are tested apart.
  for (size_t n = 0; n + line.size() <= bytes; n += line.size())
    head += line;
  return head + "\r\nok";
}

// A complete head, to which the rows add only chunks. It is accepted before any chunk is read, so
// even the rows that fail expect status 200.
const std::string kChunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// Runs every row under many splits of its bytes, with and without the stop at the head, and wants
// the expected result and the same full description each time. A new row is covered by all of this
// without further code.
TEST(AnswerParserTest, ReadsEveryFramingAndRefusesTheSameHoweverTheBytesArrive) {
  // Some rows sit right at an edge. The chunk size 10000000000000000 has 17 hexadecimal digits and
  // equals 2 to the power of 64, the first value that 64 bits cannot hold. A bare line feed may
  // end a line of the head but not a chunk's size line.
  const std::vector<AnswerCase> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A:  v \r\n\r\nhello", S::kDone, 200,
       "hello"},
      {"chunked with extensions and trailers",
       kChunked + "5;x=1\r\nhello\r\n1\r\n!\r\n0\r\nT: 1\r\n\r\n", S::kDone, 200, "hello!"},
      {"until the connection ends", "HTTP/1.0 200 OK\r\n\r\nall of it", S::kDone, 200, "all of it"},
      {"interim answers are skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nx",
       S::kDone, 201, "x"},
      {"101 ends the answers", "HTTP/1.1 101 Switching Protocols\r\n\r\nHTTP/1.1 200 OK\r\n",
       S::kDone, 101, "", "", false, true},
      {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\n", S::kDone, 204, ""},
      {"a status line without a reason", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200",
       S::kDone, 200, "ok", "", false, true},
      {"a status line with an empty reason", "HTTP/1.1 204 \r\n\r\n", S::kDone, 204, ""},
      {"bytes past the answer", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nxHTTP/1.1 200",
       S::kDone, 200, "x", "", false, true},
      {"a 204 followed by bytes", "HTTP/1.1 204 No Content\r\n\r\nstale", S::kDone, 204, "", "",
       false, true},
      {"HEAD has no body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", S::kDone, 200, "", "",
       true},
      {"the same length twice",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok", S::kDone, 200, "ok"},
      {"a head of 180 KB", withHeadOf(180000), S::kDone, 200, "ok"},
      {"nothing at all", "", S::kFailed, 0, "", "connection closed before the answer"},
      {"a cut head", "HTTP/1.1 200 OK\r\nContent-Le", S::kFailed, 0, "",
       "connection closed before the end of the answer's head"},
      {"a cut interim answer", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 2", S::kFailed, 0, "",
       "connection closed before the end of the answer's head"},
      {"a cut body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", S::kFailed, 200, "abc",
       "connection closed after 3 of 9 bytes of the body"},
      {"cut chunks", kChunked + "5\r\nab", S::kFailed, 200, "ab",
       "connection closed before the end of the body"},
      // Room for a body is taken as it arrives, never for the length a head announces.
      {"a length far over what arrives",
       "HTTP/1.1 200 OK\r\nContent-Length: 999999999999999999\r\n\r\nab", S::kFailed, 200, "ab",
       "connection closed after 2 of 999999999999999999 bytes of the body"},
      {"a head too short for a status line", "H\r\n\r\n\r\nh", S::kFailed, 0, "",
       "invalid answer: invalid status line"},
      {"not HTTP", "SSH-2.0-x\r\n\r\n", S::kFailed, 0, "", "invalid answer: invalid status line"},
      {"another version", "HTTP/2 200\r\n\r\n", S::kFailed, 0, "",
       "invalid answer: invalid status line"},
      {"a later minor version", "HTTP/1.2 200 OK\r\n\r\n", S::kFailed, 0, "",
       "invalid answer: invalid status line"},
      {"a bad status", "HTTP/1.1 2x0 OK\r\n\r\n", S::kFailed, 0, "",
       "invalid answer: invalid status line"},
      {"a status out of range", "HTTP/1.1 999 What\r\n\r\n", S::kFailed, 0, "",
       "invalid answer: invalid status line"},
      {"bare line feeds", "HTTP/1.1 404 Not Found\nContent-Length: 2\n\nno", S::kDone, 404, "no"},
      {"bare line feeds among CRLFs",
       "HTTP/1.1 100 Continue\n\r\nHTTP/1.1 200 OK\r\nX-A: v\nContent-Length: 2\r\n\nok", S::kDone,
       200, "ok"},
      {"a bare line feed in chunked coding", kChunked + "2\nok\r\n0\r\n\r\n", S::kFailed, 200, "",
       "invalid answer: invalid chunk size"},
      {"a bare CR in a header", "HTTP/1.1 200 OK\r\nX-A: a\rb\r\n\r\n", S::kFailed, 0, "",
       "invalid answer: a CR that does not end a line"},
      {"a header line without a colon", "HTTP/1.1 200 OK\r\nno colon\r\n\r\n", S::kFailed, 0, "",
       "invalid answer: invalid header line"},
      {"a bad length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", S::kFailed, 0, "",
       "invalid answer: invalid Content-Length"},
      {"two different lengths",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 2\r\n\r\nhello", S::kFailed, 0, "",
       "invalid answer: conflicting Content-Length values"},
      {"two different lengths in one field", "HTTP/1.1 200 OK\r\nContent-Length: 2, 5\r\n\r\nok",
       S::kFailed, 0, "", "invalid answer: conflicting Content-Length values"},
      {"a length and chunked",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"
       "0\r\n\r\n",
       S::kFailed, 0, "", "invalid answer: Content-Length together with Transfer-Encoding"},
      {"chunked and a length",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\ncontent-length: 5\r\n\r\nhello",
       S::kFailed, 0, "", "invalid answer: Content-Length together with Transfer-Encoding"},
      {"a length and another coding",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: gzip\r\n\r\nhello", S::kFailed,
       0, "", "invalid answer: Content-Length together with Transfer-Encoding"},
      {"a chunk size that is not hexadecimal", kChunked + "zz\r\n", S::kFailed, 200, "",
       "invalid answer: invalid chunk size"},
      {"a chunk size with more after it", kChunked + "5x\r\nhello\r\n0\r\n\r\n", S::kFailed, 200,
       "", "invalid answer: invalid chunk size"},
      {"a chunk size too large for 64 bits", kChunked + "10000000000000000\r\n", S::kFailed, 200,
       "", "invalid answer: invalid chunk size"},
      {"a chunk without its line end", kChunked + "5\r\nhelloX0\r\n\r\n", S::kFailed, 200, "hello",
       "invalid answer: invalid chunk size"},
      {"a length over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", S::kFailed, 0,
       "", "response body larger than 10 bytes", false, false, 10},
      {"chunks over the limit", kChunked + "6\r\nabcdef\r\n6\r\nabcdef\r\n", S::kFailed, 200, "",
       "response body larger than 10 bytes", false, false, 10},
      {"a body to the end over the limit", "HTTP/1.1 200 OK\r\n\r\n0123456789x", S::kFailed, 200,
       "", "response body larger than 10 bytes", false, false, 10},
      {"a head over 300 KiB", withHeadOf(310000), S::kFailed, 0, "",
       "invalid answer: a head larger than 307200 bytes"},
      {"a head line over 100 KiB",
       "HTTP/1.1 200 OK\r\nX-Long: " + std::string(110000, 'l') + "\r\n\r\n", S::kFailed, 0, "",
       "invalid answer: a head line longer than 102400 bytes"},
      {"a chunk line that never ends", kChunked + "5;" + std::string(110000, 'e'), S::kFailed, 200,
       "", "invalid answer: a chunk line longer than 102400 bytes"},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, byte by byte, and cut at every place into two; long answers in pieces of 7 bytes
    // and cut at a few places.
    std::vector<std::vector<std::string>> splits = {{c.bytes}, {}};
    // Cutting a head of about 180,000 bytes at each place would feed some 32 billion bytes in all,
    // hence the coarser steps above 4,096 bytes.
    const size_t step = c.bytes.size() > 4096 ? 7 : 1;
    // For an empty answer this list stays empty, so that run calls End without any Feed, while the
    // first split feeds one empty piece.
    for (size_t at = 0; at < c.bytes.size(); at += step)
      splits[1].push_back(c.bytes.substr(at, step));
    // Starts at 1, since a cut at 0 would only repeat the whole answer after an empty piece. The
    // row of 180 KB is 179,398 bytes long and gets 18 cuts: at 1, 9,974 and so on up to 169,542.
    for (size_t at = 1; at<c.bytes.size(); at += c.bytes.size()> 4096 ? 9973 : 1)
      splits.push_back({c.bytes.substr(0, at), c.bytes.substr(at)});
    // The description from the row's first run. It is set outside the loop over stop, so the runs
    // that stop at the head are held to the result of those that do not.
    std::string first;
    // Also when the parser stops between head and body, as the fan-out has it do, and reads on
    // from where it stopped into the room it was given.
    for (bool stop : {false, true}) {
      for (const auto& parts : splits) {
        // A parser reads one answer and keeps its state, so each split needs a new one.
        AnswerParser r(c.head, c.maxBody, /*keepHead=*/false, stop);
        // The pieces go on being fed after the answer is done or has failed. A finished parser
        // must note them as trailing bytes, and a failed one must keep its first error.
        for (const std::string& part : parts) {
          if (r.Feed(part) == S::kHead) {
            // The room is given before Continue, which is what moves the bytes held back into the
            // body. It is 1 MiB whatever the length, and rows with a limit of 10 must still fail
            // at that limit.
            r.ReserveBody(size_t{1} << 20);
            r.Continue();
          }
        }
        // The end of the connection completes a body that has no length and no chunks, and turns a
        // cut answer into a failure. An answer already done stays done.
        r.End();
        EXPECT_EQ(r.state(), c.state);
        EXPECT_EQ(r.response().status, c.status);
        EXPECT_EQ(r.response().body, c.body);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(r.trailingBytes(), c.trailing);
        // A description has at least the state and the status in it, so this is empty only before
        // the first run.
        if (first.empty())
          first = describe(r);
        // Fatal on purpose: a parser that depends on the split would otherwise report the same
        // difference for a great many cuts. It ends the whole test, so later rows are not run.
        ASSERT_EQ(describe(r), first);
      }
    }
  }
}

// Follows one parser through the stop: the head is complete, the caller reads the length, gives
// room and lets it go on. The short parsers after it cover the answers that must not stop and a
// connection that ends during the stop.
TEST(AnswerParserTest, StoppedAtTheHeadItKeepsWhatCameAfterAndTakesTheRoomItIsGiven) {
  AnswerParser stopped(false, size_t{64} << 20, /*keepHead=*/false, /*stopAtHead=*/true);
  // The head of the interim answer is complete here, yet the parser asks for more: only the head
  // of the final answer stops it.
  EXPECT_EQ(stopped.Feed("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"), S::kMore);
  EXPECT_EQ(stopped.Feed("Content-Length: 100000\r\n\r\nhel"), S::kHead);
  EXPECT_TRUE(stopped.headDone());
  EXPECT_EQ(stopped.expected(), 100000);
  // The three bytes that came with the head are held back and not yet counted as body.
  EXPECT_EQ(stopped.bodyBytes(), 0u);
  // Bytes that come while stopped are kept too, after the others.
  EXPECT_EQ(stopped.Feed("lo"), S::kHead);
  EXPECT_EQ(stopped.bodyBytes(), 0u);
  // A length of 64 KiB or more gets the whole room at once, so that the edit fits beside it.
  const size_t room = 100000 + (size_t{64} << 10);
  stopped.ReserveBody(room);
  // Takes in the held bytes, hel and then lo. That makes 5 of 100,000, so more is needed.
  EXPECT_EQ(stopped.Continue(), S::kMore);
  EXPECT_EQ(stopped.bodyBytes(), 5u);
  EXPECT_EQ(stopped.Feed(std::string(100000 - 5, 'x')), S::kDone);
  EXPECT_EQ(stopped.response().body, "hello" + std::string(100000 - 5, 'x'));
  // Shows that the room asked for went to the body itself and was still there at the end; space
  // for the 100,000 bytes alone would fall short.
  EXPECT_GE(stopped.response().body.capacity(), room);

  // An answer whose head says there is no body does not stop.
  AnswerParser empty(false, 0, /*keepHead=*/false, /*stopAtHead=*/true);
  EXPECT_EQ(empty.Feed("HTTP/1.1 204 No Content\r\n\r\n"), S::kDone);
  AnswerParser zero(false, 0, /*keepHead=*/false, /*stopAtHead=*/true);
  EXPECT_EQ(zero.Feed("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), S::kDone);
  // Nor does one refused at its head.
  AnswerParser refused(false, 10, /*keepHead=*/false, /*stopAtHead=*/true);
  // The limit is 10 and the length 11, so the caller sees the failure at once and has no head to
  // act on.
  EXPECT_EQ(refused.Feed("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n"), S::kFailed);
  // A connection that ends while stopped ends the answer with what came.
  AnswerParser cut(false, 0, /*keepHead=*/false, /*stopAtHead=*/true);
  EXPECT_EQ(cut.Feed("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"), S::kHead);
  // Continue was not called, yet the held bytes abc count, which is why the message says 3 of 9.
  EXPECT_EQ(cut.End(), S::kFailed);
  EXPECT_EQ(cut.error(), "connection closed after 3 of 9 bytes of the body");
}

TEST(AnswerParserTest, KeepsTheStatusLineTheHeadersInOrderAndTheHeadForTheLog) {
  // Without the stop, the parser goes from the head straight into the body, so headDone and
  // expected can be read while the body is still coming.
  AnswerParser r(false, 0, /*keepHead=*/true);
  const std::string head = "HTTP/1.1 200 Fine\r\nContent-Length: 5\r\nX-A:  v \r\nx-a: w\r\n\r\n";
  EXPECT_EQ(r.Feed("HTTP/1.1 100 Continue\r\n\r\n" + head), S::kMore);
  EXPECT_TRUE(r.headDone());
  EXPECT_EQ(r.expected(), 5);
  EXPECT_EQ(r.Feed("hel"), S::kMore);
  // The count grows with each piece, so progress can be seen before the answer is done.
  EXPECT_EQ(r.bodyBytes(), 3u);
  EXPECT_EQ(r.Feed("lo"), S::kDone);
  EXPECT_EQ(r.response().statusLine, "HTTP/1.1 200 Fine");
  // X-A and x-a remain two entries with their own spelling: fields of the same name are neither
  // merged nor changed in case.
  ASSERT_EQ(r.response().headers.size(), 3u);
  EXPECT_EQ(r.response().headers[1].name, "X-A");
  // The spaces around the value are stripped here, while the raw head below keeps them.
  EXPECT_EQ(r.response().headers[1].value, "v");
  EXPECT_EQ(r.response().headers[2].name, "x-a");
  // The kept head is the exact bytes, with the empty line that ends it.
  EXPECT_EQ(r.rawHead(), head);  // the final answer's only
}

}  // namespace
}  // namespace kedo::http
