// g++ 12 takes the copy of an event out of the broadcast ring for a read
// of an uninitialised optional once enough is inlined into this file.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "proto/records.hpp"
#include "proto/session_event.hpp"
#include "proto/session_info.hpp"
#include "session/registry.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/test_util.hpp"
#include "session/test_util.hpp"
#include "session/proxy_setup.hpp"
#include "session/test_viewer.hpp"
#include "vt/vt.hpp"

namespace zezozuzizovu {
namespace {

using namespace testing;
using namespace std::chrono_literals;
namespace se = session_event;

// The budget is set by a free function and so outlives the registry. Restore sets it back to 0 on
// every way out, including the early return of a failed ASSERT. It is declared before the
// registry, so it runs after the registry is destroyed.
TEST(Registry, IdleBigScreensBookNothingAndANewScreenWithoutRoomIsRefusedWithTheBudgetsText) {
  struct Restore {
    ~Restore() { vt::set_memory_budget(0); }
  } restore;
  auto reg = new_registry();
  // Room for four whole 1000x1000 screens, each within a quarter: twenty
  // idle ones fit.
  vt::set_memory_budget(vt::memory_counted() + 4 * vt::screen_bytes(1000, 1000));
  std::vector<uint64_t> ids;
  // Twenty whole screens would need five times the room just granted, which is four. The loop can
  // succeed only while an idle screen is booked at less than its full size.
  for (int i = 0; i < 20; ++i)
    ASSERT_NO_THROW(ids.push_back(reg.create_session({"/bin/sh", "-c", "exec sleep 1000"}, 1000, 1000, {}, {}).id))
        << "idle 1000x1000 session " << i;
  // With no room left for a whole big screen, a big one is refused and says
  // why; a small one still fits.
  vt::set_memory_budget(vt::memory_counted() + (1u << 20));
  // The room left is 1u << 20 bytes, which is 1 MiB, against the 69 MiB the message names for one
  // 1000x1000 screen.
  try {
    reg.create_session({"/bin/sh", "-c", "exec sleep 1000"}, 1000, 1000, {}, {});
    ADD_FAILURE() << "a 1000x1000 screen without room";
  } catch (const base::Error& e) {
    // The 69 MiB depends on how much memory a screen takes up, so a change to the screen's storage
    // changes this text too.
    EXPECT_NE(e.one_line().find("a 1000x1000 screen needs 69 MiB, more than is left of the daemon's memory budget "
                                "for screens and scrollback"),
              std::string::npos)
        << e.one_line();
  }
  ids.push_back(reg.create_session({"/bin/sh", "-c", "exec sleep 1000"}, 4, 4, {}, {}).id);
  for (uint64_t id : ids) EXPECT_TRUE(reg.kill_session(id));
}

TEST(Registry, ANewRegistryListsFindsAndKillsNothing) {
  auto reg = new_registry();
  EXPECT_TRUE(reg.list_session_infos().empty());
  EXPECT_FALSE(reg.find_session(1));
  EXPECT_FALSE(reg.kill_session(1));
  // The capacity comes from the constant that State passes to its event broadcast, so a change to
  // the constant needs no change here.
  EXPECT_EQ(reg.session_events().capacity(), session_event_slots);
}

TEST(Registry, IdsCountFromOneAndAreNeverReusedAfterKillsOrFailures) {
  auto reg = new_registry();
  // The log is attached before the first creation, so that the count of removals at the end misses
  // none.
  EventLog log(reg.session_events());
  std::vector<uint64_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(reg.create_session({"/bin/sh", "-c", "exec sleep 1000"}, 80, 24, {}, {}).id);
  EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_TRUE(reg.kill_session(2));
  EXPECT_FALSE(reg.kill_session(2));
  // The failed start still uses up an id. Ids 1, 2 and 3 are taken, this attempt consumes 4, and
  // the next session therefore gets 5. Handing 4 out again would let a client that remembers an id
  // reach a different session.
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
  // Four removals are expected, for sessions 2, 3, 1 and 5. The second kill of 2 found nothing and
  // the failed creation never became a usable session, so neither may add a Removed event.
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
  // The event and the published SessionInfo reach the reader by separate routes, so seeing the
  // first does not prove the second is up to date. The listing is polled for that reason.
  ASSERT_TRUE(poll_until([&] { return reg.list_session_infos().at(0).exited == 4; }));
  EXPECT_TRUE(reg.kill_session(info.id));
  EXPECT_TRUE(reg.list_session_infos().empty());
}

TEST(Registry, ANewSessionRunsWithTheProxyEnvironmentAndItsRemovalRevokesIt) {
  auto reg = new_registry();
  const auto out = std::filesystem::temp_directory_path() / ("sess-proxy-" + std::to_string(::getpid()));
  std::mutex mu;
  std::vector<uint64_t> revoked;
  std::vector<std::string> seen_profiles;
  SessionProxyHooks hooks;
  // The hook is given the id before the command starts, so the credentials it returns can be tied
  // to that session: for id 1 the user name is s1. The mutex covers the captured variables
  // whichever thread the registry calls the hook from.
  hooks.setup = [&](uint64_t id, std::vector<std::string> profiles, bool on_host) -> std::optional<SessionProxySetup> {
    std::lock_guard lk(mu);
    seen_profiles = profiles;
    EXPECT_TRUE(on_host);
    return SessionProxySetup{{{"https_proxy", "http://s" + std::to_string(id) + ":pw@127.0.0.1:1"}}, {}};
  };
  hooks.revoke = [&](uint64_t id) {
    std::lock_guard lk(mu);
    revoked.push_back(id);
  };
  reg.set_proxy_hooks(hooks);
  SessionOptions options;
  options.github_profiles = {"ci", "docs"};
  auto info = reg.create_session({"/bin/sh", "-c", "echo \"$https_proxy\" >" + out.string() + "; exec sleep 1000"},
                                 80, 24, {}, options);
  // The shell writes its own variable to a file, which shows that the value reached the child's
  // environment and not just that the hook was called. Until the file exists and holds a line,
  // getline fails and the poll goes on.
  ASSERT_TRUE(poll_until([&] {
    std::ifstream in(out);
    std::string line;
    return std::getline(in, line) && line == "http://s" + std::to_string(info.id) + ":pw@127.0.0.1:1";
  }));
  {
    // This lock has its own scope because kill_session leads to the revoke hook, which takes the
    // same mutex. Still holding it during the kill would deadlock.
    std::lock_guard lk(mu);
    EXPECT_EQ(seen_profiles, (std::vector<std::string>{"ci", "docs"}));
    EXPECT_TRUE(revoked.empty());
  }
  EXPECT_TRUE(reg.kill_session(info.id));
  std::lock_guard lk(mu);
  // Membership is checked instead of an exact list, so a session revoked more than once also
  // passes.
  EXPECT_NE(std::find(revoked.begin(), revoked.end(), info.id), revoked.end());
  std::filesystem::remove(out);
}

TEST(Registry, KillingAnIdWithOnlyASocketRemovesTheSocket) {
  auto reg = new_registry();
  const auto dir = std::filesystem::temp_directory_path() / ("sess-run-" + std::to_string(::getpid()));
  // The subfolder makes the directory non-empty, so it can disappear only through a recursive
  // delete. Removing a single file or an empty folder would not be enough.
  std::filesystem::create_directories(dir / "sub");
  bool stopped = false;
  reg.insert_socket(9, SocketEntry{dir.string(), SocketTask{[&] { stopped = true; }}, -1});
  // The result speaks of the session alone: it is false because no session 9 exists, yet the
  // socket entry is still taken out, its task stopped and its path deleted.
  EXPECT_FALSE(reg.kill_session(9));
  EXPECT_TRUE(stopped);
  EXPECT_FALSE(std::filesystem::exists(dir));
  reg.remove_session_socket(9);  // twice is harmless
}


// ---------------------------------------------------------------- freeze, resume, restore

std::string capture(const SessionHandle& h) {
  // The reply travels over a one-use channel whose sending half moves into the command. The wait
  // ends with the bytes or with another alternative of the variant. In the latter case get_if
  // yields null and the caller gets a readable marker text in place of a screen.
  auto [tx, rx] = base::oneshot<std::vector<uint8_t>>();
  h.sender.send(command::Capture{{std::nullopt, std::nullopt}, false, std::move(tx)});
  auto got = rx.wait_for(5s);
  auto* bytes = std::get_if<std::vector<uint8_t>>(&got);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<no answer>");
}

// The screen once `ready` holds for it and it has stopped changing.
std::string settled_capture(const SessionHandle& h, const std::function<bool(const std::string&)>& ready) {
  // A screen counts as settled when two captures in a row, 200 ms apart, are equal and the second
  // satisfies the predicate. The comparison has to come before the move into last. If the poll
  // runs out of time, the latest capture is returned anyway, and the caller's own checks have to
  // notice.
  std::string last;
  poll_until([&] {
    std::string now = capture(h);
    const bool done = now == last && ready(now);
    last = std::move(now);
    if (!done) std::this_thread::sleep_for(200ms);
    return done;
  });
  return last;
}

// This answers for the number and not for the file once behind it: a closed descriptor reads as
// open again as soon as something else is given the same number.
bool fd_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The directory iterator's own descriptor is part of the count. It is there in each call, so it
// cancels out when two counts are compared.
size_t open_fd_count() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

// Gives the output position of the first snapshot the viewer received, or nothing while none has
// arrived. A caller that has not yet seen later output must therefore poll before dereferencing
// it.
std::optional<uint64_t> snapshot_offset(const TestViewer& v) {
  for (const auto& item : v.seen().items)
    if (auto* s = std::get_if<viewer_item::Snapshot>(&item)) return s->offset;
  return std::nullopt;
}

TEST(RegistryFreeze, AnEmptyRegistryFreezesToEmptyListsAndRestoresFromThem) {
  auto reg = new_registry();
  // Two ids are taken without creating a session, which moves the counter from 1 to 3. The new
  // registry starts at 1 again, so ending at 3 shows that the carried value was adopted even with
  // no sessions to restore.
  reg.take_session_id();
  reg.take_session_id();
  auto frozen = reg.freeze_sessions();
  EXPECT_TRUE(frozen.sessions.empty() && frozen.sandboxes.empty() && frozen.sockets.empty());
  EXPECT_EQ(frozen.next_session_id, 3u);
  auto next = new_registry();
  next.restore_sessions(frozen);
  EXPECT_TRUE(next.list_session_infos().empty());
  EXPECT_EQ(next.next_session_id(), 3u);
}

// The old registry's sessions stay frozen in this process, as they would
// until the exec; the restored ones take their PTYs over.
TEST(RegistryFreeze, RestoredSessionsKeepScreensOffsetsAndIdsAndTakeInput) {
  auto old_reg = new_registry();
  const uint64_t counting = old_reg.create_session({"/bin/sh", "-c", "seq 1 20000; exec cat"}, 80, 24, {}, {}).id;
  const uint64_t killed = old_reg.create_session({"/bin/sh", "-c", "exec sleep 1000"}, 80, 24, {}, {}).id;
  const uint64_t shell =
      old_reg
          .create_session({"/bin/sh", "-c", "printf '\\033]0;titled\\007\\033[1;31mred\\033[0m plain\\n'; exec /bin/sh"},
                          100, 30, {}, {})
          .id;
  // Killing the middle session leaves ids 1 and 3 with the next one at 4. A restore that
  // renumbered the sessions, or worked out the next id from how many there are, would be caught by
  // this hole.
  ASSERT_TRUE(old_reg.kill_session(killed));
  const std::vector<uint64_t> ids{counting, shell};
  std::map<uint64_t, std::unique_ptr<TestViewer>> old_viewers;
  std::map<uint64_t, std::string> screens;
  for (uint64_t id : ids) old_viewers[id] = std::make_unique<TestViewer>(*old_reg.find_session(id), 1, true);
  old_reg.find_session(shell)->sender.send(command::Input{{'e', 'c', 'h', 'o', ' ', 'h', 'i', '\n'}, 1});
  screens[counting] = settled_capture(*old_reg.find_session(counting),
                                      [](const std::string& s) { return s.find("20000") != std::string::npos; });
  screens[shell] = settled_capture(*old_reg.find_session(shell), [](const std::string& s) {
    // The text hi shows up twice, once as the echo of the typed command and once as its output.
    // rfind takes the last one, and a prompt sign after it, $ for a user or # for root, means the
    // shell has finished the command and waits again.
    const size_t hi = s.rfind("hi");
    return hi != std::string::npos && s.find_first_of("$#", hi) != std::string::npos;  // the next prompt
  });
  std::vector<std::string> lines;
  for (size_t at = 0; at < screens[counting].size();) {
    size_t end = screens[counting].find('\n', at);
    if (end == std::string::npos) end = screens[counting].size();
    std::string line = screens[counting].substr(at, end - at);
    // Trailing blanks are cut from each line. For a line of nothing but blanks find_last_not_of
    // returns npos, and npos + 1 wraps to 0, so the whole line is erased.
    line.erase(line.find_last_not_of(' ') + 1);
    lines.push_back(std::move(line));
    at = end + 1;
  }
  // This has to stop the test when lines are missing, because the loop below indexes the first
  // 20000 entries unchecked.
  ASSERT_GE(lines.size(), 20000u);
  bool whole = true;
  for (int i = 0; i < 20000; ++i) whole = whole && lines[i] == std::to_string(i + 1);
  EXPECT_TRUE(whole) << "the whole scrollback";
  EXPECT_NE(screens[shell].find("red"), std::string::npos);

  FrozenSessions frozen = old_reg.freeze_sessions();
  ASSERT_EQ(frozen.sessions.size(), 2u);
  EXPECT_EQ(frozen.next_session_id, 4u);
  std::vector<SessionInfo> carried_infos;
  std::map<uint64_t, uint64_t> offsets;
  for (const auto& c : frozen.sessions) {
    carried_infos.push_back(*c.info);
    offsets[c.id] = c.output_offset;
    // The carried offset must be exactly where the attached viewers end up. A lower viewer
    // position would mean output contained in the snapshot was never delivered, a higher one that
    // output was sent after the snapshot. Delivery is asynchronous, hence the wait.
    EXPECT_TRUE(old_viewers[c.id]->wait([&](const auto& s) { return s.next_offset == c.output_offset; })) << c.id;
  }
  EXPECT_EQ(carried_infos[0].id, counting);
  EXPECT_EQ(carried_infos[1].title, "titled");

  // From here two registries hold descriptors of the same PTYs. The old one must not be resumed:
  // with two readers on one terminal, each would get just part of the output.
  auto reg = new_registry();
  reg.restore_sessions(frozen);
  EXPECT_TRUE(frozen.sessions.empty());
  EXPECT_EQ(reg.list_session_infos(), carried_infos);
  EXPECT_EQ(reg.next_session_id(), 4u);
  for (uint64_t id : ids) EXPECT_EQ(capture(*reg.find_session(id)), screens[id]) << "session " << id;

  TestViewer v(*reg.find_session(shell), 2, true);
  ASSERT_TRUE(poll_until([&] { return snapshot_offset(v).has_value(); }));
  EXPECT_EQ(*snapshot_offset(v), offsets[shell]);
  // The shell is made to compute the answer because the echo of the typed line contains 6*7 but
  // never 42. The line ends on both sides make sure it stands alone on its line, as printed output
  // does.
  reg.find_session(shell)->sender.send(command::Input{{'e', 'c', 'h', 'o', ' ', '$', '(', '(', '6', '*', '7', ')', ')', '\n'}, 2});
  EXPECT_TRUE(v.wait([](const auto& s) { return s.output.find("\r\n42\r\n") != std::string::npos; }))
      << v.seen().output;
  EXPECT_FALSE(v.seen().gap);
  TestViewer w(*reg.find_session(counting), 3, true);
  reg.find_session(counting)->sender.send(command::Input{{'a', 'b', 'c', '\n'}, 3});
  // The text arrives twice, since the terminal echoes the typed line and cat then prints it. Exact
  // equality also rules out that anything from before the snapshot is sent again as output.
  EXPECT_TRUE(w.wait([](const auto& s) { return s.output == "abc\r\nabc\r\n"; })) << w.seen().output;
  EXPECT_EQ(*snapshot_offset(w), offsets[counting]);

  EXPECT_EQ(reg.create_session({"/bin/sh", "-c", "exec sleep 1000"}, 80, 24, {}, {}).id, 4u);
  for (uint64_t id : {counting, shell, uint64_t{4}}) EXPECT_TRUE(reg.kill_session(id));
}

// Descriptors of this process that are PTY masters or eventfds.
size_t session_fds() {
  size_t n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // An entry can vanish between the listing and this call. The error code overload then gives an
    // empty path, which matches none of the names, instead of throwing. A child's pidfd has a
    // different link name and is not counted here.
    const auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (target == "/dev/ptmx" || target == "/dev/pts/ptmx" || target == "anon_inode:[eventfd]") ++n;
  }
  return n;
}

// A running session holds four descriptors: its PTY master, the eventfds
// of its channel and of its PTY reader, and its child's pidfd.
TEST(Registry, ARunningSessionHoldsFourDescriptors) {
  auto reg = new_registry();
  // Counted after the registry exists, so that only what the sessions add is measured. For 8
  // sessions the allowance is 32 descriptors. The later check is an upper bound and is polled, as
  // descriptors used during start-up may take a moment to close.
  const size_t before = open_fd_count();
  std::vector<uint64_t> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(reg.create_session({"/bin/sh", "-c", "exec sleep 1000"}, 80, 24, {}, {}).id);
  // Each session thread has answered once, so it waits as it will from now on.
  for (uint64_t id : ids) capture(*reg.find_session(id));
  EXPECT_TRUE(poll_until([&] { return open_fd_count() <= before + 4 * ids.size(); }, 5s))
      << open_fd_count() - before << " descriptors for " << ids.size() << " running sessions";
  for (uint64_t id : ids) EXPECT_TRUE(reg.kill_session(id));
}

// Once its child has exited and its PTY is done, a session holds no thread
// and no descriptor, and still answers everything it answered before:
// attach, capture, rename, resize, input (dropped), freeze and restore
// without a PTY, and kill.
TEST(Registry, AnExitedSessionGivesBackItsThreadAndDescriptorsAndStillAnswers) {
  auto reg = new_registry();
  // Thread names are looked up across the whole process, and each registry counts from 1. Starting
  // at 900 gives the name session-900, which a low-numbered session of another test cannot share.
  // Its 11 characters also fit the 15 that Linux keeps of a thread name.
  reg.set_next_session_id(900);
  EventLog log(reg.session_events());
  const size_t fds_before = session_fds();
  const uint64_t id = reg.create_session({"/bin/sh", "-c", "printf 'last words'; exit 5"}, 80, 24, {}, {}).id;
  const std::string thread = "session-" + std::to_string(id);
  ASSERT_TRUE(log.wait_for(se::Exited{5}));
  EXPECT_TRUE(poll_until([&] { return threads_named(thread) == 0; }, 5s)) << "the session thread stays";
  EXPECT_TRUE(poll_until([&] { return session_fds() <= fds_before; }, 5s))
      << session_fds() << " PTY and wake descriptors, " << fds_before << " before";

  const SessionHandle h = *reg.find_session(id);
  TestViewer v(h, 30, true);
  // The viewer's first two items have a fixed order, the hello frame with the session's info and
  // then the snapshot. The checks below index them by position, so both must have arrived first.
  ASSERT_TRUE(v.wait([](const auto& s) { return s.items.size() >= 2; }));
  auto hello = decode_hello_frame(std::get<viewer_item::Frame>(v.seen().items[0]).frame);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->info->exited, 5);
  EXPECT_TRUE(std::holds_alternative<viewer_item::Snapshot>(v.seen().items[1]));
  EXPECT_NE(capture(h).find("last words"), std::string::npos) << capture(h);
  // The sends succeed although the child is gone, because a listed session still accepts commands.
  // Accepting input does not mean it has an effect: the letter x does not occur in the printed
  // words, so finding it in the later capture would show that input had reached the screen.
  EXPECT_TRUE(h.sender.send(command::Input{{'x', '\n'}, 30}));
  EXPECT_TRUE(h.sender.send(command::SetTitle{"renamed"}));
  EXPECT_TRUE(h.sender.send(command::Resize{30, WindowSize{100, 30, 0, 0}}));
  EXPECT_TRUE(v.wait([](const auto& s) {
    return std::count(s.events.begin(), s.events.end(), SessionEvent(se::TitleChanged{"renamed"})) == 1 &&
           std::count(s.events.begin(), s.events.end(), SessionEvent(se::Resized{100, 30})) == 1;
  }));
  auto listed = reg.list_session_infos().at(0);
  EXPECT_EQ(listed.title, "renamed");
  EXPECT_EQ(listed.cols, 100);
  EXPECT_EQ(listed.exited, 5);
  EXPECT_EQ(capture(h).find('x'), std::string::npos) << "input to an exited session is dropped";

