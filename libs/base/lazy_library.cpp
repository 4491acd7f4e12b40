/*
 * Wraps dlopen and dlsym so that callers get a usable pointer or the process aborts after a line
 * on standard error.
 */
#include "base/lazy_library.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace base {

void* open_library_or_abort(const char* library) {
  // RTLD_NOW resolves the library's undefined functions here, so a missing one fails at load, not
  // at a later call.
  void* lib = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "cannot load %s: %s\n", library, ::dlerror());
    std::abort();
  }
  return lib;
}

void* library_symbol_or_abort(void* handle, const char* library, const char* symbol) {
  void* f = ::dlsym(handle, symbol);
  if (!f) {
    std::fprintf(stderr, "cannot load %s: %s is missing\n", library, symbol);
    std::abort();
  }
  return f;
}

}  // namespace base
