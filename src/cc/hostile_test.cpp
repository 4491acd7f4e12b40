// Hostile control-mode lines over the real connection rig: counts and sizes
// far beyond what can matter, formats that multiply what they name, a
// command that fails inside, and a client that sends and never reads.
#include <dirent.h>
#include <sys/socket.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <set>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <fmt/format.h>

#include "cc/control.hpp"
#include "cc/test_util.hpp"
#include "proto/access_level.hpp"
#include "session/registry.hpp"

// One allocation of a marked size fails once when armed: a command that
// meets the end of memory, as a real client's may.
namespace {
std::atomic<size_t> failing_size{0};
}  // namespace

void* operator new(size_t n) {
  if (n != 0 && failing_size.load(std::memory_order_relaxed) == n && failing_size.exchange(0) == n)
    throw std::bad_alloc();
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace zezozuzizovu {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::CcRig;
using testing::rss_bytes;

// What the process has open, by what each descriptor is.
std::multiset<std::string> open_descriptors() {
  std::multiset<std::string> out;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      char target[256] = {};
      const std::string path = std::string("/proc/self/fd/") + e->d_name;
      if (e->d_name[0] != '.' && ::readlink(path.c_str(), target, sizeof target - 1) > 0) out.insert(target);
    }
    ::closedir(d);
  }
  return out;
}

std::string difference(const std::multiset<std::string>& before, const std::multiset<std::string>& after) {
  std::vector<std::string> more;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(more));
  std::string out;
  for (const auto& m : more) out += m + " ";
  return out;
}

TEST(CcHostile, CountsAndSizesBeyondWhatCanMatterAreAnsweredAtOnce) {
  CcRig rig;
  const uint64_t a = rig.new_session();
  rig.connect();
  rig.greeting();
  struct Row {
    std::string command;
    std::optional<std::string> refusal;  // none: answered as a success
  };
  const std::vector<Row> rows = {
      {fmt::format("send-keys -t %{} -N 18446744073709551615", a), "repeat count too large"},
      {fmt::format("send-keys -t %{} -N 4294967295", a), std::nullopt},
      {fmt::format("send-keys -t %{} -H -N 4294967295 zz", a), std::nullopt},
      {fmt::format("send-keys -t %{} -N 4294967295 -l ''", a), std::nullopt},
      {fmt::format("send-keys -t %{} -N 0 x", a), "repeat count too small"},
      {fmt::format("capture-pane -p -t %{} -S -18446744073709551615 -E 18446744073709551615", a), std::nullopt},
      {fmt::format("capture-pane -p -t %{} -S -", a), std::nullopt},
      {fmt::format("capture-pane -p -t %{} -S - -E -", a), std::nullopt},
      {fmt::format("capture-pane -p -t %{} -S -2147483648 -E 32767", a), std::nullopt},
      {fmt::format("resize-window -t @{} -x 65535 -y 65535", a), "width too large"},
      {fmt::format("resize-window -t @{} -x 80 -y 0", a), "height too small"},
      {"refresh-client -C 65535x65535", "size too small or too big"},
      {"refresh-client -C 10000x10000", std::nullopt},
  };
  for (const auto& row : rows) {
    const auto start = Clock::now();
    auto [body, failed] = rig.run(row.command);
    EXPECT_LT(Clock::now() - start, 1s) << row.command;
    EXPECT_EQ(failed, row.refusal.has_value()) << row.command;
    if (row.refusal) {
      EXPECT_EQ(body, std::vector<std::string>{*row.refusal}) << row.command;
    }
    EXPECT_EQ(rig.ok("display-message -p ping"), std::vector<std::string>{"ping"}) << "after " << row.command;
  }
}