  // Carried without a PTY, and restored without a thread.
  auto frozen = reg.freeze_sessions();
  ASSERT_EQ(frozen.sessions.size(), 1u);
  EXPECT_FALSE(frozen.sessions[0].pty_fd.valid());
  EXPECT_TRUE(fd_open(frozen.sessions[0].snapshot_fd.get()));
  // The freeze is undone so that this registry goes on working beside the restored one. Both now
  // list id 900 independently, which is why each needs its own kill at the end.
  reg.resume_sessions();
  auto next = new_registry();
  next.restore_sessions(frozen);
  EXPECT_EQ(threads_named(thread), 0u);
  const SessionHandle restored = *next.find_session(id);
  EXPECT_NE(capture(restored).find("last words"), std::string::npos) << capture(restored);
  EXPECT_EQ(next.list_session_infos().at(0).title, "renamed");
  EXPECT_EQ(next.list_session_infos().at(0).exited, 5);
  EXPECT_TRUE(next.kill_session(id));
  EXPECT_TRUE(next.list_session_infos().empty());

  EXPECT_TRUE(reg.kill_session(id));
  EXPECT_TRUE(reg.list_session_infos().empty());
  EXPECT_TRUE(v.wait([](const auto& s) { return s.closed; })) << "the viewer's queue closes with the session";
  EXPECT_TRUE(v.has_event(se::Removed{}));
  // The handle is a copy that outlives the table entry. It stays valid to use after the removal,
  // and a send on it reports false.
  EXPECT_FALSE(h.sender.send(command::Resume{})) << "a removed session takes nothing more";
  EXPECT_TRUE(poll_until([&] { return session_fds() <= fds_before; }, 5s));
}

