// The command-line parser and the completion request on a small tree shaped like the program's.
// The input is the argument words separated by NUL bytes; the last word is also the word to
// complete. Whatever the words, parsing ends with a result and never crashes.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "check.h"
#include "cli/command.h"
#include "cli/completion.h"
#include "cli/demo_tree.h"

using kedo::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096)
    return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kedo::cli::Args args;
  size_t start = 0;
  for (;;) {
    size_t nul = text.find('\0', start);
    args.emplace_back(text.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos)
      break;
    start = nul + 1;
  }

  kedo::cli::demo::State st;
  std::unique_ptr<kedo::cli::Command> root = kedo::cli::demo::NewTree(st);
  // The docs command writes files: here it only records that it ran.
  kedo::cli::Command* docs = root->FindChild("docs");
  Check(docs != nullptr, "the tree has a docs command");
  docs->Run = [&st](kedo::cli::Command&, const kedo::cli::Args&) { st.log.push_back("docs"); };
  std::ostringstream out, err;
  root->SetOut(&out);
  root->SetErr(&err);
  kedo::Error e = root->Execute(args);
  if (e)
    Check(err.str().find("Error: ") != std::string::npos, "a failure is reported");

  kedo::cli::demo::State st2;
  std::unique_ptr<kedo::cli::Command> root2 = kedo::cli::demo::NewTree(st2);
  root2->SetOut(&out);
  root2->SetErr(&err);
  std::string toComplete = args.back();
  args.pop_back();
  std::string diag;
  (void)kedo::cli::Complete(*root2, args, toComplete, &diag);
  return 0;
}
