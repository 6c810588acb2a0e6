// The limit command group of a service: per-bucket and per-method rate limits.
#include <algorithm>

#include "base/terminal.h"
#include "cmd/commands.h"
#include "cmd/kedo.h"
#include "cmd/output.h"
#include "cmd/service.h"
#include "consul/client.h"
#include "json/layout.h"
#include "service/limits.h"
#include "table/table.h"

namespace kedo::cmd {
namespace {

using service::LimitMultiplierString;
using service::METHODS;
using service::Radio;
using service::RadioMap;

// The read method map of one section together with the raw stored document.
struct LimitTypeValue {
  // By method name; left empty when Err is set.
  RadioMap Limits;
  // The document text as it was read; limitSet hands it back to setJsonValue along with the new
  // value.
  std::string Raw;
  Error Err;
};

// Reads and decodes the limit document at `key` and takes the method map of the section of
// `limitType` (empty when the section or its map is absent). Err is the read or decode error.
LimitTypeValue getLimitTypeValue(consul::Client& client, const std::string& key,
                                 const std::string& limitType) {
  service::Limit limit;
  // The callback decodes into `limit` during the read, so a document that does not decode is
  // reported through read.err just as a failed request is.
  consul::RawResult read = client.GetJsonValue(
      key, [&limit](const json::Value& doc) { return service::DecodeLimit(doc, &limit); });
  LimitTypeValue value;
  value.Raw = std::move(read.raw);
  value.Err = std::move(read.err);
  // After an error `limit` may be unfilled or only partly filled, so no map is taken from it.
  if (!value.Err)
    value.Limits = service::LimitTypeMethods(limit, limitType);
  return value;
}

const char* const kLimitGetExample =
    "$ kedo tesk limit bucket get default\n"
    "$ kedo tesk limit bucket get default GET\n"
    "$ kedo tesk limit bucket get pixbank -p\n"
    "$ kedo tesk limit bucket get pixbank PUT -v\n";
const char* const kLimitSetExample =
    "$ kedo tesk limit bucket set-multiplier default POST 0.5\n"
    "$ kedo tesk limit bucket set-multiplier default DELETE 2 -p\n"
    "$ kedo tesk limit bucket set-multiplier pixbank GET 0.5 -v\n"
    "$ kedo tesk limit bucket set-multiplier pixbank HEAD 2 -p -v\n";

// This text describes what limitGet prints; the member names come from kLimitColumns and the
// quantum rule from the call to limitRow, so a change there needs one here.
const char* const kLimitGetJson =
    "### JSON output\n\n"
    "With `-o json` the rows are printed as one JSON object: the bucket, the limit type\n"
    "(`bucket` or `uri`) and one entry per method shown, in the order of the table (a quantum\n"
    "of 0 shows as 1). A bucket without overrides gives an empty `limits` list, and the notice\n"
    "on standard error as without the option:\n\n"
    "```\n"
    "{\"bucket\":\"default\",\"type\":\"bucket\",\"limits\":[{\"method\":\"GET\",\"nolimit\":false,"
    "\n"
    " \"nodelay\":false,\"capacity\":100,\"interval\":1,\"quantum\":1}]}\n"
    "```";

const std::vector<int> kBoldBlue = {1, 34};

// The comparison is exact, so "get" does not match "GET".
bool isMethod(const std::string& method) {
  return std::find(METHODS.begin(), METHODS.end(), method) != METHODS.end();
}

std::string limitsKey(Context& ctx, const std::string& service) {
  return getKey(ctx, service, {"limits"});
}

// The second string of each pair ties the column to a field of limitRow and is also the JSON
// member name. Renaming it on one side only leaves the column blank.
const std::vector<Column> kLimitColumns = {{"METHOD", "method"},     {"NOLIMIT", "nolimit"},
                                           {"NODELAY", "nodelay"},   {"CAPACITY", "capacity"},
                                           {"INTERVAL", "interval"}, {"QUANTUM", "quantum"}};

// A row of the limit table; `numbers` colours the capacity, interval and quantum cells, when
// given, and a true switch is bold blue otherwise.
Row limitRow(const std::string& method, const Radio& r, int64_t quantum,
             const std::vector<int>& numbers) {
  // The field carries the real bool for JSON next to the text for the table, so -o json gives true
  // and not "true".
  auto flag = [&](const char* key, bool b) {
    table::Cell cell{Sprintf("%t", b), {}};
    // When `numbers` is given the switches stay plain, so that in the Before and After tables of
    // limitSet only the numeric cells carry the colour.
    if (b && numbers.empty())
      cell.colors = kBoldBlue;
    return Shown(key, b, std::move(cell));
  };
  auto number = [&](const char* key, int64_t i) {
    return Shown(key, i, table::Cell{Sprintf("%d", i), numbers});
  };
  // The quantum is taken from the parameter and not from r.Quantum, because limitGet shows a
  // stored 0 as 1 while limitSet shows the stored number.
  return {Shown("method", method, method), flag("nolimit", r.NoLimit),
          flag("nodelay", r.NoDelay),      number("capacity", r.Capacity),
          number("interval", r.Interval),  number("quantum", quantum)};
}

// A read of the limit document that failed ends the run with "Unable Get Limit: %s".
LimitTypeValue readLimits(Context& ctx, const std::string& service, const std::string& limitType) {
  // Callers need not look at Err again: a value that is returned from here has none.
  LimitTypeValue value = getLimitTypeValue(*ctx.currentClient, limitsKey(ctx, service), limitType);
  if (value.Err)
    errorExitf(ctx, "Unable Get Limit: %s", ShowForeign(value.Err));
  return value;
}

// For "default" each method's own values are shown; for another bucket, the override nested under
// the method. Overrides are not merged with the method's values, and a method without one gives no
// row.
void limitGet(Context& ctx, const std::string& service, const std::string& limitType,
              const cli::Args& args) {
  const std::string& bucket = args[0];
  std::string only = args.size() > 1 ? args[1] : "";
  // Checked before the read, so a mistyped method ends the run without a request to Consul. An
  // empty `only` stands for all methods.
  if (args.size() > 1 && !isMethod(only))
    errorExitf(ctx, "Invalid limit method: %s", only);
  LimitTypeValue value = readLimits(ctx, service, limitType);

  Rows rows;
  rows.columns = kLimitColumns;
  // Set but empty, so DrawRows prints nothing for no rows. Left unset, it would draw a table
  // header above the notice written below.
  rows.whenEmpty = "";
  // Walking METHODS and not the stored map fixes the order of the rows and gives "default" a row
  // even for a method the document does not mention.
  for (const std::string& method : METHODS) {
    if (!only.empty() && method != only)
      continue;
    auto found = value.Limits.find(method);
    // A copy that lives for one pass of the loop. `shown` points at it or into its override map,
    // so it must not be kept beyond the pass.
    const Radio methodRadio = found == value.Limits.end() ? Radio{} : found->second;
    const Radio* shown = &methodRadio;
    if (bucket != "default") {
      auto override = methodRadio.Limits.find(bucket);
      // If "pixbank" has an override under PUT alone, the command prints one row, and asking for
      // "pixbank GET" leaves the list empty.
      if (override == methodRadio.Limits.end())
        continue;
      shown = &override->second;
      // Written to errWriter so that outWriter still holds a single JSON document under -o json.
      if (ctx.verboseFlag) {
        Result<std::string> pretty = json::PrettyJson(service::EncodeRadio(*shown));
        *ctx.errWriter << Sprintf("%s: %s\n", method,
                                  ShowForeign(pretty.ok() ? pretty.value() : "", 0));
      }
    }
    // The adjustment is for display only: a stored quantum of 0 appears as 1, other values
    // unchanged.
    rows.rows.push_back(limitRow(method, *shown, shown->Quantum == 0 ? 1 : shown->Quantum, {}));
  }
  if (rows.rows.empty())
    *ctx.errWriter << "Not found, use default limit\n";
  // Under -o json: {"bucket": b, "type": "bucket"|"uri", "limits": [rows]}.
  Output()
      .Fields({Hidden("bucket", bucket),
               Hidden("type", std::string(limitType == "bucket" ? "bucket" : "uri"))})
      .List("limits", std::move(rows))
      .Print(ctx);
}

// The order matters: arguments are checked, the document is read, the new values are computed, and
// only then is the write made. The tables come last, so a write that fails ends the process before
// any Before or After row is printed.
void limitSet(Context& ctx, const std::string& service, const std::string& limitType,
              const cli::Args& args) {
  const std::string& bucket = args[0];
  const std::string& method = args[1];
  if (!isMethod(method))
    errorExitf(ctx, "Invalid limit method: %s", method);
  // The second half of the pair tells whether the word was accepted; the multiplier may be used
  // only after that test.
  auto [multiplier, accepted] = service::checkLimitMultiplier(args[2]);
  if (!accepted)
    errorExitf(ctx, "Invalid limit multiplier: %s. The multiplier must be one of %s.", args[2],
               service::MultiplierList());
  LimitTypeValue value = readLimits(ctx, service, limitType);

  // The result holds the old and new values for the tables and also a full method map. That whole
  // map is what gets encoded and written at the section's ".limits" path, not just the changed
  // entry.
  Result<service::ScaledLimit> scaled = service::ScaleLimit(
      value.Limits, method, bucket, multiplier, service::LimitSection(limitType));
  if (!scaled.ok())
    errorExitf(ctx, "%s", scaled.error());
  // Both names refer into `scaled`, which therefore has to stay alive and unmoved until the last
  // table is drawn.
  const Radio& old = scaled.value().Old;
  const Radio& changed = scaled.value().New;

  *ctx.errWriter << setJsonValue(ctx, *ctx.currentClient, limitsKey(ctx, service),
                                 service::LimitSection(limitType) + ".limits",
                                 service::EncodeRadioMap(scaled.value().Limits), value.Raw,
                                 "Unable Set Limit")
                 << "\n";

  // One table for both rows: the After row keeps the column widths of the Before row.
  table::Table t(*ctx.outWriter, !ctx.env.noColor);
  t.SetHeader(Header(kLimitColumns));
  *ctx.outWriter << "\nBefore:\t\n";
  // The quantum is passed as stored, so a 0 shows as 0 here although `get` shows it as 1.
  t.AppendCells(Cells(limitRow(method, old, old.Quantum, table::RedColor), kLimitColumns));
  t.Render();
  *ctx.outWriter << "\nAfter:\t\n";
  // Without this the After table would repeat the Before row.
  t.ClearRows();
  t.AppendCells(
      Cells(limitRow(method, changed, changed.Quantum, table::GreenColor), kLimitColumns));
  t.Render();
}

// "default", then every bucket with an override under any method of the section, each once.
cli::Completions validBucketArgs(Context& ctx, const std::string& key,
                                 const std::string& limitType) {
  // Calls getLimitTypeValue directly and not readLimits, because the message for a failed
  // completion also names the key and the limit type.
  LimitTypeValue value = getLimitTypeValue(*ctx.currentClient, key, limitType);
  if (value.Err)
    errorExitf(ctx, "Unable get limit %s %s error: %s", key, limitType, ShowForeign(value.Err));
  return {service::LimitBuckets(value.Limits), cli::kCompNoFileComp};
}

cli::Completions validLimitArgs(Context& ctx, const std::string& key, const std::string& limitType,
                                const cli::Args& args) {
  // The count is of words already complete, so the case picks the position being typed: after
  // "default POST" it is 2 and the multipliers are offered. Only the bucket position reads Consul;
  // the other lists are fixed.
  switch (args.size()) {
    case 0:
      return validBucketArgs(ctx, key, limitType);
    case 1:
      return {METHODS, cli::kCompNoFileComp};
    case 2:
      return {LimitMultiplierString, cli::kCompNoFileComp};
    default:
      return {{}, cli::kCompNoFileComp};
  }
}

cli::CompletionFunc limitCompletion(Context& ctx, const std::string& service,
                                    const std::string& limitType) {
  // The service and type are copied because the function outlives this call. The context is held
  // by reference and must outlive the command tree.
  return [service, limitType, &ctx](cli::Command&, const cli::Args& args, const std::string&) {
    // The key is built when completion runs, not when the command is created, so it uses the
    // cluster that is current at that time.
    return validLimitArgs(ctx, limitsKey(ctx, service), limitType, args);
  };
}

std::unique_ptr<cli::Command> limitLsCommand(Context& ctx, const std::string& service,
                                             const std::string& limitType) {
  auto cmd =
      newCommand("get [Bucket] [Method]", "Displays " + limitType + " limit value by bucket");
  // limitGet relies on this: it reads args[0] unchecked and treats args[1] as optional.
  cmd->Args = cli::RangeArgs(1, 2);
  cmd->DisableFlagsInUseLine = true;
  cmd->Example = kLimitGetExample;
  cmd->DocNotes = kLimitGetJson;
  withJsonOutput(*cmd);
  cmd->ValidArgsFunction = limitCompletion(ctx, service, limitType);
  cmd->Run = [service, limitType, &ctx](cli::Command&, const cli::Args& args) {
    limitGet(ctx, service, limitType, args);
  };
  return cmd;
}

std::unique_ptr<cli::Command> limitSetCommand(Context& ctx, const std::string& service,
                                              const std::string& limitType) {
  auto cmd = newCommand("set-multiplier [Bucket] [Method] [Multiplier]",
                        "Set " + limitType + " limit value by multiplier");
  // limitSet indexes args[0] to args[2] without looking at the size, so this count must not be
  // loosened alone.
  cmd->Args = cli::ExactArgs(3);
  cmd->Example = kLimitSetExample;
  cmd->ValidArgsFunction = limitCompletion(ctx, service, limitType);
  cmd->Run = [service, limitType, &ctx](cli::Command&, const cli::Args& args) {
    limitSet(ctx, service, limitType, args);
  };
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> limitCmd(Context& ctx, const std::string& service) {
  auto limit = newCommand("limit", "Limit reqs on service");
  auto bucket = newCommand("bucket", "Displays bucket limit value by bucket");
  bucket->AddCommand(limitLsCommand(ctx, service, "bucket"));
  bucket->AddCommand(limitSetCommand(ctx, service, "bucket"));
  // The group is handed over only after its subcommands are added, since the pointer is empty
  // after the move.
  limit->AddCommand(std::move(bucket));
  auto uri = newCommand("uri", "Displays uri limit value by bucket");
  // The type passed down is "url" although the command word is "uri". It selects the section of
  // the document and appears in the help texts, while limitGet reports any type other than
  // "bucket" as "uri" in JSON.
  uri->AddCommand(limitLsCommand(ctx, service, "url"));
  uri->AddCommand(limitSetCommand(ctx, service, "url"));
  limit->AddCommand(std::move(uri));
  return limit;
}

}  // namespace kedo::cmd
