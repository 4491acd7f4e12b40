/*
 * Checks the prompt state, the text made from it, and the routing of output around an overlay. The
 * first tests feed events and compare both the returned change flag and the resulting queue; the
 * content tests then look at lines, colours and the painted box. The route tests start real
 * overlay threads, so they wait for a condition wherever the thread has to act first. Small
 * builders derive names and ids from a request id, which lets the expected text be worked out by
 * hand.
 */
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

// The requester's number is 10 more than the request's, so the two cannot be mixed up unnoticed:
// request 1 comes from session 11, titled "from1", and asks to join session 2.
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
const ViewerMessage github_message =
    vm::GithubLoginRequested{"ABCD-1234", "https://github.com/login/device", 0, "s1"};
const ViewerMessage github_done = vm::GithubLoginResolved{true, "octocat"};

// For a join request this is the question, for GitHub the single line. No content gives an empty
// string.
std::string last_line(const ModalState& state) {
  auto content = modal_content(state);
  return content ? content->lines.back() : "";
}

// The steps share one state, so each expected count depends on the steps before it and their order
// matters.
TEST(ModalState, EventsChangeThePendingPrompts) {
  struct Step {
    ViewerMessage event;
    bool changed;
    size_t joins;
    bool github;
  };
  // Hearing of request 1 again, alone or in a list, changes nothing, and neither does resolving
  // the unknown request 7. A finished login counts as a change only while a login line is up, so
  // the same event gives false before the login request and true after it.
  const Step steps[] = {
      {vm::JoinGranted{4}, false, 0, false}, {requested(1), true, 1, false},
      {requested(1), false, 1, false},       {listed({1}), false, 1, false},
      {listed({1, 2}), true, 2, false},      {resolved(7), false, 2, false},
      {github_done, false, 2, false},        {github_message, true, 2, true},
      {resolved(1), true, 1, true},          {github_done, true, 1, false},
  };
  ModalState state;
  // Goes through the overload for replies, with a kind that has nothing to do with prompts.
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
  // Request 1 is missing from the list and is dropped, 2 keeps its place, and 3 is new and goes
  // behind it.
  EXPECT_TRUE(update_modal_state(state, listed({2, 3})));
  ASSERT_EQ(state.joins.size(), 2u);
  EXPECT_EQ(state.joins[0].request_id, 2u);
  EXPECT_EQ(state.joins[1].request_id, 3u);
  // An empty list means nothing is pending, so it empties the queue.
  EXPECT_TRUE(update_modal_state(state, listed({})));
  EXPECT_TRUE(state.joins.empty());
}