TEST(RegistryFreeze, ACarriedExitedSessionKeepsItsStatusAndGetsNoWaiter) {
  auto old_reg = new_registry();
  const uint64_t id = old_reg.create_session({"/bin/sh", "-c", "echo bye; exit 3"}, 80, 24, {}, {}).id;
  ASSERT_TRUE(poll_until([&] { return old_reg.list_session_infos().at(0).exited == 3; }));
  auto frozen = old_reg.freeze_sessions();
  ASSERT_EQ(frozen.sessions.size(), 1u);
  EXPECT_TRUE(frozen.sessions[0].exit_announced);
  EXPECT_TRUE(frozen.sessions[0].pty_closed);
  auto reg = new_registry();
  // Taken after the registry is built and before the restore, so a difference can come only from
  // threads the restore starts.
  const size_t threads_before = thread_count();
  reg.restore_sessions(frozen);
  // A waiter for the reaped child would report a failed wait as exit -1 at
  // once and end; an exited session keeps no thread of its own.
  EXPECT_TRUE(poll_until([&] { return thread_count() <= threads_before; }, 5s))
      << thread_count() << " threads, " << threads_before << " before the restore";
  TestViewer v(*reg.find_session(id), 1, false);
  // A second Exited event would tell viewers of an exit they already know about. The carried
  // exit_announced flag records that it has been sent.
  EXPECT_TRUE(v.seen().events.empty());
  EXPECT_EQ(reg.list_session_infos().at(0).exited, 3);
  EXPECT_NE(capture(*reg.find_session(id)).find("bye"), std::string::npos);
  EXPECT_TRUE(reg.kill_session(id));
  EXPECT_TRUE(old_reg.kill_session(id));
}

