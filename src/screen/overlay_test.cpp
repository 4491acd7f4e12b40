/*
 * Checks the prompt box as exact bytes, then runs a real overlay thread against a recording sink.
 * The box tests call the painting, wrapping and sanitizing functions directly and compare escape
 * sequences, so their numbers follow from the layout arithmetic. The thread tests send messages
 * through a handle, wait on a recorder shared with the sink for the paint with a given index, and
 * inspect its text. Because the thread gathers messages for a short window before it paints, these
 * tests wait for a paint count first and sleep only to show that no further paint comes.
 */
#include "screen/overlay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "screen/paint.hpp"
#include "screen/paint_test_util.hpp"

namespace zezozuzizovu {
namespace {

using namespace std::chrono_literals;
using testing::repeat;
using testing::shared;
using testing::wait_until;
using testing::make_terminal;
using testing::snapshot_after;
using testing::text;

// Paints into an empty buffer, so the result is the box alone and an empty string means that
// nothing was drawn.
std::string box(uint16_t cols, uint16_t rows, std::string_view title,
                const std::vector<std::string>& lines, std::string_view sgr = "0;30;43") {
  std::vector<uint8_t> out;
  paint_modal_box(cols, rows, title, lines, sgr, out);
  return text(out);
}

// Narrows code points so that they compare with plain literals. Anything outside ASCII becomes
// '?', so an expectation can only tell ASCII characters apart.
std::string utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += '?';
    }
  }
  return out;
}

// The line has 10 characters, so the inner width is the minimum 24. Top is (24 - 1 - 2) / 2 = 10
// and left is (80 - 24 - 4) / 2 = 26, both counted from zero, hence row 11 and column 27. After
// the 8-character title come 24 + 1 - 8 = 17 dashes, and the bottom edge has 24 + 2 = 26.
TEST(ModalBox, OneShortLineIsCentredAtItsMinimumWidth) {
  const std::string expected =
      "\x1b[0;30;43m"
      "\x1b[11;27H┌─dunecell" +
      repeat("─", 17) +
      "┐"
      "\x1b[12;27H│ 0123456789" +
      std::string(14, ' ') +
      " │"
      "\x1b[13;27H└" +
      repeat("─", 26) +
      "┘"
      "\x1b[0m";
  EXPECT_EQ(box(80, 24, "dunecell", {"0123456789"}), expected);
}

TEST(ModalBox, LongLinesWrapAtTheInnerWidth) {
  std::string words;
  while (words.size() < 100) words += "abcd efg ";
  words.resize(100);
  struct Case {
    const char* name;
    std::string line;
    size_t width;
    std::vector<size_t> lengths;  // empty: only check the bound
  };
  // 72 is the widest the box gets, and 34 is what 40 columns leave after 6 for the frame and
  // margin. A word longer than the width is cut into full pieces and a remainder: 90 gives 72 +
  // 18, and 150 gives 72 + 72 + 6.
  const Case cases[] = {
      {"100 characters, 200 columns", words, 72, {}},
      {"100 characters, 40 columns", words, 34, {}},
      {"a 90-character word", std::string(90, 'w'), 72, {72, 18}},
      {"a 150-character word", std::string(150, 'w'), 72, {72, 72, 6}},
  };
  for (const Case& c : cases) {
    auto wrapped = wrap_modal_lines({c.line}, c.width);
    ASSERT_FALSE(wrapped.empty()) << c.name;
    std::vector<size_t> lengths;
    for (const auto& l : wrapped) lengths.push_back(l.size());
    if (!c.lengths.empty()) {
      EXPECT_EQ(lengths, c.lengths) << c.name;
    }
    EXPECT_LE(*std::max_element(lengths.begin(), lengths.end()), c.width) << c.name;
  }
  // The width itself follows from the terminal: 72 at most, else columns - 6.
  std::string at200 = box(200, 24, "", {words});
  // With an empty title the top edge is all dashes, two more than the inner width: 74 for 72, and
  // 36 for 34.
  std::string at40 = box(40, 24, "", {words});
  EXPECT_NE(at200.find("┌" + repeat("─", 74) + "┐"), std::string::npos);
  EXPECT_NE(at40.find("┌" + repeat("─", 36) + "┐"), std::string::npos);
}

