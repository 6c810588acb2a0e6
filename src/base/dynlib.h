// Run-time loading of optional shared libraries (libcurl, libarchive, libcrypto), so that commands
// which never need them do not pay for loading them at start-up.
#pragma once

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

}  // namespace kedo