TEST(RegistryFreeze, ACorruptSnapshotFailsTheRestoreBeforeAnythingChanges) {
  struct Case {
    std::string bytes;
  } cases[] = {{""}, {"not a snapshot at all"}};
  for (const auto& c : cases) {
    auto old_reg = new_registry();
    for (int i = 0; i < 2; ++i) old_reg.create_session({"/bin/sh", "-c", "exec sleep 1000"}, 80, 24, {}, {});
    auto frozen = old_reg.freeze_sessions();
    ASSERT_EQ(frozen.sessions.size(), 2u);
    // Only the second of two snapshots is damaged. A restore that checked and rebuilt the sessions
    // one at a time would already have listed session 1 when it reached the bad one.
    const int bad = frozen.sessions[1].snapshot_fd.get();
    ASSERT_EQ(::ftruncate(bad, 0), 0);
    // The bytes are written in place at offset 0, so the carried descriptor and its file position
    // stay as they were. In the empty case zero bytes are written and the file keeps length 0.
    ASSERT_EQ(::pwrite(bad, c.bytes.data(), c.bytes.size(), 0), static_cast<ssize_t>(c.bytes.size()));
    auto reg = new_registry();
    try {
      reg.restore_sessions(frozen);
      ADD_FAILURE() << "restored from " << c.bytes;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), "session 2's snapshot") << e.one_line();
      ASSERT_GE(e.chain().size(), 3u) << e.one_line();
      // Bad input may be turned down at either of two stages, when the decoder is set up or while
      // it decodes, so both texts are accepted.
      EXPECT_TRUE(e.chain()[1] == "snapshot decoder" || e.chain()[1] == "snapshot decode") << e.one_line();
    }
    EXPECT_TRUE(reg.list_session_infos().empty());
    EXPECT_EQ(reg.next_session_id(), 1u);
    ASSERT_EQ(frozen.sessions.size(), 2u) << "the carried sessions stay for a fall-back";
    for (const auto& s : frozen.sessions) EXPECT_TRUE(fd_open(s.pty_fd.get()) && fd_open(s.snapshot_fd.get()));
    for (uint64_t id : {1, 2}) EXPECT_TRUE(old_reg.kill_session(id));
  }
}