TEST(ModalBox, RepeatedSpacesCollapseOnlyWhenALineWraps) {
  // At 23 characters the line exceeds 12, so it is split at spaces and the empty words between
  // them are dropped. "alpha beta" takes 10; adding " gamma" would make 16, so that word starts a
  // new row.
  auto wrapped = wrap_modal_lines({"  alpha  beta   gamma  "}, 12);
  ASSERT_EQ(wrapped.size(), 2u);
  EXPECT_EQ(utf8(wrapped[0]), "alpha beta");
  EXPECT_EQ(utf8(wrapped[1]), "gamma");
  // A line that fits is taken over untouched, inner spaces included, and an empty line stays as a
  // blank row.
  auto kept = wrap_modal_lines({"a  b", ""}, 12);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(utf8(kept[0]), "a  b");
  EXPECT_EQ(utf8(kept[1]), "");
}

TEST(ModalBox, TooManyLinesFillTheScreenTopToBottomAndKeepTheLastOne) {
  std::vector<std::string> lines;
  for (int i = 0; i < 30; ++i) lines.push_back("line " + std::to_string(i));
  std::string out = box(80, 24, "t", lines);
  EXPECT_NE(out.find("\x1b[1;27H┌"), std::string::npos);
  EXPECT_NE(out.find("\x1b[22;27H│ line 20 "), std::string::npos);
  EXPECT_EQ(out.find("line 21"), std::string::npos);
  // The last line holds the question: the cut falls before it.
  EXPECT_NE(out.find("\x1b[23;27H│ line 29 "), std::string::npos);
  EXPECT_NE(out.find("\x1b[24;27H└"), std::string::npos);
}

TEST(ModalBox, TinyTerminalsGetNoBox) {
  EXPECT_EQ(box(7, 24, "t", {"x"}), "");
  EXPECT_EQ(box(80, 2, "t", {"x"}), "");
  // The smallest terminal that gets a box: 8 columns leave an inner width of 2, and 3 rows leave
  // one line.
  EXPECT_NE(box(8, 3, "t", {"x"}), "");
}

// The title does not widen the box, since the width follows from the lines alone. Cut to 24
// characters it leaves 24 + 1 - 24 = 1 dash before the corner.
TEST(ModalBox, TitleIsCutToTheInnerWidth) {
  std::string out = box(80, 24, repeat("T", 30), {"x"});
  EXPECT_NE(out.find("┌─" + repeat("T", 24) + "─┐"), std::string::npos);
  std::string empty = box(80, 24, "", {"x"});
  EXPECT_NE(empty.find("┌" + repeat("─", 26) + "┐"), std::string::npos);
}

