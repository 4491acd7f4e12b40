// Prompts painted into a pane of a control-mode client: shown on the
// current window, moved, removed with a repaint; never for read-only
// clients.
#include "cc/test_util.hpp"
#include "daemon/approval_table.hpp"
#include "daemon/byte_stream.hpp"
#include "github/manager.hpp"
#include "daemon/context.hpp"
#include "proto/access_level.hpp"
#include "proto/records.hpp"
#include "proto/viewer_message.hpp"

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
  auto [request, decision] = rig.context().approvals->register_request(a + 1, "alice", a, "work");
  rig.connect(AccessLevel::ReadOnly);
  rig.greeting();
  events.send(vm::GithubLoginRequested{"WXYZ-1234", "http://x/d", 0, ""});
  EXPECT_FALSE(pane_line_within(rig, a, "WXYZ|alice", 1s));
  EXPECT_EQ(rig.ok("display-message -p '#{pane_id}'"), std::vector<std::string>{fmt::format("%{}", a)});
  // Nor can it answer a request.
  EXPECT_EQ(rig.fails(fmt::format("send-keys -t %{} y", a)), "read-only client");
  EXPECT_EQ(rig.context().approvals->list().size(), 1u);
}

TEST(CcModal, JoinRequestIsAnsweredOnlyByALoneYOrNOnItsPaneAfterTheGrace) {
  CcRig rig;
  const uint64_t a = rig.new_session({"/bin/sh", "-c", "echo first; exec cat"});
  const uint64_t b = rig.new_session();
  auto approvals = rig.context().approvals;
  auto decided = approvals->subscribe();
  // Pending before the client comes: shown at once on the current window.
  auto [early, early_decision] = approvals->register_request(b, "alice", a, "work");
  rig.connect();
  rig.greeting();
  EXPECT_TRUE(pane_line_within(rig, a, "alice", 10s)) << "no box for the pending request";
  // Typed the moment the box came up: it does not count.
  EXPECT_TRUE(rig.ok(fmt::format("send-keys -t %{} y", a)).empty());
  std::this_thread::sleep_for(cc_prompt_grace + 100ms);
  // More than one key, or another key, answers nothing and types nothing.
  for (const std::string keys : {"yes", "-N 2 y", "-l 'y y'", "Enter", "-H 79 79"})
    EXPECT_TRUE(rig.ok(fmt::format("send-keys -t %{} {}", a, keys)).empty()) << keys;
  // On a window without the box the key goes to its session.
  EXPECT_TRUE(rig.ok(fmt::format("send-keys -t %{} y", b)).empty());
  rig.until(fmt::format("^%output %{} y", b));
  EXPECT_TRUE(std::holds_alternative<base::TimedOut>(early_decision.wait_for(0ms)));
  EXPECT_EQ(approvals->list().size(), 1u);
  EXPECT_TRUE(rig.ok(fmt::format("send-keys -t %{} Y", a)).empty());
  auto got = early_decision.wait_for(5s);
  ASSERT_TRUE(std::holds_alternative<bool>(got)) << "the request was not answered";
  EXPECT_TRUE(std::get<bool>(got));

  // A request made while the client is there replaces the box; n refuses it.
  auto [late, late_decision] = approvals->register_request(b, "bobby", a, "work");
  EXPECT_TRUE(pane_line_within(rig, a, "bobby", 10s)) << "no box for the new request";
  std::this_thread::sleep_for(cc_prompt_grace + 100ms);
  EXPECT_TRUE(rig.ok(fmt::format("send-keys -t %{} n", a)).empty());
  got = late_decision.wait_for(5s);
  ASSERT_TRUE(std::holds_alternative<bool>(got)) << "the request was not answered";
  EXPECT_FALSE(std::get<bool>(got));
  // None pending: the pane is repainted without the box.
  const auto lines = rig.until(fmt::format("^%output %{} .*first", a));
  EXPECT_EQ(lines.back().find("bobby"), std::string::npos) << lines.back();
  // Whoever answered is named in the decision.
  using Decision = std::pair<uint64_t, std::string>;
  std::vector<Decision> deciders;
  while (auto r = decided.try_recv())
    if (auto* resolved = r->value() ? std::get_if<vm::ApprovalResolved>(r->value()) : nullptr)
      deciders.emplace_back(resolved->request_id, resolved->decided_by);
  EXPECT_EQ(deciders, (std::vector<Decision>{{early.id, "tester (cc)"}, {late.id, "tester (cc)"}}));
}

}  // namespace
}  // namespace zezozuzizovu