TEST(RegistryFreeze, ASessionThatCannotBeRebuiltIsLeftOutWithItsSandboxEntry) {
  auto old_reg = new_registry();
  for (int i = 0; i < 2; ++i) old_reg.create_session({"/bin/sh", "-c", "exec sleep 1000"}, 80, 24, {}, {});
  auto frozen = old_reg.freeze_sessions();
  ASSERT_EQ(frozen.sessions.size(), 2u);
  // Session 1 is still running, so without its PTY there is nothing to rebuild it on. That differs
  // from an exited session, which is restored without one. The loss is no error for the restore as
  // a whole: session 2 must still come back.
  frozen.sessions[0].pty_fd.reset();
  // The three entries cover three cases: 1 belongs to the session left out, 2 to the one restored,
  // and 7 to no carried session. Only the entry for 2 may survive, since a sandbox without a
  // session would have nothing to end it.
  for (uint64_t id : {1, 2, 7}) frozen.sandboxes.emplace_back(id, SandboxEntry{{}, "/w" + std::to_string(id), "/workspace", {}, 0, true, {}});
  frozen.next_session_id = 10;
  auto reg = new_registry();
  reg.restore_sessions(frozen);
  auto infos = reg.list_session_infos();
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_EQ(infos[0].id, 2u);
  EXPECT_FALSE(reg.find_sandbox(1));
  EXPECT_FALSE(reg.find_sandbox(7));
  ASSERT_TRUE(reg.find_sandbox(2));
  EXPECT_EQ(reg.find_sandbox(2)->workspace, "/w2");
  EXPECT_EQ(reg.next_session_id(), 10u);
  EXPECT_TRUE(reg.kill_session(2));
  EXPECT_TRUE(old_reg.kill_session(1));
}

