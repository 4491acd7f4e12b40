#include "proto/session_event.hpp"
#include "session/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "session/test_util.hpp"

namespace zezozuzizovu {
namespace {

using namespace std::chrono_literals;
using testing::threads_named;

// Keystrokes go to the PTY at once, but never ahead of a paste still
// queued for a program that is slow to read: every byte arrives, in order,
// and no write waits for the reader.
TEST(PtyWriter, WritesNeverWaitAndNeverOvertakeWhatIsQueued) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios t{};
  ASSERT_EQ(::tcgetattr(slave, &t), 0);
  ::cfmakeraw(&t);
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &t), 0);
  base::UniqueFd slave_fd(slave);
  PtyWriter writer(1, base::UniqueFd(master));

  // Far more than the PTY holds, in pieces of many sizes, nothing read yet.
  std::string sent;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 4000; ++i) {
    std::string piece = std::to_string(i) + std::string(static_cast<size_t>(i % 97), char('a' + i % 26)) + ";";
    ASSERT_TRUE(writer.write({reinterpret_cast<const uint8_t*>(piece.data()), piece.size()}));
    sent += piece;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << "a write waited for the program";
  EXPECT_GT(writer.pending(), 0u) << "the PTY cannot have taken all of it";

  std::string got;
  char buf[65536];
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (got.size() < sent.size() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{slave_fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(slave_fd.get(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
    // A keystroke typed while the paste drains lands after it.
    if (got.size() > sent.size() / 2 && sent.back() == ';') {
      ASSERT_TRUE(writer.write({reinterpret_cast<const uint8_t*>("!"), 1}));
      sent += "!";
    }
  }
  ASSERT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "bytes arrived out of order";
  // The thread takes a chunk's bytes off the count once all of it is out.
  const auto settle = std::chrono::steady_clock::now() + 5s;
  while (writer.pending() != 0 && std::chrono::steady_clock::now() < settle) ::usleep(1000);
  EXPECT_EQ(writer.pending(), 0u);
}

// A program that takes its input as it comes costs no writer thread; one
// runs only while bytes wait for the program, and ends once they are gone.
TEST(PtyWriter, TheWriterThreadRunsOnlyWhileBytesWait) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios t{};
  ASSERT_EQ(::tcgetattr(slave, &t), 0);
  ::cfmakeraw(&t);
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &t), 0);
  base::UniqueFd slave_fd(slave);
  PtyWriter writer(7, base::UniqueFd(master));
  const std::string key = "k";
  ASSERT_TRUE(writer.write({reinterpret_cast<const uint8_t*>(key.data()), key.size()}));
  EXPECT_EQ(threads_named("pty-write-7"), 0u);

  const std::string paste(256 * 1024, 'p');
  ASSERT_TRUE(writer.write({reinterpret_cast<const uint8_t*>(paste.data()), paste.size()}));
  ASSERT_GT(writer.pending(), 0u);
  // Named by the thread itself once it runs.
  const auto named = std::chrono::steady_clock::now() + 5s;
  while (threads_named("pty-write-7") == 0 && std::chrono::steady_clock::now() < named) ::usleep(1000);
  EXPECT_EQ(threads_named("pty-write-7"), 1u);

  size_t got = 0;
  char buf[65536];
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (got < key.size() + paste.size() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{slave_fd.get(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(slave_fd.get(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  ASSERT_EQ(got, key.size() + paste.size());
  const auto settle = std::chrono::steady_clock::now() + 5s;
  while (threads_named("pty-write-7") != 0 && std::chrono::steady_clock::now() < settle) ::usleep(1000);
  EXPECT_EQ(threads_named("pty-write-7"), 0u);
  EXPECT_EQ(writer.pending(), 0u);
}

}  // namespace
}  // namespace zezozuzizovu
