#include "proto/approval_info.hpp"
#include "proto/viewer_message.hpp"
#include "screen/modal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "screen/paint_test_util.hpp"
#include "screen/modal_reply.hpp"

namespace zezozuzizovu {
namespace {

using namespace std::chrono_literals;
using testing::shared;
using testing::wait_until;
using testing::snapshot_after;
using testing::text;

namespace vm = ferrowlight_proto::viewer_message;
using ferrowlight_proto::ApprovalInfo;
using ferrowlight_proto::ViewerMessage;

ApprovalInfo approval(uint64_t id) {
  return ApprovalInfo{id, 10 + id, "from" + std::to_string(id), 2, "target", 1700000000000, 0};
}
ViewerMessage requested(uint64_t id) { return vm::ApprovalRequested{approval(id)}; }
ViewerMessage resolved(uint64_t id) { return vm::ApprovalResolved{id, true, "local"}; }
ViewerMessage listed(std::vector<uint64_t> ids) {
  vm::Approvals list;
  for (uint64_t id : ids) list.approvals.push_back(approval(id));
  return list;
}
const ViewerMessage kGithub =
    vm::GithubLoginRequested{"ABCD-1234", "https://github.com/login/device", 0, "s1"};
const ViewerMessage kGithubDone = vm::GithubLoginResolved{true, "octocat"};

std::string last_line(const ModalState& state) {
  auto content = modal_content(state);
  return content ? content->lines.back() : "";
}

TEST(ModalState, EventsChangeThePendingPrompts) {
  struct Step {
    ViewerMessage event;
    bool changed;
    size_t joins;
    bool github;
  };
  const Step steps[] = {
      {vm::JoinGranted{4}, false, 0, false}, {requested(1), true, 1, false},
      {requested(1), false, 1, false},       {listed({1}), false, 1, false},
      {listed({1, 2}), true, 2, false},      {resolved(7), false, 2, false},
      {kGithubDone, false, 2, false},        {kGithub, true, 2, true},
      {resolved(1), true, 1, true},          {kGithubDone, true, 1, false},
  };
  ModalState state;
  EXPECT_FALSE(
      update_modal_state(state, ferrowlight_proto::Reply{ferrowlight_proto::reply::Pong{}}));
  int i = 0;
  for (const Step& s : steps) {
    EXPECT_EQ(update_modal_state(state, s.event), s.changed) << "step " << i;
    EXPECT_EQ(state.joins.size(), s.joins) << "step " << i;
    EXPECT_EQ(state.github.has_value(), s.github) << "step " << i;
    ++i;
  }
}

TEST(ModalState, TheFullPendingSetDropsRequestsResolvedMeanwhile) {
  ModalState state;
  update_modal_state(state, requested(1));
  update_modal_state(state, requested(2));
  EXPECT_TRUE(update_modal_state(state, listed({2, 3})));
  ASSERT_EQ(state.joins.size(), 2u);
  EXPECT_EQ(state.joins[0].request_id, 2u);
  EXPECT_EQ(state.joins[1].request_id, 3u);
  EXPECT_TRUE(update_modal_state(state, listed({})));
  EXPECT_TRUE(state.joins.empty());
}

TEST(ModalContent, AJoinRequestAsksForYesOrNo) {
  ModalState state;
  const ferrowlight_proto::Reply event =
      vm::ApprovalRequested{ApprovalInfo{5, 3, "agent", 1, "shell", 0, 0}};
  EXPECT_TRUE(update_modal_state(state, event));
  EXPECT_FALSE(update_modal_state(state, event));
  auto content = modal_content(state);
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(content->sgr, "0;30;43");
  EXPECT_EQ(content->lines, (std::vector<std::string>{
                                "Session 3 (agent) wants to join session 1 (shell)'s sandbox.", "",
                                "Allow?  y = yes   n = no"}));
}

TEST(ModalContent, MoreWaitingRequestsAreCountedAndShownOldestFirst) {
  ModalState state;
  for (uint64_t id : {1, 2, 3}) update_modal_state(state, requested(id));
  EXPECT_EQ(last_line(state), "Allow?  y = yes   n = no   (2 more waiting)");
  EXPECT_EQ(modal_content(state)->lines[0].rfind("Session 11 (from1)", 0), 0u);
  update_modal_state(state, resolved(1));
  EXPECT_EQ(last_line(state), "Allow?  y = yes   n = no   (1 more waiting)");
  EXPECT_EQ(modal_content(state)->lines[0].rfind("Session 12 (from2)", 0), 0u);
}

TEST(ModalContent, TheGithubLineWaitsBehindJoinRequests) {
  ModalState state;
  update_modal_state(state, requested(1));
  update_modal_state(state, kGithub);
  EXPECT_EQ(modal_content(state)->sgr, "0;30;43");
  update_modal_state(state, resolved(1));
  auto content = modal_content(state);
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(content->sgr, "0;30;46");
  EXPECT_EQ(content->lines, (std::vector<std::string>{
                                "Session s1 needs GitHub: open https://github.com/login/device "
                                "and enter ABCD-1234"}));
  update_modal_state(state, kGithubDone);
  EXPECT_FALSE(modal_content(state).has_value());
  const ViewerMessage unnamed = vm::GithubLoginRequested{"WXYZ-0000", "https://x/", 0, ""};
  update_modal_state(state, unnamed);
  EXPECT_EQ(last_line(state), "A session needs GitHub: open https://x/ and enter WXYZ-0000");
}

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(OverlayRoute, DirectOutputPassesAndSnapshotsAreDropped) {
  OverlayRoute route = RouteDirect{};
  EXPECT_EQ(repaint_under_modal(route, shared(snapshot_after("x")), {}), std::nullopt);
  EXPECT_EQ(overlay_output(route, bytes("abc")), bytes("abc"));
  EXPECT_TRUE(std::holds_alternative<RouteDirect>(route));
}

TEST(OverlayRoute, APendingRepaintPaintsOnceThenGoesDirect) {
  OverlayRoute route = RouteRepaintPending{};
  EXPECT_EQ(overlay_output(route, bytes("abc")), bytes("abc"));
  const std::vector<uint8_t> tail = bytes("TAIL");
  auto painted = repaint_under_modal(route, shared(snapshot_after("hello")), tail);
  ASSERT_TRUE(painted.has_value());
  const std::string s = text(*painted);
  // It starts by putting the terminal back to defaults.
  EXPECT_EQ(s.rfind("\x18\x1b[?1049l", 0), 0u);
  EXPECT_NE(s.find("hello"), std::string::npos);
  EXPECT_EQ(s.substr(s.size() - 4), "TAIL");
  EXPECT_TRUE(std::holds_alternative<RouteDirect>(route));
  EXPECT_EQ(repaint_under_modal(route, shared(snapshot_after("again")), {}), std::nullopt);
}

TEST(OverlayRoute, AFailedRepaintStillGoesDirect) {
  OverlayRoute route = RouteRepaintPending{TerminalModes{}};
  EXPECT_EQ(repaint_under_modal(route, shared(bytes("junk")), {}), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<RouteDirect>(route));
}

TEST(OverlayRoute, OutputToAnEndedOverlayIsWrittenDirectly) {
  auto wanted = std::make_shared<std::atomic<bool>>(false);
  OverlayHandle handle = spawn_overlay_thread(
      [wanted](std::vector<uint8_t>) { return wanted->load(); }, "t", ModalContent{{"x"}, "0"});
  OverlayRoute route = RouteOverlay{handle.sender};
  EXPECT_EQ(repaint_under_modal(route, shared(snapshot_after("")), {}), std::nullopt);
  // The first paint answers false and the thread ends.
  ASSERT_TRUE(wait_until([&] { return !handle.sender.send(OverlayMessage{OverlayResize{1, 1}}); }));
  EXPECT_EQ(repaint_under_modal(route, shared(snapshot_after("")), {}), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<RouteOverlay>(route)) << "a snapshot leaves the route";
  EXPECT_EQ(overlay_output(route, bytes("lost?")), bytes("lost?"));
  EXPECT_TRUE(std::holds_alternative<RouteDirect>(route));
}

TEST(OverlayRoute, OutputWhileTheOverlayRunsGoesToIt) {
  OverlayHandle handle = spawn_overlay_thread([](std::vector<uint8_t>) { return true; }, "t",
                                              ModalContent{{"x"}, "0"});
  OverlayRoute route = RouteOverlay{handle.sender};
  EXPECT_EQ(overlay_output(route, bytes("abc")), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<RouteOverlay>(route));
}

TEST(OverlayRoute, LeavingAnOverlayOnTheAlternateScreenSwitchesBack) {
  OverlayHandle handle = spawn_overlay_thread([](std::vector<uint8_t>) { return true; }, "t",
                                              ModalContent{{"x"}, "0"});
  OverlayRoute route = RouteOverlay{handle.sender};
  repaint_under_modal(route, shared(snapshot_after("\x1b[?1049hfull screen app")), {});
  ASSERT_TRUE(wait_until([&] { return overlay_modes(handle).has_value(); }));
  route = RouteRepaintPending{overlay_modes(handle)};
  auto painted = repaint_under_modal(route, shared(snapshot_after("shell")), {});
  ASSERT_TRUE(painted.has_value());
  EXPECT_EQ(text(*painted).rfind("\x18\x1b[?1049l", 0), 0u);
}

}  // namespace
}  // namespace zezozuzizovu
