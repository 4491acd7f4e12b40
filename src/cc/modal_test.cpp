// Prompts painted into a pane of a control-mode client: shown on the
// current window, moved, removed with a repaint; never for read-only
// clients.
#include "cc/test_util.hpp"
#include "github/manager.hpp"

namespace zezozuzizovu {
namespace {

using testing::CcRig;
using namespace std::chrono_literals;
namespace vm = ferrowlight_proto::viewer_message;

std::shared_ptr<GithubManager> fake_github(const GithubEvents& events) {
  return GithubManager::create(std::nullopt, "/nonexistent/github.json", "/nonexistent",
                               ferrowlight_ghproxy::TokenSlot(std::nullopt), "/nonexistent", events);
}

// Whether a line of pane `pane` matching `re` comes within `limit`.
bool pane_line_within(CcRig& rig, uint64_t pane, const std::string& re, std::chrono::milliseconds limit) {
  try {
    rig.until(fmt::format("^%output %{} .*{}", pane, re), limit);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

TEST(CcModal, GithubCodeShownOnTheCurrentWindowMovedThenRemovedWithARepaint) {
  CcRig rig;
  GithubEvents events(github_event_slots);
  rig.context().github = fake_github(events);
  const uint64_t a = rig.new_session({"/bin/sh", "-c", "echo first; exec cat"});
  const uint64_t b = rig.new_session({"/bin/sh", "-c", "echo second; exec cat"});
  rig.connect();
  rig.greeting();
  EXPECT_TRUE(rig.ok(fmt::format("select-window -t @{}", b)).empty());
  events.send(vm::GithubLoginRequested{"WXYZ-1234", "http://x/d", 0, ""});
  EXPECT_TRUE(pane_line_within(rig, b, "WXYZ-1234", 10s)) << "no box on the current window";
  // The same content again paints nothing new.
  events.send(vm::GithubLoginRequested{"WXYZ-1234", "http://x/d", 0, ""});
  EXPECT_FALSE(pane_line_within(rig, b, "WXYZ-1234", 500ms));
  // Another window becomes current: the box moves with the next show.
  EXPECT_TRUE(rig.ok(fmt::format("select-window -t @{}", a)).empty());
  EXPECT_TRUE(pane_line_within(rig, a, "WXYZ-1234", 10s)) << "the box did not move";
  // While the box is up, the pane's output goes under it, not around it.
  EXPECT_TRUE(rig.ok(fmt::format("send-keys -t %{} -l typed", a)).empty());
  EXPECT_TRUE(pane_line_within(rig, a, "typed", 10s));
  events.send(vm::GithubLoginResolved{true, "someone"});
  // The repaint of the whole pane, without the box.
  const auto lines = rig.until(fmt::format("^%output %{} .*first", a));
  EXPECT_EQ(lines.back().find("WXYZ"), std::string::npos) << lines.back();
}

TEST(CcModal, ReadOnlyClientGetsNoPrompt) {
  CcRig rig;
  GithubEvents events(github_event_slots);
  rig.context().github = fake_github(events);
  const uint64_t a = rig.new_session();
  rig.connect(AccessLevel::ReadOnly);
  rig.greeting();
  events.send(vm::GithubLoginRequested{"WXYZ-1234", "http://x/d", 0, ""});
  EXPECT_FALSE(pane_line_within(rig, a, "WXYZ", 1s));
  EXPECT_EQ(rig.ok("display-message -p '#{pane_id}'"), std::vector<std::string>{fmt::format("%{}", a)});
}

}  // namespace
}  // namespace zezozuzizovu
