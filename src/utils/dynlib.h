// Run-time loading of optional shared libraries, so that commands which never need them do not
// pay for loading them at start-up.
#pragma once

#include <string>

#include "base/error.h"

namespace kedo::utils {

// Opens the shared library `soname` (e.g. "libarchive.so.13") and resolves every symbol named
// in `symbols` into the matching slot of `slots` (both of length `count`). The library stays
// loaded for the rest of the process. Fails with "unable to load <what>: <reason>" when the
// library or one of the symbols is missing; the slots are then unspecified.
Error LoadLibrary(const char* soname, const char* what, const char* const* symbols, void** slots,
                  size_t count);

// Stores the address held in `slot` into the function pointer `fn`.
template <class F>
void BindSymbol(void* slot, F*& fn) {
  fn = reinterpret_cast<F*>(slot);
}

}  // namespace kedo::utils
