// Context: the state of one run of kedo.
#include "cmd/context.h"

#include <iostream>

#include "cli/command.h"
#include "consul/client.h"
#include "http/client.h"

namespace kedo::cmd {

Context::Context()
    : outWriter(&std::cout),
      errWriter(&std::cerr),
      inReader(&std::cin),
      answerBudget(http::kAnswerBudget) {}

Context::~Context() = default;

void Context::printJson(json::Writer& w) const {
  *outWriter << w.Take() << '\n';
}

void Context::notePreview(Previewed what) {
  if (!previewFlag)
    return;
  if (!previewed || what == Previewed::kPushed)
    previewed = what;
}

}  // namespace kedo::cmd
