// The block document's records: decoding, percent lists, the tiling check, bars and the
// redistribution of shares.
#include "service/blocks.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

#include "base/sprintf.h"
#include "base/terminal.h"
#include "json/decode.h"
#include "json/encode.h"
#include "json/parse.h"
#include "json/path.h"

namespace kedo::service {

// Turns the JSON block document into Block and BlockPercent values, checks and draws their slot
// ranges, and computes new ranges from the shares an operator names. A range is inclusive at both
// ends, so [1, 25] is 25 slots wide and [1, 0] is empty. Decoding puts no bounds on the numbers,
// which is why widths and sums saturate. Sort drops empty ranges and orders the others; Valid and
// Redistribute both start from its list, but Redistribute does not ask Valid first.
const std::vector<std::string> ValidBlockPrefix = {"ruv", "tundrel", "veskar", "ombrel"};

namespace {

// A null range becomes an empty vector and a null item becomes 0, so neither fails here; Sort
// later refuses the empty vector. An error returns at once and leaves the entries decoded before
// it in `out`.
Error decodeBlockPercent(const json::Value& v, BlockPercent* out) {
  if (!v.IsObject())
    return json::UnmarshalError(v, "value of type BlockPercent");
  for (const json::Member& m : v.AsObject()) {
    std::vector<int64_t> range;
    if (!m.second.IsNull()) {
      if (!m.second.IsArray())
        return json::UnmarshalError(m.second, "value of type []int");
      for (const json::Value& item : m.second.AsArray()) {
        int64_t n = 0;
        if (item.IsNumber()) {
          Result<int64_t> parsed = json::Int64FromText(item.RawNumber(), m.first);
          if (!parsed.ok())
            return parsed.error();
          n = parsed.value();
        } else if (!item.IsNull()) {
          return json::UnmarshalError(item, "value of type int");
        }
        range.push_back(n);
      }
    }
    (*out)[m.first] = std::move(range);
  }
  return Error();
}

Error decodeSection(const json::Value& doc, std::string_view key, BlockPercent* out) {
  Result<const json::Value*> section = json::GetObject(doc, key, "BlockPercent");
  if (!section.ok())
    return section.error();
  return section.value() ? decodeBlockPercent(*section.value(), out) : Error();
}

// A nested document is carried, never used; far deeper nesting is refused rather than decoded
// by a recursion as deep as the reader allows.
constexpr int kMaxBlockDepth = 1000;

// Decoding goes on after a member fails, and the error comes out only at the end, so `out` may be
// partly filled on failure. DecodeBlock starts `depth` at 1, so level 1000 is still read and level
// 1001 is refused.
Error decodeBlock(const json::Value& doc, Block* out, int depth) {
  if (!doc.IsObject())
    return json::UnmarshalError(doc, "value of type Block");
  if (depth > kMaxBlockDepth)
    return Error(Sprintf("json: multi nested deeper than %d levels", kMaxBlockDepth));
  json::FirstError first;
  first.Add(json::GetString(doc, "default", &out->Default));
  first.Add(json::GetMap<BlockPercent>(doc, "buckets", "map[string]BlockPercent", &out->Buckets,
                                       decodeBlockPercent));
  first.Add(decodeSection(doc, "freq", &out->Freq));
  const json::Value* multi = first.Get(json::GetObject(doc, "multi", "Block"));
  if (multi) {
    out->Multi = std::make_shared<Block>();
    first.Add(decodeBlock(*multi, out->Multi.get(), depth + 1));
  }
  first.Add(decodeSection(doc, "ratio", &out->Ratio));
  first.Add(decodeSection(doc, "single", &out->Single));
  first.Add(decodeSection(doc, "triple", &out->Triple));
  return first.Take();
}

// The range must hold at least two numbers; SortPrint checks that before it calls.
std::vector<int64_t> firstTwo(const std::vector<int64_t>& range) {
  return {range[0], range[1]};
}

}  // namespace

std::string String(Type t) {
  switch (t) {
    case Type::BLOCK_TYPE:
      return "BLOCK_TYPE";
    case Type::BUCKET_NAME:
      return "BUCKET_NAME";
    default:
      return "";
  }
}

int64_t PercentPair::Percentage() const {
  if (Percent.size() < 2)
    return 0;
  // Ranges of broken documents may span more than int64 holds.
  int64_t diff = 0;
  // The second test guards the + 1 below: a difference of exactly the int64 maximum has not
  // overflowed yet, but adding one to it would.
  if (__builtin_sub_overflow(Percent[1], Percent[0], &diff) ||
      diff == std::numeric_limits<int64_t>::max())
    return std::numeric_limits<int64_t>::max();
  return diff + 1;
}

// The division drops the remainder, so 9 slots show no "#" and 99 show nine. The lower bound of
// the clamp matters for a reversed range, whose negative width would otherwise become a huge
// string length.
std::string PercentPair::PrintPercentage() const {
  int64_t w = Percentage();
  // Wider than 109 slots only in broken documents: the bar stays ten characters wide.
  int64_t hashes = std::clamp<int64_t>(w / 10, 0, 10);
  return Sprintf("[%s%s] %d%%", std::string(hashes, '#'), std::string(10 - hashes, '.'), w);
}

// Both limits are exclusive: a width of 80 is still yellow and one of 50 still green.
std::vector<int> PercentPair::PercentageColor() const {
  int64_t w = Percentage();
  if (w > 80)
    return {1, 31};
  if (w > 50)
    return {1, 33};
  return {1, 32};
}

PrintPairList BlockPercent::SortPrint() const {
  PrintPairList out;
  for (const auto& [block, range] : *this) {
    // Entries without a first and a last have no range to show.
    if (range.size() < 2 || range[1] < range[0])
      continue;
    out.push_back({block, firstTwo(range)});
  }
  return out;  // the map already holds the blocks in name order
}

std::pair<PercentPairList, bool> BlockPercent::Sort() const {
  PercentPairList out;
  for (const auto& [block, range] : *this) {
    // One entry of the wrong length discards the whole list, where SortPrint would only skip it or
    // cut it to two numbers.
    if (range.size() != 2)
      return {{}, false};
    if (range[1] >= range[0])
      out.push_back({block, range});
  }
  // The pairs arrive in name order from the map, and only a stable sort keeps that order among
  // equal first slots.
  std::stable_sort(out.begin(), out.end(), [](const PercentPair& a, const PercentPair& b) {
    return a.Percent[0] < b.Percent[0];
  });
  return {std::move(out), true};
}

// Walks the sorted ranges with `next` as the first slot not yet covered. For [1, 40] and [41, 100]
// it goes 1, 41, 101; a second range starting at 40 (overlap) or 42 (gap) differs from `next` and
// fails. With [1, 40] alone it stops at 41, so the final comparison fails.
bool BlockPercent::Valid() const {
  auto [pairs, ok] = Sort();
  if (!ok)
    return false;
  if (pairs.empty())
    return true;
  int64_t next = 1;
  for (const PercentPair& p : pairs) {
    if (p.Percent[0] != next || p.Percent[1] > 100)
      return false;
    next = p.Percent[1] + 1;
  }
  return next == 101;
}

// Ratio and Multi are decoded but have no name here, so asking for "ratio" gives an empty path.
std::pair<std::string, BlockPercent> Block::GetBlockPercent(const std::string& name) const {
  if (name == "freq")
    return {name, Freq};
  if (name == "single")
    return {name, Single};
  if (name == "triple")
    return {name, Triple};
  return {"", {}};
}

std::pair<std::string, BlockPercent> Block::GetBucketPercent(const std::string& name) const {
  auto found = Buckets.find(name);
  if (found == Buckets.end())
    return {"", {}};
  return {Sprintf("%s.%s", "buckets", json::EscapePathComponent(name)), found->second};
}

// With an explicit type a name that is not found still returns that type, so the empty path is
// what tells. With Type::None a non-empty section hides a bucket of the same name, while an empty
// section lets the bucket through.
Percent Block::GetPercent(Type typ, const std::string& name) const {
  if (typ == Type::BLOCK_TYPE) {
    auto [path, value] = GetBlockPercent(name);
    return {Type::BLOCK_TYPE, path, value};
  }
  if (typ == Type::BUCKET_NAME) {
    auto [path, value] = GetBucketPercent(name);
    return {Type::BUCKET_NAME, path, value};
  }
  auto [sectionPath, section] = GetBlockPercent(name);
  if (!section.empty())
    return {Type::BLOCK_TYPE, sectionPath, section};
  auto [bucketPath, bucket] = GetBucketPercent(name);
  if (!bucket.empty())
    return {Type::BUCKET_NAME, bucketPath, bucket};
  return {};
}

Error DecodeBlock(const json::Value& doc, Block* out) {
  return decodeBlock(doc, out, 1);
}

std::string EncodeBlockPercent(const BlockPercent& p) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [block, range] : p) {
    w.Key(block);
    w.BeginArray();
    for (int64_t n : range)
      w.Int(n);
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

std::vector<std::string> BlockNames(const std::vector<std::string>& upstreams) {
  std::vector<std::string> blocks;
  std::set<std::string> seen;
  for (const std::string& name : upstreams) {
    bool block = false;
    // A name shorter than the prefix compares unequal, so "ru" does not match "ruv".
    for (const std::string& prefix : ValidBlockPrefix)
      block = block || name.compare(0, prefix.size(), prefix) == 0;
    if (block && seen.insert(name).second)
      blocks.push_back(name);
  }
  return blocks;
}

// The first-character test is needed because from_chars would accept a minus sign. Leading zeros
// pass, so "007" is 7, while "50%" fails because parsing must reach the end of the text.
std::optional<int64_t> ParsePercent(std::string_view text) {
  if (text.empty() || text[0] < '0' || text[0] > '9')
    return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n > 100)
    return std::nullopt;
  return n;
}