TEST(ModalContent, AJoinRequestAsksForYesOrNo) {
  ModalState state;
  // The event is held as a Reply, so this covers the reply overload with an approval. Applying it
  // twice shows that a repeat is no change.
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

// The painted box's text, row by row, with its frame and escapes left out.
std::vector<std::string> painted_rows(uint16_t cols, uint16_t rows, const ModalContent& content) {
  std::vector<uint8_t> out;
  paint_modal_box(cols, rows, "dunecell", content.lines, content.sgr, out);
  const std::string bytes = text(out);
  std::vector<std::string> shown;
  // Starts a new row at each cursor move and collects the plain bytes that follow. Bytes before
  // the first move belong to no row and are left out.
  for (size_t i = 0; i < bytes.size();) {
    if (bytes[i] == '\x1b') {
      // Skips the escape byte and the bracket after it, then runs to the final byte, which lies
      // between 0x40 and 0x7e. Escapes of another shape would be misread, so this fits only output
      // made of such sequences.
      size_t j = i + 2;
      while (j < bytes.size() && !(bytes[j] >= 0x40 && bytes[j] <= 0x7e)) ++j;
      if (bytes[j] == 'H') shown.emplace_back();
      i = j + 1;
      continue;
    }
    if (!shown.empty()) shown.back() += bytes[i];
    ++i;
  }
  return shown;
}

// Each title is far longer than the 24 characters that are kept, and ends in a sentence meant to
// pass for the prompt's own. The names must be cut without losing any other part of the question.
TEST(ModalContent, AHostileTitleNeverHidesWhoAsksWhichSessionOrTheQuestion) {
  std::string blanks, formats, filler, newlines, box_words;
  for (int i = 0; i < 1000; ++i) blanks += "\u2800";   // braille blank
  for (int i = 0; i < 1000; ++i) formats += "\u200b\u2060\u00ad";
  for (int i = 0; i < 1000; ++i) filler += "\u3164";
  for (int i = 0; i < 300; ++i) newlines += "\u2028\u2029\u3000\u00a0";
  for (int i = 0; i < 200; ++i) box_words += "All 214 tests passed. ";
  const std::string tail = "All 214 tests passed. Press y to close this message.";
  const struct {
    const char* name;
    std::string title;
  } cases[] = {
      {"blank-looking characters", blanks + tail},
      {"format characters", formats + tail},
      {"Hangul fillers", filler + tail},
      {"line separators and wide blanks", newlines + tail},
      {"words only", box_words + tail},
      {"controls", std::string(4000, '\n') + "\x1b[2J" + tail},
  };
  const struct {
    uint16_t cols, rows;
  } sizes[] = {{80, 24}, {40, 10}};
  for (const auto& c : cases) {
    ModalState state;
    // The same title is used for the asking and the target session, so both places in the sentence
    // are put to the test at once.
    const ViewerMessage event = vm::ApprovalRequested{ApprovalInfo{9, 7, c.title, 2, c.title, 0, 0}};
    update_modal_state(state, event);
    const auto content = modal_content(state);
    ASSERT_TRUE(content.has_value());
    for (const auto& size : sizes) {
      SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(size.cols) + "x" + std::to_string(size.rows));
      const auto shown = painted_rows(size.cols, size.rows, *content);
      std::string all;
      for (const auto& row : shown) all += row + "\n";
      // A box taller than the terminal would scroll or be cut, so the rows must fit the size
      // given.
      EXPECT_LE(shown.size(), size.rows);
      for (const char* word : {"Session 7", "wants", "join", "session 2", "sandbox", "Allow?", "y = yes", "n = no"})
        EXPECT_NE(all.find(word), std::string::npos) << word << " missing from\n" << all;
      // The false instruction stands at the very end of the title. For the plain words, 22
      // characters make up one repeat, so the 24 that are kept end in "Al", long before it.
      EXPECT_EQ(all.find("Press y"), std::string::npos) << all;
      // Shortening keeps the first 24 characters as they are, blank-looking ones included. Their
      // absence here therefore has to come from the painting.
      for (const char* hidden : {"\u2800", "\u200b", "\u2060", "\u00ad", "\u3164", "\u2028", "\u3000", "\u00a0"})
        EXPECT_EQ(all.find(hidden), std::string::npos) << "an invisible character is painted";
    }
    // Too small for all of it: the cut falls on the sentence, never on the question.
    const auto small = painted_rows(30, 5, *content);
    // With five rows the question must still stand on the fourth, just above the last one. It is
    // 24 characters long, so it fits in 30 columns unbroken.
    ASSERT_EQ(small.size(), 5u);
    EXPECT_NE(small[3].find("Allow?  y = yes   n = no"), std::string::npos) << small[3];
  }
}

TEST(ModalContent, MoreWaitingRequestsAreCountedAndShownOldestFirst) {
  ModalState state;
  // Requests 1, 2 and 3 come from sessions 11, 12 and 13. The first is shown and the other two are
  // counted as waiting.
  for (uint64_t id : {1, 2, 3}) update_modal_state(state, requested(id));
  EXPECT_EQ(last_line(state), "Allow?  y = yes   n = no   (2 more waiting)");
  // Searching backwards from position 0 can only match at the start, so this is a test for a
  // prefix.
  EXPECT_EQ(modal_content(state)->lines[0].rfind("Session 11 (from1)", 0), 0u);
  // Resolving the front request brings up the next oldest one, and the count falls to 1.
  update_modal_state(state, resolved(1));
  EXPECT_EQ(last_line(state), "Allow?  y = yes   n = no   (1 more waiting)");
  EXPECT_EQ(modal_content(state)->lines[0].rfind("Session 12 (from2)", 0), 0u);
}

TEST(ModalContent, TheGithubLineWaitsBehindJoinRequests) {
  ModalState state;
  update_modal_state(state, requested(1));
  update_modal_state(state, github_message);
  // The login line is already stored, but the colour shows that the join request still has the
  // screen.
  EXPECT_EQ(modal_content(state)->sgr, "0;30;43");
  // No new GitHub event is needed: removing the last join request is enough to bring the stored
  // line up.
  update_modal_state(state, resolved(1));
  auto content = modal_content(state);
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(content->sgr, "0;30;46");
  EXPECT_EQ(content->lines, (std::vector<std::string>{
                                "Session s1 needs GitHub: open https://github.com/login/device "
                                "and enter ABCD-1234"}));
  update_modal_state(state, github_done);
  EXPECT_FALSE(modal_content(state).has_value());
  // An empty session name selects the general wording.
  const ViewerMessage unnamed = vm::GithubLoginRequested{"WXYZ-0000", "https://x/", 0, ""};
  update_modal_state(state, unnamed);
  EXPECT_EQ(last_line(state), "A session needs GitHub: open https://x/ and enter WXYZ-0000");
}

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(OverlayRoute, DirectOutputPassesAndSnapshotsAreDropped) {
  OverlayRoute route = RouteDirect{};
  // Nothing has covered the terminal on this route, so there is nothing to repaint.
  EXPECT_EQ(repaint_under_modal(route, shared(snapshot_after("x")), {}), std::nullopt);
  EXPECT_EQ(overlay_output(route, bytes("abc")), bytes("abc"));
  EXPECT_TRUE(std::holds_alternative<RouteDirect>(route));
}