TEST(CcHostile, AmplifyingFormatsStopAtTheReplyBudget) {
  CcRig rig;
  std::vector<uint64_t> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(rig.new_session());
  rig.connect(AccessLevel::ReadOnly);
  rig.greeting();
  // A read-only client renames what it sees; the name is capped as a title.
  rig.ok("rename-session " + std::string(100 << 10, 'n'));
  const auto name = rig.ok("display-message -p '#{session_name}'");
  ASSERT_EQ(name.size(), 1u);
  EXPECT_LE(name[0].size(), 4096u);
  std::string names;
  for (int i = 0; i < 2000; ++i) names += "#{session_name}";
  std::string titles;
  for (int i = 0; i < 400; ++i) titles += "#{window_name}#{window_layout}";
  // The titles are the sessions' own, as long as a session keeps one.
  for (uint64_t id : ids) {
    auto session = rig.registry().find_session(id);
    ASSERT_TRUE(session);
    (void)session->sender.send(command::SetTitle{std::string(8192, 't')});
  }
  for (const auto deadline = Clock::now() + 10s;; std::this_thread::sleep_for(20ms)) {
    const auto got = rig.ok(fmt::format("display-message -p -t @{} '#{{window_name}}'", ids.back()));
    if (!got.empty() && got[0].size() >= 4000) break;
    ASSERT_LT(Clock::now(), deadline) << "the titles did not change";
  }
  const std::vector<std::string> formats = {
      "display-message -p '" + names + "'",
      "list-windows -F '" + titles + "'",
      "list-panes -a -F '" + titles + "'",
  };
  const uint64_t before = rss_bytes();
  uint64_t peak = before;
  for (const auto& command : formats) {
    for (int i = 0; i < 5; ++i) {
      auto [body, failed] = rig.run(command);
      EXPECT_TRUE(failed) << command.substr(0, 40);
      EXPECT_EQ(body, std::vector<std::string>{fmt::format("reply too long (more than {} bytes)", cc_reply_budget)});
      peak = std::max(peak, rss_bytes());
      EXPECT_EQ(rig.ok("display-message -p ping"), std::vector<std::string>{"ping"});
    }
  }
  EXPECT_LE(peak, before + cc_reply_budget + (uint64_t{16} << 20)) << "grew by " << (peak - before) / (1 << 20) << " MiB";
}

TEST(CcHostile, AClientThatSendsLongLinesAndNeverReadsParksAboutOne) {
  CcRig rig;
  rig.new_session();
  rig.connect();
  const uint64_t before = rss_bytes();
  // Each reply is as long as its line: the replies fill the budget, then
  // the lines wait. 100 lines of almost 1 MiB each.
  const std::string line = "display-message -p " + std::string(cc_max_line_bytes - 64, 'x') + "\n";
  const int fd = rig.fd();
  std::thread sender([&] {
    for (int i = 0; i < 100; ++i)
      for (size_t done = 0; done < line.size();) {
        const ssize_t n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += size_t(n);
      }
  });
  uint64_t peak = before;
  for (const auto deadline = Clock::now() + 3s; Clock::now() < deadline; std::this_thread::sleep_for(50ms))
    peak = std::max(peak, rss_bytes());
  // The sender stays blocked in its write: the daemon stopped taking lines.
  EXPECT_LE(peak, before + cc_reply_budget + (uint64_t{16} << 20)) << "grew by " << (peak - before) / (1 << 20) << " MiB";
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
}

TEST(CcHostile, ACommandThatFailsInsideClosesTheConnectionAndHoldsNoDescriptor) {
  CcRig rig;
  const uint64_t a = rig.new_session();
  const auto before = open_descriptors();
  rig.connect();
  rig.greeting();
  rig.ok("display-message -p ready");
  // The keys' buffer is the one allocation of this size.
  const std::string keys(111111, 'k');
  failing_size = keys.size();
  rig.send(fmt::format("send-keys -t %{} -l {}\n", a, keys));
  for (const auto deadline = Clock::now() + 10s;;) {
    auto l = rig.line(10s);
    if (!l) break;
    ASSERT_LT(Clock::now(), deadline) << "the connection stayed open";
  }
  failing_size = 0;
  EXPECT_TRUE(rig.ended(5s));
  // Of the connection's sockets only the test's own end is left (the
  // runtime's own descriptors come with its first connection).
  const auto sockets = [](const std::multiset<std::string>& fds) {
    return std::count_if(fds.begin(), fds.end(), [](const std::string& f) { return f.starts_with("socket:"); });
  };
  for (const auto deadline = Clock::now() + 5s; sockets(open_descriptors()) != sockets(before) + 1;
       std::this_thread::sleep_for(20ms))
    ASSERT_LT(Clock::now(), deadline) << "held: " << difference(before, open_descriptors());
}

}  // namespace
}  // namespace zezozuzizovu
