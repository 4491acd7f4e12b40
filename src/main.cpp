// Process entry of both executables; they differ only in the identity.
#include "cli/entry.hpp"

int main(int argc, char** argv) {
  return zezozuzizovu::process_main(argc, argv, FERROWLIGHT_LAUNCHER_IDENTITY != 0);
}