TEST(ModalBox, WidthsCountCodePoints) {
  // Four two-byte characters are four columns of the inner width.
  std::string out = box(80, 24, "", {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"});
  // Padding is 24 - 4 = 20 spaces; counting the eight bytes instead would give 16 and pull the
  // right edge in.
  EXPECT_NE(out.find("│ \xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9" + std::string(20, ' ') + " │"),
            std::string::npos);
}

TEST(ModalBox, ControlCharactersFromOtherSessionsNeverReachTheTerminal) {
  const std::string hostile_title = "x\x1b]0;owned\x07y";
  // The literals are split after \x9b because a hex escape would otherwise swallow the digits that
  // follow it.
  const std::vector<std::string> hostile_lines = {
      "Session 1 (\x1b[2J\x9b"
      "31m) \r\n\t",
      "bad utf8 \xff\xc0\x80 end"};
  std::string out = box(80, 24, hostile_title, hostile_lines);
  // Ours: the colours, one position per row and the final reset.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\x1b'), 1 + 4 + 1);
  // Escape is left out of this set because the box writes its own; the count above covers it. The
  // length is that of the six bytes listed.
  EXPECT_EQ(out.find_first_of(std::string("\x07\r\n\t\x9b\xff", 6)), std::string::npos);
  EXPECT_EQ(out.find("\xc0"), std::string::npos);
  // EF BF BD is U+FFFD in UTF-8. Only the control byte itself is replaced; the printable rest of
  // the sequence stays as harmless text.
  EXPECT_NE(out.find("x\xef\xbf\xbd]0;owned\xef\xbf\xbdy"), std::string::npos);
  EXPECT_EQ(sanitize_box_text("a\x1b"
                              "b")
                .size(),
            3u);
  // Text is decoded before it is checked, so a two-byte control character yields one replacement,
  // not two.
  EXPECT_EQ(sanitize_box_text("\xc2\x9b").size(), 1u);  // C1 CSI, as UTF-8
  EXPECT_EQ(sanitize_box_text("\xc2\x9b")[0], U'\xFFFD');
}

// Collects what the overlay paints.
struct Recorder {
  // Guards every field below, which the overlay thread and the test thread both use.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> paints;
  bool wanted = true;
  bool held = false;  // the sink returns only once released

  // The closure owns a share of the recorder, so the recorder lives at least as long as the
  // thread's sink does.
  OverlaySink sink(std::shared_ptr<Recorder> self) {
    return [self](std::vector<uint8_t> bytes) {
      std::unique_lock lock(self->mutex);
      // Recorded before the wait below, so a test can see the paint while the overlay thread is
      // still inside the sink.
      self->paints.push_back(text(bytes));
      self->changed.notify_all();
      // Waiting releases the mutex, which lets the test read paints and call hold(false) in the
      // meantime.
      self->changed.wait(lock, [&] { return !self->held; });
      return self->wanted;
    };
  }
  // A held sink also blocks whoever drops the last sender, so the release has to come from a
  // thread that is not doing that.
  void hold(bool on) {
    std::lock_guard lock(mutex);
    held = on;
    changed.notify_all();
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return paints.size();
  }
  std::string paint(size_t i) {
    std::lock_guard lock(mutex);
    return paints.at(i);
  }
  // True once at least `n` paints exist, including ones that came before the call; false when the
  // limit runs out.
  bool wait_for(size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return paints.size() >= n; });
  }
};

OverlayMessage output(std::string_view s) {
  return OverlayOutput{std::vector<uint8_t>(s.begin(), s.end())};
}

// One short line, which gives the minimum width. Its colours differ from those the modal test
// switches to, so the two boxes can be told apart.
const ModalContent box_content{{"Allow?"}, "0;30;46"};

TEST(Overlay, PaintsNothingBeforeTheFirstSnapshotAndDropsEarlierOutput) {
  auto rec = std::make_shared<Recorder>();
  OverlayHandle handle = spawn_overlay_thread(rec->sink(rec), "dunecell", box_content);
  ASSERT_TRUE(handle.sender.send(output("EARLY")));
  ASSERT_TRUE(handle.sender.send(OverlayMessage{OverlayResize{100, 30}}));
  // Well past the 25 ms burst window: the thread has taken both messages and, having no mirror,
  // skipped the paint.
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(rec->count(), 0u);
  EXPECT_EQ(overlay_modes(handle), std::nullopt);

  ASSERT_TRUE(handle.sender.send(OverlaySnapshot{shared(snapshot_after("screen text"))}));
  ASSERT_TRUE(rec->wait_for(1)) << "no paint after the snapshot";
  const std::string first = rec->paint(0);
  EXPECT_EQ(first.rfind("\x18\x1b[?25l\x1b[0m\x1b[H\x1b[2J", 0), 0u);
  EXPECT_NE(first.find("screen text"), std::string::npos);
  EXPECT_EQ(first.find("EARLY"), std::string::npos);
  // The snapshot's own size holds: the box is centred on 80x24.
  EXPECT_NE(first.find("\x1b[0;30;46m\x1b[11;27H┌─dunecell"), std::string::npos);
  // No waiting is needed here, because the modes are stored before the snapshot's paint is made.
  ASSERT_TRUE(overlay_modes(handle).has_value());

  // Later output changes one row, painted with the box over it again.
  ASSERT_TRUE(handle.sender.send(output("\x1b[5;1Hfresh")));
  ASSERT_TRUE(rec->wait_for(2));
  const std::string second = rec->paint(1);
  // No leading 0x18 and no clear: only the changed row is painted, and then the whole box again.
  EXPECT_EQ(second.rfind("\x1b[?25l\x1b[0m\x1b[5;1H", 0), 0u);
  EXPECT_NE(second.find("fresh"), std::string::npos);
  EXPECT_EQ(second.find("screen text"), std::string::npos);
  EXPECT_NE(second.find("\x1b[11;27H┌─dunecell"), std::string::npos);
}

