// Process entry of both executables.
#include <csignal>
#include <cstdio>
#include <cstring>

#include "base/error.hpp"
#include "version.hpp"

int main(int argc, char** argv) {
  // A write to a closed pipe must fail with an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("%s %s\n", FERROWLIGHT_LAUNCHER_IDENTITY ? "dunecell" : "ferrowlight", FERROWLIGHT_VERSION_TEXT);
    return 0;
  }
  std::fputs(base::Error("the command line is not built yet").report().c_str(), stderr);
  return 1;
}