int64_t AddSaturating(int64_t a, int64_t b) {
  int64_t sum = 0;
  // A sum overflows only when both operands have the same sign, so the sign of `b` alone tells
  // which limit was passed.
  if (__builtin_add_overflow(a, b, &sum))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return sum;
}

// With ruv [1, 50], tundrel [51, 80] and veskar [81, 100], the shares ruv 20 and tundrel 60 total
// 80, the same as the old 50 + 30. Veskar keeps its 20, and the result is ruv [1, 20], tundrel
// [21, 80], veskar [81, 100].
Result<BlockPercent> Redistribute(const BlockPercent& current,
                                  const std::map<std::string, int64_t>& shares) {
  int64_t total = 0;
  for (const auto& [block, share] : shares)
    total = AddSaturating(total, share);
  if (total > 100)
    return Error(Sprintf("Invalid percent %d%%", total));
  std::map<std::string, int64_t> next = shares;
  // The flag of Sort is dropped: if an entry lacks exactly two numbers the list is empty, and
  // `current` counts as having no widths at all.
  const PercentPairList pairs = current.Sort().first;
  if (total == 100) {
    for (const PercentPair& p : pairs) {
      auto given = shares.find(p.Block);
      if (given != shares.end() && given->second == p.Percentage())
        return Error(Sprintf("Block %s percent not changed.", ShowForeign(p.Block)));
    }
  } else {
    // The named blocks hand their combined width to the named shares; the others keep theirs.
    int64_t old = 0;
    for (const PercentPair& p : pairs) {
      auto given = shares.find(p.Block);
      if (given == shares.end()) {
        next[p.Block] = p.Percentage();
        continue;
      }
      if (given->second == p.Percentage())
        return Error(Sprintf("Block %s percent not changed.", ShowForeign(p.Block)));
      old = AddSaturating(old, p.Percentage());
    }
    // A named block that is new or empty adds nothing to `old`, so it can only take slots from
    // other named blocks: with ruv at 50, the shares ruv 10 and ombrel 40 pass.
    if (total != old)
      return Error(
          Sprintf("Invalid percent old %d new %d. The named blocks hold %d %% and the new "
                  "shares give them %d %%.",
                  old, total, old, total));
  }

  // Laid out from slot 1 in block-name order, so the same command gives the same document.
  BlockPercent out = current;
  // Every block is emptied first because `next` may lack some of them, as when the shares total
  // 100 and replace everything.
  for (auto& [block, range] : out)
    range = {1, 0};
  int64_t counter = 1;
  for (const auto& [block, share] : next) {
    int64_t end = AddSaturating(counter, share);
    // A share of 0 also yields an empty range: at counter 31 it is [31, 30], and the next block
    // still starts at 31.
    out[block] = {counter, AddSaturating(end, -1)};
    counter = end;
  }
  return out;
}

}  // namespace kedo::service
