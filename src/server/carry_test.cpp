/*
 * Checks which parked descriptors survive an exec. Two socket pairs are parked through
 * carry_viewer, one before and one after take_parked_connections collects the list, and a forked
 * shell then reports which of the two copies it can see. The order of those calls is the point of
 * the test: the first copy has to be inherited, the second has to be closed by the exec.
 */
#include "daemon/byte_stream.hpp"
#include "proto/access_level.hpp"
#include "server/carry.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "daemon/upgrade.hpp"
#include "server/test_util.hpp"
#include "daemon/context.hpp"

namespace zezozuzizovu {
namespace {

bool cloexec(int fd) { return ::fcntl(fd, F_GETFD) & FD_CLOEXEC; }

// Which of `fds` a freshly executed program finds open.
std::string open_after_exec(const std::vector<int>& fds) {
  // For descriptors 5 and 9 the script tests both under /proc/self/fd and prints the number of
  // each one it finds, one to a line. With only 5 inherited the result is "5\n".
  std::string script;
  for (int fd : fds) script += "test -e /proc/self/fd/" + std::to_string(fd) + " && echo " + std::to_string(fd) + ";";
  int out[2];
  // Both pipe ends are close-on-exec so that they don't show up in the shell. The dup2 onto 1 in
  // the child clears the flag for standard output alone.
  if (::pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::execl("/bin/sh", "sh", "-c", script.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string seen;
  char buf[256];
  // Reading ends at end of file, which comes only because the parent has closed its own write end
  // first.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) seen.append(buf, size_t(n));
  ::close(out[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  return seen;
}

TEST(Carry, AConnectionThatParksAfterTheStateTookTheParkedOnesDoesNotReachTheSuccessor) {
  auto ctx = testing::test_context();
  int early[2], late[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, early), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, late), 0);
  auto park = [&](int fd, uint64_t viewer) {
    // No session, a fresh guard on the shared context, and a descriptor that stays owned by the
    // test: carry_viewer parks a duplicate, so the test closes all four ends itself.
    CarryContext c{std::nullopt, "local", ctx, LocalConnectionGuard(ctx), viewer, fd, AccessLevel::ReadWrite};
    carry_viewer(std::move(c), connection_kind::Control{}, {}, {});
  };

  park(early[0], 1);
  std::vector<std::shared_ptr<void>> keep_alive;
  std::vector<CarriedConnection> carried = take_parked_connections(*ctx, keep_alive);
  ASSERT_EQ(carried.size(), 1u);
  EXPECT_EQ(carried[0].viewer_id, 1u);
  EXPECT_FALSE(cloexec(carried[0].fd.get())) << "the carried copy goes through the exec";

  park(late[0], 2);
  // Taking the parked connections emptied the list, so the single entry here is the late one.
  ASSERT_EQ(ctx->parked_connections.size(), 1u);
  const int stray = ctx->parked_connections[0].record.fd.get();
  EXPECT_TRUE(cloexec(stray)) << "a copy no state names must not outlive the exec";
  // Both guards are gone although a record is still parked: a parked connection doesn't count as
  // an active one.
  EXPECT_EQ(ctx->active_local_connections.load(), 0u);

  const int kept = carried[0].fd.get();
  EXPECT_EQ(open_after_exec({kept, stray}), std::to_string(kept) + "\n");
  for (int fd : {early[0], early[1], late[0], late[1]}) ::close(fd);
}

}  // namespace
}  // namespace zezozuzizovu