TEST(Overlay, ABurstOfOutputIsOnePaint) {
  auto rec = std::make_shared<Recorder>();
  OverlayHandle handle = spawn_overlay_thread(rec->sink(rec), "t", box_content);
  // While the first paint is being written the burst queues up, however
  // slowly this thread gets to send it.
  rec->hold(true);
  // The thread stays inside the sink after this paint, so it takes nothing from the queue until
  // the release.
  ASSERT_TRUE(handle.sender.send(OverlaySnapshot{shared(snapshot_after(""))}));
  ASSERT_TRUE(rec->wait_for(1));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(handle.sender.send(output("\x1b[" + std::to_string(i + 1) + ";1Hburst")));
  }
  rec->hold(false);
  ASSERT_TRUE(rec->wait_for(2));
  // Four burst windows, enough for a second paint to show up if the burst had been split.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rec->count(), 2u);
  const std::string paint = rec->paint(1);
  // Each message wrote to a row of its own, so ten hits mean that none was lost in the merging.
  size_t rows = 0;
  for (size_t at = paint.find("burst"); at != std::string::npos; at = paint.find("burst", at + 1)) {
    ++rows;
  }
  EXPECT_EQ(rows, 10u);
}

TEST(Overlay, OutputSpreadOverLessThanTheWindowIsOnePaint) {
  auto rec = std::make_shared<Recorder>();
  OverlayHandle handle = spawn_overlay_thread(rec->sink(rec), "t", box_content);
  ASSERT_TRUE(handle.sender.send(OverlaySnapshot{shared(snapshot_after(""))}));
  ASSERT_TRUE(rec->wait_for(1));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(handle.sender.send(output("x")));
    std::this_thread::sleep_for(2ms);
  }
  const auto spent = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(rec->wait_for(2));
  std::this_thread::sleep_for(60ms);
  // The window is fixed from the first message and later ones do not extend it. A burst that took
  // nearly 25 ms may rightly be split into two paints, so the count would prove nothing.
  if (spent > 20ms) GTEST_SKIP() << "this machine took too long to send the burst";
  EXPECT_EQ(rec->count(), 2u);
  EXPECT_NE(rec->paint(1).find("xxxxx"), std::string::npos);
}

TEST(Overlay, ResizeAndModalRepaintWithTheNewContent) {
  auto rec = std::make_shared<Recorder>();
  OverlayHandle handle = spawn_overlay_thread(rec->sink(rec), "t", box_content);
  ASSERT_TRUE(handle.sender.send(OverlaySnapshot{shared(snapshot_after("abc"))}));
  ASSERT_TRUE(rec->wait_for(1));
  // Still one line, and "other" and "Allow?" both come out at the minimum width of 24. The new box
  // covers the old one exactly, so no whole repaint is needed.
  ASSERT_TRUE(handle.sender.send(OverlayMessage{OverlayModal{ModalContent{{"other"}, "0;30;43"}}}));
  ASSERT_TRUE(rec->wait_for(2));
  const std::string modal = rec->paint(1);
  EXPECT_EQ(modal.find('\x18'), std::string::npos) << "new content is no whole repaint";
  EXPECT_NE(modal.find("\x1b[0;30;43m"), std::string::npos);
  EXPECT_NE(modal.find("│ other "), std::string::npos);

  // The handle is copied into a temporary optional here, so a second sender comes and goes. The
  // original keeps the count above zero and the overlay running.
  overlay_resize(handle, 100, 30);
  ASSERT_TRUE(rec->wait_for(3));
  const std::string resized = rec->paint(2);
  EXPECT_EQ(resized.rfind("\x18", 0), 0u);
  EXPECT_NE(resized.find("\x1b[H\x1b[2J\x1b[1;1Habc"), std::string::npos);
  // Centred on the new size: (30 - 1 - 2) / 2 = 13 and (100 - 24 - 4) / 2 = 36, each plus one.
  EXPECT_NE(resized.find("\x1b[14;37H┌"), std::string::npos);
}