TEST(RegistryFreeze, ResumeLetsOutputFlowAgainWithNothingLostAndDiscardingClosesTheDescriptors) {
  auto reg = new_registry();
  std::vector<std::unique_ptr<TestViewer>> viewers;
  for (int i = 0; i < 2; ++i) {
    // The command waits in read until the viewer is attached and a newline is sent, so the viewer
    // sees the output from its first byte. The terminal's echo of that newline is the line break
    // at the start of the expected text.
    const uint64_t id = reg.create_session({"/bin/sh", "-c", "read x; seq 1 200000; exec sleep 1000"}, 80, 24, {}, {}).id;
    viewers.push_back(std::make_unique<TestViewer>(*reg.find_session(id), 1, true));
    reg.find_session(id)->sender.send(command::Input{{'\n'}, 1});
  }
  // Both sessions are caught in mid-flow: a little over 1000 bytes have arrived of the 1488897
  // expected, which are 1088895 digits, 400000 bytes of line ends and the 2 echoed ones.
  for (auto& v : viewers) ASSERT_TRUE(v->wait([](const auto& s) { return s.output.size() > 1000; }));
  std::vector<int> fds;
  {
    FrozenSessions frozen = reg.freeze_sessions();
    ASSERT_EQ(frozen.sessions.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      const auto& c = frozen.sessions[i];
      fds.push_back(c.pty_fd.get());
      fds.push_back(c.snapshot_fd.get());
      EXPECT_TRUE(viewers[i]->wait([&](const auto& s) { return s.next_offset == c.output_offset; }));
    }
    // Frozen, no session has a PTY reader left to give a viewer more.
    for (uint64_t id : {1, 2})
      EXPECT_TRUE(poll_until([&] { return threads_named("pty-read-" + std::to_string(id)) == 0; }, 5s)) << id;
    // The positions are compared again now that the reader threads are gone. The first check
    // showed that the viewers reached the offset, this one that they did not move past it.
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(viewers[i]->seen().next_offset, frozen.sessions[i].output_offset);
  }
  // Leaving the block destroyed the frozen set and with it the descriptors. This is checked before
  // the resume because newly opened descriptors could take over the same numbers.
  for (int fd : fds) EXPECT_FALSE(fd_open(fd)) << fd;
  reg.resume_sessions();
  std::string expected = "\r\n";
  for (int i = 1; i <= 200000; ++i) expected += std::to_string(i) + "\r\n";
  for (auto& v : viewers) {
    // Waiting for at least the expected size and then comparing exactly catches lost, repeated and
    // surplus bytes alike.
    EXPECT_TRUE(v->wait([&](const auto& s) { return s.output.size() >= expected.size(); }, 60s));
    auto s = v->seen();
    EXPECT_FALSE(s.gap);
    EXPECT_TRUE(s.output == expected) << "output differs; size " << s.output.size() << " vs " << expected.size();
  }
  for (uint64_t id : {1, 2}) EXPECT_TRUE(reg.kill_session(id));
}

