// Process entry of both executables; they differ only in the identity.
#include "base/prefault.hpp"
#include "app/entry.hpp"

namespace {
// Before every other static initialiser: they are the first writers.
__attribute__((constructor(101))) void prefault() { base::prefault_start_memory(); }
}  // namespace

int main(int argc, char** argv) {
  return zezozuzizovu::process_main(argc, argv, FERROWLIGHT_LAUNCHER_IDENTITY != 0);
}
