// Run-time loading of optional shared libraries.
#include "utils/dynlib.h"

#include <dlfcn.h>

#include "base/sprintf.h"

namespace kedo::utils {

// RTLD_NOW makes unresolved references fail here and not at a later call. Slots are filled in
// order up to the first missing name. The handle is never closed, because the stored addresses
// point into the library.
Error LoadLibrary(const char* soname, const char* what, const char* const* symbols, void** slots,
                  size_t count) {
  void* lib = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    return Error(Sprintf("unable to load %s: %s", what, why ? why : "unknown error"));
  }
  for (size_t i = 0; i < count; ++i) {
    slots[i] = dlsym(lib, symbols[i]);
    if (slots[i] == nullptr)
      return Error(Sprintf("unable to load %s: missing symbol %s", what, symbols[i]));
  }
  return Error();
}

}  // namespace kedo::utils
