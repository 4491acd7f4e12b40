// Process entry of both executables; they differ only in the identity.
#include <cstring>

#include "base/prefault.hpp"
#include "app/entry.hpp"

namespace {
// Before every other static initialiser: they are the first writers. The
// sandbox launcher writes little of the program's data, and its init and
// payload are copies of it: populating all of it there only costs.
__attribute__((constructor(101))) void prefault(int argc, char** argv, char**) {
  if (argc >= 2 && std::strcmp(argv[1], "sandbox-init") == 0) return;
  base::prefault_start_memory();
}
}  // namespace

int main(int argc, char** argv) {
  return zezozuzizovu::process_main(argc, argv, FERROWLIGHT_LAUNCHER_IDENTITY != 0);
}
