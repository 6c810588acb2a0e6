// Run-time loading of optional shared libraries.
#include "base/dynlib.h"

#include <dlfcn.h>

#include "base/sprintf.h"

namespace kedo {

DynLib::DynLib(const char* soname, const char* what) : what_(what) {
  // RTLD_NOW resolves the library's undefined functions here, so a broken dependency fails the
  // open rather than a later call.
  lib_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (lib_ == nullptr) {
    const char* why = dlerror();
    err_ = Error(Sprintf("unable to load %s: %s", what_, why ? why : "unknown error"));
  }
}

void* DynLib::find(const char* symbol) {
  // On glibc a null handle means RTLD_DEFAULT, so dlsym would search the whole process.
  if (lib_ == nullptr)
    return nullptr;
  void* address = dlsym(lib_, symbol);
  if (address == nullptr && !err_)
    err_ = Error(Sprintf("unable to load %s: missing symbol %s", what_, symbol));
  return address;
}

}  // namespace kedo