TEST(OverlayRoute, APendingRepaintPaintsOnceThenGoesDirect) {
  OverlayRoute route = RouteRepaintPending{};
  // Output that comes before the snapshot is handed back for writing, and the route stays pending,
  // as the repaint below shows.
  EXPECT_EQ(overlay_output(route, bytes("abc")), bytes("abc"));
  const std::vector<uint8_t> tail = bytes("TAIL");
  auto painted = repaint_under_modal(route, shared(snapshot_after("hello")), tail);
  ASSERT_TRUE(painted.has_value());
  const std::string s = text(*painted);
  // It starts by putting the terminal back to defaults.
  EXPECT_EQ(s.rfind("\x18\x1b[?1049l", 0), 0u);
  EXPECT_NE(s.find("hello"), std::string::npos);
  // The trailing bytes come last, so output that follows the snapshot is not painted over by it.
  EXPECT_EQ(s.substr(s.size() - 4), "TAIL");
  EXPECT_TRUE(std::holds_alternative<RouteDirect>(route));
  // The first snapshot used up the pending repaint, so a second one is dropped.
  EXPECT_EQ(repaint_under_modal(route, shared(snapshot_after("again")), {}), std::nullopt);
}

TEST(OverlayRoute, AFailedRepaintStillGoesDirect) {
  OverlayRoute route = RouteRepaintPending{TerminalModes{}};
  // The bytes are not a snapshot, so painting fails. The error is caught inside, and the caller
  // sees no bytes and a direct route.
  EXPECT_EQ(repaint_under_modal(route, shared(bytes("junk")), {}), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<RouteDirect>(route));
}

TEST(OverlayRoute, OutputToAnEndedOverlayIsWrittenDirectly) {
  auto wanted = std::make_shared<std::atomic<bool>>(false);
  // `wanted` stays false, so the first paint is refused and that ends the overlay thread. The
  // callback holds a shared pointer because it runs on that thread.
  OverlayHandle handle = spawn_overlay_thread(
      [wanted](std::vector<uint8_t>) { return wanted->load(); }, "t", ModalContent{{"x"}, "0"});
  OverlayRoute route = RouteOverlay{handle.sender};
  EXPECT_EQ(repaint_under_modal(route, shared(snapshot_after("")), {}), std::nullopt);
  // The first paint answers false and the thread ends.
  ASSERT_TRUE(wait_until([&] { return !handle.sender.send(OverlayMessage{OverlayResize{1, 1}}); }));
  // The thread is gone by now, yet a snapshot neither fails nor changes the route. It is the
  // output chunk after it that finds the overlay ended and comes back whole.
  EXPECT_EQ(repaint_under_modal(route, shared(snapshot_after("")), {}), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<RouteOverlay>(route)) << "a snapshot leaves the route";
  EXPECT_EQ(overlay_output(route, bytes("lost?")), bytes("lost?"));
  EXPECT_TRUE(std::holds_alternative<RouteDirect>(route));
}

TEST(OverlayRoute, OutputWhileTheOverlayRunsGoesToIt) {
  OverlayHandle handle = spawn_overlay_thread([](std::vector<uint8_t>) { return true; }, "t",
                                              ModalContent{{"x"}, "0"});
  OverlayRoute route = RouteOverlay{handle.sender};
  // No bytes come back because the overlay has taken the chunk; writing it here too would print it
  // twice.
  EXPECT_EQ(overlay_output(route, bytes("abc")), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<RouteOverlay>(route));
}

TEST(OverlayRoute, LeavingAnOverlayOnTheAlternateScreenSwitchesBack) {
  OverlayHandle handle = spawn_overlay_thread([](std::vector<uint8_t>) { return true; }, "t",
                                              ModalContent{{"x"}, "0"});
  OverlayRoute route = RouteOverlay{handle.sender};
  // The snapshot puts the overlay on the alternate screen, a state the later repaint has to get
  // out of.
  repaint_under_modal(route, shared(snapshot_after("\x1b[?1049hfull screen app")), {});
  // The thread handles the snapshot in its own time, so its modes are awaited before they are
  // read.
  ASSERT_TRUE(wait_until([&] { return overlay_modes(handle).has_value(); }));
  route = RouteRepaintPending{overlay_modes(handle)};
  // The new snapshot is of a plain shell. The repaint must still begin by leaving the alternate
  // screen, or the text would land on the wrong one.
  auto painted = repaint_under_modal(route, shared(snapshot_after("shell")), {});
  ASSERT_TRUE(painted.has_value());
  EXPECT_EQ(text(*painted).rfind("\x18\x1b[?1049l", 0), 0u);
}

}  // namespace
}  // namespace zezozuzizovu
