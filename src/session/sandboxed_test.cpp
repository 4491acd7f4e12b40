// g++ 12 takes the copy of an event out of the broadcast ring for a read
// of an uninitialised optional once enough is inlined into this file.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "proto/records.hpp"
#include "proto/session_event.hpp"
#include "proto/session_info.hpp"
#include "session/sandboxed.hpp"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/error.hpp"
#include "sandbox/session_sandbox.hpp"
#include "session/registry.hpp"
#include "session/test_util.hpp"

namespace zezozuzizovu {
namespace {

TEST(PidReport, OnlyAWholeLineOfDigitsInRangeIsAPid) {
  struct Case {
    std::string text;
    std::optional<uint32_t> pid;
    std::string error;  // outermost message when it throws
  } cases[] = {
      {"", std::nullopt, ""},
      {"42", std::nullopt, ""},  // no newline yet: the launcher is still writing
      {"42\n", 42, ""},
      {"+42\nrest", 42, ""},
      {"2147483647\n", 2147483647u, ""},
      {"0\n", std::nullopt, "invalid sandbox init PID 0"},
      {"2147483648\n", std::nullopt, "invalid sandbox init PID 2147483648"},
      {"-5\n", std::nullopt, "invalid sandbox init PID notification"},
      {"+\n", std::nullopt, "invalid sandbox init PID notification"},
      {"\n", std::nullopt, "invalid sandbox init PID notification"},
      {"4294967296\n", std::nullopt, "invalid sandbox init PID notification"},
      {"12 \n", std::nullopt, "invalid sandbox init PID notification"},
  };
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(parse_pid_report(c.text), c.pid) << c.text;
      EXPECT_EQ(c.error, "") << c.text;
    } catch (const base::Error& e) {
      EXPECT_EQ(e.message(), c.error) << c.text;
    }
  }
}

// A sandboxed session binds folders of the daemon's HOME: the tests run
// with one of their own.
TEST(SandboxedSession, TestsRunWithAHomeOfTheirOwn) {
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  const struct passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  std::error_code ec;
  EXPECT_FALSE(std::filesystem::equivalent(home, pw->pw_dir, ec)) << "HOME is the user's home " << pw->pw_dir;
}

// The session's own command may ask the daemon about it (a join, `ls`)
// before its init has reported: it is listed when Created goes out, as a
// host session is, and a start that fails leaves nothing listed.
TEST(SandboxedSession, IsListedWhenCreatedGoesOutAndAFailedStartLeavesNothing) {
  namespace fs = std::filesystem;
  namespace sbx = ferrowlight_sandbox;
  char tmpl[] = "/tmp/fl-sbxs-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  struct Gone {
    fs::path dir;
    ~Gone() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } gone{dir};
  // Images without content: the sandbox cannot run its payload.
  auto ctx = std::make_shared<sbx::SandboxContext>();
  ctx->manifest = sbx::load_manifest(sbx::EMBEDDED_MANIFEST);
  ctx->state_dir = dir / "home" / "sandbox";
  ctx->store.root = ctx->state_dir / "store";
  ctx->exe = fs::path(FERROWLIGHT_BINARY_DIR) / "dunecell";
  for (const sbx::Image& im : ctx->manifest.image) {
    fs::create_directories(sbx::image_dir(ctx->store, im));
    std::ofstream(sbx::image_dir(ctx->store, im) / sbx::complete_marker) << im.sha256 << "\n";
  }
  fs::create_directories(dir / "project");

  auto reg = new_registry();
  reg.set_sandbox_context(ctx);
  auto rx = reg.session_events().subscribe();
  std::atomic<bool> stop{false};
  std::atomic<int> listed_at_created{-1};
  std::thread watcher([&] {
    while (!stop) {
      if (auto r = rx.try_recv()) {
        if (auto* item = r->value(); item && std::holds_alternative<session_event::Created>(item->second)) {
          listed_at_created = reg.find_session(item->first) ? 1 : 0;
          return;
        }
        continue;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  std::optional<SessionInfo> info;
  try {
    info = reg.create_session({"/bin/true"}, 80, 24, (dir / "project").string(), {});
  } catch (const base::Error&) {
  }
  ASSERT_TRUE(testing::poll_until([&] { return listed_at_created >= 0; }, std::chrono::seconds(5)));
  stop = true;
  watcher.join();
  EXPECT_EQ(listed_at_created, 1);
  if (info) {
    EXPECT_TRUE(reg.find_session(info->id));
    EXPECT_TRUE(reg.kill_session(info->id));
  } else {
    EXPECT_TRUE(reg.list_session_infos().empty());
  }
}

}  // namespace
}  // namespace zezozuzizovu
