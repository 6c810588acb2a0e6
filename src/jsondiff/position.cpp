// Position text.
#include "jsondiff/position.h"

namespace kedo::jsondiff {

std::string Position::String() const {
  return kind_ == Kind::kName ? name_ : std::to_string(index_);
}

}  // namespace kedo::jsondiff
