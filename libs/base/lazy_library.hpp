#pragma once
// Loading a shared library on first use, for the programs that jump to its
// functions through slots instead of linking it: nothing can go on without
// it, so a failure ends the process with a line naming what is missing.

namespace base {

void* open_library_or_abort(const char* library);
void* library_symbol_or_abort(void* handle, const char* library, const char* symbol);

}  // namespace base
