// The run's colour setting.
#include "base/color.h"

#include <atomic>

namespace kedo {
namespace {

std::atomic<bool> noColor{false};

}  // namespace

bool NoColor() {
  return noColor.load(std::memory_order_relaxed);
}

void SetNoColor(bool value) {
  noColor.store(value, std::memory_order_relaxed);
}

}  // namespace kedo
