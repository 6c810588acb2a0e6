// The reader of answers (Beast's parser under this client's limits). The input chooses whether the
// request was a HEAD, the body limit, the answer's bytes and where the connection cuts them into
// pieces. However the bytes arrive, and whether or not the reader stops at the head, it comes to
// the same answer or the same failure; a body never goes over the limit; an answer without a body
// by its status has none; a taken answer never carries two different lengths or a length with a
// coding.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "check.h"
#include "http/answer_parser.h"

using kedo::fuzz::Check;
using kedo::http::AnswerParser;

namespace {

std::string outcome(AnswerParser& r) {
  std::string out = std::to_string(static_cast<int>(r.state())) + "|" + r.error() + "|" +
                    r.response().statusLine + "|" + r.response().body + "|" +
                    (r.trailingBytes() ? "t" : "-");
  for (const auto& h : r.response().headers)
    out += "|" + h.name + ":" + h.value;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool head = in.ConsumeBool();
  const size_t maxBody = in.ConsumeIntegralInRange<size_t>(0, 64);
  const std::string bytes = in.ConsumeRandomLengthString(4096);
  std::vector<size_t> cuts;
  while (in.remaining_bytes() > 0 && cuts.size() < 64)
    cuts.push_back(in.ConsumeIntegralInRange<size_t>(1, 64));

  AnswerParser whole(head, maxBody);
  whole.Feed(bytes);
  whole.End();
  AnswerParser pieces(head, maxBody);
  std::string_view rest = bytes;
  for (size_t i = 0; !rest.empty(); ++i) {
    size_t n = i < cuts.size() ? std::min(cuts[i], rest.size()) : 1;
    pieces.Feed(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  pieces.End();
  Check(outcome(whole) == outcome(pieces), "the answer depends on how its bytes arrived");
  // The same pieces to a parser that stops at the head and reads on into the room it is given,
  // as the fan-out has it do.
  AnswerParser stopping(head, maxBody, /*keepHead=*/false, /*stopAtHead=*/true);
  rest = bytes;
  bool stopped = false;
  for (size_t i = 0; !rest.empty(); ++i) {
    size_t n = i < cuts.size() ? std::min(cuts[i], rest.size()) : 1;
    if (stopping.Feed(rest.substr(0, n)) == AnswerParser::State::kHead) {
      Check(!stopped && stopping.headDone(), "stopped twice, or before the head");
      stopped = true;
      stopping.ReserveBody(size_t{1} << 20);
      stopping.Continue();
    }
    rest.remove_prefix(n);
  }
  stopping.End();
  Check(outcome(whole) == outcome(stopping), "stopping at the head changed the answer");
  Check(whole.state() != AnswerParser::State::kMore, "an ended connection left the answer open");
  Check(maxBody == 0 || whole.response().body.size() <= maxBody, "a body over the limit");
  const long status = whole.response().status;
  if (whole.state() == AnswerParser::State::kDone) {
    Check(whole.response().statusLine.rfind("HTTP/1.", 0) == 0, "an answer without status line");
    if (head || status == 204 || status == 304)
      Check(whole.response().body.empty(), "a body on an answer that has none");
    std::vector<uint64_t> lengths;
    bool coding = false;
    for (const auto& h : whole.response().headers) {
      coding = coding || kedo::EqualFold(h.name, "Transfer-Encoding");
      if (!kedo::EqualFold(h.name, "Content-Length"))
        continue;
      std::string_view v = h.value;
      while (!v.empty()) {
        size_t comma = std::min(v.find(','), v.size());
        std::string_view item = v.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
          item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
          item.remove_suffix(1);
        uint64_t n = 0;
        std::from_chars(item.data(), item.data() + item.size(), n);
        lengths.push_back(n);
        v.remove_prefix(std::min(comma + 1, v.size()));
      }
    }
    Check(lengths.empty() || !coding, "an answer taken with a length and a coding");
    Check(std::all_of(lengths.begin(), lengths.end(),
                      [&](uint64_t l) { return l == lengths.front(); }),
          "an answer taken with two different lengths");
  }
  return 0;
}
