// Run-time loading of optional shared libraries (libcurl, libarchive, libcrypto), so that commands
// which never need them do not pay for loading them at start-up.
#pragma once

#include <mutex>
#include <string>

#include "base/error.h"

namespace kedo {

// A shared library opened at run time. Symbols are bound one by one; the first failure, of the
// open or of a symbol, is kept and reported by error(). The library stays loaded for the rest of
// the process.
class DynLib {
 public:
  // Opens `soname` (e.g. "libarchive.so.13"); `what` names the library in messages.
  DynLib(const char* soname, const char* what);

  // Stores the address of `symbol` into the function pointer `fn` (null when it is missing).
  template <class F>
  void Bind(const char* symbol, F*& fn) {
    fn = reinterpret_cast<F*>(find(symbol));
  }

  // Empty when the library and every bound symbol were found; otherwise
  // "unable to load <what>: <reason>" or "unable to load <what>: missing symbol <name>" for the
  // first failure.
  const Error& error() const { return err_; }

 private:
  void* find(const char* symbol);

  void* lib_ = nullptr;
  std::string what_;
  Error err_;
};

// The table of functions `Api` of one library, loaded once per process: the first call opens
// `soname` and lets `fill` bind the symbols (and finish any set-up), returning lib.error() or its
// own failure; every call returns that first outcome.
template <class Api, class Fill>
Result<const Api*> LoadOnce(const char* soname, const char* what, Fill fill) {
  static Api api;
  static Error failure;
  static std::once_flag once;
  std::call_once(once, [&] {
    DynLib lib(soname, what);
    failure = fill(lib, api);
  });
  if (failure)
    return failure;
  return static_cast<const Api*>(&api);
}

}  // namespace kedo
