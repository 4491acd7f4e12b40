/*
 * Drives a registry through its public calls with real child processes: creating, listing, finding
 * and killing sessions, and following the events it sends. Where a result may arrive later than
 * the call that caused it, the tests poll for it instead of checking once.
 */
#include "registry.hpp"

#include <filesystem>

#include "session_test_util.hpp"

namespace zezozuzizovu {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace se = session_event;

TEST(Registry, ANewRegistryListsFindsAndKillsNothing) {
  auto reg = new_registry();
  EXPECT_TRUE(reg.list_session_infos().empty());
  EXPECT_FALSE(reg.find_session(1));
  EXPECT_FALSE(reg.kill_session(1));
  EXPECT_EQ(reg.session_events().capacity(), session_event_slots);
}

TEST(Registry, IdsCountFromOneAndAreNeverReusedAfterKillsOrFailures) {
  auto reg = new_registry();
  EventLog log(reg.session_events());
  std::vector<uint64_t> ids;
  // `exec` makes sleep take the shell's place, so no extra child is left behind when the session
  // is killed.
  for (int i = 0; i < 3; ++i) ids.push_back(reg.create_session({"/bin/sh", "-c", "exec sleep 1000"}, 80, 24, {}, {}).id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_TRUE(reg.kill_session(2));
  EXPECT_FALSE(reg.kill_session(2));
  // The failed creation uses up id 4, which is why the next session gets 5.
  EXPECT_THROW(reg.create_session({"/nonexistent"}, 80, 24, {}, {}), base::Error);
  EXPECT_TRUE(reg.kill_session(3));
  EXPECT_EQ(reg.create_session({"/bin/sh", "-c", "exec sleep 1000"}, 80, 24, {}, {}).id, 5u);
  auto listed = reg.list_session_infos();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, 1u);
  EXPECT_EQ(listed[1].id, 5u);
  EXPECT_EQ(listed[0].command, "/bin/sh -c exec sleep 1000");
  EXPECT_TRUE(reg.find_session(5));
  EXPECT_FALSE(reg.find_session(2));
  EXPECT_TRUE(reg.kill_session(1));
  EXPECT_TRUE(reg.kill_session(5));
  // Sessions 2, 3, 1 and 5 were killed, which makes four removals. The repeated kill of 2 and the
  // failed creation must add none.
  EXPECT_TRUE(poll_until([&] {
    auto all = log.drain();
    return std::count(all.begin(), all.end(), SessionEvent(se::Removed{})) == 4;
  }));
}

TEST(Registry, AnExitedSessionStaysListedUntilKilled) {
  auto reg = new_registry();
  EventLog log(reg.session_events());
  auto info = reg.create_session({"/bin/sh", "-c", "exit 4"}, 80, 24, {}, {});
  ASSERT_TRUE(log.wait_for(se::Exited{4}));
  // The event and the listing are awaited one after the other, so the test does not depend on both
  // changing at once.
  ASSERT_TRUE(poll_until([&] { return reg.list_session_infos().at(0).exited == 4; }));
  EXPECT_TRUE(reg.kill_session(info.id));
  EXPECT_TRUE(reg.list_session_infos().empty());
}

TEST(Registry, KillingAnIdWithOnlyASocketRemovesTheSocket) {
  auto reg = new_registry();
  // The process id in the name keeps test processes that run at the same time apart.
  const auto dir = std::filesystem::temp_directory_path() / ("sess-run-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "sub");
  bool stopped = false;
  reg.insert_socket(9, SocketEntry{dir.string(), SocketTask{[&] { stopped = true; }}, -1});
  // The result tells whether a session was killed, and there is none with id 9. The socket's task
  // is still stopped and its directory removed, with the subdirectory in it.
  EXPECT_FALSE(reg.kill_session(9));
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(std::filesystem::exists(dir));
  reg.remove_session_socket(9);  // twice is harmless
}

}  // namespace
}  // namespace zezozuzizovu
