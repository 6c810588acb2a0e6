// The limit command group of a service: per-bucket and per-method rate limits.
#include "cmd/commands.h"
#include "cmd/kedo.h"
#include "cmd/service.h"

namespace kedo::cmd {
namespace {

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

std::unique_ptr<cli::Command> limitLsCommand(const std::string& service,
                                             const std::string& limitType) {
  (void)service;
  auto cmd =
      newCommand("get [Bucket] [Method]", "Displays " + limitType + " limit value by bucket");
  cmd->Args = cli::RangeArgs(1, 2);
  cmd->DisableFlagsInUseLine = true;
  cmd->Example = kLimitGetExample;
  cmd->Run = notAvailable;
  return cmd;
}

std::unique_ptr<cli::Command> limitSetCommand(const std::string& service,
                                              const std::string& limitType) {
  (void)service;
  auto cmd = newCommand("set-multiplier [Bucket] [Method] [Multiplier]",
                        "Set " + limitType + " limit value by multiplier");
  cmd->Args = cli::ExactArgs(3);
  cmd->Example = kLimitSetExample;
  cmd->Run = notAvailable;
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> limitCmd(const std::string& service) {
  auto limit = newCommand("limit", "Limit reqs on service");
  auto bucket = newCommand("bucket", "Displays bucket limit value by bucket");
  bucket->AddCommand(limitLsCommand(service, "bucket"));
  bucket->AddCommand(limitSetCommand(service, "bucket"));
  limit->AddCommand(std::move(bucket));
  auto uri = newCommand("uri", "Displays uri limit value by bucket");
  uri->AddCommand(limitLsCommand(service, "url"));
  uri->AddCommand(limitSetCommand(service, "url"));
  limit->AddCommand(std::move(uri));
  return limit;
}

}  // namespace kedo::cmd
