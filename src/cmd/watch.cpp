// `watch`: follows one document, or every document of a service, through Consul's blocking
// reads, and prints each change as it is committed.
#include "consul/watch.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <thread>

#include "base/duration.h"
#include "base/terminal.h"
#include "cmd/commands.h"
#include "cmd/document.h"
#include "cmd/kedo.h"
#include "cmd/service.h"
#include "diff/json.h"
#include "json/encode.h"
#include "service/document.h"

namespace kedo::cmd {
namespace {

const char* const kWatchExample =
    "$ kedo tesk watch upstreams/web\n"
    "$ kedo orvane watch\n"
    "$ kedo tesk watch limits --wait 1m\n"
    "$ kedo tesk watch limits -o json | jq -r 'select(.event == \"change\") | .time'\n";

const char* const kWatchNotes =
    "### Output\n\n"
    "First one state line, `<time> <document> index <n>`, with the local time as\n"
    "`2006-01-02 15:04:05` and Consul's index of the document, followed by ` (missing)` when\n"
    "the document does not exist yet. Then, for each change as Consul commits it, the same line\n"
    "with the new index, followed by the structural diff from the previous value to the new one\n"
    "(only the changed parts and their context; `-a` shows the whole document; `NO_COLOR`\n"
    "turns the colours off); `(deleted)` in place of the diff for a deletion, and `(created)`\n"
    "followed by the whole document as added for a creation. A wake-up of Consul that leaves the\n"
    "stored text as it was prints nothing; a rewrite that changes only the spacing prints the\n"
    "line alone.\n\n"
    "Without a document, every document of the service is watched with one recursive read of\n"
    "`<prefix>/<service>/`: the state line is printed for each document the service holds (one\n"
    "line `<time> <service> index <n> (missing)` when it holds none), and each change names its\n"
    "document. Keys below the service that are no document are left out.\n\n"
    "### Blocking reads\n\n"
    "Each read asks Consul to answer once its index has passed the last one seen, or after\n"
    "`--wait` (default 5m, at most 10m, written as `30s`, `5m`, `1m30s`): an idle watch costs\n"
    "one request per wait and no CPU. A read may take the wait, plus Consul's jitter of up to a\n"
    "sixteenth of it, plus the usual 10 s. Two reads start at least 1 s apart. When Consul's\n"
    "index goes backwards (a restore from a snapshot, another cluster behind the address) the\n"
    "watch starts again from index 0.\n\n"
    "When Consul cannot be reached or fails a read (a restart, a lost connection), the watch\n"
    "says so on standard error, tries again after a pause that doubles from 1 s up to 30 s, and\n"
    "goes on from the last index it saw; it never gives up by itself. Only a failure of the\n"
    "first read ends it, with status 1.\n\n"
    "### Ending\n\n"
    "Ctrl-C ends the watch with status 0, and so does a standard output that was closed (`kedo\n"
    "tesk watch | head -n 5`). `--count N` ends it with status 0 after N changes (the state\n"
    "lines do not count).\n\n"
    "### JSON output\n\n"
    "With `-o json` the watch prints one JSON object per line instead of one JSON document:\n"
    "first a state object per document, then one object per change. `time` is RFC 3339 in\n"
    "local time; `value` is the stored text as a string, or null when the document is missing\n"
    "or was deleted (for a service without documents the state object has `document` null):\n\n"
    "```\n"
    "{\"event\":\"state\",\"time\":\"2026-01-02T15:04:05Z\",\"document\":\"limits\","
    "\"index\":41,\"value\":\"{\\\"a\\\": 1}\\n\"}\n"
    "{\"event\":\"change\",\"time\":\"2026-01-02T15:06:10Z\",\"document\":\"limits\","
    "\"index\":57,\"value\":\"{\\\"a\\\": 2}\\n\"}\n"
    "```";

struct WatchFlags {
  std::string waitFlag = "5m";
  int64_t countFlag = 0;
};

// The --wait of the command line; fails with the reason it is refused.
Result<std::chrono::milliseconds> parseWait(const std::string& text) {
  Result<std::chrono::milliseconds> wait = ParseDuration(text);
  if (!wait.ok())
    return wait.error();
  if (wait.value().count() <= 0)
    return Error("the wait must be above 0");
  if (wait.value() > consul::kMaxWatchWait)
    return Error("the wait is at most 10m");
  return wait;
}

// "2006-01-02 15:04:05" and the RFC 3339 form "2006-01-02T15:04:05+01:00" ("Z" for UTC) of
// `t` in local time.
struct Times {
  std::string line;
  std::string rfc3339;
};
Times timesOf(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char line[32];
  char iso[32];
  std::strftime(line, sizeof line, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%S", &tm);
  long minutes = tm.tm_gmtoff / 60;
  std::string zone = "Z";
  if (minutes != 0) {
    const int hours = static_cast<int>(std::labs(minutes) / 60 % 100);
    const int rest = static_cast<int>(std::labs(minutes) % 60);
    char offset[16];
    std::snprintf(offset, sizeof offset, "%c%02d:%02d", minutes < 0 ? '-' : '+', hours, rest);
    zone = offset;
  }
  return {line, std::string(iso) + zone};
}

// Ends the process with status 0 on Ctrl-C, and as soon as the reader of standard output goes
// away (a pipe to `head` that has read enough), even while a read waits for minutes. Writes to
// a closed standard output then fail rather than kill the process, and end it with status 0 as
// well (see Printer::flush).
void endQuietly() {
  struct sigaction quit {};
  quit.sa_handler = [](int) { _exit(0); };
  sigemptyset(&quit.sa_mask);
  ::sigaction(SIGINT, &quit, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  struct stat st {};
  if (::fstat(STDOUT_FILENO, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
    return;
  // Every line is flushed as it is printed, so nothing is lost by ending here.
  std::thread([] {
    pollfd out{STDOUT_FILENO, 0, 0};
    while (::poll(&out, 1, -1) < 0 && errno == EINTR) {
    }
    if ((out.revents & (POLLERR | POLLHUP)) != 0)
      _exit(0);
  }).detach();
}

// Prints the state and the changes of a watch, as text or as JSON lines.
class Printer {
 public:
  Printer(Context& ctx, std::string service, std::string prefix)
      : ctx_(ctx), service_(std::move(service)), prefix_(std::move(prefix)) {}

  // The document a key names; empty for a key that is no document of the service.
  std::string documentOf(const std::string& key) const {
    if (key.compare(0, prefix_.size(), prefix_) != 0)
      return "";
    std::string name = key.substr(prefix_.size());
    return service::ParseDocumentName(service_, name).ok() ? name : "";
  }

  void state(const std::string& document, uint64_t index, const std::string* value) {
    if (ctx_.jsonOutput()) {
      json("state", document.empty() ? nullptr : &document, index, value);
    } else {
      *ctx_.outWriter << line(document.empty() ? service_ : document, index)
                      << (value == nullptr ? " (missing)" : "") << '\n';
    }
    flush();
  }

  void change(const std::string& document, const consul::KvChange& c) {
    const std::string* value = c.after ? &*c.after : nullptr;
    if (ctx_.jsonOutput()) {
      json("change", &document, c.index, value);
    } else {
      std::ostream& out = *ctx_.outWriter;
      out << line(document, c.index) << '\n';
      if (!c.after) {
        out << "(deleted)\n";
      } else if (!c.before) {
        // The whole document, every member shown as added.
        out << "(created)\n"
            << diff::JsonDiff("{}", *c.after, /*onlyDiff=*/false, !ctx_.env.noColor);
      } else {
        out << diff::JsonDiff(*c.before, *c.after, /*onlyDiff=*/!ctx_.allDiffFlag,
                              !ctx_.env.noColor);
      }
    }
    flush();
  }

 private:
  // Consul's index is never 0; one that says 0 counts as 1, as the watch counts it.
  std::string line(const std::string& document, uint64_t index) const {
    return Sprintf("%s %s index %d", timesOf(std::chrono::system_clock::now()).line,
                   ShowForeign(document), std::max<uint64_t>(index, 1));
  }

  void json(const char* event, const std::string* document, uint64_t index,
            const std::string* value) {
    json::Writer w;
    w.BeginObject();
    w.Key("event");
    w.String(event);
    w.Key("time");
    w.String(timesOf(std::chrono::system_clock::now()).rfc3339);
    w.Key("document");
    if (document != nullptr)
      w.String(*document);
    else
      w.Null();
    w.Key("index");
    w.Uint(std::max<uint64_t>(index, 1));
    w.Key("value");
    if (value != nullptr)
      w.String(*value);
    else
      w.Null();
    w.EndObject();
    *ctx_.outWriter << w.Take() << '\n';
  }

  // Each event goes out as it happens; one that cannot (the reader went away) ends the watch.
  void flush() {
    ctx_.outWriter->flush();
    if (!ctx_.outWriter->good())
      std::exit(0);
  }

  Context& ctx_;
  std::string service_;
  std::string prefix_;  // "<config-prefix>/<service>/"
};

void runWatch(Context& ctx, const std::string& service, const WatchFlags& flags,
              const std::optional<service::DocumentRef>& ref) {
  // Checked by the argument rule already.
  const std::chrono::milliseconds wait = parseWait(flags.waitFlag).value();
  const std::string prefix = getKey(ctx, service, {}) + "/";
  const std::string key = ref ? getKey(ctx, service, {ref->Name}) : prefix;
  const std::string what = ref ? ref->Name : service;

  consul::WatchOptions options;
  options.wait = wait;
  options.what = ShowForeign(what);
  options.notice = [&ctx](const std::string& message) {
    ctx.outWriter->flush();
    *ctx.errWriter << ShowForeign(message) << '\n';
    ctx.errWriter->flush();
  };
  consul::Watcher watcher =
      consul::Watcher::Of(*ctx.currentClient, key, /*recurse=*/!ref, std::move(options));
  // The process stays only for the watch from here on; in-process runs keep their signals.
  if (ctx.outWriter == &std::cout)
    endQuietly();
  Result<consul::KvSnapshot> first = watcher.First();
  if (!first.ok())
    errorExitf(ctx, "Unable watch %s: %s", ShowForeign(what), ShowForeign(first.error()));

  Printer printer(ctx, service, prefix);
  consul::KvSnapshot last = std::move(first).value();
  if (ref) {
    auto it = last.entries.find(key);
    printer.state(ref->Name, last.index, it == last.entries.end() ? nullptr : &it->second.value);
  } else {
    bool any = false;
    for (const auto& [name, entry] : last.entries) {
      std::string document = printer.documentOf(name);
      if (document.empty())
        continue;
      any = true;
      printer.state(document, entry.modifyIndex, &entry.value);
    }
    if (!any)
      printer.state("", last.index, nullptr);
  }

  int64_t changes = 0;
  while (flags.countFlag == 0 || changes < flags.countFlag) {
    consul::KvSnapshot next = watcher.Next();
    for (const consul::KvChange& c : consul::Changes(last, next)) {
      std::string document = ref ? ref->Name : printer.documentOf(c.key);
      if (document.empty())
        continue;
      printer.change(document, c);
      if (flags.countFlag != 0 && ++changes == flags.countFlag)
        break;
    }
    last = std::move(next);
  }
}

}  // namespace

std::unique_ptr<cli::Command> watchCmd(Context& ctx, const std::string& service) {
  auto cmd = newCommand("watch [document]", "Print each change of a document as it happens");
  cmd->Example = kWatchExample;
  cmd->DocNotes = kWatchNotes;
  withJsonOutput(*cmd);
  auto flags = std::make_shared<WatchFlags>();
  cmd->Flags().StringVarP(&flags->waitFlag, "wait", "", "5m",
                          "longest wait of one blocking read (at most 10m)");
  cmd->Flags().Lookup("wait")->Completion = [](cli::Command&, const cli::Args&,
                                               const std::string&) {
    return cli::Completions{{"30s", "1m", "5m", "10m"}, cli::kCompNoFileComp};
  };
  cmd->Flags().IntVarP(&flags->countFlag, "count", "", 0, "end after this many changes (0: never)");
  cmd->Args = [flags](cli::Command& c, const cli::Args& args) {
    if (Error err = cli::MaximumNArgs(1)(c, args))
      return err;
    if (Result<std::chrono::milliseconds> wait = parseWait(flags->waitFlag); !wait.ok()) {
      return Error(
          Sprintf("invalid argument %q for \"--wait\" flag: %s", flags->waitFlag, wait.error()));
    }
    if (flags->countFlag < 0) {
      return Error(Sprintf("invalid argument \"%d\" for \"--count\" flag: it must not be negative",
                           flags->countFlag));
    }
    return Error();
  };
  cmd->PersistentPreRun = [service, &ctx](cli::Command& c, const cli::Args& args) {
    checkNameThenGate(ctx, service, c, args);
  };
  cmd->ValidArgsFunction = [service, &ctx](cli::Command&, const cli::Args& args,
                                           const std::string&) {
    return validDocumentArgs(ctx, service, args);
  };
  cmd->Run = [service, flags, &ctx](cli::Command&, const cli::Args& args) {
    std::optional<service::DocumentRef> ref;
    if (!args.empty()) {
      Result<service::DocumentRef> parsed = service::ParseDocumentName(service, args[0]);
      if (!parsed.ok())
        errorExitf(ctx, "%s", ShowForeign(parsed.error()));
      ref = parsed.value();
    }
    runWatch(ctx, service, *flags, ref);
  };
  return cmd;
}

}  // namespace kedo::cmd
