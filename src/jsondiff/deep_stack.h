// Running deeply recursive work on a thread whose stack fits the nesting depth of its input.
#pragma once

#include <cstddef>
#include <functional>

#include "json/value.h"

namespace kedo::jsondiff {

// The deepest nesting of containers in `value` (0 for a scalar, 1 for a flat array or object).
// Iterative, so it is safe at any depth.
size_t nestingDepth(const json::Value& value);

// Runs `work` on the caller's thread when `depth` is small, otherwise on a helper thread with a
// stack large enough for recursion `depth` levels deep, and waits for it. Falls back to the
// caller's thread if no such thread can be started.
void runWithStackFor(size_t depth, const std::function<void()>& work);

}  // namespace kedo::jsondiff