// Session 2 is a stand-in that answers a freeze as told; sessions 1 and 3
// are real and must come out of every freeze usable.
TEST(RegistryFreeze, OneSessionFailingOrNotAnsweringFailsTheFreezeAndTheOthersResume) {
  enum class Answer { error, never, drop };
  struct Case {
    Answer answer;
    std::vector<std::string> error;  // empty: the freeze succeeds without session 2
  } cases[] = {
      {Answer::error, {"freezing session 2", "the PTY reader did not stop in time"}},
      {Answer::never, {"session 2 did not answer the freeze in time"}},
      {Answer::drop, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    auto reg = new_registry();
    reg.create_session({"/bin/sh", "-c", "exec cat"}, 80, 24, {}, {});
    auto [tx, rx] = make_session_channel();
    base::Watch<SessionInfo> cell(SessionInfo{});
    // The hand-made session takes its id from the same counter, which puts it between the two real
    // ones as number 2. Its receiving half is served by the thread below.
    reg.insert_session(SessionHandle{tx, cell.subscribe(), reg.take_session_id()}, std::nullopt);
    reg.create_session({"/bin/sh", "-c", "exec cat"}, 80, 24, {}, {});
    std::vector<std::string> fake_log;
    // Keeping the reply sender here leaves the channel open and silent, so the freeze runs into
    // its limit. In the drop case the sender dies with the message at the end of the loop pass,
    // which the freeze can notice at once and treats as a session that has ended.
    std::optional<base::OneshotSender<FreezeReply>> held;
    std::thread fake([&, rx = std::move(rx)]() mutable {
      while (auto m = rx.recv()) {
        auto& cmd = std::get<message::Command>(*m).command;
        if (auto* f = std::get_if<command::Freeze>(&cmd)) {
          fake_log.push_back("freeze");
          if (c.answer == Answer::error) f->reply.send(base::Error("the PTY reader did not stop in time"));
          if (c.answer == Answer::never) held = std::move(f->reply);
        } else if (std::holds_alternative<command::Resume>(cmd)) {
          fake_log.push_back("resume");
        } else if (std::holds_alternative<command::KillChild>(cmd)) {
          return;
        }
      }
    });
    std::vector<std::unique_ptr<TestViewer>> viewers;
    for (uint64_t id : {1, 3}) viewers.push_back(std::make_unique<TestViewer>(*reg.find_session(id), 1, true));

    const auto started = std::chrono::steady_clock::now();
    // Success and failure are both turned into a list of strings, the carried ids or the error
    // chain, so one comparison serves all cases. The frozen set dies inside the coroutine, which
    // closes its descriptors before the sessions are used again.
    auto outcome = base::testing::run([&]() -> boost::asio::awaitable<std::vector<std::string>> {
      try {
        FrozenSessions frozen = co_await reg.freeze_sessions_blocking(2s);
        std::vector<std::string> ids;
        for (const auto& s : frozen.sessions) ids.push_back(std::to_string(s.id));
        co_return ids;
      } catch (const base::Error& e) {
        co_return e.chain();
      }
    }());
    // The bound lies between the 2 s passed in and the default of 15 s, so it fails if the
    // argument is ignored.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "not held up by the default limit";
    if (c.error.empty()) {
      EXPECT_EQ(outcome, (std::vector<std::string>{"1", "3"}));
      // Only a successful freeze is resumed by hand, as the asynchronous form resumes the sessions
      // itself when it fails. A resume in the other branch as well would put a second entry in the
      // log checked below.
      reg.resume_sessions();
    } else {
      EXPECT_EQ(outcome, c.error);
    }
    for (size_t i = 0; i < 2; ++i) {
      const uint64_t id = i == 0 ? 1 : 3;
      reg.find_session(id)->sender.send(command::Input{{'p', 'i', 'n', 'g', '\n'}, 1});
      EXPECT_TRUE(viewers[i]->wait([](const auto& s) { return s.output == "ping\r\nping\r\n"; })) << id;
    }
    for (uint64_t id : {1, 2, 3}) EXPECT_TRUE(reg.kill_session(id));
    // Killing session 2 sends the command that ends this thread, so the join must come after the
    // kills. The join also makes it sound to read the log without a lock.
    fake.join();
    EXPECT_EQ(fake_log, (std::vector<std::string>{"freeze", "resume"}));
    if (held) {
      EXPECT_TRUE(held->is_closed()) << "a late answer is dropped";
    }
  }
}

TEST(RegistryFreeze, EverySessionIsAskedAtOnceSoSlowFreezesOverlap) {
  // Each takes its time to answer; asked one after another they would be
  // asked this far apart.
  constexpr auto each = 600ms;
  constexpr int count = 4;
  auto reg = new_registry();
  std::vector<std::thread> fakes;
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates under them.
  std::vector<std::chrono::steady_clock::time_point> asked(count);
  for (int i = 0; i < count; ++i) {
    auto [tx, rx] = make_session_channel();
    base::Watch<SessionInfo> cell(SessionInfo{});
    reg.insert_session(SessionHandle{tx, cell.subscribe(), reg.take_session_id()}, std::nullopt);
    fakes.emplace_back([&asked, i, each, rx = std::move(rx)]() mutable {
      while (auto m = rx.recv()) {
        auto& cmd = std::get<message::Command>(*m).command;
        if (auto* f = std::get_if<command::Freeze>(&cmd)) {
          asked[i] = std::chrono::steady_clock::now();
          std::this_thread::sleep_for(each);
          // Moving the reply into a local destroys it at the end of this block, after the sleep.
          // The freeze thus learns of each missing answer 600 ms after asking.
          auto dropped = std::move(f->reply);  // no answer: the session is not carried
        } else if (std::holds_alternative<command::KillChild>(cmd)) {
          return;
        }
      }
    });
  }
  const auto started = std::chrono::steady_clock::now();
  FrozenSessions frozen = reg.freeze_sessions(10s);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(frozen.sessions.empty());
  const auto [first, last] = std::minmax_element(asked.begin(), asked.end());
  // Asked in turn, the four would be spread over 1800 ms and take 2400 ms in all. Asked together,
  // they must lie within 300 ms and finish within 1200 ms.
  EXPECT_LT(*last - *first, each / 2) << "every session is asked before any has answered";
  EXPECT_LT(took, each * 2) << "the waits overlap";
  reg.resume_sessions();
  for (int i = 1; i <= count; ++i) EXPECT_TRUE(reg.kill_session(uint64_t(i)));
  for (auto& f : fakes) f.join();
}

TEST(RegistryFreeze, SocketsAreCarriedAsPlainDuplicatesAndOneThatCannotBeFailsTheFreeze) {
  auto reg = new_registry();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  // The task has no stop function and does not own the listener, so this test closes the
  // descriptor itself at the end.
  reg.insert_socket(5, SocketEntry{"/nonexistent/run/5", SocketTask{}, listener});
  int carried = -1;
  {
    auto frozen = reg.freeze_sessions();
    ASSERT_EQ(frozen.sockets.size(), 1u);
    const auto& s = frozen.sockets[0];
    EXPECT_EQ(s.session_id, 5u);
    EXPECT_EQ(s.path, "/nonexistent/run/5");
    carried = s.fd.get();
    EXPECT_NE(carried, listener);
    // F_GETFD returns the descriptor flags, and 0 means close-on-exec is not set although the
    // listener was opened with it. With the flag set, the exec of a hand-over would close the
    // socket.
    EXPECT_EQ(::fcntl(carried, F_GETFD), 0) << "close-on-exec clear";
    struct stat a {}, b {};
    ASSERT_EQ(::fstat(carried, &a), 0);
    ASSERT_EQ(::fstat(listener, &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
  }
  EXPECT_FALSE(fd_open(carried));
  EXPECT_TRUE(fd_open(listener)) << "the registry's own listener stays";

  // Descriptor -1 cannot be duplicated. Socket 5 sorts before 9 in the map, so its duplicate can
  // already exist when this one fails, and the descriptor count shows whether it was closed again.
  // The 9 in the error text is the system's error number, not the session id.
  reg.insert_socket(9, SocketEntry{"/nonexistent/run/9", SocketTask{}, -1});
  const size_t before = open_fd_count();
  try {
    reg.freeze_sessions();
    ADD_FAILURE() << "froze a socket it could not duplicate";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(), "session 9's socket");
    EXPECT_EQ(e.causes(), (std::vector<std::string>{"dup of fd -1", "Bad file descriptor (os error 9)"}));
  }
  EXPECT_EQ(open_fd_count(), before) << "the duplicate of socket 5 is closed again";
  ::close(listener);
}


// ---------------------------------------------------------------- across an exec

// The test runs in a child process, which freezes its sessions and
// replaces itself with this same binary, as an upgrade does; the new
// image restores them and checks them.
constexpr const char* handover_test = "RegistryFreeze.SessionsSurviveAnExecOfTheirProcess";

std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  // The kernel separates the arguments with zero bytes, so these serve as the line end. Passing
  // them on unchanged keeps the test filter, and the next image runs this same test.
  for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  return args;
}

// Built before a fork, so the child only calls execve.
struct ExecOfSelf {
  std::vector<std::string> args, env;
  std::vector<char*> argv, envp;
  // The pointer lists refer to the strings held in args and env, so those two must not change
  // afterwards, and a copy of the object would still point into the first one. execve needs the
  // null at the end of each list.
  ExecOfSelf(std::vector<std::string> a, std::vector<std::string> e) : args(std::move(a)), env(std::move(e)) {
    for (auto& x : args) argv.push_back(x.data());
    argv.push_back(nullptr);
    for (auto& x : env) envp.push_back(x.data());
    envp.push_back(nullptr);
  }
  // Returns only when the exec failed. What happens then is left to the caller.
  void run() { ::execve("/proc/self/exe", argv.data(), envp.data()); }
};

// Inherited variables with this prefix are dropped before the new ones are appended. Otherwise the
// second exec would carry both freeze and restore, getenv would find the older entry first, and
// the process would freeze and exec again instead of restoring.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::string_view(*e).rfind("FL_HANDOVER", 0) != 0) env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (off_t at = 0;;) {
    // Reading by position is needed because the file offset survives an exec, and writing the
    // screen left it at the end. A plain read would return nothing.
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

void freeze_and_exec() {
  auto reg = new_registry();
  const uint64_t shell = reg.create_session({"/bin/sh"}, 80, 24, {}, {}).id;
  const uint64_t counting = reg.create_session({"/bin/sh", "-c", "seq 1 3000; exec cat"}, 90, 20, {}, {}).id;
  TestViewer typist(*reg.find_session(shell), 1, true);
  reg.find_session(shell)->sender.send(command::Input{{'e', 'c', 'h', 'o', ' ', 'h', 'i', '\n'}, 1});
  std::map<uint64_t, std::string> screens;
  screens[shell] = settled_capture(*reg.find_session(shell), [](const std::string& s) {
    const size_t hi = s.rfind("hi");
    return hi != std::string::npos && s.find_first_of("$#", hi) != std::string::npos;
  });
  screens[counting] = settled_capture(*reg.find_session(counting),
                                      [](const std::string& s) { return s.find("3000") != std::string::npos; });
  FrozenSessions frozen = reg.freeze_sessions();
  ASSERT_EQ(frozen.sessions.size(), 2u);
  std::string carried;
  for (auto& c : frozen.sessions) {
    base::UniqueFd screen = base::create_memfd("screen");
    ASSERT_EQ(::write(screen.get(), screens[c.id].data(), screens[c.id].size()),
              static_cast<ssize_t>(screens[c.id].size()));
    base::set_cloexec(screen.get(), false);
    // release gives up ownership, so no destructor closes these descriptors before the exec, and
    // their bare numbers stay valid in the new image. The order of the eight fields must match the
    // extraction in restore_after_exec, with spaces between fields and a semicolon after each
    // session.
    carried += fmt::format("{} {} {} {} {} {} {} {};", c.id, c.output_offset, c.child_pid, c.pty_fd.release(),
                           c.snapshot_fd.release(), screen.release(), c.info->cols, c.info->rows);
  }
  ExecOfSelf(own_arguments(), environment_with({"FL_HANDOVER=restore", "FL_HANDOVER_SESSIONS=" + carried,
                                                fmt::format("FL_HANDOVER_NEXT={}", frozen.next_session_id)}))
      .run();
  FAIL() << "exec: " << std::strerror(errno);
}

void restore_after_exec() {
  FrozenSessions frozen;
  frozen.next_session_id = std::stoull(std::getenv("FL_HANDOVER_NEXT"));
  std::map<uint64_t, int> screens;
  std::istringstream in(std::getenv("FL_HANDOVER_SESSIONS"));
  for (std::string item; std::getline(in, item, ';');) {
    std::istringstream fields(item);
    CarriedSession c;
    int pty = -1, snapshot = -1, screen = -1;
    // Just the size and the id of the info are carried in this short form. The child's pid still
    // works because an exec keeps the process id, so the shells remain children of this process
    // and can be waited for.
    fields >> c.id >> c.output_offset >> c.child_pid >> pty >> snapshot >> screen >> c.info->cols >> c.info->rows;
    c.info->id = c.id;
    c.pty_fd.reset(pty);
    c.snapshot_fd.reset(snapshot);
    screens[c.id] = screen;
    frozen.sessions.push_back(std::move(c));
  }
  ASSERT_EQ(frozen.sessions.size(), 2u);
  auto reg = new_registry();
  reg.restore_sessions(frozen);
  for (const auto& [id, fd] : screens) {
    EXPECT_EQ(capture(*reg.find_session(id)), read_all(fd)) << "session " << id;
    ::close(fd);
  }
  TestViewer cat(*reg.find_session(2), 1, true);
  reg.find_session(2)->sender.send(command::Input{{'a', 'b', 'c', '\n'}, 1});
  EXPECT_TRUE(cat.wait([](const auto& s) { return s.output == "abc\r\nabc\r\n"; })) << cat.seen().output;
  // The child of the previous image is reaped by the restored waiter.
  TestViewer sh(*reg.find_session(1), 2, true);
  // One line tests both directions: the computed 42 proves that input and output work on the
  // restored PTY, and the exit status 7 proves that the exit of a child started by the previous
  // image is collected.
  reg.find_session(1)->sender.send(command::Input{{'e', 'c', 'h', 'o', ' ', '$', '(', '(', '6', '*', '7', ')', ')', ';',
                                                   ' ', 'e', 'x', 'i', 't', ' ', '7', '\n'},
                                                  2});
  EXPECT_TRUE(sh.wait([](const auto& s) { return s.output.find("\r\n42\r\n") != std::string::npos; }));
  EXPECT_TRUE(poll_until([&] { return reg.find_session(1)->info.get().exited == 7; })) << "exit status 7";
  EXPECT_EQ(reg.create_session({"/bin/sh", "-c", "exec sleep 1000"}, 80, 24, {}, {}).id, 3u);
  for (uint64_t id : {1, 2, 3}) EXPECT_TRUE(reg.kill_session(id));
}

TEST(RegistryFreeze, SessionsSurviveAnExecOfTheirProcess) {
  // The variable tells the three roles of this test apart. Without it the process is the parent
  // that forks; with freeze it is the child before the second exec, with any other value the image
  // after it. Both execs keep the pid, so the parent waits for one process throughout.
  if (const char* stage = std::getenv("FL_HANDOVER")) {
    if (std::string_view(stage) == "freeze") freeze_and_exec();
    else restore_after_exec();
    return;
  }
  ExecOfSelf first({"/proc/self/exe", fmt::format("--gtest_filter={}", handover_test)},
                   environment_with({"FL_HANDOVER=freeze"}));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only reached past this call if the exec fails. The exit code 127 then makes the parent's
    // final check fail, and _exit skips the handlers and buffered output copied from the parent.
    first.run();
    ::_exit(127);
  }
  int status = 0;
  // Polling with WNOHANG puts a limit on the wait. A child that hangs is killed and reaped before
  // the assertion, so it does not outlive the test.
  const bool ended = poll_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 90s);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << "the process across the exec did not finish";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "its checks failed (its output is above)";
}

}  // namespace
}  // namespace zezozuzizovu