// Without a prompt the overlay is a mirror of a session of another size:
// its screen alone, the rest of the terminal cleared, and its cursor.
TEST(Overlay, WithoutLinesTheSessionIsPaintedAloneWithItsCursor) {
  auto rec = std::make_shared<Recorder>();
  OverlayHandle handle = spawn_overlay_thread(rec->sink(rec), "t", box_content);
  ASSERT_TRUE(handle.sender.send(OverlaySnapshot{shared(snapshot_after("abc\r\nde", 40, 10))}));
  ASSERT_TRUE(rec->wait_for(1));
  // Going from one line to none counts as a smaller box, which forces the whole repaint checked
  // below.
  ASSERT_TRUE(handle.sender.send(OverlayMessage{OverlayModal{ModalContent{}}}));
  ASSERT_TRUE(rec->wait_for(2));
  const std::string alone = rec->paint(1);
  EXPECT_EQ(alone.rfind("\x18\x1b[?25l\x1b[0m\x1b[?7l\x1b[H\x1b[2J", 0), 0u) << "the box goes with a whole repaint";
  EXPECT_EQ(alone.find("┌"), std::string::npos);
  EXPECT_EQ(alone.find("\x1b[11;1H"), std::string::npos) << "only the session's rows are painted";
  EXPECT_NE(alone.find("abc\x1b[2;1Hde"), std::string::npos);
  // The last 12 characters are the cursor position and the sequence that shows it, six each. After
  // "de" on the second row the cursor stands in column 3.
  EXPECT_EQ(alone.substr(alone.size() - 12), "\x1b[2;3H\x1b[?25h");
  // Hides the session's cursor and writes one more character, which moves it to column 4.
  ASSERT_TRUE(handle.sender.send(output("\x1b[?25lf")));
  ASSERT_TRUE(rec->wait_for(3));
  const std::string more = rec->paint(2);
  EXPECT_NE(more.find("def"), std::string::npos);
  EXPECT_EQ(more.substr(more.size() - 6), "\x1b[2;4H") << "a hidden cursor stays hidden";
}

TEST(Overlay, ModesComeFromTheFirstSnapshotOnly) {
  auto rec = std::make_shared<Recorder>();
  OverlayHandle handle = spawn_overlay_thread(rec->sink(rec), "t", box_content);
  // 1049 switches to the alternate screen and 2004 turns on bracketed paste.
  ASSERT_TRUE(
      handle.sender.send(OverlaySnapshot{shared(snapshot_after("\x1b[?1049h\x1b[?2004h"))}));
  ASSERT_TRUE(rec->wait_for(1));
  // Replaces the mirror and is painted, but the modes slot is already filled and is left alone.
  ASSERT_TRUE(handle.sender.send(OverlaySnapshot{shared(snapshot_after("primary"))}));
  ASSERT_TRUE(rec->wait_for(2));
  auto modes = overlay_modes(handle);
  ASSERT_TRUE(modes.has_value());
  EXPECT_TRUE(modes->alternate_screen);
  EXPECT_TRUE(modes->bracketed_paste);
}

// A paint from the daemon has no size of its own: the mirror takes the
// session's, and the modes the paint sets.
TEST(Overlay, APaintedSnapshotIsRunThroughAMirrorOfTheSessionsSize) {
  auto rec = std::make_shared<Recorder>();
  OverlayHandle handle = spawn_overlay_thread(rec->sink(rec), "t", box_content);
  auto session = testing::make_terminal("\x1b[?1049h\x1b[?2004hfull screen", 100, 30);
  std::vector<uint8_t> painted;
  paint_terminal_state(session.get(), painted);
  ASSERT_TRUE(handle.sender.send(OverlaySnapshot{shared(std::move(painted)), SnapshotKind{true, 100, 30}}));
  ASSERT_TRUE(rec->wait_for(1));
  EXPECT_NE(rec->paint(0).find("full screen"), std::string::npos);
  // This position belongs to a 100 x 30 mirror; on 80 x 24 the box would start at row 11, column
  // 27.
  EXPECT_NE(rec->paint(0).find("\x1b[14;37H┌"), std::string::npos);
  auto modes = overlay_modes(handle);
  ASSERT_TRUE(modes.has_value());
  EXPECT_TRUE(modes->alternate_screen);
  EXPECT_TRUE(modes->bracketed_paste);
}

