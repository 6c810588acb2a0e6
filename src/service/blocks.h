// The block document of orvane: percent distributions over blocks, their lists and bars, and
// the redistribution of shares.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "json/value.h"

namespace kedo::service {

// The kind of a distribution: a section addressed by its word, or a bucket by its name.
enum class Type : int { None = 0, BLOCK_TYPE = 1, BUCKET_NAME = 2 };

// "BLOCK_TYPE", "BUCKET_NAME", or "" for None.
std::string String(Type t);

// A block and its range of percent slots, first and last.
struct PercentPair {
  std::string Block;
  std::vector<int64_t> Percent;

  // last - first + 1, saturating; 0 for a pair without two numbers.
  int64_t Percentage() const;
  // "[##........] 25%": a tenth of the width in "#" (at most ten), dots up to ten, the width.
  std::string PrintPercentage() const;
  // SGR codes of the bar: bold red above 80, bold yellow above 50, bold green otherwise.
  std::vector<int> PercentageColor() const;
};

// Pairs ordered by first slot.
using PercentPairList = std::vector<PercentPair>;

// Pairs ordered by block name.
using PrintPairList = std::vector<PercentPair>;

// One distribution: block name to its range [first, last]. A range whose last is below its
// first is an empty share.
class BlockPercent : public std::map<std::string, std::vector<int64_t>> {
 public:
  using map::map;

  // The non-empty shares by block name. Entries with fewer than two numbers are left out; of
  // longer ones the first two are used.
  PrintPairList SortPrint() const;
  // The non-empty shares by first slot (equal firsts by name), and true; an empty list and
  // false as soon as an entry does not hold exactly two numbers.
  std::pair<PercentPairList, bool> Sort() const;
  // True when every entry holds two numbers and the non-empty ranges tile 1..100 without gap or
  // overlap; a distribution without any non-empty range is valid.
  bool Valid() const;
};

// A distribution found by name, with the JSON path that addresses it in the document.
struct Percent {
  Type Typ = Type::None;
  std::string Path;
  BlockPercent Value;
};

// The whole block document. Only the three sections and the buckets are used.
struct Block {
  std::string Default;
  std::map<std::string, BlockPercent> Buckets;
  BlockPercent Freq;
  std::shared_ptr<Block> Multi;
  BlockPercent Ratio;
  BlockPercent Single;
  BlockPercent Triple;

  // "freq", "single" or "triple" give that word as path and that section; anything else an
  // empty path and an empty distribution.
  std::pair<std::string, BlockPercent> GetBlockPercent(const std::string& name) const;
  // A bucket of exactly that name gives "buckets.<name>" (a "." or "\" in the name escaped, so
  // that the path names that one member) and its distribution; else an empty path and nothing.
  std::pair<std::string, BlockPercent> GetBucketPercent(const std::string& name) const;
  // By `typ`: a section, a bucket, or with Type::None the non-empty section of that word, else
  // the non-empty bucket of that name, else nothing (type None, empty path).
  Percent GetPercent(Type typ, const std::string& name) const;
};

// The prefixes of block names, in order.
extern const std::vector<std::string> ValidBlockPrefix;

// The names of `upstreams` that begin with a block prefix, in their order, each once.
std::vector<std::string> BlockNames(const std::vector<std::string>& upstreams);

// Decodes a block document; members of the wrong JSON type fail as the decoder reports them.
Error DecodeBlock(const json::Value& doc, Block* out);

// The compact JSON of one distribution, blocks in name order.
std::string EncodeBlockPercent(const BlockPercent& p);

// A share as the operator types it: a decimal integer from 0 to 100, digits only; none otherwise.
std::optional<int64_t> ParsePercent(std::string_view text);

// a + b, stopping at the int64 limits: widths of broken documents can be as large as int64
// holds.
int64_t AddSaturating(int64_t a, int64_t b);

// Gives the blocks of `shares` their new widths in `current`. Their sum must not pass 100 ("Invalid
// percent <sum>%"). At 100 the shares replace the distribution; below, the named blocks hand
// their combined width to the named shares and the others keep theirs ("Invalid percent old <o>
// new <n>." and a sentence saying which is which, when the widths differ). A share equal to the
// block's width now fails with "Block <name> percent not changed.". The result is laid out from
// slot 1 in block-name order, every block of `current` left out of `shares` as an empty range [1,
// 0].
Result<BlockPercent> Redistribute(const BlockPercent& current,
                                  const std::map<std::string, int64_t>& shares);

}  // namespace kedo::service
