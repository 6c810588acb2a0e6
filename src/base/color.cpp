/*
 * Decides from one environment variable whether output goes without colour.
 */
#include "base/color.h"

#include <cstdlib>

namespace kedo {

bool NoColor() {
  const char* v = std::getenv("NO_COLOR");
  return v != nullptr && *v != '\0';
}

}  // namespace kedo
