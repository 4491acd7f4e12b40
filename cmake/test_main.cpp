// Test entry of every unit-test executable. Like the program's own entry, it
// ignores SIGPIPE: code under test writes to pipes and sockets whose other end
// may be gone, and must see EPIPE rather than die.
#include <csignal>

#include <gmock/gmock.h>

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
