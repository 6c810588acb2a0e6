// The block command group of orvane: list blocks, show and redistribute percent shares.
#include "cmd/block.h"

#include <memory>
#include <optional>
#include <set>

#include "base/terminal.h"
#include "cmd/commands.h"
#include "cmd/kedo.h"
#include "cmd/output.h"
#include "cmd/service.h"
#include "consul/client.h"
#include "json/layout.h"
#include "service/services.h"
#include "table/table.h"

namespace kedo::cmd {
namespace {

using service::Block;
using service::BlockPercent;
using service::Percent;
using service::PercentPair;
using service::PrintPairList;
using service::Type;

// The options of the block commands, shared by the subcommands that declare them.
struct BlockOptions {
  bool bucketFlag = false;
  bool blockFlag = false;

  // The distribution type the options ask for; --block wins over --bucket.
  Type flagType() const {
    if (blockFlag)
      return Type::BLOCK_TYPE;
    if (bucketFlag)
      return Type::BUCKET_NAME;
    return Type::None;
  }
};

const char* const kBlockGetExample =
    "$ kedo orvane block get single\n"
    "$ kedo orvane block get single --block -p -v\n"
    "$ kedo orvane block get pixbank\n"
    "$ kedo orvane block get pixbank --bucket -p -v\n";
const char* const kBlockSetExample =
    "$ kedo orvane block set single tundrel_cg 10 tundrel_cl 90\n"
    "$ kedo orvane block set single tundrel_cg 21 tundrel_cl 26 --block -p -v\n"
    "$ kedo orvane block set pixbank ombrel_03 10 ombrel_01 90\n"
    "$ kedo orvane block set pixbank ombrel_03 10 ombrel_01 90 --bucket -p -v\n";

std::string blockKey(Context& ctx) {
  return getKey(ctx, std::string(service::BlockService()), {"clusters"});
}

// The upstream names of the block service that begin with a block prefix, in listing order, each
// once; or the listing error.
Result<std::vector<std::string>> validBlocks(Context& ctx) {
  Result<std::vector<std::string>> upstreams =
      validUpstreams(ctx, std::string(service::BlockService()));
  if (!upstreams.ok())
    return upstreams.error();
  return service::BlockNames(upstreams.value());
}

// The same names as a set.
Result<std::set<std::string>> validBlockMap(Context& ctx) {
  Result<std::vector<std::string>> blocks = validBlocks(ctx);
  if (!blocks.ok())
    return blocks.error();
  return std::set<std::string>(blocks.value().begin(), blocks.value().end());
}

struct BlockDocument {
  Block block;
  std::string raw;
};

BlockDocument readBlock(Context& ctx) {
  BlockDocument doc;
  consul::RawResult read = ctx.currentClient->GetJsonValue(
      blockKey(ctx), [&doc](const json::Value& v) { return service::DecodeBlock(v, &doc.block); });
  if (read.err)
    errorExitf(ctx, "Unable Get Block: %s", ShowForeign(read.err));
  doc.raw = std::move(read.raw);
  return doc;
}

// Ends the run because the document holds no shares under `name` where the options looked:
// "Not found." and a sentence that says which block type or bucket that was and what it holds.
[[noreturn]] void notFound(Context& ctx, const BlockOptions& opts, const Block& block,
                           const std::string& name) {
  const std::string shown = ShowForeign(name);
  const bool isType = name == "single" || name == "triple" || name == "freq";
  const std::string typePart =
      isType ? Sprintf("the block type %s holds no shares", shown)
             : Sprintf("there is no block type %s (the block types are single, triple and freq)",
                       shown);
  const std::string bucketPart = block.Buckets.count(name) != 0
                                     ? Sprintf("the bucket %s holds no shares", shown)
                                     : Sprintf("there is no bucket %s", shown);
  const Type typ = opts.flagType();
  const std::string reason = typ == Type::BLOCK_TYPE    ? typePart
                             : typ == Type::BUCKET_NAME ? bucketPart
                                                        : typePart + ", and " + bucketPart;
  errorExitf(ctx, "Not found. In %s, %s.", blockKey(ctx), reason);
}

// The distribution `name` of the document as block set addresses it; ends the run when there is
// none.
Percent findForSet(Context& ctx, const BlockOptions& opts, const Block& block,
                   const std::string& name) {
  Percent found = block.GetPercent(opts.flagType(), name);
  if (found.Value.empty() || found.Path.empty())
    notFound(ctx, opts, block, name);
  return found;
}

// The BLOCK | PERCENT rows, one per pair, the bar in its colour; JSON gives the slots.
Rows pairRows(const service::PrintPairList& pairs) {
  Rows rows;
  rows.columns = {{"BLOCK", "block"}, {"PERCENT", "percent"}};
  for (const service::PercentPair& p : pairs) {
    rows.rows.push_back(
        {Shown("block", p.Block, ShowForeign(p.Block)), Hidden("first", p.Percent[0]),
         Hidden("last", p.Percent[1]),
         Shown("percent", p.Percentage(), table::Cell{p.PrintPercentage(), p.PercentageColor()})});
  }
  return rows;
}

void blockLs(Context& ctx) {
  Result<std::vector<std::string>> blocks = validBlocks(ctx);
  if (!blocks.ok())
    errorExitf(ctx, "Unable List Block: %s", ShowForeign(blocks.error()));
  PrintNames(ctx, blocks.value());
}

void blockGet(Context& ctx, const BlockOptions& opts, const std::string& name) {
  BlockDocument doc = readBlock(ctx);
  Percent found = doc.block.GetPercent(opts.flagType(), name);
  if (found.Value.empty())
    notFound(ctx, opts, doc.block, name);
  if (ctx.verboseFlag) {
    Result<std::string> pretty = json::PrettyJson(service::EncodeBlockPercent(found.Value));
    *ctx.errWriter << ShowForeign(pretty.ok() ? pretty.value() : "", 0) << "\n";
  }
  // Under -o json: {"name": n, "type": "BLOCK_TYPE"|"BUCKET_NAME", "blocks": [{"block": b,
  // "first": 1, "last": 25, "percent": 25}, ...]}, the shares in block name order.
  Output()
      .Fields({Hidden("name", name), Hidden("type", std::string(service::String(found.Typ)))})
      .Text(Sprintf("%s:\n", service::String(found.Typ)) + Sprintf("\t%s\n\n", name))
      .List("blocks", pairRows(found.Value.SortPrint()))
      .Print(ctx);
}

void blockSet(Context& ctx, const BlockOptions& opts, const cli::Args& args) {
  if (args.size() < 3 || args.size() % 2 == 0)
    errorExitf(ctx, "Missing Args.");
  BlockDocument doc = readBlock(ctx);
  const std::string& name = args[0];
  Percent found = findForSet(ctx, opts, doc.block, name);
  Result<std::set<std::string>> valid = validBlockMap(ctx);
  if (!valid.ok())
    errorExitf(ctx, "Unable Get Upstreams: %s", ShowForeign(valid.error()));

  // The requested shares. A block named twice is refused: the total would count both percents
  // while only one share could be laid out, and the slots would no longer cover 1 to 100.
  std::map<std::string, int64_t> shares;
  for (size_t i = 1; i + 1 < args.size(); i += 2) {
    const std::string& block = args[i];
    if (valid.value().count(block) == 0)
      errorExitf(ctx, "Invalid Block Args.");
    std::optional<int64_t> percent = service::ParsePercent(args[i + 1]);
    if (!percent) {
      errorExitf(ctx,
                 "Invalid Percent Args. The share %q of %s is not a whole number from 0 to 100.",
                 args[i + 1], ShowForeign(block));
    }
    if (!shares.emplace(block, *percent).second)
      errorExitf(ctx, "Block %s is named more than once.", block);
  }

  PrintPairList before = found.Value.SortPrint();
  Result<BlockPercent> next = service::Redistribute(found.Value, shares);
  if (!next.ok())
    exitWithMessage(ctx, next.error().message());

  *ctx.errWriter << setJsonValue(ctx, *ctx.currentClient, blockKey(ctx), found.Path,
                                 service::EncodeBlockPercent(next.value()), doc.raw,
                                 "Unable Set Block")
                 << "\n";

  *ctx.outWriter << Sprintf("%s:\n", service::String(found.Typ)) << Sprintf("\t%s\n", name);
  *ctx.outWriter << "\nBefore:\t\n";
  pairTable(ctx, before);
  *ctx.outWriter << "\nAfter:\t\n";
  pairTable(ctx, next.value().SortPrint());
}

// "single", "triple", "freq", then the buckets of the document.
cli::Completions validBlockArgs(Context& ctx) {
  BlockDocument doc = readBlock(ctx);
  cli::Completions out{{"single", "triple", "freq"}, cli::kCompNoFileComp};
  for (const auto& [bucket, percent] : doc.block.Buckets)
    out.items.push_back(bucket);
  return out;
}

cli::Completions validGetBlockArgs(Context& ctx, cli::Command&, const cli::Args& args,
                                   const std::string&) {
  if (!args.empty())
    return {{}, cli::kCompNoFileComp};
  return validBlockArgs(ctx);
}

// The blocks of the distribution not typed yet, and, once a word is begun, the valid blocks
// outside it that start with that word.
cli::Completions validBlockNameArgs(Context& ctx, const BlockOptions& opts, const cli::Args& args,
                                    const std::string& toComplete) {
  BlockDocument doc = readBlock(ctx);
  Percent found = findForSet(ctx, opts, doc.block, args[0]);
  std::set<std::string> typed;
  for (size_t i = 1; i < args.size(); i += 2)
    typed.insert(args[i]);
  cli::Completions out{{}, cli::kCompNoFileComp};
  for (const auto& [block, range] : found.Value) {
    if (typed.count(block) == 0)
      out.items.push_back(block);
  }
  if (toComplete.empty())
    return out;
  Result<std::vector<std::string>> blocks = validBlocks(ctx);
  if (!blocks.ok())
    errorExitf(ctx, "Unable get blocks %s.", ShowForeign(blocks.error()));
  for (const std::string& block : blocks.value()) {
    if (found.Value.count(block) == 0 && typed.count(block) == 0 &&
        block.compare(0, toComplete.size(), toComplete) == 0)
      out.items.push_back(block);
  }
  return out;
}

// The percent that keeps the total: what the typed blocks held minus what they were given, or
// what is left of 100.
cli::Completions validBlockPecrentArgs(Context& ctx, const BlockOptions& opts,
                                       const cli::Args& args) {
  int64_t typed = 0;
  std::vector<std::string> typedBlocks;
  for (size_t i = 1; i + 1 < args.size(); i += 2) {
    std::optional<int64_t> percent = service::ParsePercent(args[i + 1]);
    if (!percent)
      errorExitf(ctx, "Invalid args.");
    typed += *percent;
    typedBlocks.push_back(args[i]);
  }
  BlockDocument doc = readBlock(ctx);
  Percent found = findForSet(ctx, opts, doc.block, args[0]);
  PrintPairList shares = found.Value.SortPrint();
  int64_t old = 0;
  for (const std::string& block : typedBlocks) {
    for (const PercentPair& p : shares) {
      if (p.Block == block)
        old = service::AddSaturating(old, p.Percentage());
    }
  }
  int64_t proposal = typed < old ? old - typed : 100 - typed;
  return {{Sprintf("%d", proposal)}, cli::kCompNoFileComp};
}

cli::Completions validSetBlockArgs(Context& ctx, const BlockOptions& opts, const cli::Args& args,
                                   const std::string& toComplete) {
  if (args.empty())
    return validBlockArgs(ctx);
  if (args.size() % 2 == 1)
    return validBlockNameArgs(ctx, opts, args, toComplete);
  return validBlockPecrentArgs(ctx, opts, args);
}

}  // namespace

// Draws the BLOCK | PERCENT table on outWriter, one row per pair, the bar in its colour.
void pairTable(Context& ctx, const service::PrintPairList& pairs) {
  DrawRows(ctx, pairRows(pairs));
}

std::unique_ptr<cli::Command> blockCmd(Context& ctx) {
  auto cmd = newCommand("block", "Handle block config");
  auto opts = std::make_shared<BlockOptions>();
  cmd->PersistentFlags().BoolVarP(&opts->bucketFlag, "bucket", "", false, "for bucket");
  cmd->PersistentFlags().BoolVarP(&opts->blockFlag, "block", "", false, "for block");

  auto ls = newCommand("ls", "list blocks");
  ls->Args = cli::NoArgs();
  ls->ValidArgsFunction = noValidArgs;
  ls->DocNotes =
      "### JSON output\n\n"
      "With `-o json` the names are printed as one JSON array of strings:\n\n"
      "```\n[\"ruv_a\",\"ruv_b\"]\n```";
  withJsonOutput(*ls);
  ls->Run = [&ctx](cli::Command&, const cli::Args&) { blockLs(ctx); };

  auto get = newCommand("get [block-type|bucket-name]", "Display block info");
  get->Args = cli::ExactArgs(1);
  get->Example = kBlockGetExample;
  get->DocNotes =
      "### JSON output\n\n"
      "With `-o json` the distribution is printed as one JSON object: the name asked for, its\n"
      "kind (`BLOCK_TYPE` or `BUCKET_NAME`) and the non-empty shares in block name order, each\n"
      "with its first and last slot and its size in percent:\n\n"
      "```\n"
      "{\"name\":\"single\",\"type\":\"BLOCK_TYPE\",\"blocks\":[{\"block\":\"ruv_a\",\"first\":1,\n"
      " \"last\":60,\"percent\":60},{\"block\":\"ruv_b\",\"first\":61,\"last\":100,\"percent\":40}]"
      "}\n"
      "```";
  withJsonOutput(*get);
  get->ValidArgsFunction = withContext(ctx, validGetBlockArgs);
  get->Run = [opts, &ctx](cli::Command&, const cli::Args& args) { blockGet(ctx, *opts, args[0]); };

  auto set = newCommand("set [block-type|bucket-name] [block percent]+", "set block percent");
  set->Example = kBlockSetExample;
  set->ValidArgsFunction = [opts, &ctx](cli::Command&, const cli::Args& args,
                                        const std::string& toComplete) {
    return validSetBlockArgs(ctx, *opts, args, toComplete);
  };
  set->Run = [opts, &ctx](cli::Command&, const cli::Args& args) { blockSet(ctx, *opts, args); };

  cmd->AddCommand(std::move(ls));
  cmd->AddCommand(std::move(get));
  cmd->AddCommand(std::move(set));
  return cmd;
}

}  // namespace kedo::cmd