TEST(Overlay, ABadSnapshotKeepsTheMirror) {
  auto rec = std::make_shared<Recorder>();
  OverlayHandle handle = spawn_overlay_thread(rec->sink(rec), "t", box_content);
  ASSERT_TRUE(handle.sender.send(OverlaySnapshot{shared(snapshot_after("kept"))}));
  ASSERT_TRUE(rec->wait_for(1));
  // These bytes do not load as a snapshot. The failure is logged before the mirror or the
  // whole-repaint flag is touched, so the next paint is an ordinary partial one.
  ASSERT_TRUE(handle.sender.send(OverlaySnapshot{shared({1, 2, 3})}));
  ASSERT_TRUE(handle.sender.send(output("!")));
  ASSERT_TRUE(rec->wait_for(2));
  EXPECT_EQ(rec->paint(1).find('\x18'), std::string::npos);
  EXPECT_NE(rec->paint(1).find("kept!"), std::string::npos);
}

TEST(Overlay, ASinkThatIsDoneEndsTheThread) {
  auto rec = std::make_shared<Recorder>();
  // Set before the thread exists, so it needs no lock.
  rec->wanted = false;
  OverlayHandle handle = spawn_overlay_thread(rec->sink(rec), "t", box_content);
  ASSERT_TRUE(handle.sender.send(OverlaySnapshot{shared(snapshot_after(""))}));
  ASSERT_TRUE(rec->wait_for(1));
  // Polled because sends are still accepted until the thread has left its loop and destroyed the
  // receiver. What was queued by then is discarded, which is why the paint count stays at one.
  EXPECT_TRUE(wait_until([&] { return !handle.sender.send(output("x")); }))
      << "the overlay still takes messages";
  overlay_resize(handle, 10, 10);  // ignored, not an error
  EXPECT_EQ(rec->count(), 1u);
}

TEST(Overlay, DroppingEverySenderEndsTheThread) {
  auto rec = std::make_shared<Recorder>();
  // Once `rec` is reset only the thread's sink owns the recorder, so its expiry shows that the
  // thread has let go of everything.
  std::weak_ptr<Recorder> alive = rec;
  std::optional<OverlayHandle> handle = spawn_overlay_thread(rec->sink(rec), "t", box_content);
  rec.reset();
  OverlaySender clone = handle->sender;
  handle.reset();
  // No message was sent, so the thread is waiting without a deadline and only the sender count can
  // end it.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(alive.expired()) << "a clone still holds it open";
  clone.reset();
  EXPECT_TRUE(wait_until([&] { return alive.expired(); })) << "the overlay thread did not end";
}


// The owner drops the overlay and then paints the session itself: a paint
// the thread was still handing over must not land after that one.
TEST(Overlay, NoPaintIsHandedOverOnceTheLastSenderIsGone) {
  auto rec = std::make_shared<Recorder>();
  std::atomic<bool> gone = false;
  std::atomic<bool> late = false;
  std::atomic<int> returned = 0;
  // Locals are captured by reference, so the test must not return while the sink may still run.
  OverlaySink sink = [inner = rec->sink(rec), &gone, &late, &returned](std::vector<uint8_t> bytes) {
    const bool wanted = inner(std::move(bytes));
    // Checked after the held call has returned: if the owner could finish its reset in the
    // meantime, `gone` would already be set here.
    if (gone) late = true;
    ++returned;
    return wanted;
  };
  std::optional<OverlayHandle> handle = spawn_overlay_thread(sink, "t", box_content);
  rec->hold(true);
  ASSERT_TRUE(handle->sender.send(OverlaySnapshot{shared(snapshot_after(""))}));
  ASSERT_TRUE(rec->wait_for(1)) << "no paint after the snapshot";
  // The thread is inside the sink now; the owner lets go of it.
  std::thread owner([&] {
    // Blocks on the lock held around the sink call, so `gone` is set only after the sink has
    // returned.
    handle.reset();
    gone = true;
  });
  (void)wait_until([&] { return gone.load(); }, 300ms);
  // Until here the owner had 300 ms to get through; a reset that did not wait would have set
  // `gone` by now.
  rec->hold(false);
  owner.join();
  ASSERT_TRUE(wait_until([&] { return returned > 0; }));
  EXPECT_FALSE(late) << "a paint was handed over after the overlay was dropped";
}

}  // namespace
}  // namespace zezozuzizovu
